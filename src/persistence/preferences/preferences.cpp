#include "persistence/preferences/preferences.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/text.hpp"
#include "core/utf.hpp"

namespace qm::prefs {

std::string default_emoji_pool() {
    return "\U0001F60A,\U0001F604,\u2728,\U0001F497,\U0001F44D,\U0001F64C,\U0001F338,\U0001F609,\U0001F91D,"
           "\U0001F4AA,\u2764\uFE0F,\U0001F970";
}
std::string default_local_asr_model() { return "qwen3-asr-0.6b"; }
std::string default_local_asr_mirror() { return "huggingface"; }
std::string default_remote_input_mode() { return "toggle"; }
std::string default_remote_input_locale() { return "zh-CN"; }
std::string default_sherpa_onnx_model() { return "sense-voice-small-zh"; }
std::string default_coding_agent_provider() { return "claude-code-cli"; }
std::string default_foundry_asr_model() { return "whisper-small"; }
std::string default_auto_value() { return "auto"; }
std::string default_coding_agent_permission_mode() { return "acceptEdits"; }
ShortcutBinding default_dictation_binding() { return {"S", {"ctrl"}}; }
ShortcutBinding default_translation_binding() { return {"Shift", {}}; }
ShortcutBinding default_clipboard_reply_binding() { return {"Y", default_ctrl_shift_modifiers()}; }
ShortcutBinding default_coding_agent_voice_hotkey() { return {"LeftControl", {}}; }
ShortcutBinding default_coding_agent_panel_hotkey() { return {"Enter", {"cmd", "shift"}}; }
std::vector<std::string> default_ctrl_shift_modifiers() { return {"ctrl", "shift"}; }

const std::array<FieldInfo, kFieldCount>& preference_fields() {
    static const std::array<FieldInfo, kFieldCount> fields = [] {
        std::array<FieldInfo, kFieldCount> out{};
        std::size_t i = 0;
#define QM_PREFS_INFO(name, alias, PrefT, WireT, def, missing) \
    out[i] = FieldInfo{i, #name, alias, MissingKey::missing};    \
    ++i;
        QM_PREFERENCES_FIELDS(QM_PREFS_INFO)
#undef QM_PREFS_INFO
        return out;
    }();
    return fields;
}

std::optional<std::size_t> preferences_field_index(std::string_view key) {
    static const std::unordered_map<std::string_view, std::size_t> index = [] {
        std::unordered_map<std::string_view, std::size_t> out;
        for (const FieldInfo& f : preference_fields()) {
            out.emplace(f.key, f.index);
            if (!f.alias.empty()) out.emplace(f.alias, f.index);
        }
        return out;
    }();
    if (key.size() < 6 || key.size() > 34) return std::nullopt;
    auto it = index.find(key);
    if (it == index.end()) return std::nullopt;
    return it->second;
}

Preferences default_preferences() { return Preferences{}; }

void carry_changes(const Preferences& base, const Preferences& edited, Preferences& into) {
#define QM_PREFS_CARRY(name, ...) \
    if (edited.name != base.name) into.name = edited.name;
    QM_PREFERENCES_FIELDS(QM_PREFS_CARRY)
#undef QM_PREFS_CARRY
}

UserPreferencesWire default_preferences_wire() {
    const Preferences defaults;
    UserPreferencesWire wire;
#define QM_PREFS_COPY(name, ...) wire.name = defaults.name;
    QM_PREFERENCES_FIELDS(QM_PREFS_COPY)
#undef QM_PREFS_COPY
    wire.dictationHotkey.reset();
    wire.translationHotkey.reset();
    return wire;
}

std::string normalize_emoji_pool(std::string_view pool) {
    constexpr std::size_t kMaxPieces = 24;
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t pos = 0;
    auto take = [&](std::size_t end) {
        std::string_view piece = text::trim(pool.substr(start, end - start));
        if (!piece.empty() && pieces.size() < kMaxPieces) pieces.push_back(piece);
    };
    while (pos < pool.size()) {
        std::size_t at = pos;
        char32_t cp = utf::decode_at(pool, pos);
        if (cp == U',' || cp == U'\uFF0C' || text::is_unicode_whitespace(cp)) {
            take(at);
            start = pos;
        }
    }
    take(pool.size());
    if (pieces.empty()) return default_emoji_pool();
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out.push_back(',');
        out.append(pieces[i]);
    }
    return out;
}

std::string normalize_reply_address_preference(std::string_view value) {
    std::string_view v = text::trim(value);
    if (v == "你" || v == "ni") return "ni";
    if (v == "您" || v == "nin") return "nin";
    return "auto";
}

std::string parse_foundry_runtime_source(std::string_view value) {
    std::string_view v = text::trim(value);
    if (v == "nuget" || v == "ort-nightly") return std::string(v);
    return "auto";
}

std::string normalize_remote_input_locale(std::string_view value) {
    std::string_view v = text::trim(value);
    for (std::string_view known : {"zh-CN", "zh-TW", "en", "ja", "ko"})
        if (v == known) return std::string(v);
    return default_remote_input_locale();
}

void apply_value_rules(Preferences& p) {
    p.emojiProbabilityPercent = std::min<std::uint8_t>(p.emojiProbabilityPercent, 50);
    p.replyMaxChars = p.replyMaxChars == 0 ? 120u : std::clamp<std::uint32_t>(p.replyMaxChars, 40, 500);
    p.androidOverlaySizeDp = std::clamp<std::uint32_t>(p.androidOverlaySizeDp, 48, 120);
    if (p.androidInsertStrategy != AndroidInsertStrategy::Clipboard)
        p.androidInsertStrategy = AndroidInsertStrategy::Accessibility;
    if (p.androidOverlayTrigger == AndroidOverlayTrigger::Keyboard)
        p.androidOverlayTrigger = AndroidOverlayTrigger::Background;
    p.replyAddressPreference = normalize_reply_address_preference(p.replyAddressPreference);
    p.emojiPool = normalize_emoji_pool(p.emojiPool);
    p.foundryLocalRuntimeSource = parse_foundry_runtime_source(p.foundryLocalRuntimeSource);
    p.remoteInputLocale = normalize_remote_input_locale(p.remoteInputLocale);
}

}  // namespace qm::prefs
