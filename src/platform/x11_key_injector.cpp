// XTest key injection. A Unicode character is typed by binding one of the display's unused keycodes to the
// character's keysym, waiting until the server has applied the binding, and pressing that keycode. The spare
// keycodes are used in rotation, and a keycode is bound anew only some time after its last press, so a client that
// reads the keyboard map a little late still finds the binding of the character it is looking at; they are
// cleared again when the injector goes away.
//
// Before the first key of a run (no key of its own held), the injector gives up the program's own keyboard grabs
// (a hotkey chord still held by the user has one) and waits, bounded, until the user has let go of the chord's
// keys and of the modifiers; when the wait runs out, the keys still held are released for the typing.
#include "platform/key_injection.hpp"
#include "platform/x11_errors.hpp"
#include "platform/x11_grabs.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status  // Xlib's macro; this file uses the program's own Status

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <vector>


namespace qm::platform {

namespace {

KeySym keysym_for_virtual_key(std::uint16_t vk) {
    switch (vk) {
        case kVkTab: return XK_Tab;
        case kVkReturn: return XK_Return;
        case kVkShift: return XK_Shift_L;
        case kVkControl: return XK_Control_L;
        case kVkInsert: return XK_Insert;
        case 0x08: return XK_BackSpace;
        case 0x1B: return XK_Escape;
        default: break;
    }
    if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
    if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
    return NoSymbol;
}

KeySym keysym_for_char(char32_t cp) {
    switch (cp) {
        case 0x08: return XK_BackSpace;
        case 0x09: return XK_Tab;
        case 0x0A: return XK_Linefeed;
        case 0x0D: return XK_Return;
        case 0x1B: return XK_Escape;
        default: break;
    }
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<KeySym>(cp);
    return static_cast<KeySym>(0x01000000 | cp);
}

class X11KeyInjector final : public KeyInjector {
public:
    X11KeyInjector(Display* display, std::vector<KeyCode> spare, std::map<KeySym, std::pair<KeyCode, bool>> fixed)
        : display_(display), spare_(std::move(spare)), last_press_(spare_.size()), fixed_(std::move(fixed)),
          shift_code_(XKeysymToKeycode(display, XK_Shift_L)) {}

    ~X11KeyInjector() override {
        std::lock_guard lock(mutex_);
        if (!x_connection_lost(display_)) {
            KeySym none[2] = {NoSymbol, NoSymbol};
            for (KeyCode code : spare_) XChangeKeyboardMapping(display_, code, 2, none, 1);
            XSync(display_, False);
        }
        close_watched_display(display_);
    }

    bool lost() const override { return !x_connection_alive(display_); }

    SendInputResult send_input(std::span<const KeyInput> inputs) override {
        std::lock_guard lock(mutex_);
        SendInputResult result;
        if (x_connection_lost(display_)) {
            result.error = std::string(kXConnectionLost);
            return result;
        }
        if (!inputs.empty() && held_unicode_.empty() && held_virtual_.empty()) {
            if (auto refused = make_way_for_typing()) {
                result.error = *refused;
                return result;
            }
        }
        for (const auto& input : inputs) {
            guard_refused_ = false;
            if (!send_one(input)) {
                result.error = guard_refused_ ? std::string(kInjectionGuardRefused)
                                              : std::string("the X server refused the key event (os error 0)");
                break;
            }
            ++result.inserted;
        }
        XSync(display_, False);
        if (x_connection_lost(display_)) {
            // What the server did not get was not typed.
            result.inserted = 0;
            result.error = std::string(kXConnectionLost);
        }
        return result;
    }

private:
    // Releases the program's own grabs and waits for the user to let go of the chord and the modifiers; the
    // failure when a grab of this program could not be released (nothing may be typed then).
    std::optional<std::string> make_way_for_typing() {
        OwnGrabRelease released = release_own_keyboard_grabs();
        if (released.failure) return released.failure;
        std::vector<int> watched = released.keycodes;
        std::vector<int> modifiers = modifier_keycodes();
        watched.insert(watched.end(), modifiers.begin(), modifiers.end());
        // A key still down after an earlier wait ran out is not waited for again until it has come up.
        std::erase_if(given_up_, [&](int code) { return keys_down({code}).empty(); });
        std::erase_if(watched, [&](int code) { return given_up_.contains(code); });
        const auto deadline = std::chrono::steady_clock::now() + kReleaseWait;
        bool waited = false;
        for (;;) {
            std::vector<int> down = keys_down(watched);
            if (down.empty()) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                // Typing with a modifier held would send shortcuts, and a held chord key repeats (grabbing the
                // keyboard again each time): the keys still held are let go for the typing.
                for (int code : down) {
                    given_up_.insert(code);
                    XTestFakeKeyEvent(display_, static_cast<unsigned>(code), False, CurrentTime);
                }
                XSync(display_, False);
                break;
            }
            waited = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // A chord held through the wait grabs the keyboard again with each automatic repeat of its key.
        if (waited) {
            if (auto again = release_own_keyboard_grabs(); again.failure) return again.failure;
        }
        return std::nullopt;
    }

