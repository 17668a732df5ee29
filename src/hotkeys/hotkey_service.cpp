#include "hotkeys/hotkey_service.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "framework/runtime.hpp"
#include "hotkeys/named_thread.hpp"
#include "logging/logger.hpp"
#include "persistence/preferences/preferences_json.hpp"
#include "persistence/style_packs/style_pack_sync.hpp"

namespace qm::hotkeys {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kHookAdapterDisplay = "Windows 低层键盘 hook";

// Failed attempts are logged for 1, 2, 3 and every tenth.
bool log_attempt(int n) { return n <= 3 || n % 10 == 0; }

bool modifier_only(const prefs::ShortcutBinding& b) { return binding_trigger_key(b).has_value(); }

bool primary_blank(const prefs::ShortcutBinding& b) { return text::trim(b.primary).empty(); }

BridgeKind action_bridge_kind(ActionHotkeyKind kind) {
    return static_cast<BridgeKind>(static_cast<int>(BridgeKind::SwitchStyle) + static_cast<int>(kind));
}

std::string_view action_bridge_thread(ActionHotkeyKind kind) {
    switch (kind) {
        case ActionHotkeyKind::SwitchStyle: return "wordlark-switch-style-hotkey-bridge";
        case ActionHotkeyKind::OpenApp: return "wordlark-open-app-hotkey-bridge";
        case ActionHotkeyKind::ClipboardReply: return "medical-clipboard-reply-hotkey-bridge";
        case ActionHotkeyKind::Case: return "medical-case-hotkey-bridge";
    }
    return "";
}

std::string_view action_supervisor_thread(ActionHotkeyKind kind) {
    switch (kind) {
        case ActionHotkeyKind::SwitchStyle: return "wordlark-switch-style-hotkey-supervisor";
        case ActionHotkeyKind::OpenApp: return "wordlark-open-app-hotkey-supervisor";
        case ActionHotkeyKind::ClipboardReply: return "medical-clipboard-reply-hotkey-supervisor";
        case ActionHotkeyKind::Case: return "medical-case-hotkey-supervisor";
    }
    return "";
}

// The framework's run-on-main-thread: at once on the main thread, else queued (a failure to queue is dropped).
void run_on_main(const framework::AppHandle& app, std::function<void()> job) {
    if (app.is_main_thread()) {
        job();
        return;
    }
    (void)app.run_on_main_thread(std::move(job));
}

}  // namespace

std::string_view action_hotkey_kind_name(ActionHotkeyKind kind) {
    switch (kind) {
        case ActionHotkeyKind::SwitchStyle: return "SwitchStyle";
        case ActionHotkeyKind::OpenApp: return "OpenApp";
        case ActionHotkeyKind::ClipboardReply: return "ClipboardReply";
        case ActionHotkeyKind::Case: return "Case";
    }
    return "";
}

std::shared_ptr<HotkeyService> HotkeyService::create(HotkeyHost& host, std::shared_ptr<platform::KeyboardInput> input) {
    auto service = std::shared_ptr<HotkeyService>(new HotkeyService(host, std::move(input)));
    set_hotkey_connection_lost_handler([weak = std::weak_ptr<HotkeyService>(service)] {
        if (auto self = weak.lock()) self->on_hotkey_connection_lost();
    });
    return service;
}

// The registered chords went with the display connection: the slots are emptied and the supervisors register
// them again, on a new connection, once the display is back.
void HotkeyService::on_hotkey_connection_lost() {
    for (RegistrationSlot* slot : {&combo_, &translation_, &qa_, &voice_, &actions_[0], &actions_[1], &actions_[2],
                                   &actions_[3]}) {
        std::shared_ptr<HotkeyForwardSlot> old;
        std::lock_guard lock(slot->mutex);
        old = std::move(slot->slot);
        if (old) release_hotkey_slot(*old);
    }
    if (stop_.stop_requested()) return;
    log::warn("[coord] registered hotkeys lost their display connection; registering them again");
    spawn_ready_supervisors();
}

HotkeyService::HotkeyService(HotkeyHost& host, std::shared_ptr<platform::KeyboardInput> input)
    : host_(host), input_(std::move(input)) {}

HotkeyService::~HotkeyService() { stop_.request_stop(); }

std::shared_ptr<platform::KeyboardInput> HotkeyService::input_ptr() {
    std::lock_guard lock(input_mutex_);
    if (!input_) input_ = platform::keyboard_input();
    return input_;
}

platform::KeyboardInput& HotkeyService::input() { return *input_ptr(); }

bool HotkeyService::sleep(std::chrono::milliseconds d) {
    if (stop_.stop_requested()) return false;
    host_.clock().sleep_for(d, stop_.get_token());
    return !stop_.stop_requested();
}

prefs::HotkeyBinding HotkeyService::hook_binding(const prefs::Preferences& p) const {
    auto trigger = binding_trigger_key(p.dictationHotkey);
    return prefs::HotkeyBinding{trigger.value_or(prefs::HotkeyTrigger::Custom), p.hotkey.mode, std::nullopt};
}

std::pair<std::optional<prefs::HotkeyTrigger>, std::optional<prefs::HotkeyTrigger>> HotkeyService::modifier_trigger_keys() {
    auto p = host_.preferences_snapshot();
    std::optional<prefs::HotkeyTrigger> qa;
    if (p.qaHotkey) qa = binding_trigger_key(*p.qaHotkey);
    std::optional<prefs::HotkeyTrigger> translation;
    if (!is_bare_shift(p.translationHotkey)) translation = binding_trigger_key(p.translationHotkey);
    return {qa, translation};
}

