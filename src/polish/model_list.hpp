#pragma once
// The model list of an OpenAI-compatible or Gemini provider: where it is asked for and how its answer is read.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qm::polish {

// "/models" beside the base URL (a trailing "/chat/completions" replaced).
std::string models_endpoint_url(std::string_view base);
// The trimmed, non-empty ids of "data", sorted and without repeats; or "模型列表缺少 data 数组" or the JSON error.
TextResult<std::vector<std::string>> parse_openai_model_list(std::string_view body);
// The names of "models" (without "models/") that can generate content, sorted and without repeats; or
// "Gemini 模型列表缺少 models 数组" or the JSON error.
TextResult<std::vector<std::string>> parse_gemini_model_list(std::string_view body);

}  // namespace qm::polish
