#pragma once
// The five Whisper models of the Foundry Local engine: their aliases (also the names the runtime's own catalog
// knows them by), display names and tier tags, and the small operations on the table.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::asr::foundry {

struct FoundryWhisperSpec {
    std::string_view alias;
    std::string_view display_name;
    std::string_view tier;
};

inline constexpr std::array<FoundryWhisperSpec, 5> kFoundryWhisperModels = {{
    {"whisper-small", "Whisper Small", "balanced"},
    {"whisper-medium", "Whisper Medium", "high-quality"},
    {"whisper-large-v3-turbo", "Whisper Large V3 Turbo", "max-quality"},
    {"whisper-base", "Whisper Base", "low-resource"},
    {"whisper-tiny", "Whisper Tiny", "smoke-test"},
}};
inline constexpr std::string_view kFoundryDefaultModel = "whisper-small";

struct FoundryCatalogEntry {
    std::string alias;
    std::string display_name;
    bool cached = false;
    std::optional<std::uint64_t> file_size_mb;
};

// Exactly one of the five aliases, byte for byte.
bool is_foundry_whisper_alias(std::string_view text);
// The display name of the alias; any other text comes back as itself.
std::string foundry_whisper_spec(std::string_view text);
// The five models in table order, not cached, without sizes.
std::vector<FoundryCatalogEntry> foundry_whisper_catalog();
// "unknown Foundry Whisper model alias: <text>".
std::string unknown_foundry_alias_text(std::string_view text);
// The catalog entry as the pages read it: alias, displayName, cached, fileSizeMb.
std::string foundry_catalog_json(const std::vector<FoundryCatalogEntry>& entries);

}  // namespace qm::asr::foundry