void HotkeyService::apply_hook_triggers() {
    auto [qa, translation] = modifier_trigger_keys();
    std::lock_guard lock(hook_mutex_);
    if (hook_) hook_->set_hook_triggers(qa, translation);
}

std::shared_ptr<KeyboardHookHandle> HotkeyService::hook_handle() const {
    std::lock_guard lock(hook_mutex_);
    return hook_;
}

bool HotkeyService::side_aware_combo_installed() const {
    std::lock_guard lock(side_mutex_);
    return side_aware_;
}

std::optional<platform::KeyCombination> HotkeyService::registered_combination(BridgeKind kind) const {
    const RegistrationSlot* slot = nullptr;
    switch (kind) {
        case BridgeKind::Combo: slot = &combo_; break;
        case BridgeKind::Qa: slot = &qa_; break;
        case BridgeKind::Translation: slot = &translation_; break;
        case BridgeKind::SwitchStyle:
        case BridgeKind::OpenApp:
        case BridgeKind::ClipboardReply:
        case BridgeKind::Case:
            slot = &actions_[static_cast<int>(kind) - static_cast<int>(BridgeKind::SwitchStyle)];
            break;
        default: return std::nullopt;
    }
    std::lock_guard lock(slot->mutex);
    if (!slot->slot) return std::nullopt;
    return slot->slot->combination();
}

// ---------------------------------------------------------------------------------------------------------------
// Dictation listener: the keyboard hook

void HotkeyService::spawn_hotkey_supervisor() {
    spawn_supervisor_thread("wordlark-hotkey-supervisor", [self = shared_from_this()] { self->run_hotkey_supervisor(); });
}

void HotkeyService::run_hotkey_supervisor() {
    int n = 0;
    for (;;) {
        if (stop_.stop_requested()) return;
        auto p = host_.preferences_snapshot();
        {
            std::lock_guard lock(hook_mutex_);
            if (hook_) return;
        }
        host_.write_listener_status({ListenerState::Starting,
                                     fmt::format("正在安装全局快捷键监听（第 {} 次）", n + 1), std::nullopt,
                                     std::nullopt});
        auto [tx, rx] = make_channel<HookEvent>();
        auto started = spawn_keyboard_hook_thread(
            hook_binding(p), std::move(tx), input_ptr(), host_.clock(),
            [weak = weak_from_this()](const std::shared_ptr<HookThreadControl>& control) {
                if (auto self = weak.lock()) self->on_hook_died(control);
            },
            hook_claim_callback());
        if (started) {
            {
                std::lock_guard lock(hook_mutex_);
                if (hook_) hook_->stop();
                hook_ = *started;
            }
            apply_hook_triggers();
            host_.write_listener_status({ListenerState::Installed, fmt::format("{} 已安装", kHookAdapterDisplay),
                                         std::nullopt, std::nullopt});
            log::info("[coord] hotkey listener installed (after {} attempt(s))", n + 1);
            start_dictation_bridge(std::move(rx));
            return;
        }
        ++n;
        host_.write_listener_status(
            {ListenerState::Failed, started.error().message, started.error().code, started.error().message});
        if (log_attempt(n))
            log::warn("[coord] hotkey listener attempt #{} failed: {}; retrying in 3s", n, started.error().message);
        if (!sleep(3s)) return;
    }
}

// A hook thread whose event loop failed leaves the slot, reports failed and is installed anew by a supervisor.
void HotkeyService::on_hook_died(const std::shared_ptr<HookThreadControl>& control) {
    {
        std::lock_guard lock(hook_mutex_);
        if (!hook_ || hook_->control() != control) return;
        hook_.reset();
    }
    const std::string message = "键盘 hook 线程意外退出，正在重新安装";
    host_.write_listener_status({ListenerState::Failed, message, std::string("hook_thread_ended"), message});
    if (!stop_.stop_requested()) spawn_hotkey_supervisor();
}

HookClaimCallback HotkeyService::hook_claim_callback() {
    return [weak = weak_from_this()](const std::optional<std::string>& failure) {
        auto self = weak.lock();
        if (!self) return;
        if (failure) {
            log::warn("[coord] hotkey listener cannot claim its trigger key: {}", *failure);
            self->host_.write_listener_status({ListenerState::Failed, *failure, std::string("key_grab_failed"), *failure});
        } else {
            self->host_.write_listener_status({ListenerState::Installed, fmt::format("{} 已安装", kHookAdapterDisplay),
                                               std::nullopt, std::nullopt});
        }
    };
}

void HotkeyService::spawn_hotkey_bridge() {
    auto p = host_.preferences_snapshot();
    if (modifier_only(p.dictationHotkey)) release_combo_hotkey_registration();
    else update_combo_hotkey_binding();
    auto binding = hook_binding(p);
    bool present;
    {
        std::lock_guard lock(hook_mutex_);
        present = hook_ != nullptr;
        if (hook_) hook_->update_dictation_binding(binding);
    }
    if (!present) {
        auto [tx, rx] = make_channel<HookEvent>();
        auto started = spawn_keyboard_hook_thread(
            binding, std::move(tx), input_ptr(), host_.clock(),
            [weak = weak_from_this()](const std::shared_ptr<HookThreadControl>& control) {
                if (auto self = weak.lock()) self->on_hook_died(control);
            },
            hook_claim_callback());
        if (started) {
            {
                std::lock_guard lock(hook_mutex_);
                if (hook_) hook_->stop();
                hook_ = *started;
            }
            host_.write_listener_status({ListenerState::Installed, fmt::format("{} 已安装", kHookAdapterDisplay),
                                         std::nullopt, std::nullopt});
            start_dictation_bridge(std::move(rx));
        } else {
            host_.write_listener_status(
                {ListenerState::Failed, started.error().message, started.error().code, started.error().message});
        }
    }
    apply_hook_triggers();
}

