#include "asr/foundry/foundry_catalog.hpp"

#include <nlohmann/json.hpp>

namespace qm::asr::foundry {

bool is_foundry_whisper_alias(std::string_view text) {
    for (const auto& m : kFoundryWhisperModels)
        if (m.alias == text) return true;
    return false;
}

std::string foundry_whisper_spec(std::string_view text) {
    for (const auto& m : kFoundryWhisperModels)
        if (m.alias == text) return std::string(m.display_name);
    return std::string(text);
}

std::vector<FoundryCatalogEntry> foundry_whisper_catalog() {
    std::vector<FoundryCatalogEntry> out;
    for (const auto& m : kFoundryWhisperModels)
        out.push_back({std::string(m.alias), std::string(m.display_name), false, std::nullopt});
    return out;
}

std::string unknown_foundry_alias_text(std::string_view text) {
    return "unknown Foundry Whisper model alias: " + std::string(text);
}

std::string foundry_catalog_json(const std::vector<FoundryCatalogEntry>& entries) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : entries) {
        nlohmann::ordered_json j;
        j["alias"] = e.alias;
        j["displayName"] = e.display_name;
        j["cached"] = e.cached;
        j["fileSizeMb"] = e.file_size_mb ? nlohmann::ordered_json(*e.file_size_mb) : nlohmann::ordered_json();
        out.push_back(std::move(j));
    }
    return out.dump();
}

}  // namespace qm::asr::foundry
