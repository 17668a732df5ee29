#include "persistence/preferences/preferences_store.hpp"

#include <mutex>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "json/reader.hpp"
#include "logging/logger.hpp"
#include "persistence/preferences/legacy_style_prompts.hpp"
#include "persistence/preferences/preferences_json.hpp"
#include "persistence/store_json/file_store.hpp"
#include "platform/known_folders.hpp"

namespace qm::prefs {
namespace fs = std::filesystem;

struct PreferencesStore::State {
    mutable std::mutex mutex;
    Preferences prefs;
    // The file at path_ failed to load; it is moved aside before anything is written over it.
    bool file_unreadable = false;
    MigrationFlags load_changes;
};

PreferencesStore::PreferencesStore(fs::path path, Preferences prefs, bool file_unreadable)
    : path_(std::move(path)), state_(std::make_unique<State>()) {
    state_->prefs = std::move(prefs);
    state_->file_unreadable = file_unreadable;
}
PreferencesStore::PreferencesStore(PreferencesStore&&) noexcept = default;
PreferencesStore& PreferencesStore::operator=(PreferencesStore&&) noexcept = default;
PreferencesStore::~PreferencesStore() = default;

Preferences PreferencesStore::snapshot() const {
    std::lock_guard lock(state_->mutex);
    return state_->prefs;
}

Status PreferencesStore::write_locked(const std::string& bytes) {
    if (state_->file_unreadable) {
        auto aside = keep_aside(path_);
        if (aside) {
            log::warn("[prefs] kept unreadable {} aside as {} before saving", path_.string(), aside->string());
            state_->file_unreadable = false;
        } else {
            std::error_code ec;
            if (!fs::exists(path_, ec) && !ec) {
                state_->file_unreadable = false;  // gone meanwhile: nothing left to protect
            } else {
                log::warn("[prefs] not saving over unreadable {}: {}", path_.string(), aside.error().message());
                return fail(aside.error());
            }
        }
    }
    return write_file_atomically(path_, bytes);
}

Status PreferencesStore::save(Preferences prefs) {
    auto bytes = encode_preferences_pretty(prefs);
    if (!bytes) return fail(bytes.error().context("encode prefs failed"));
    std::lock_guard lock(state_->mutex);
    if (auto written = write_locked(*bytes); !written) return written;
    state_->prefs = std::move(prefs);
    return {};
}

Result<Preferences> PreferencesStore::update(const std::function<void(Preferences&)>& change) {
    std::lock_guard lock(state_->mutex);
    Preferences next = state_->prefs;
    change(next);
    auto bytes = encode_preferences_pretty(next);
    if (!bytes) return fail(bytes.error().context("encode prefs failed"));
    if (auto written = write_locked(*bytes); !written) return fail(written.error());
    state_->prefs = next;
    return next;
}

MigrationFlags PreferencesStore::load_changes() const {
    std::lock_guard lock(state_->mutex);
    return state_->load_changes;
}

void PreferencesStore::set_load_changes(MigrationFlags changes) {
    std::lock_guard lock(state_->mutex);
    state_->load_changes = std::move(changes);
}

void PreferencesStore::clear_load_changes() { set_load_changes({}); }

Status save_preferences(PreferencesStore& store, Preferences prefs) { return store.save(std::move(prefs)); }

// ---- Conversion ----

Result<ShortcutBinding> dictation_binding_from_legacy_hotkey(const HotkeyBinding& hotkey,
                                                             const std::optional<ComboBinding>& combo) {
    auto bare = [](std::string primary) { return ShortcutBinding{std::move(primary), {}}; };
    switch (hotkey.trigger) {
        case HotkeyTrigger::RightOption:
        case HotkeyTrigger::RightAlt: return bare("RightOption");
        case HotkeyTrigger::LeftOption: return bare("LeftOption");
        case HotkeyTrigger::RightControl: return bare("RightControl");
        case HotkeyTrigger::LeftControl: return bare("LeftControl");
        case HotkeyTrigger::RightCommand: return bare("RightCommand");
        case HotkeyTrigger::LeftCommand: return bare("LeftCommand");
        case HotkeyTrigger::LeftShift: return bare("LeftShift");
        case HotkeyTrigger::RightShift: return bare("RightShift");
        case HotkeyTrigger::Fn: return bare("Fn");
        case HotkeyTrigger::MediaPlayPause: return bare("MediaPlayPause");
        case HotkeyTrigger::Custom: break;
    }
    if (!combo) return fail("hotkey.trigger is custom but dictationHotkey/customComboHotkey is missing");
    return combo->as_shortcut();
}

namespace {
// Moves a key of the same type in both forms; keys whose form differs are converted by hand below.
template <class T>
void take_as_read(T& to, T& from) {
    to = std::move(from);
}
template <class T, class U>
void take_as_read(T&, U&) {}
}  // namespace

Result<Preferences> convert_preferences_wire(UserPreferencesWire wire) {
    Preferences p;
    if (wire.dictationHotkey) {
        p.dictationHotkey = std::move(*wire.dictationHotkey);
    } else {
        auto derived = dictation_binding_from_legacy_hotkey(wire.hotkey, wire.customComboHotkey);
        if (!derived) return fail(derived.error());
        p.dictationHotkey = std::move(*derived);
    }
    // Every other key is taken over as read; the keys below are then derived, supplied or normalised.
#define QM_PREFS_TAKE(name, ...) take_as_read(p.name, wire.name);
    QM_PREFERENCES_FIELDS(QM_PREFS_TAKE)
#undef QM_PREFS_TAKE

    if (!wire.streamingInsertDefaultMigrated) p.streamingInsert = true;
    p.streamingInsertDefaultMigrated = true;

    if (!wire.windowsNoKeyboardProfileMigrated) {
        p.windowsInsertionMode = WindowsInsertionMode::SendInput;
        p.windowsShowWordlarkInKeyboardList = false;
    } else if (wire.windowsInsertionMode == WindowsInsertionMode::Tsf && wire.windowsSendInputInsertionOnly) {
        p.windowsInsertionMode = WindowsInsertionMode::SendInput;
    }
    p.windowsSendInputInsertionOnly = p.windowsInsertionMode == WindowsInsertionMode::SendInput;
    p.windowsNoKeyboardProfileMigrated = true;

    if (wire.activeStylePackId && !text::trim(*wire.activeStylePackId).empty())
        p.activeStylePackId = std::move(*wire.activeStylePackId);
    else
        p.activeStylePackId = "builtin." + std::string(to_name(p.defaultMode));

    upgrade_legacy_style_prompts(p.styleSystemPrompts);
    p.styleSystemPrompts = append_custom_style_prompts(std::move(p.styleSystemPrompts), p.customStylePrompts);
    apply_value_rules(p);
    p.translationHotkey = wire.translationHotkey ? std::move(*wire.translationHotkey) : default_translation_binding();
    return p;
}

MigrationFlags apply_preferences_migrations(Preferences& p) {
    MigrationFlags flags;
    const ShortcutBinding legacy_default = default_dictation_binding();
    if (p.hotkey.mode == HotkeyMode::Hold &&
        (binding_trigger_key(p.dictationHotkey).has_value() || p.dictationHotkey == legacy_default)) {
        flags.dictation_before = p.dictationHotkey;
        p.hotkey = HotkeyBinding{HotkeyTrigger::Custom, HotkeyMode::Toggle, std::nullopt};
        p.dictationHotkey = legacy_default;
        p.customComboHotkey = ComboBinding::from_shortcut(legacy_default);
        flags.hotkey = true;
    }
    if (p.clipboardReplyHotkey && binding_matches_paste_shortcut(*p.clipboardReplyHotkey, p.pasteShortcut)) {
        flags.clipboard_reply_before = p.clipboardReplyHotkey;
        p.clipboardReplyHotkey = default_clipboard_reply_binding();
        flags.clipboard_reply = true;
    }
    return flags;
}

// ---- Loading ----

namespace {
bool file_exists(const fs::path& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    return !ec && status.type() != fs::file_type::not_found;
}

// read_file_bytes, with a stream failure (such as a folder in the file's place) reported as a read error.
Result<std::string> read_whole_file(const fs::path& path) {
    try {
        return read_file_bytes(path);
    } catch (const std::exception&) {
        return fail("read failed: " + path.string(), std::make_error_code(std::errc::io_error));
    }
}

Error decode_error(const fs::path& path, std::string cause) {
    return Error(std::move(cause)).context("decode failed: " + path.string());
}

// Whether the stored top-level member is the JSON literal true.
bool marker_done(const nlohmann::json& doc, const char* key) {
    if (!doc.is_object()) return false;
    auto it = doc.find(key);
    return it != doc.end() && it->is_boolean() && it->get<bool>();
}

void rewrite_after_load(const fs::path& path, std::string_view bytes, const Preferences& prefs,
                        MigrationFlags flags) {
    auto doc = json::parse(bytes);
    nlohmann::json value = doc ? std::move(*doc) : nlohmann::json();
    const bool streaming_done = marker_done(value, "streamingInsertDefaultMigrated");
    const bool profile_done = marker_done(value, "windowsNoKeyboardProfileMigrated");
    if (streaming_done && profile_done && !flags.hotkey && !flags.clipboard_reply) return;

    auto encoded = encode_preferences_pretty(prefs);
    Status written = encoded ? write_file_atomically(path, *encoded)
                             : Status(fail(encoded.error().context("encode prefs failed")));
    if (!written) {
        log::warn("[prefs] failed to persist preferences migration for {}: {}", path.string(),
                  written.error().message());
        return;
    }
    log::info("[prefs] migrated preferences streaming_marker={} windows_keyboard_profile={} hotkey={} "
              "clipboard_reply_hotkey={}",
              !streaming_done, !profile_done, flags.hotkey, flags.clipboard_reply);
}
}  // namespace

Result<Preferences> load_preferences_file(const fs::path& path, MigrationFlags* changes) {
    if (!file_exists(path)) return default_preferences();
    auto bytes = read_whole_file(path);
    if (!bytes) return fail(bytes.error());
    if (bytes->empty()) return default_preferences();

    auto wire = read_preferences_text(*bytes);
    if (!wire) return fail(decode_error(path, wire.error().text()));
    auto prefs = convert_preferences_wire(std::move(*wire));
    if (!prefs) return fail(decode_error(path, prefs.error().message()));

    MigrationFlags flags = apply_preferences_migrations(*prefs);
    rewrite_after_load(path, *bytes, *prefs, flags);
    if (changes) *changes = std::move(flags);
    return prefs;
}

// ---- Opening ----

PreferencesStore open_preferences_store_at(const fs::path& file) {
    if (!file_exists(file)) return PreferencesStore(file, default_preferences());
    MigrationFlags changes;
    auto loaded = load_preferences_file(file, &changes);
    if (loaded) {
        PreferencesStore store(file, std::move(*loaded));
        store.set_load_changes(std::move(changes));
        return store;
    }
    log::warn("[prefs] load {} failed, using defaults: {}", file.string(), loaded.error().message());
    return PreferencesStore(file, default_preferences(), /*file_unreadable=*/true);
}

Result<PreferencesStore> open_preferences_store() {
    auto file = store_json::data_file_path(kPreferencesFileName);
    if (!file) return fail(file.error());
    return open_preferences_store_at(*file);
}

PreferencesStore fallback_preferences_store() {
    return PreferencesStore(platform::temp_dir() / kFallbackPreferencesFileName, default_preferences());
}

}  // namespace qm::prefs