// ---------------------------------------------------------------------------------------------------------------
// Combination listener

void HotkeyService::clear_side_aware_combo() {
    std::lock_guard lock(side_mutex_);
    if (!side_aware_) return;
    side_aware_ = false;
    clear_side_combo_binding();
}

void HotkeyService::spawn_combo_hotkey_supervisor() {
    spawn_supervisor_thread("wordlark-combo-hotkey-supervisor",
                       [self = shared_from_this()] { self->run_combo_hotkey_supervisor(); });
}

void HotkeyService::store_in_slot(RegistrationSlot& slot, std::shared_ptr<HotkeyForwardSlot> fresh) {
    std::shared_ptr<HotkeyForwardSlot> old;
    std::lock_guard lock(slot.mutex);
    old = std::exchange(slot.slot, std::move(fresh));
    if (old) release_hotkey_slot(*old);
}

std::optional<HotkeyService::InstallOutcome> HotkeyService::install_on_main_thread(
    const framework::AppHandle& app, const prefs::ShortcutBinding& chord, HotkeyForwardSlot::BridgeSender bridge) {
    auto [reply_tx, reply_rx] = make_channel<InstallOutcome>();
    run_on_main(app, [chord, bridge = std::move(bridge), reply_tx = std::move(reply_tx)]() mutable {
        InstallOutcome outcome = bridge.index() == 0 ? register_combo_hotkey_slot(chord, std::get<0>(std::move(bridge)))
                                                     : register_qa_hotkey_slot(chord, std::get<1>(std::move(bridge)));
        // A supervisor that stopped waiting gets nothing: the outcome is dropped here, which releases a
        // registration at once.
        reply_tx.send(std::move(outcome));
    });
    return reply_rx.recv_for(host_.clock(), 5s);
}

template <class Message>
HotkeyService::InstallAttempt HotkeyService::attempt_install(RegistrationSlot& slot, const prefs::ShortcutBinding& chord,
                                                             const std::function<void(Receiver<Message>)>& start_bridge) {
    {
        std::lock_guard lock(slot.mutex);
        if (slot.slot) return {InstallAttempt::AlreadyInstalled, std::nullopt};
    }
    auto app = host_.app_handle();
    if (!app) return {InstallAttempt::NoApp, std::nullopt};
    auto [tx, rx] = make_channel<Message>();
    auto outcome = install_on_main_thread(app, chord, std::move(tx));
    if (!outcome) return {InstallAttempt::TimedOut, std::nullopt};
    if (!*outcome) return {InstallAttempt::Failed, outcome->error()};
    store_in_slot(slot, std::move(**outcome));
    start_bridge(std::move(rx));
    return {InstallAttempt::Installed, std::nullopt};
}

void HotkeyService::run_combo_hotkey_supervisor() {
    int n = 0;
    for (;;) {
        if (stop_.stop_requested()) return;
        auto b = host_.preferences_snapshot().dictationHotkey;
        if (modifier_only(b) || primary_blank(b)) {
            release_combo_hotkey_registration();
            clear_side_aware_combo();
            return;
        }
        if (any_side_specific_modifier(b)) {
            release_combo_hotkey_registration();
            std::unique_lock lock(side_mutex_);
            if (side_aware_) return;
            auto [tx, rx] = make_channel<ComboKeyState>();
            auto r = set_side_combo_binding(as_combo(b), std::move(tx));
            if (r) {
                side_aware_ = true;
                lock.unlock();
                start_combo_bridge(std::move(rx), BridgeKind::SideCombo);
                return;
            }
            lock.unlock();
            ++n;
            if (log_attempt(n)) log::warn("[coord] side-aware combo 第 {} 次注册失败: {}; 3s 后重试", n, r.error().display());
            if (!sleep(3s)) return;
            continue;
        }
        clear_side_aware_combo();
        auto a = attempt_install<ComboKeyState>(
            combo_, b, [this](Receiver<ComboKeyState> rx) { start_combo_bridge(std::move(rx), BridgeKind::Combo); });
        switch (a.kind) {
            case InstallAttempt::AlreadyInstalled: return;
            case InstallAttempt::NoApp:
                if (!sleep(1s)) return;
                continue;
            case InstallAttempt::Installed:
                log::info("[coord] combo hotkey listener installed on main thread (after {} attempt(s))", n + 1);
                return;
            case InstallAttempt::TimedOut:
                if (log_attempt(++n)) log::warn("[coord] combo hotkey 第 {} 次注册超时（主线程未回执）；3s 后重试", n);
                break;
            case InstallAttempt::Failed:
                if (log_attempt(++n))
                    log::warn("[coord] combo hotkey 第 {} 次注册失败: {}; 3s 后重试", n, a.error->display());
                break;
        }
        if (!sleep(3s)) return;
    }
}

