#include "hotkeys/keyboard_hook.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "hotkeys/key_chords.hpp"
#include "hotkeys/named_thread.hpp"
#include "hotkeys/side_aware_combo.hpp"
#include "logging/logger.hpp"

namespace qm::hotkeys {

namespace vk = platform::vk;
using platform::KeyVerdict;

void send_hook_event(HookContext& context, HookEvent event) {
    if (!context.events.send(event)) {
        log::warn("[hotkey] 事件发送失败: {}", kClosedChannelText);
        return;
    }
    ++context.state->events_sent;
}

namespace {

bool synthetic_events_accepted() {
    const char* value = std::getenv(std::string(kSyntheticEventsVariable).c_str());
    return value != nullptr && std::string_view(value) == "1";
}

std::optional<std::uint32_t> watched_vk(const std::optional<prefs::HotkeyTrigger>& trigger) {
    if (!trigger) return std::nullopt;
    return trigger_virtual_key(*trigger);
}

}  // namespace

KeyVerdict hook_procedure(HookContext& context, const platform::KeyEvent& e) {
    HookTriggerState& s = *context.state;
    if (e.injected && !synthetic_events_accepted()) return KeyVerdict::Pass;

    if (e.vk == vk::Escape && e.down) {
        send_hook_event(context, HookEvent::Escape);
        return KeyVerdict::Pass;
    }

    side_combo_on_key(e.vk, e.down);

    if (e.vk == vk::Shift || e.vk == vk::LShift || e.vk == vk::RShift) {
        if (e.down) {
            if (!s.shift_held.exchange(true)) send_hook_event(context, HookEvent::TranslationKeyPressed);
        } else {
            s.shift_held = false;
        }
        // A Shift key that is also the dictation trigger still drives the dictation (below); any other Shift
        // event is passed on here.
        std::optional<prefs::HotkeyTrigger> trigger;
        {
            std::shared_lock lock(s.binding_mutex);
            trigger = s.dictation_binding.trigger;
        }
        if (watched_vk(trigger) != e.vk) return KeyVerdict::Pass;
    }

    std::optional<prefs::HotkeyTrigger> qa;
    {
        std::shared_lock lock(s.qa_mutex);
        qa = s.qa_trigger;
    }
    if (auto key = watched_vk(qa); key && *key == e.vk) {
        if (e.down) {
            if (!s.qa_held.exchange(true)) send_hook_event(context, HookEvent::QaTriggerPressed);
        } else {
            s.qa_held = false;
        }
    }

    std::optional<prefs::HotkeyTrigger> translation;
    {
        std::shared_lock lock(s.translation_mutex);
        translation = s.translation_trigger;
    }
    if (auto key = watched_vk(translation); key && *key == e.vk) {
        if (e.down) {
            if (!s.translation_held.exchange(true))
                send_hook_event(context, HookEvent::TranslationKeyPressed);
        } else {
            s.translation_held = false;
        }
    }

    std::optional<prefs::HotkeyTrigger> trigger;
    {
        std::shared_lock lock(s.binding_mutex);
        trigger = s.dictation_binding.trigger;
    }
    auto trigger_vk = watched_vk(trigger);
    if (!trigger_vk || *trigger_vk != e.vk) {
        // A key that stopped being the trigger while held: its key-up goes where its key-down went.
        if (!e.down && s.swallowed_downs.erase(e.vk)) return KeyVerdict::Swallow;
        return KeyVerdict::Pass;
    }
    if (e.down) {
        // The event goes out before its log line: the line's write is kept off the press's path.
        if (!s.trigger_held.exchange(true)) {
            send_hook_event(context, HookEvent::TriggerPressed);
            log::info("[hotkey] Windows trigger pressed vk={}", e.vk);
        }
        s.swallowed_downs.insert(e.vk);
        return KeyVerdict::Swallow;
    }
    if (s.trigger_held.exchange(false)) {
        send_hook_event(context, HookEvent::TriggerReleased);
        log::info("[hotkey] Windows trigger released vk={}", e.vk);
    }
    // Only a key-up whose key-down was swallowed is swallowed; otherwise the focused program saw the key go down
    // and must see it come up.
    return s.swallowed_downs.erase(e.vk) ? KeyVerdict::Swallow : KeyVerdict::Pass;
}

// ---------------------------------------------------------------------------------------------------------------

void KeyboardHookHandle::claim_trigger_key() {
    std::optional<prefs::HotkeyTrigger> trigger;
    {
        std::shared_lock lock(state_->binding_mutex);
        trigger = state_->dictation_binding.trigger;
    }
    std::vector<std::uint32_t> keys;
    if (auto key = watched_vk(trigger)) keys.push_back(*key);
    std::lock_guard lock(control_->mutex);
    if (control_->hook != nullptr) control_->hook->claim_keys(std::move(keys));
}

void KeyboardHookHandle::update_dictation_binding(const prefs::HotkeyBinding& binding) {
    {
        std::unique_lock lock(state_->binding_mutex);
        if (state_->dictation_binding == binding) return;
        state_->dictation_binding = binding;
    }
    state_->trigger_held = false;
    claim_trigger_key();
}

void KeyboardHookHandle::set_hook_triggers(std::optional<prefs::HotkeyTrigger> qa,
                                           std::optional<prefs::HotkeyTrigger> translation) {
    // A latch is cleared only when its key changed: re-applying the same triggers (the QA supervisor does so
    // every few seconds) must not make a key that is still held count as pressed again.
    bool qa_changed, translation_changed;
    {
        std::unique_lock lock(state_->qa_mutex);
        qa_changed = state_->qa_trigger != qa;
        state_->qa_trigger = qa;
    }
    {
        std::unique_lock lock(state_->translation_mutex);
        translation_changed = state_->translation_trigger != translation;
        state_->translation_trigger = translation;
    }
    if (qa_changed) state_->qa_held = false;
    if (translation_changed) state_->translation_held = false;
}

void KeyboardHookHandle::reset_trigger_latches() {
    state_->trigger_held = false;
    state_->qa_held = false;
    state_->translation_held = false;
    state_->shift_held = false;
}

void KeyboardHookHandle::stop() {
    std::lock_guard lock(control_->mutex);
    if (control_->hook == nullptr) {
        log::warn("[hotkey] Windows hook 退出消息发送失败: {}", "hook 线程已经结束");
        return;
    }
    if (auto r = control_->hook->post_quit(); !r) log::warn("[hotkey] Windows hook 退出消息发送失败: {}", r.error());
}

bool KeyboardHookHandle::thread_ended() const {
    std::lock_guard lock(control_->mutex);
    return control_->ended;
}

// ---------------------------------------------------------------------------------------------------------------

namespace {

// Every hook thread until it is joined. A thread marks itself ended as its last step; a start joins the ended
// ones, and join_hook_threads waits for the rest. Kept for the whole process (never destroyed), so that a thread
// still stuck in its start at exit does not end the process.
class HookThreads {
public:
    static HookThreads& instance() {
        static auto* threads = new HookThreads;
        return *threads;
    }

