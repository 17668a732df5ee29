#pragma once
// The store of the program's one settings record: preferences.json in the roaming data folder, loaded with
// conversion and one-time migrations, saved whole through the atomic writer. A file that could not be read is
// moved aside (preferences.json.bad-<UTC time>) before the first save would replace it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "persistence/preferences/preferences.hpp"

namespace qm::prefs {

inline constexpr std::string_view kPreferencesFileName = "preferences.json";
inline constexpr std::string_view kFallbackPreferencesFileName = "wordlark_prefs_fallback.json";

struct MigrationFlags {
    bool hotkey = false;           // the hold-mode dictation hotkey was reset
    bool clipboard_reply = false;  // the clipboard-reply chord clashed with the paste chord and was reset
    // The chords as stored before a reset above: the dictation chord, the clipboard-reply chord.
    std::optional<ShortcutBinding> dictation_before;
    std::optional<ShortcutBinding> clipboard_reply_before;

    bool any() const { return hotkey || clipboard_reply; }
};

class PreferencesStore {
public:
    // A store over `path` holding `prefs`. `file_unreadable` marks a file at `path` that failed to load: it is
    // kept aside before the first save.
    PreferencesStore(std::filesystem::path path, Preferences prefs, bool file_unreadable = false);
    PreferencesStore(PreferencesStore&&) noexcept;
    PreferencesStore& operator=(PreferencesStore&&) noexcept;
    ~PreferencesStore();

    const std::filesystem::path& path() const { return path_; }

    // A full copy of the current record, taken under the store's lock.
    Preferences snapshot() const;

    // Stores a whole record: encoded before the lock is taken, then written atomically and swapped in under it.
    // Of two saves at once the later one wins, in the file and in memory alike. On failure nothing changes.
    Status save(Preferences prefs);

    // Read-modify-write under the lock: `change` edits a copy of the current record, which is then written and
    // swapped in. Use this for every change of single settings, so that concurrent changes are never lost.
    // Gives the stored record. On failure (also when `change` throws) nothing changes.
    Result<Preferences> update(const std::function<void(Preferences&)>& change);

    // What the load of the file changed on its own (a stored choice the program could not keep), until the user
    // was told: the settings pages read it and clear it once shown.
    MigrationFlags load_changes() const;
    void set_load_changes(MigrationFlags changes);
    void clear_load_changes();

private:
    Status write_locked(const std::string& bytes);

    std::filesystem::path path_;
    struct State;
    std::unique_ptr<State> state_;
};

// Finds and creates the data folder, then loads <data folder>/preferences.json. A missing file or one that
// cannot be loaded gives the defaults (the latter with a WARN line); fails only for the folder.
Result<PreferencesStore> open_preferences_store();
// The same over a given file (the data folder must exist).
PreferencesStore open_preferences_store_at(const std::filesystem::path& file);
// The store used when the data folder is unavailable: <temp>/wordlark_prefs_fallback.json, defaults, never read.
PreferencesStore fallback_preferences_store();

// Loads, converts and migrates a preferences file, rewriting it when a migration changed something; `changes`,
// when given, receives what the migrations changed.
// Errors: "read failed: <path>" or "decode failed: <path>" with the underlying error as source.
Result<Preferences> load_preferences_file(const std::filesystem::path& path, MigrationFlags* changes = nullptr);

// Stores a whole record (see PreferencesStore::save).
Status save_preferences(PreferencesStore& store, Preferences prefs);

// ---- Conversion and migrations (used by the loader; exposed for the settings command) ----

// The dictation chord named by a stored trigger ("rightControl" -> RightControl, no modifiers); for "custom" a copy
// of the combo chord, or the error "hotkey.trigger is custom but dictationHotkey/customComboHotkey is missing".
Result<ShortcutBinding> dictation_binding_from_legacy_hotkey(const HotkeyBinding& hotkey,
                                                             const std::optional<ComboBinding>& combo);

// Turns a record as read into `Preferences`: derived and supplied keys, one-time changes, the value rules.
// Fails only when the dictation chord cannot be derived.
Result<Preferences> convert_preferences_wire(UserPreferencesWire wire);

// The migrations run on every loaded record, in order.
MigrationFlags apply_preferences_migrations(Preferences& prefs);

}  // namespace qm::prefs