void HotkeyService::update_combo_hotkey_binding() {
    auto b = host_.preferences_snapshot().dictationHotkey;
    if (modifier_only(b)) {
        release_combo_hotkey_registration();
        clear_side_aware_combo();
        log::info("[coord] combo hotkey 已关闭（modifier-only）");
        return;
    }
    if (primary_blank(b)) {
        release_combo_hotkey_registration();
        clear_side_aware_combo();
        log::info("[coord] combo hotkey 已关闭（无绑定）");
        return;
    }
    if (any_side_specific_modifier(b)) {
        release_combo_hotkey_registration();
        std::unique_lock lock(side_mutex_);
        if (side_aware_) {
            side_aware_ = false;
            clear_side_combo_binding();
        }
        auto [tx, rx] = make_channel<ComboKeyState>();
        auto r = set_side_combo_binding(as_combo(b), std::move(tx));
        if (!r) {
            lock.unlock();
            log::warn("[coord] update side-aware combo binding 失败: {}", r.error().display());
            return;
        }
        side_aware_ = true;
        lock.unlock();
        start_combo_bridge(std::move(rx), BridgeKind::SideCombo);
        log::info("[coord] side-aware combo hotkey listener installed (via update)");
        return;
    }
    clear_side_aware_combo();
    auto app = host_.app_handle();
    if (!app) {
        log::warn("[coord] update combo hotkey binding: AppHandle 未 bind，跳过");
        return;
    }
    run_on_main(app, [self = shared_from_this(), b] { self->rebind_combo_on_main_thread(b); });
}

template <class Message>
std::expected<bool, ComboHotkeyError> HotkeyService::rebind_or_register(
    RegistrationSlot& slot, const prefs::ShortcutBinding& chord,
    const std::function<void(Receiver<Message>)>& start_bridge) {
    {
        std::lock_guard lock(slot.mutex);
        if (slot.slot) {
            if (auto r = rebind_hotkey_slot(*slot.slot, chord); !r) return std::unexpected(r.error());
            return false;
        }
    }
    auto [tx, rx] = make_channel<Message>();
    std::expected<std::shared_ptr<HotkeyForwardSlot>, ComboHotkeyError> fresh;
    if constexpr (std::is_same_v<Message, QaSignal>) fresh = register_qa_hotkey_slot(chord, std::move(tx));
    else fresh = register_combo_hotkey_slot(chord, std::move(tx));
    if (!fresh) return std::unexpected(fresh.error());
    store_in_slot(slot, std::move(*fresh));
    start_bridge(std::move(rx));
    return true;
}

void HotkeyService::rebind_combo_on_main_thread(const prefs::ShortcutBinding& b) {
    auto r = rebind_or_register<ComboKeyState>(
        combo_, b, [this](Receiver<ComboKeyState> rx) { start_combo_bridge(std::move(rx), BridgeKind::Combo); });
    if (!r) log::warn("[coord] update combo hotkey binding 失败: {}", r.error().display());
    else if (*r) log::info("[coord] combo hotkey listener installed on main thread (via update)");
}

// ---------------------------------------------------------------------------------------------------------------
// QA and translation listeners

void HotkeyService::spawn_qa_hotkey_supervisor() {
    spawn_supervisor_thread("wordlark-qa-hotkey-supervisor", [self = shared_from_this()] { self->run_qa_hotkey_supervisor(); });
}

void HotkeyService::spawn_translation_hotkey_supervisor() {
    spawn_supervisor_thread("wordlark-translation-hotkey-supervisor",
                       [self = shared_from_this()] { self->run_translation_hotkey_supervisor(); });
}

void HotkeyService::run_qa_hotkey_supervisor() {
    int n = 0;
    for (;;) {
        if (stop_.stop_requested()) return;
        auto p = host_.preferences_snapshot();
        auto take_out = [&] {
            std::shared_ptr<HotkeyForwardSlot> old;
            std::lock_guard lock(qa_.mutex);
            old = std::move(qa_.slot);
            if (old) release_hotkey_slot(*old);
        };
        if (!p.qaHotkey) {
            take_out();
            if (!sleep(5s)) return;
            continue;
        }
        if (modifier_only(*p.qaHotkey)) {
            take_out();
            // Re-applies the triggers without clearing the latch of a key that is still held (see
            // KeyboardHookHandle::set_hook_triggers).
            apply_hook_triggers();
            if (!sleep(5s)) return;
            continue;
        }
        auto a = attempt_install<QaSignal>(qa_, *p.qaHotkey, [this](Receiver<QaSignal> rx) { start_qa_bridge(std::move(rx)); });
        switch (a.kind) {
            case InstallAttempt::AlreadyInstalled:
                if (!sleep(5s)) return;
                continue;
            case InstallAttempt::NoApp:
                if (!sleep(1s)) return;
                continue;
            case InstallAttempt::Installed:
                log::info("[coord] QA hotkey listener installed on main thread (after {} attempt(s))", n + 1);
                n = 0;
                continue;
            case InstallAttempt::TimedOut:
                if (log_attempt(++n)) log::warn("[coord] QA hotkey 第 {} 次注册超时（主线程未回执）；3s 后重试", n);
                break;
            case InstallAttempt::Failed:
                if (log_attempt(++n)) log::warn("[coord] QA hotkey 第 {} 次注册失败: {}; 3s 后重试", n, a.error->display());
                break;
        }
        if (!sleep(3s)) return;
    }
}

void HotkeyService::run_translation_hotkey_supervisor() {
    int n = 0;
    for (;;) {
        if (stop_.stop_requested()) return;
        auto b = host_.preferences_snapshot().translationHotkey;
        if (modifier_only(b) || is_bare_shift(b)) {
            release_translation_hotkey_registration();
            apply_hook_triggers();
            return;
        }
        auto a = attempt_install<ComboKeyState>(
            translation_, b, [this](Receiver<ComboKeyState> rx) { start_translation_bridge(std::move(rx)); });
        switch (a.kind) {
            case InstallAttempt::AlreadyInstalled: return;
            case InstallAttempt::NoApp:
                if (!sleep(1s)) return;
                continue;
            case InstallAttempt::Installed: n = 0; continue;
            case InstallAttempt::TimedOut: ++n; break;  // not logged
            case InstallAttempt::Failed:
                if (log_attempt(++n))
                    log::warn("[coord] translation hotkey 第 {} 次注册失败: {}; 3s 后重试", n, a.error->display());
                break;
        }
        if (!sleep(3s)) return;
    }
}

