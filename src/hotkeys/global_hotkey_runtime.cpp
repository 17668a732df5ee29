#include "hotkeys/global_hotkey_runtime.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "hotkeys/named_thread.hpp"
#include "logging/logger.hpp"

namespace qm::hotkeys {

TextResult<Receiver<platform::HotkeyEvent>> GlobalHotkeyRuntime::register_combination(const platform::KeyCombination& c,
                                                                                      ConnectionLost on_lost) {
    if (auto r = manager_->register_combination(c); !r) return std::unexpected(r.error());
    auto [tx, rx] = make_channel<platform::HotkeyEvent>();
    Sender<platform::HotkeyEvent> replaced;
    {
        std::lock_guard lock(registry_mutex_);
        auto& entry = registry_[c.id];
        replaced = std::exchange(entry.events, std::move(tx));
        entry.on_lost = std::move(on_lost);
    }
    return std::move(rx);
}

void GlobalHotkeyRuntime::unregister_combination(const platform::KeyCombination& c) {
    Sender<platform::HotkeyEvent> removed;
    {
        std::lock_guard lock(registry_mutex_);
        if (auto it = registry_.find(c.id); it != registry_.end()) {
            removed = std::move(it->second.events);
            registry_.erase(it);
        }
    }
    removed.reset();
    if (auto r = manager_->unregister_combination(c); !r) log::warn("[global-hotkey] unregister 失败: {}", r.error());
}

namespace {
std::mutex g_runtime_mutex;
std::shared_ptr<GlobalHotkeyRuntime> g_runtime;
}  // namespace

void GlobalHotkeyRuntime::dispatch_loop() {
    while (auto event = manager_->next_event()) {
        Sender<platform::HotkeyEvent> target;
        {
            std::lock_guard lock(registry_mutex_);
            auto it = registry_.find(event->id);
            if (it == registry_.end()) continue;
            target = it->second.events;
        }
        target.send(*event);
    }
    if (!manager_->lost()) return;
    log::error("[global-hotkey] 与 X 显示的连接已断开，已注册的快捷键失效");
    std::vector<ConnectionLost> owners;
    {
        std::lock_guard lock(registry_mutex_);
        for (const auto& [id, registered] : registry_)
            if (registered.on_lost && std::ranges::find(owners, registered.on_lost) == owners.end())
                owners.push_back(registered.on_lost);
        registry_.clear();  // the forward threads end
    }
    for (const ConnectionLost& owner : owners) (*owner)();
}

TextResult<std::shared_ptr<GlobalHotkeyRuntime>> global_hotkey_runtime() {
    std::lock_guard lock(g_runtime_mutex);
    if (g_runtime && !g_runtime->lost()) return g_runtime;
    auto manager = platform::keyboard_input()->create_hotkey_manager();
    if (!manager) return std::unexpected(manager.error());
    auto runtime = std::make_shared<GlobalHotkeyRuntime>(*manager);
    if (auto err = spawn_named_thread("wordlark-global-hotkey-dispatch", [runtime] { runtime->dispatch_loop(); })) {
        log::error("spawn global hotkey dispatcher: {}", err.message());
        std::abort();
    }
    g_runtime = runtime;
    return runtime;
}

void HotkeyRegistration::release() {
    if (released_.exchange(true)) return;
    runtime_->unregister_combination(combination_);
}

HotkeyForwardSlot::~HotkeyForwardSlot() {
    std::unique_ptr<HotkeyRegistration> r;
    {
        std::lock_guard lock(mutex_);
        r = std::move(registration_);
    }
}

std::optional<platform::KeyCombination> HotkeyForwardSlot::combination() const {
    std::lock_guard lock(mutex_);
    if (!registration_) return std::nullopt;
    return registration_->combination();
}

namespace {

std::atomic<int> g_forward_threads{0};

// Counts a forward thread from its start to its last line.
struct ForwardCount {
    ForwardCount() { ++g_forward_threads; }
    ~ForwardCount() { --g_forward_threads; }
};

void combo_hotkey_forward_loop(std::uint32_t id, Receiver<platform::HotkeyEvent> events, Sender<ComboKeyState> bridge) {
    ForwardCount count;
    while (auto e = events.recv()) {
        if (e->id != id) continue;
        if (!bridge.send(e->pressed ? ComboKeyState::Pressed : ComboKeyState::Released)) {
            log::warn("[combo-hotkey] 事件投递失败: {}", kClosedChannelText);
            break;
        }
    }
    log::info("[combo-hotkey] 转发线程退出");
}

void qa_hotkey_forward_loop(std::uint32_t id, Receiver<platform::HotkeyEvent> events, Sender<QaSignal> bridge) {
    ForwardCount count;
    while (auto e = events.recv()) {
        if (e->id != id || !e->pressed) continue;
        if (!bridge.send(QaSignal{})) {
            log::warn("[qa-hotkey] 事件投递失败: {}", kClosedChannelText);
            break;
        }
    }
    log::info("[qa-hotkey] 转发线程退出");
}

// Registers the combination and starts its forward thread to `bridge`.
std::expected<std::unique_ptr<HotkeyRegistration>, ComboHotkeyError> register_forwarded(
    const std::shared_ptr<GlobalHotkeyRuntime>& runtime, const platform::KeyCombination& c,
    const HotkeyForwardSlot::BridgeSender& bridge, const ConnectionLost& on_lost) {
    auto rx = runtime->register_combination(c, on_lost);
    if (!rx) return std::unexpected(ComboHotkeyError{ComboHotkeyError::Kind::RegisterFailed, rx.error()});
    auto registration = std::make_unique<HotkeyRegistration>(runtime, c);
    std::error_code err;
    if (bridge.index() == 0) {
        err = spawn_named_thread(
            "wordlark-combo-hotkey-forward",
            [id = c.id, rx = std::make_shared<Receiver<platform::HotkeyEvent>>(std::move(*rx)),
             tx = std::get<0>(bridge)]() mutable { combo_hotkey_forward_loop(id, std::move(*rx), tx); });
    } else {
        err = spawn_named_thread(
            "wordlark-qa-hotkey-forward",
            [id = c.id, rx = std::make_shared<Receiver<platform::HotkeyEvent>>(std::move(*rx)),
             tx = std::get<1>(bridge)]() mutable { qa_hotkey_forward_loop(id, std::move(*rx), tx); });
    }
    if (err)
        return std::unexpected(ComboHotkeyError{ComboHotkeyError::Kind::RegisterFailed,
                                                fmt::format("spawn forward thread: {}", err.message())});
    return registration;
}

std::expected<std::shared_ptr<HotkeyForwardSlot>, ComboHotkeyError> register_slot(
    const ShortcutBinding& chord, HotkeyForwardSlot::BridgeSender bridge, ConnectionLost on_lost) {
    auto runtime = global_hotkey_runtime();
    if (!runtime) return std::unexpected(ComboHotkeyError{ComboHotkeyError::Kind::ManagerInitFailed, runtime.error()});
    auto combination = binding_to_combination(chord);
    if (!combination) return std::unexpected(combination.error());
    auto registration = register_forwarded(*runtime, *combination, bridge, on_lost);
    if (!registration) return std::unexpected(registration.error());
    return std::make_shared<HotkeyForwardSlot>(std::move(bridge), std::move(*registration), std::move(on_lost));
}

}  // namespace

int live_forward_threads() { return g_forward_threads.load(); }

std::expected<std::shared_ptr<HotkeyForwardSlot>, ComboHotkeyError> register_combo_hotkey_slot(
    const ShortcutBinding& chord, Sender<ComboKeyState> bridge, ConnectionLost on_lost) {
    return register_slot(chord, std::move(bridge), std::move(on_lost));
}

std::expected<std::shared_ptr<HotkeyForwardSlot>, ComboHotkeyError> register_qa_hotkey_slot(
    const ShortcutBinding& chord, Sender<QaSignal> bridge, ConnectionLost on_lost) {
    return register_slot(chord, std::move(bridge), std::move(on_lost));
}

std::expected<void, ComboHotkeyError> rebind_hotkey_slot(HotkeyForwardSlot& slot, const ShortcutBinding& chord) {
    auto combination = binding_to_combination(chord);
    if (!combination) return std::unexpected(combination.error());
    std::lock_guard lock(slot.mutex_);
    if (slot.registration_ && slot.registration_->combination() == *combination) return {};
    auto runtime = global_hotkey_runtime();
    if (!runtime) return std::unexpected(ComboHotkeyError{ComboHotkeyError::Kind::ManagerInitFailed, runtime.error()});
    auto registration = register_forwarded(*runtime, *combination, slot.bridge_, slot.on_lost_);
    if (!registration) return std::unexpected(registration.error());
    auto previous = std::exchange(slot.registration_, std::move(*registration));
    previous.reset();
    return {};
}

void release_hotkey_slot(HotkeyForwardSlot& slot) {
    std::lock_guard lock(slot.mutex_);
    slot.registration_.reset();
}

}  // namespace qm::hotkeys