    // The keycodes of Shift, Control, Alt, Super and AltGr (not the lock modifiers).
    std::vector<int> modifier_keycodes() {
        std::vector<int> out;
        XModifierKeymap* map = XGetModifierMapping(display_);
        if (map == nullptr) return out;
        for (int index : {ShiftMapIndex, ControlMapIndex, Mod1MapIndex, Mod4MapIndex, Mod5MapIndex})
            for (int i = 0; i < map->max_keypermod; ++i) {
                const KeyCode code = map->modifiermap[index * map->max_keypermod + i];
                if (code != 0) out.push_back(code);
            }
        XFreeModifiermap(map);
        return out;
    }

    std::vector<int> keys_down(const std::vector<int>& codes) {
        char bits[32] = {};
        XQueryKeymap(display_, bits);
        std::vector<int> down;
        for (int code : codes)
            if (code > 0 && code < 256 && (bits[code / 8] & (1 << (code % 8))) != 0 &&
                std::ranges::find(down, code) == down.end())
                down.push_back(code);
        return down;
    }

    static constexpr std::chrono::milliseconds kReleaseWait{1500};
    std::set<int> given_up_;  // keys the last wait gave up on (still held by the user)
    bool guard_refused_ = false;  // the last refused event was refused by the thread's guard

    // The guard of the calling thread is asked right before the press reaches the server (after any keycode
    // binding, which may wait), so that the window that gets the key is the one the guard saw.
    bool guard_allows() {
        if (InjectionGuard::allows()) return true;
        guard_refused_ = true;
        return false;
    }

    bool send_one(const KeyInput& input) {
        if (!input.unicode) {
            KeySym sym = keysym_for_virtual_key(input.code);
            if (sym == NoSymbol) return false;
            KeyCode code = XKeysymToKeycode(display_, sym);
            if (code == 0) {
                if (input.key_up) {
                    auto it = held_virtual_.find(input.code);
                    if (it == held_virtual_.end()) return false;
                    code = it->second;
                } else {
                    code = bind_spare(sym);
                }
                if (code == 0) return false;
            }
            if (!input.key_up && !guard_allows()) return false;
            if (!input.key_up) held_virtual_[input.code] = code;
            else held_virtual_.erase(input.code);
            return XTestFakeKeyEvent(display_, code, input.key_up ? False : True, CurrentTime) != 0;
        }
        char16_t unit = input.code;
        // The two halves of a surrogate pair are one character on X: the high unit waits for its low unit.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (!input.key_up) pending_high_ = unit;
            return true;
        }
        char32_t cp = unit;
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (input.key_up) return release_unicode(unit);
            cp = pending_high_ ? 0x10000 + ((static_cast<char32_t>(*pending_high_) - 0xD800) << 10) + (unit - 0xDC00)
                               : 0xFFFD;
            pending_high_.reset();
        } else if (input.key_up) {
            return release_unicode(unit);
        } else if (pending_high_) {
            pending_high_.reset();  // an unpaired high unit is dropped
        }
        const KeySym sym = keysym_for_char(cp);
        // A character the keyboard map already has (first or shifted level) is typed with its own key.
        if (auto it = fixed_.find(sym); it != fixed_.end()) {
            const auto [code, shifted] = it->second;
            if (!guard_allows()) return false;
            if (shifted && (shift_code_ == 0 || !XTestFakeKeyEvent(display_, shift_code_, True, CurrentTime)))
                return false;
            held_unicode_[unit] = Held{code, shifted};
            return XTestFakeKeyEvent(display_, code, True, CurrentTime) != 0;
        }
        KeyCode code = bind_spare(sym);
        if (code == 0) return false;
        if (!guard_allows()) return false;
        held_unicode_[unit] = Held{code, false};
        return XTestFakeKeyEvent(display_, code, True, CurrentTime) != 0;
    }