void HotkeyService::update_qa_hotkey_binding() {
    auto p = host_.preferences_snapshot();
    if (!p.qaHotkey) {
        release_qa_hotkey_registration();
        log::info("[coord] QA hotkey 已关闭");
        apply_hook_triggers();
        return;
    }
    if (modifier_only(*p.qaHotkey)) {
        release_qa_hotkey_registration();
        apply_hook_triggers();
        log::info("[coord] QA hotkey uses modifier-only listener");
        return;
    }
    apply_hook_triggers();
    auto app = host_.app_handle();
    if (!app) {
        log::warn("[coord] update QA hotkey binding: AppHandle 未 bind，跳过");
        return;
    }
    run_on_main(app, [self = shared_from_this(), b = *p.qaHotkey] { self->rebind_qa_on_main_thread(b); });
}

void HotkeyService::rebind_qa_on_main_thread(const prefs::ShortcutBinding& b) {
    auto r = rebind_or_register<QaSignal>(qa_, b, [this](Receiver<QaSignal> rx) { start_qa_bridge(std::move(rx)); });
    if (!r) log::warn("[coord] update QA hotkey binding 失败: {}", r.error().display());
    else if (*r) log::info("[coord] QA hotkey listener installed on main thread (via update)");
}

std::expected<void, std::string> HotkeyService::apply_translation_hotkey_binding() {
    auto b = host_.preferences_snapshot().translationHotkey;
    if (modifier_only(b) || is_bare_shift(b)) {
        release_translation_hotkey_registration();
        apply_hook_triggers();
        log::info("[coord] translation hotkey uses modifier-only listener");
        return {};
    }
    apply_hook_triggers();
    auto app = host_.app_handle();
    if (!app) return std::unexpected(std::string(kTranslationUnboundText));
    auto [tx, rx] = make_channel<std::expected<void, std::string>>();
    run_on_main(app, [self = shared_from_this(), b, tx = std::move(tx)] {
        tx.send(self->rebind_translation_on_main_thread(b));
    });
    auto result = rx.recv_for(host_.clock(), 5s);
    if (!result) return std::unexpected(std::string(kTranslationTimeoutText));
    return *result;
}

std::expected<void, std::string> HotkeyService::rebind_translation_on_main_thread(const prefs::ShortcutBinding& b) {
    auto r = rebind_or_register<ComboKeyState>(
        translation_, b, [this](Receiver<ComboKeyState> rx) { start_translation_bridge(std::move(rx)); });
    if (!r) return std::unexpected(r.error().display());
    return {};
}

void HotkeyService::update_translation_hotkey_binding() {
    if (auto r = apply_translation_hotkey_binding(); !r)
        log::warn("[coord] update translation hotkey binding 失败: {}", r.error());
}

// ---------------------------------------------------------------------------------------------------------------
// Action listeners

std::optional<prefs::ShortcutBinding> HotkeyService::action_hotkey_binding(ActionHotkeyKind kind) {
    if (kind == ActionHotkeyKind::Case) return prefs::ShortcutBinding{"I", {"ctrl", "shift"}};
    auto p = host_.preferences_snapshot();
    switch (kind) {
        case ActionHotkeyKind::SwitchStyle: return p.switchStyleHotkey;
        case ActionHotkeyKind::OpenApp: return p.openAppHotkey;
        case ActionHotkeyKind::ClipboardReply: return p.clipboardReplyHotkey;
        default: return std::nullopt;
    }
}

void HotkeyService::spawn_action_hotkey_supervisor(ActionHotkeyKind kind) {
    spawn_supervisor_thread(action_supervisor_thread(kind),
                       [self = shared_from_this(), kind] { self->run_action_hotkey_supervisor(kind); });
}

void HotkeyService::run_action_hotkey_supervisor(ActionHotkeyKind kind) {
    int n = 0;
    for (;;) {
        if (stop_.stop_requested()) return;
        auto b = action_hotkey_binding(kind);
        if (!b || (b->modifiers.empty() && (text::equals_ignore_ascii_case(b->primary, "shift") || modifier_only(*b)))) {
            release_action_hotkey_registration(kind);
            return;
        }
        auto a = attempt_install<ComboKeyState>(action_slot(kind), *b, [this, kind](Receiver<ComboKeyState> rx) {
            start_action_bridge(std::move(rx), kind);
        });
        const auto name = action_hotkey_kind_name(kind);
        switch (a.kind) {
            case InstallAttempt::AlreadyInstalled: return;
            case InstallAttempt::NoApp:
                if (!sleep(1s)) return;
                continue;
            case InstallAttempt::Installed:
                log::info("[coord] action hotkey {} listener installed after {} attempt(s)", name, n + 1);
                return;
            case InstallAttempt::TimedOut:
                if (log_attempt(++n)) log::warn("[coord] action hotkey {} 第 {} 次注册超时；3s 后重试", name, n);
                break;
            case InstallAttempt::Failed:
                if (log_attempt(++n))
                    log::warn("[coord] action hotkey {} 第 {} 次注册失败: {}; 3s 后重试", name, n, a.error->display());
                break;
        }
        if (!sleep(3s)) return;
    }
}

