#pragma once
// The style-pack store: the four built-in packs and the user's imported ones, kept in memory behind one mutex and
// written whole to "style-packs.json" after every change; pack icons live in "style-pack-assets/<pack id>/".
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "persistence/preferences/preferences_store.hpp"
#include "persistence/style_packs/style_pack.hpp"

namespace qm::stylepacks {

inline constexpr std::string_view kStylePacksFileName = "style-packs.json";
inline constexpr std::string_view kStylePackAssetsFolderName = "style-pack-assets";
inline constexpr std::string_view kStylePacksFallbackFileName = "wordlark_style_packs_fallback.json";
inline constexpr std::string_view kStylePackAssetsFallbackFolderName = "wordlark_style_pack_assets_fallback";

class StylePackStore {
public:
    StylePackStore(std::filesystem::path file_path, std::filesystem::path assets_dir, std::vector<StylePack> packs,
                   std::shared_ptr<Clock> clock = system_clock());
    StylePackStore(const StylePackStore&) = delete;
    StylePackStore& operator=(const StylePackStore&) = delete;

    const std::filesystem::path& file_path() const { return file_path_; }
    const std::filesystem::path& assets_dir() const { return assets_dir_; }
    const Clock& clock() const { return *clock_; }

    // The list is read or changed only while this mutex is held.
    std::mutex& mutex() const { return mutex_; }
    std::vector<StylePack>& packs_locked() { return packs_; }
    const std::vector<StylePack>& packs_locked() const { return packs_; }

    // Writes the list (caller holds the mutex). When the file on disk could not be read at opening, it is kept
    // aside first, once, so that a damaged store file is never lost to the first write.
    Status write_locked();
    void keep_unreadable_file_before_next_write(Error why) { keep_aside_reason_ = std::move(why); }

private:
    std::filesystem::path file_path_;
    std::filesystem::path assets_dir_;
    std::shared_ptr<Clock> clock_;
    mutable std::mutex mutex_;
    std::vector<StylePack> packs_;
    std::optional<Error> keep_aside_reason_;  // set while a damaged file still waits to be kept aside
};

// Opens (creates) the data and assets folders, loads style-packs.json (an unreadable file is logged and the
// store goes on with the built-ins alone), adds or repairs the built-in packs, sorts, syncs and saves the
// preferences when that changed them, and writes the file when something was added or repaired.
Result<std::unique_ptr<StylePackStore>> open_style_pack_store(prefs::PreferencesStore& preferences,
                                                              std::shared_ptr<Clock> clock = system_clock());
// The store used when opening failed: temp-folder paths, an empty list, nothing read or created.
std::unique_ptr<StylePackStore> fallback_style_pack_store(std::shared_ptr<Clock> clock = system_clock());

// A copy of the list with `active` set on the pack whose id is `active_id` and cleared on every other.
std::vector<StylePack> list_style_packs(const StylePackStore& store, std::string_view active_id);
// "style pack <id> not found".
Result<StylePack> get_style_pack(const StylePackStore& store, std::string_view id);
// The pack with the id when enabled, else "builtin.light" when enabled, else the first enabled pack;
// "no enabled style pack available" when none is enabled.
Result<StylePack> resolve_style_pack(const StylePackStore& store, std::string_view id);
// A new imported pack from a template, added at the end under a unique id.
Result<StylePack> create_style_pack_from_template(StylePackStore& store, const StylePack& templ);
// Updates the editable fields of the stored pack with the same id.
Result<StylePack> save_style_pack(StylePackStore& store, const StylePack& pack);
Result<StylePack> set_style_pack_enabled(StylePackStore& store, std::string_view id, bool enabled);
// Restores a built-in pack to its shipped definition, keeping its enabled state and creation time.
Result<StylePack> reset_builtin_style_pack(StylePackStore& store, std::string_view id);
// Removes an imported pack and its assets (inside the assets folder only).
Status delete_style_pack(StylePackStore& store, std::string_view id);

// The id under which a new imported pack is stored: a slug of the wanted id, made unique within the list.
std::string unique_imported_pack_id(const std::vector<StylePack>& packs, std::string_view wanted);
// Enables "builtin.light" (or the first pack) when a non-empty list has no enabled pack; answers whether it did.
bool ensure_one_enabled_pack(std::vector<StylePack>& packs, const Clock& clock);
// Writes the list as the store file through the atomic writer ("encode style packs failed" when it cannot be
// turned into JSON).
Status encode_style_packs(const std::filesystem::path& file_path, const std::vector<StylePack>& packs);
// Absent stays absent; text is trimmed and blank text becomes absent.
std::optional<std::string> normalize_optional_text(const std::optional<std::string>& text);

// Each tag trimmed; blank and repeated tags dropped; first-seen order kept.
std::vector<std::string> normalize_pack_tags(const std::vector<std::string>& tags);
// The trimmed text, or "1.0.0" when blank.
std::string normalize_pack_version(std::string_view version);

// Whether a pack id can name a folder inside the assets folder: one non-empty path component that is not "." or
// "..", holds no separator, drive colon, control or other character a Windows file name cannot hold, is no device
// name (CON, NUL, COM1 ..., with or without an extension), and does not end with a dot or a space.
bool is_safe_pack_id(std::string_view id);
// Whether `inner` lies strictly inside `outer`, both resolved through existing links.
bool path_lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);
// The asset folder of a pack: <assets>/<id>; "unsafe style pack id: <id>" for an id that is not a safe component.
Result<std::filesystem::path> style_pack_asset_dir(const StylePackStore& store, std::string_view id);

}  // namespace qm::stylepacks
