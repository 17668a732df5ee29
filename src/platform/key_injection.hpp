#pragma once
// Synthetic key events, in the terms of Windows' SendInput: a record is either a UTF-16 unit typed as a Unicode
// key event or a virtual-key code, each with a key-up flag. One call sends its records in order and reports how
// many the system took; when it took fewer, the description of the system error comes with the count.
//
// On an X display the records become XTest key events: a virtual key presses the key of its keysym, and a Unicode
// unit is typed by binding a spare keycode to the character's keysym for the moment of the press (the two units of
// a surrogate pair make one character there). Without a display, the in-process stand-in records the events.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/injected_failures.hpp"

namespace qm::platform {

inline constexpr std::uint16_t kVkTab = 0x09;
inline constexpr std::uint16_t kVkReturn = 0x0D;
inline constexpr std::uint16_t kVkShift = 0x10;
inline constexpr std::uint16_t kVkControl = 0x11;
inline constexpr std::uint16_t kVkInsert = 0x2D;
inline constexpr std::uint16_t kVkC = 0x43;
inline constexpr std::uint16_t kVkV = 0x56;

struct KeyInput {
    bool unicode = false;     // a UTF-16 unit (true) or a virtual-key code (false)
    std::uint16_t code = 0;   // the unit or the virtual-key code
    bool key_up = false;
    bool operator==(const KeyInput&) const = default;
};

struct SendInputResult {
    std::size_t inserted = 0;
    std::string error;  // the system error's description when fewer than all records were inserted
};

inline constexpr std::string_view kXConnectionLost = "与 X 显示的连接已断开";
inline constexpr std::string_view kInjectionGuardRefused = "the target window is no longer in front";

// While one lives on a thread, every key-down that thread injects is sent only when `allowed` says so at that
// moment (the window meant to get the keys is still in front); a refused key-down ends the call with
// kInjectionGuardRefused. Key-ups are always sent, so nothing stays pressed.
class InjectionGuard {
public:
    explicit InjectionGuard(std::function<bool()> allowed);
    ~InjectionGuard();
    InjectionGuard(const InjectionGuard&) = delete;
    InjectionGuard& operator=(const InjectionGuard&) = delete;
    // Whether the guard of the calling thread (if any) lets a key-down through now.
    static bool allows();

private:
    std::function<bool()> previous_;
};

class KeyInjector {
public:
    virtual ~KeyInjector() = default;
    virtual SendInputResult send_input(std::span<const KeyInput> inputs) = 0;
    // The injector's connection to the display was lost: it types nothing more.
    virtual bool lost() const { return false; }
};

// The in-process stand-in: keeps every accepted record, can refuse the record with a given index (counting every
// record ever offered), and calls a listener for each accepted record (a test's stand-in application).
class RecordingKeyInjector final : public KeyInjector {
public:
    SendInputResult send_input(std::span<const KeyInput> inputs) override;

    std::vector<KeyInput> events() const;
    void clear();
    // The record with this index (0-based, over all records offered from now on) is refused with `message`.
    void refuse_event(std::size_t index_from_now, std::string message);
    void set_listener(std::function<void(const KeyInput&)> listener);

private:
    mutable std::mutex mutex_;
    std::vector<KeyInput> events_;
    std::size_t offered_ = 0;
    std::optional<std::pair<std::size_t, std::string>> refuse_;
    std::function<void(const KeyInput&)> listener_;
};

// Key events on the X display named by DISPLAY (XTest); null when there is no display or no XTest extension.
std::shared_ptr<KeyInjector> open_x11_key_injector(std::string* error = nullptr);
// The injector of this process: the X display when one is there, else a shared recording stand-in. When the
// display's connection is lost, the next call opens a new one (the display may be back).
std::shared_ptr<KeyInjector> default_key_injector();

}  // namespace qm::platform