void HotkeyService::update_action_hotkey_binding(ActionHotkeyKind kind) {
    auto b = action_hotkey_binding(kind);
    if (!b) {
        release_action_hotkey_registration(kind);
        log::info("[coord] action hotkey {} 已停用（用户清空）", action_hotkey_kind_name(kind));
        return;
    }
    if (b->modifiers.empty() && (text::equals_ignore_ascii_case(b->primary, "shift") || modifier_only(*b))) {
        release_action_hotkey_registration(kind);
        log::warn("[coord] action hotkey {} 使用了不支持的 modifier-only 绑定，已关闭", action_hotkey_kind_name(kind));
        return;
    }
    auto app = host_.app_handle();
    if (!app) {
        log::warn("[coord] update action hotkey binding: AppHandle 未 bind，跳过");
        return;
    }
    run_on_main(app, 
        [self = shared_from_this(), b = *b, kind] { self->rebind_action_on_main_thread(b, kind); });
}

void HotkeyService::rebind_action_on_main_thread(const prefs::ShortcutBinding& b, ActionHotkeyKind kind) {
    auto r = rebind_or_register<ComboKeyState>(
        action_slot(kind), b, [this, kind](Receiver<ComboKeyState> rx) { start_action_bridge(std::move(rx), kind); });
    if (!r)
        log::warn("[coord] update action hotkey {} binding 失败: {}", action_hotkey_kind_name(kind), r.error().display());
}

void HotkeyService::spawn_ready_supervisors() {
    spawn_qa_hotkey_supervisor();
    spawn_combo_hotkey_supervisor();
    spawn_translation_hotkey_supervisor();
    for (auto kind : {ActionHotkeyKind::SwitchStyle, ActionHotkeyKind::OpenApp, ActionHotkeyKind::ClipboardReply,
                      ActionHotkeyKind::Case})
        spawn_action_hotkey_supervisor(kind);
}

// ---------------------------------------------------------------------------------------------------------------
// Release

void HotkeyService::shutdown_hotkey_listener() {
    std::lock_guard lock(hook_mutex_);
    if (!hook_) return;
    auto hook = std::move(hook_);
    hook->stop();
}

void HotkeyService::release_slot(RegistrationSlot& slot) {
    auto release_here = [&slot] {
        std::shared_ptr<HotkeyForwardSlot> old;
        std::lock_guard lock(slot.mutex);
        old = std::move(slot.slot);
        if (old) release_hotkey_slot(*old);
    };
    auto app = host_.app_handle();
    if (!app) {
        release_here();
        return;
    }
    run_on_main(app, [self = shared_from_this(), release_here] { release_here(); });
}

void HotkeyService::release_qa_hotkey_registration() { release_slot(qa_); }
void HotkeyService::release_combo_hotkey_registration() { release_slot(combo_); }
void HotkeyService::release_translation_hotkey_registration() { release_slot(translation_); }
void HotkeyService::release_action_hotkey_registration(ActionHotkeyKind kind) { release_slot(action_slot(kind)); }
void HotkeyService::release_voice_hotkey_registration() { release_slot(voice_); }

void HotkeyService::release_all_on_exit() {
    shutdown_hotkey_listener();
    release_qa_hotkey_registration();
    release_combo_hotkey_registration();
    release_translation_hotkey_registration();
    for (auto kind : {ActionHotkeyKind::SwitchStyle, ActionHotkeyKind::OpenApp, ActionHotkeyKind::ClipboardReply,
                      ActionHotkeyKind::Case})
        release_action_hotkey_registration(kind);
}

// ---------------------------------------------------------------------------------------------------------------
// Bridges

// A supervisor counts as running from the moment it is asked for until its loop has ended.
void HotkeyService::spawn_supervisor_thread(std::string_view name, std::function<void()> body) {
    ++supervisors_;
    auto err = spawn_named_thread(name, [self = shared_from_this(), body = std::move(body)] {
        body();
        --self->supervisors_;
    });
    if (err) --supervisors_;
}

// A bridge counts as running from the moment it is asked for until its loop has ended.
void HotkeyService::spawn_bridge(std::string_view name, BridgeKind kind, std::function<void()> body) {
    auto& counter = bridges_[static_cast<int>(kind)];
    ++counter;
    auto err = spawn_named_thread(name, [&counter, body = std::move(body)] {
        body();
        --counter;
    });
    if (err) --counter;
}

void HotkeyService::start_dictation_bridge(Receiver<HookEvent> rx) {
    auto shared_rx = std::make_shared<Receiver<HookEvent>>(std::move(rx));
    spawn_bridge("wordlark-hotkey-bridge", BridgeKind::Dictation, [self = shared_from_this(), shared_rx] {
        auto flags = self->host_.flags();
        while (auto e = shared_rx->recv()) {
            if (flags.shortcut_recording.load()) continue;
            auto& consumers = self->host_.consumers();
            switch (*e) {
                case HookEvent::TriggerPressed: consumers.handle_hotkey_pressed(); break;
                case HookEvent::TriggerReleased: consumers.handle_hotkey_released(); break;
                case HookEvent::Escape: self->cancel_dictation(); break;
                case HookEvent::TranslationKeyPressed: {
                    auto t = self->host_.preferences_snapshot().translationHotkey;
                    if (is_bare_shift(t) || modifier_only(t)) self->note_translation_modifier();
                    break;
                }
                case HookEvent::QaTriggerPressed: consumers.toggle_qa_panel(); break;
            }
        }
    });
}