    bool release_unicode(char16_t unit) {
        auto it = held_unicode_.find(unit);
        if (it == held_unicode_.end()) return true;  // its press was not sent on its own (a pair's high half)
        const Held held = it->second;
        held_unicode_.erase(it);
        bool ok = XTestFakeKeyEvent(display_, held.code, False, CurrentTime) != 0;
        if (held.shifted) ok = XTestFakeKeyEvent(display_, shift_code_, False, CurrentTime) != 0 && ok;
        return ok;
    }

    // Binds the next spare keycode to the keysym and waits until the server has applied it.
    KeyCode bind_spare(KeySym sym) {
        if (spare_.empty()) return 0;
        const std::size_t slot = next_ % spare_.size();
        KeyCode code = spare_[slot];
        ++next_;
        // Give clients time to look up the previous character of this keycode before it changes meaning.
        auto since = std::chrono::steady_clock::now() - last_press_[slot];
        if (since < kRebindGuard) std::this_thread::sleep_for(kRebindGuard - since);
        last_press_[slot] = std::chrono::steady_clock::now();
        KeySym syms[2] = {sym, sym};
        XChangeKeyboardMapping(display_, code, 2, syms, 1);
        XSync(display_, False);
        return code;
    }

    static constexpr std::chrono::milliseconds kRebindGuard{30};

    std::mutex mutex_;
    Display* display_;
    std::vector<KeyCode> spare_;
    std::vector<std::chrono::steady_clock::time_point> last_press_;
    std::map<KeySym, std::pair<KeyCode, bool>> fixed_;  // keysym -> its keycode and whether it needs Shift
    KeyCode shift_code_;
    std::size_t next_ = 0;
    std::optional<char16_t> pending_high_;
    struct Held {
        KeyCode code;
        bool shifted;
    };
    std::map<char16_t, Held> held_unicode_;
    std::map<std::uint16_t, KeyCode> held_virtual_;
};

}  // namespace

std::shared_ptr<KeyInjector> open_x11_key_injector(std::string* error) {
    Display* display = open_watched_display();
    if (!display) {
        if (error) *error = "cannot open the X display";
        return nullptr;
    }
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        close_watched_display(display);
        if (error) *error = "the X display has no XTest extension";
        return nullptr;
    }
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(display, &min_code, &max_code);
    int per_code = 0;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    std::vector<KeyCode> spare;
    std::map<KeySym, std::pair<KeyCode, bool>> fixed;
    for (int code = min_code; code <= max_code && map; ++code) {
        bool empty = true;
        for (int i = 0; i < per_code; ++i)
            if (map[(code - min_code) * per_code + i] != NoSymbol) empty = false;
        if (empty) spare.push_back(static_cast<KeyCode>(code));
        // Printable Latin-1 characters on the first two levels of a key (the plain and the shifted one).
        for (int level = 0; level < 2 && level < per_code; ++level) {
            KeySym sym = map[(code - min_code) * per_code + level];
            if (((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) && !fixed.contains(sym))
                fixed[sym] = {static_cast<KeyCode>(code), level == 1};
        }
    }
    if (map) XFree(map);
    if (spare.empty()) {
        close_watched_display(display);
        if (error) *error = "the X keyboard map has no unused keycode";
        return nullptr;
    }
    return std::make_shared<X11KeyInjector>(display, std::move(spare), std::move(fixed));
}

}  // namespace qm::platform
