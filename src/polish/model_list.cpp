#include "polish/model_list.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/error.hpp"
#include "core/text.hpp"

namespace qm::polish {

namespace {

TextResult<nlohmann::json> parse_list_body(std::string_view body) {
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("模型列表不是有效 JSON: {}", e.what()));
    }
}

std::vector<std::string> sorted_unique(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace

std::string models_endpoint_url(std::string_view base) {
    std::string_view b = text::trim(base);
    while (b.ends_with('/')) b.remove_suffix(1);
    if (b.empty()) return "/models";
    if (b.ends_with("/models")) return std::string(b);
    if (b.ends_with("/chat/completions")) b.remove_suffix(17);
    return std::string(b) + "/models";
}

TextResult<std::vector<std::string>> parse_openai_model_list(std::string_view body) {
    auto value = parse_list_body(body);
    if (!value) return std::unexpected(value.error());
    if (!value->is_object() || !value->contains("data") || !(*value)["data"].is_array())
        return std::unexpected(std::string("模型列表缺少 data 数组"));
    std::vector<std::string> ids;
    for (const auto& entry : (*value)["data"]) {
        if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) continue;
        std::string_view id = text::trim(entry["id"].get_ref<const std::string&>());
        if (!id.empty()) ids.emplace_back(id);
    }
    return sorted_unique(std::move(ids));
}

TextResult<std::vector<std::string>> parse_gemini_model_list(std::string_view body) {
    auto value = parse_list_body(body);
    if (!value) return std::unexpected(value.error());
    if (!value->is_object() || !value->contains("models") || !(*value)["models"].is_array())
        return std::unexpected(std::string("Gemini 模型列表缺少 models 数组"));
    std::vector<std::string> names;
    for (const auto& entry : (*value)["models"]) {
        if (!entry.is_object()) continue;
        if (auto methods = entry.find("supportedGenerationMethods"); methods != entry.end() && methods->is_array()) {
            if (std::none_of(methods->begin(), methods->end(),
                             [](const nlohmann::json& m) { return m == "generateContent"; }))
                continue;
        }
        auto name = entry.find("name");
        if (name == entry.end() || !name->is_string()) continue;
        std::string_view n = name->get_ref<const std::string&>();
        if (n.starts_with("models/")) n.remove_prefix(7);
        n = text::trim(n);
        if (!n.empty()) names.emplace_back(n);
    }
    return sorted_unique(std::move(names));
}

}  // namespace qm::polish