void HotkeyService::start_combo_bridge(Receiver<ComboKeyState> rx, BridgeKind kind) {
    auto shared_rx = std::make_shared<Receiver<ComboKeyState>>(std::move(rx));
    spawn_bridge(kind == BridgeKind::SideCombo ? "wordlark-side-combo-bridge" : "wordlark-combo-hotkey-bridge", kind,
                       [self = shared_from_this(), shared_rx] {
                           auto flags = self->host_.flags();
                           while (auto e = shared_rx->recv()) {
                               if (flags.shortcut_recording.load()) continue;
                               if (*e == ComboKeyState::Pressed) self->host_.consumers().handle_hotkey_pressed();
                               else self->host_.consumers().handle_hotkey_released();
                           }
                       });
}

void HotkeyService::start_qa_bridge(Receiver<QaSignal> rx) {
    auto shared_rx = std::make_shared<Receiver<QaSignal>>(std::move(rx));
    spawn_bridge("wordlark-qa-hotkey-bridge", BridgeKind::Qa, [self = shared_from_this(), shared_rx] {
        auto flags = self->host_.flags();
        while (shared_rx->recv()) {
            if (flags.shortcut_recording.load()) continue;
            // Each toggle is its own task; the bridge does not wait for it.
            framework::async_runtime().spawn_blocking([self] { self->host_.consumers().toggle_qa_panel(); });
        }
    });
}

void HotkeyService::start_translation_bridge(Receiver<ComboKeyState> rx) {
    auto shared_rx = std::make_shared<Receiver<ComboKeyState>>(std::move(rx));
    spawn_bridge("wordlark-translation-hotkey-bridge", BridgeKind::Translation, [self = shared_from_this(), shared_rx] {
        auto flags = self->host_.flags();
        while (auto e = shared_rx->recv()) {
            if (flags.shortcut_recording.load()) continue;
            if (*e == ComboKeyState::Pressed) self->note_translation_modifier();
        }
    });
}

void HotkeyService::start_action_bridge(Receiver<ComboKeyState> rx, ActionHotkeyKind kind) {
    auto shared_rx = std::make_shared<Receiver<ComboKeyState>>(std::move(rx));
    spawn_bridge(action_bridge_thread(kind), action_bridge_kind(kind), [self = shared_from_this(), shared_rx, kind] {
        auto flags = self->host_.flags();
        while (auto e = shared_rx->recv()) {
            if (*e == ComboKeyState::Released || flags.shortcut_recording.load()) continue;
            self->handle_action_hotkey(kind);
        }
    });
}

void HotkeyService::note_translation_modifier() {
    auto phase = host_.consumers().dictation_phase();
    if (phase != SessionPhase::Starting && phase != SessionPhase::Listening) return;
    host_.flags().translation.store(true);
    log::info("[coord] translation modifier seen during {}", session_phase_name(phase));
}

// ---------------------------------------------------------------------------------------------------------------
// Shortcut recording, label, cancel

void HotkeyService::set_shortcut_recording_active(bool active) {
    auto flags = host_.flags();
    flags.shortcut_recording.exchange(active);
    if (active) {
        flags.trigger_held.store(false);
        {
            std::lock_guard lock(hook_mutex_);
            if (hook_) hook_->reset_trigger_latches();
        }
        auto p = host_.preferences_snapshot();
        auto reapply = [&](const std::optional<prefs::ShortcutBinding>& b, RegistrationSlot& slot,
                           std::string_view name) {
            if (!b || is_bare_shift(*b) || modifier_only(*b)) return;
            std::lock_guard lock(slot.mutex);
            if (!slot.slot) return;
            if (auto r = rebind_hotkey_slot(*slot.slot, *b); !r)
                log::warn("[coord] reset {} hotkey latch failed: {}", name, r.error().display());
        };
        reapply(p.qaHotkey, qa_, "QA");
        reapply(p.translationHotkey, translation_, "translation");
        reapply(p.switchStyleHotkey, action_slot(ActionHotkeyKind::SwitchStyle), "switch-style");
        reapply(p.openAppHotkey, action_slot(ActionHotkeyKind::OpenApp), "open-app");
    }
    log::info("[coord] shortcut recording active={}", active);
}

std::string HotkeyService::get_qa_hotkey_label() {
    auto p = host_.preferences_snapshot();
    if (!p.qaHotkey) return {};
    return format_binding_label(*p.qaHotkey);
}

void HotkeyService::cancel_dictation() {
    auto flags = host_.flags();
    if (flags.ai_task.cancel()) {
        host_.consumers().show_ai_cancelled();
    }
    host_.consumers().cancel_session();
}

// ---------------------------------------------------------------------------------------------------------------
// Actions

void HotkeyService::handle_action_hotkey(ActionHotkeyKind kind) {
    auto& consumers = host_.consumers();
    switch (kind) {
        case ActionHotkeyKind::SwitchStyle: switch_style_on_hotkey(); return;
        case ActionHotkeyKind::ClipboardReply: consumers.start_clipboard_reply(); return;
        case ActionHotkeyKind::Case: {
            if (auto app = host_.app_handle()) (void)consumers.open_case_picker(app);
            return;
        }
        case ActionHotkeyKind::OpenApp: {
            auto state = consumers.last_capsule_state();
            if (state && (*state == CapsuleStateKind::Recording || *state == CapsuleStateKind::Transcribing ||
                          *state == CapsuleStateKind::Polishing)) {
                if (host_.preferences_snapshot().showCapsule) {
                    if (auto app = host_.app_handle()) {
                        auto generation = host_.flags().capsule_generation.load();
                        if (auto r = consumers.post_capsule_reveal(app, generation, *state); !r)
                            log::warn("[capsule] manual reveal dispatch failed: {}", r.error().message());
                        return;
                    }
                    log::warn("[capsule] manual reveal skipped: AppHandle unavailable");
                }
            }
            if (auto app = host_.app_handle())
                run_on_main(app, [self = shared_from_this(), app] {
                    self->host_.consumers().bring_main_window_forward(app);
                });
            return;
        }
    }
}

