#pragma once
// The style-pack archive: one ZIP file with "manifest.json", "prompt.md", "examples.json" and, when the pack has
// one, its icon under "assets/". Export writes a pack of the store into such a file; import installs the pack of
// such a file as a new imported pack.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "persistence/style_packs/style_pack.hpp"
#include "persistence/style_packs/style_pack_store.hpp"
#include "persistence/style_packs/zip_archive.hpp"

namespace qm::stylepacks {

inline constexpr std::string_view kManifestEntry = "manifest.json";
inline constexpr std::string_view kPromptEntry = "prompt.md";
inline constexpr std::string_view kExamplesEntry = "examples.json";

// The mode a manifest names. A manifest gives it only as one of the mode names in a JSON string; the other form
// the stores accept for a mode (an object of one member whose value is null) is refused here.
struct ManifestMode {
    PolishMode value = PolishMode::Light;
    ManifestMode() = default;
    ManifestMode(PolishMode mode) : value(mode) {}  // NOLINT: a mode is a manifest mode
    operator PolishMode() const { return value; }  // NOLINT
    bool operator==(const ManifestMode&) const = default;
};

struct StylePackArchiveManifest {
    std::uint32_t schema_version = 1;
    std::string id;
    std::string name;
    std::string description;
    std::optional<std::string> author;
    std::string version;
    ManifestMode base_mode;
    std::vector<std::string> tags;
    std::string prompt_file;
    std::string examples_file;
    std::optional<std::string> icon_file;
    std::optional<std::string> recommended_model;
    std::optional<std::string> compatible_app_version;
    std::optional<std::string> origin_pack_id;
    std::optional<std::string> origin_author_login;

    bool operator==(const StylePackArchiveManifest&) const = default;
};

// Decodes the whole text of "manifest.json": a JSON object (or the array of the fifteen values in order) followed
// by nothing but white space. Errors carry the line and column where the reader stood.
Result<StylePackArchiveManifest> read_style_pack_archive_manifest(std::string_view bytes);
// The pretty (two-space) texts of "manifest.json" and "examples.json".
Result<std::string> encode_style_pack_manifest(const StylePackArchiveManifest& manifest);
Result<std::string> encode_style_pack_examples(const std::vector<StylePackExample>& examples);

// Writes the pack with the id into a ZIP file at target_path (created or replaced; its folder created first).
// Blocking; the store is locked only while the pack is copied.
Status export_style_pack_to_zip(const StylePackStore& store, std::string_view id, std::string_view target_path);

// Installs the pack of the archive as a new enabled, inactive imported pack at the front of the store's list and
// saves the store; answers the pack as stored. The archive is read under `limits`. Blocking.
Result<StylePack> import_style_pack_from_zip(StylePackStore& store, std::string_view zip_path,
                                             const ZipLimits& limits = {});

// The file name an icon entry is stored under: the last component of the entry name ("/" and "\" both separate),
// or none when that component cannot name a file in the pack's folder (empty, "." or "..", a drive or colon, a
// device name such as CON or COM1, a trailing dot or space, a control or reserved character).
std::optional<std::string> icon_file_name(std::string_view entry_name);

}  // namespace qm::stylepacks
