#pragma once
// Registered hotkeys: one process-wide runtime that owns the platform's hotkey manager, a registry from each
// registered combination's id to its own event channel, and the dispatcher thread that routes the manager's
// events; a forward thread per registration passes its chord's events on to the listener's bridge channel.
#include <functional>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "core/error.hpp"
#include "hotkeys/channel.hpp"
#include "hotkeys/key_chords.hpp"
#include "hotkeys/side_aware_combo.hpp"
#include "platform/keyboard_input.hpp"

namespace qm::hotkeys {

struct QaSignal {};

// What the owner of a registration does when the registered hotkeys lost their connection to the display (called
// on the dispatcher's thread, once per owner however many of its registrations went; the next registration opens a
// new connection).
using ConnectionLost = std::shared_ptr<const std::function<void()>>;

class GlobalHotkeyRuntime {
public:
    explicit GlobalHotkeyRuntime(std::shared_ptr<platform::HotkeyManager> manager) : manager_(std::move(manager)) {}
    platform::HotkeyManager& manager() { return *manager_; }
    // The manager's connection to the display was lost: its registrations deliver nothing more.
    bool lost() const { return manager_->lost(); }

    TextResult<Receiver<platform::HotkeyEvent>> register_combination(const platform::KeyCombination& c,
                                                                     ConnectionLost on_lost = {});
    void unregister_combination(const platform::KeyCombination& c);
    void dispatch_loop();

private:
    std::shared_ptr<platform::HotkeyManager> manager_;
    std::mutex registry_mutex_;
    struct Registered {
        Sender<platform::HotkeyEvent> events;
        ConnectionLost on_lost;
    };
    std::map<std::uint32_t, Registered> registry_;
};

// The runtime, created on first use from the process's keyboard input, or the manager's creation error.
TextResult<std::shared_ptr<GlobalHotkeyRuntime>> global_hotkey_runtime();

// One registered combination. Releasing it (or dropping the last reference) unregisters it.
class HotkeyRegistration {
public:
    HotkeyRegistration(std::shared_ptr<GlobalHotkeyRuntime> runtime, platform::KeyCombination combination)
        : runtime_(std::move(runtime)), combination_(combination) {}
    ~HotkeyRegistration() { release(); }
    HotkeyRegistration(const HotkeyRegistration&) = delete;
    HotkeyRegistration& operator=(const HotkeyRegistration&) = delete;
    const platform::KeyCombination& combination() const { return combination_; }
    void release();

private:
    std::shared_ptr<GlobalHotkeyRuntime> runtime_;
    platform::KeyCombination combination_;
    std::atomic<bool> released_{false};
};

enum class ForwardKind { Combo, Qa };

// The registration of one listener together with the sending end of its bridge channel.
class HotkeyForwardSlot {
public:
    using BridgeSender = std::variant<Sender<ComboKeyState>, Sender<QaSignal>>;
    HotkeyForwardSlot(BridgeSender bridge, std::unique_ptr<HotkeyRegistration> registration, ConnectionLost on_lost)
        : bridge_(std::move(bridge)), on_lost_(std::move(on_lost)), registration_(std::move(registration)) {}
    ~HotkeyForwardSlot();

    ForwardKind kind() const { return bridge_.index() == 0 ? ForwardKind::Combo : ForwardKind::Qa; }
    std::optional<platform::KeyCombination> combination() const;

private:
    friend std::expected<void, ComboHotkeyError> rebind_hotkey_slot(HotkeyForwardSlot&, const ShortcutBinding&);
    friend void release_hotkey_slot(HotkeyForwardSlot&);
    BridgeSender bridge_;
    ConnectionLost on_lost_;
    mutable std::mutex mutex_;
    std::unique_ptr<HotkeyRegistration> registration_;
};

std::expected<std::shared_ptr<HotkeyForwardSlot>, ComboHotkeyError> register_combo_hotkey_slot(
    const ShortcutBinding& chord, Sender<ComboKeyState> bridge, ConnectionLost on_lost = {});
std::expected<std::shared_ptr<HotkeyForwardSlot>, ComboHotkeyError> register_qa_hotkey_slot(
    const ShortcutBinding& chord, Sender<QaSignal> bridge, ConnectionLost on_lost = {});
// Changes the slot's chord in place (the bridge stays); the same chord again changes nothing.
std::expected<void, ComboHotkeyError> rebind_hotkey_slot(HotkeyForwardSlot& slot, const ShortcutBinding& chord);
void release_hotkey_slot(HotkeyForwardSlot& slot);
// Forward threads still running (a released registration's thread ends shortly after the release).
int live_forward_threads();

}  // namespace qm::hotkeys
