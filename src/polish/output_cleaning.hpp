#pragma once
// Strips what a model tends to wrap around the text that was asked for: reasoning blocks, a code fence around the
// whole answer, and stock opening phrases. Pure; the result may be empty.
#include <string>
#include <string_view>

namespace qm::polish {

std::string clean_llm_output(std::string_view answer);

}  // namespace qm::polish
