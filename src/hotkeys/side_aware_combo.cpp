#include "hotkeys/side_aware_combo.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "logging/logger.hpp"

namespace qm::hotkeys {

namespace vk = platform::vk;

namespace {

struct SideModifier {
    std::uint32_t vk;
    std::string_view name;
};

// In the order of the pressed flags.
constexpr std::array<SideModifier, 8> kSideModifiers = {{
    {vk::LWin, "cmd-left"},
    {vk::RWin, "cmd-right"},
    {vk::LControl, "ctrl-left"},
    {vk::RControl, "ctrl-right"},
    {vk::LMenu, "alt-left"},
    {vk::RMenu, "alt-right"},
    {vk::LShift, "shift-left"},
    {vk::RShift, "shift-right"},
}};

struct Installed {
    Sender<ComboKeyState> events;
    ComboBinding chord;
    std::mutex press_mutex;
    std::array<bool, 8> pressed{};
    bool active = false;
};

struct Monitor {
    std::shared_mutex lock;
    std::unique_ptr<Installed> installed;
};

std::mutex g_create_mutex;
Monitor* g_monitor = nullptr;  // created on the first set, kept for the process

Monitor* monitor() {
    std::lock_guard lock(g_create_mutex);
    return g_monitor;
}

bool modifiers_match(const Installed& in) {
    std::vector<std::string> want;
    for (const auto& m : in.chord.modifiers) want.push_back(prefs::normalize_key_token(m));
    std::ranges::sort(want);
    std::vector<std::string> held;
    for (std::size_t i = 0; i < kSideModifiers.size(); ++i)
        if (in.pressed[i]) held.emplace_back(kSideModifiers[i].name);
    std::ranges::sort(held);
    return want == held;
}

}  // namespace

std::optional<std::string_view> side_combo_key_name(std::uint32_t key) {
    static constexpr std::string_view kLetters[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
                                                    "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z"};
    static constexpr std::string_view kDigits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    static constexpr std::string_view kF[] = {"F1", "F2", "F3", "F4",  "F5",  "F6",
                                              "F7", "F8", "F9", "F10", "F11", "F12"};
    if (key >= vk::KeyA && key < vk::KeyA + 26) return kLetters[key - vk::KeyA];
    if (key >= vk::Digit0 && key < vk::Digit0 + 10) return kDigits[key - vk::Digit0];
    if (key >= vk::F1 && key < vk::F1 + 12) return kF[key - vk::F1];
    switch (key) {
        case vk::Backspace: return "Backspace";
        case vk::Tab: return "Tab";
        case vk::Enter: return "Enter";
        case vk::Escape: return "Escape";
        case vk::Space: return "Space";
        case vk::End: return "End";
        case vk::Home: return "Home";
        case vk::Left: return "ArrowLeft";
        case vk::Up: return "ArrowUp";
        case vk::Right: return "ArrowRight";
        case vk::Down: return "ArrowDown";
        case vk::Insert: return "Insert";
        case vk::Delete: return "Delete";
        case vk::Oem1: return ";";
        case vk::OemPlus: return "=";
        case vk::OemComma: return ",";
        case vk::OemMinus: return "-";
        case vk::OemPeriod: return ".";
        case vk::Oem2: return "/";
        case vk::Oem3: return "`";
        case vk::Oem4: return "[";
        case vk::Oem5: return "\\";
        case vk::Oem6: return "]";
        case vk::Oem7: return "'";
        default: return std::nullopt;
    }
}

std::expected<void, ComboHotkeyError> set_side_combo_binding(const ComboBinding& chord, Sender<ComboKeyState> events) {
    // The refusal names the first modifier that is not side-specific (none: the chord has no modifier at all).
    const auto generic = std::ranges::find_if_not(chord.modifiers, prefs::is_side_specific_modifier);
    if (chord.modifiers.empty() || generic != chord.modifiers.end())
        return std::unexpected(ComboHotkeyError{ComboHotkeyError::Kind::UnsupportedModifier,
                                                generic != chord.modifiers.end() ? *generic : std::string()});
    if (auto key = parse_hotkey_key(chord.primary); !key) return std::unexpected(key.error());
    Monitor* m;
    {
        std::lock_guard lock(g_create_mutex);
        if (g_monitor == nullptr) g_monitor = new Monitor();
        m = g_monitor;
    }
    auto fresh = std::make_unique<Installed>();
    fresh->events = std::move(events);
    fresh->chord = chord;
    std::unique_ptr<Installed> previous;
    {
        std::unique_lock lock(m->lock);
        previous = std::exchange(m->installed, std::move(fresh));
    }
    return {};  // `previous` goes here, closing its channel
}

void clear_side_combo_binding() {
    Monitor* m = monitor();
    if (m == nullptr) return;
    std::unique_ptr<Installed> previous;
    std::unique_lock lock(m->lock);
    previous = std::move(m->installed);
}

void side_combo_on_key(std::uint32_t key, bool down) {
    Monitor* m = monitor();
    if (m == nullptr) return;
    std::optional<ComboKeyState> message;
    {
        std::shared_lock lock(m->lock);
        if (!m->installed) return;
        Installed& in = *m->installed;
        auto mod = std::ranges::find_if(kSideModifiers, [&](const SideModifier& s) { return s.vk == key; });
        if (mod != kSideModifiers.end()) {
            std::lock_guard press(in.press_mutex);
            in.pressed[static_cast<std::size_t>(mod - kSideModifiers.begin())] = down;
            if (!down && in.active && !modifiers_match(in)) {
                in.active = false;
                message = ComboKeyState::Released;
            }
        } else if (auto name = side_combo_key_name(key)) {
            if (!text::equals_ignore_ascii_case(text::trim(*name), text::trim(in.chord.primary))) return;
            std::lock_guard press(in.press_mutex);
            if (down) {
                if (modifiers_match(in) && !in.active) {
                    in.active = true;
                    message = ComboKeyState::Pressed;
                }
            } else if (in.active) {
                in.active = false;
                message = ComboKeyState::Released;
            }
        }
    }
    if (!message) return;
    std::shared_lock lock(m->lock);
    if (!m->installed) return;
    if (!m->installed->events.send(*message))
        log::warn("[side-aware-combo] event send failed: {}", kClosedChannelText);
}

}  // namespace qm::hotkeys