void HotkeyService::switch_style_on_hotkey() {
    auto packs = host_.style_packs_snapshot();
    std::vector<stylepacks::StylePack> enabled;
    std::ranges::copy_if(packs, std::back_inserter(enabled), [](const stylepacks::StylePack& p) { return p.enabled; });
    if (enabled.size() < 2) {
        log::info("[coord] switch style hotkey ignored: enabled style count <= 1");
        return;
    }
    // The step is decided on the stored record inside the store's read-modify-write, so a settings change saved
    // meanwhile is kept.
    std::string target;
    auto saved = host_.update_preferences([&](prefs::Preferences& p) {
        auto it = std::ranges::find_if(enabled, [&](const stylepacks::StylePack& s) { return s.id == p.activeStylePackId; });
        std::size_t index = it == enabled.end() ? 0 : static_cast<std::size_t>(it - enabled.begin());
        target = (it != enabled.end() && index > 0) ? enabled[index - 1].id : enabled.back().id;
        p.activeStylePackId = target;
        stylepacks::sync_prefs_with_style_packs(p, enabled);
    });
    if (!saved) {
        log::warn("[coord] switch style hotkey 保存失败: {}", saved.error().message());
        return;
    }
    log::info("[coord] switch style hotkey changed active style pack to {}", saved->activeStylePackId);
    if (auto app = host_.app_handle()) {
        (void)app.emit_text("prefs:changed", prefs::preferences_json(*saved));
        run_on_main(app, [self = shared_from_this(), app] {
            if (auto r = self->host_.consumers().refresh_tray_menu(app); !r)
                log::warn("[tray] refresh style menu after switch style hotkey failed: {}", r.error().message());
        });
    }
}

void HotkeyService::refresh_tray_after_style_change() {
    auto app = host_.app_handle();
    if (!app) return;
    run_on_main(app, [self = shared_from_this(), app] {
        if (auto r = self->host_.consumers().refresh_tray_menu(app); !r)
            log::warn("[tray] refresh after style change failed: {}", r.error().message());
    });
}

// ---------------------------------------------------------------------------------------------------------------
// Window keyboard path

void HotkeyService::handle_window_hotkey_event(std::string_view event_type, std::string_view key, std::string_view,
                                               bool repeat) {
    if (host_.flags().shortcut_recording.load()) return;
    if (event_type == "keydown" && key == "Escape") {
        if (host_.consumers().qa_panel_or_session_active()) {
            host_.consumers().dismiss_qa_panel();
            return;
        }
        cancel_dictation();
        return;
    }
    if (event_type == "keydown" && !repeat)
        log::info("[window-hotkey] ignored because Windows lifecycle owner is the low-level hook");
}

}  // namespace qm::hotkeys

namespace qm::hotkeys {

ServiceHotkeyRuntime::ServiceHotkeyRuntime(std::unique_ptr<HotkeyHost> host,
                                           std::shared_ptr<platform::KeyboardInput> input)
    : host_(std::move(host)), service_(HotkeyService::create(*host_, std::move(input))) {}

ServiceHotkeyRuntime::~ServiceHotkeyRuntime() { service_->stop_supervisors(); }

void ServiceHotkeyRuntime::spawn_supervisor(HotkeySupervisor supervisor) {
    switch (supervisor) {
        case HotkeySupervisor::Dictation: service_->spawn_hotkey_supervisor(); return;
        case HotkeySupervisor::Qa: service_->spawn_qa_hotkey_supervisor(); return;
        case HotkeySupervisor::Combo: service_->spawn_combo_hotkey_supervisor(); return;
        case HotkeySupervisor::Translation: service_->spawn_translation_hotkey_supervisor(); return;
        case HotkeySupervisor::SwitchStyle: service_->spawn_action_hotkey_supervisor(ActionHotkeyKind::SwitchStyle); return;
        case HotkeySupervisor::OpenApp: service_->spawn_action_hotkey_supervisor(ActionHotkeyKind::OpenApp); return;
        case HotkeySupervisor::ClipboardReply:
            service_->spawn_action_hotkey_supervisor(ActionHotkeyKind::ClipboardReply);
            return;
        case HotkeySupervisor::Case: service_->spawn_action_hotkey_supervisor(ActionHotkeyKind::Case); return;
    }
}

void ServiceHotkeyRuntime::shutdown_listener() { service_->shutdown_hotkey_listener(); }
void ServiceHotkeyRuntime::release_manager_on_main_thread() { service_->release_qa_hotkey_registration(); }
void ServiceHotkeyRuntime::refresh_combo_registration() { service_->release_combo_hotkey_registration(); }
void ServiceHotkeyRuntime::refresh_translation_registration() { service_->release_translation_hotkey_registration(); }
void ServiceHotkeyRuntime::refresh_action_registration(int kind) {
    if (kind >= 0 && kind < 4) service_->release_action_hotkey_registration(static_cast<ActionHotkeyKind>(kind));
}

}  // namespace qm::hotkeys