    std::error_code spawn(std::function<void()> body) {
        std::lock_guard lock(mutex_);
        auto id = next_id_++;
        auto thread = spawn_joinable_named_thread("wordlark-hotkey-win-ll-hook", [this, id, body = std::move(body)] {
            body();
            std::lock_guard ended_lock(mutex_);
            ended_.push_back(id);
            changed_.notify_all();
        });
        if (!thread) return thread.error();
        running_.emplace_back(id, std::move(*thread));
        return {};
    }

    std::size_t join_ended() {
        std::vector<std::thread> finished;
        std::size_t left;
        {
            std::lock_guard lock(mutex_);
            finished = take_ended_locked();
            left = running_.size();
        }
        for (auto& t : finished) t.join();
        return left;
    }

    std::size_t join_all(std::chrono::milliseconds limit) {
        std::vector<std::thread> finished;
        std::size_t left;
        {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, limit, [&] { return ended_.size() >= running_.size(); });
            finished = take_ended_locked();
            left = running_.size();
        }
        for (auto& t : finished) t.join();
        return left;
    }

private:
    std::vector<std::thread> take_ended_locked() {
        std::vector<std::thread> finished;
        for (auto id : ended_) {
            auto it = std::ranges::find_if(running_, [&](const auto& r) { return r.first == id; });
            if (it == running_.end()) continue;
            finished.push_back(std::move(it->second));
            running_.erase(it);
        }
        ended_.clear();
        return finished;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t next_id_ = 0;
    std::vector<std::pair<std::uint64_t, std::thread>> running_;
    std::vector<std::uint64_t> ended_;
};

using StartReport = std::expected<std::shared_ptr<HookThreadControl>, HookStartError>;

// The meeting point of the starting thread and the thread that waits for it: a start that comes after the wait
// gave up finds `abandoned` and undoes itself.
struct StartHandshake {
    std::mutex mutex;
    bool abandoned = false;
    bool reported = false;
};

void run_keyboard_hook_thread(platform::KeyboardInput& input, std::shared_ptr<HookTriggerState> state,
                              Sender<HookEvent> events, Sender<StartReport> start,
                              std::shared_ptr<StartHandshake> handshake, HookDiedCallback on_died,
                              HookClaimCallback on_claim) {
    auto control = std::make_shared<HookThreadControl>();
    auto fail = [&](const std::string& text) {
        start.send(std::unexpected(
            HookStartError{"hook_install_failed", fmt::format("Windows low-level keyboard hook 安装失败: {}", text)}));
    };
    auto hook = input.create_hook();
    if (!hook) return fail(hook.error());
    HookContext context{state, events};
    auto installed = (*hook)->install([&context](const platform::KeyEvent& e) { return hook_procedure(context, e); });
    if (!installed) return fail(installed.error());
    {
        std::optional<prefs::HotkeyTrigger> trigger;
        {
            std::shared_lock lock(state->binding_mutex);
            trigger = state->dictation_binding.trigger;
        }
        std::vector<std::uint32_t> keys;
        if (auto key = watched_vk(trigger)) keys.push_back(*key);
        (*hook)->claim_keys(std::move(keys));
    }
    // A trigger key that another program holds never reaches the hook: that is a failed start, not a silent one.
    if (auto refused = (*hook)->apply_claims_now()) {
        (*hook)->uninstall();
        return fail(*refused);
    }
    {
        std::lock_guard lock(handshake->mutex);
        if (handshake->abandoned) {
            log::warn("[hotkey] keyboard hook came up after the start-up wait; removing it");
            (*hook)->uninstall();
            return;
        }
        {
            std::lock_guard control_lock(control->mutex);
            control->hook = hook->get();
        }
        (*hook)->set_claim_listener(std::move(on_claim));
        log::info("[hotkey] Windows low-level keyboard hook 已启动");
        handshake->reported = true;
        start.send(control);
        start.reset();
    }

    auto end = (*hook)->run_loop();
    if (end == platform::KeyboardHook::LoopEnd::Quit) log::warn("[hotkey] Windows hook 消息循环收到退出消息");
    else log::error("[hotkey] Windows GetMessageW 返回错误，hook 线程退出");
    {
        std::lock_guard lock(control->mutex);
        control->hook = nullptr;
        control->ended = true;
    }
    (*hook)->set_claim_listener({});
    (*hook)->uninstall();
    hook->reset();
    context.events.reset();
    events.reset();
    if (end == platform::KeyboardHook::LoopEnd::Failed && on_died) on_died(control);
}

}  // namespace

std::expected<std::shared_ptr<KeyboardHookHandle>, HookStartError> spawn_keyboard_hook_thread(
    const prefs::HotkeyBinding& binding, Sender<HookEvent> events, std::shared_ptr<platform::KeyboardInput> input,
    Clock& clock, HookDiedCallback on_died, HookClaimCallback on_claim) {
    auto state = std::make_shared<HookTriggerState>();
    state->dictation_binding = binding;
    auto [start_tx, start_rx] = make_channel<StartReport>();
    auto handshake = std::make_shared<StartHandshake>();
    auto& threads = HookThreads::instance();
    threads.join_ended();
    auto err = threads.spawn([input, state, events = std::move(events), start_tx = std::move(start_tx), handshake,
                              on_died = std::move(on_died), on_claim = std::move(on_claim)]() mutable {
        run_keyboard_hook_thread(*input, state, std::move(events), std::move(start_tx), handshake, std::move(on_died),
                                 std::move(on_claim));
    });
    if (err) return std::unexpected(HookStartError{"spawn_failed", fmt::format("hotkey 线程启动失败: {}", err.message())});
    auto report = start_rx.recv_for(clock, std::chrono::seconds(3));
    if (!report) {
        std::lock_guard lock(handshake->mutex);
        if (!handshake->reported) {
            handshake->abandoned = true;
            return std::unexpected(HookStartError{"startup_timeout", "Windows hotkey hook 启动超时"});
        }
        report = start_rx.try_recv();  // the report arrived just as the wait ended
        if (!report) return std::unexpected(HookStartError{"startup_timeout", "Windows hotkey hook 启动超时"});
    }
    if (!*report) return std::unexpected(report->error());
    return std::make_shared<KeyboardHookHandle>(state, **report);
}

std::size_t join_ended_hook_threads() { return HookThreads::instance().join_ended(); }

std::size_t join_hook_threads(std::chrono::milliseconds limit) { return HookThreads::instance().join_all(limit); }

}  // namespace qm::hotkeys
