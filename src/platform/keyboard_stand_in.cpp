#include "platform/keyboard_stand_in.hpp"

#include <algorithm>
#include <future>
#include <thread>

#include "core/error.hpp"

namespace qm::platform {

std::uint32_t combination_id(std::uint8_t modifiers, std::uint32_t vk) {
    return (static_cast<std::uint32_t>(modifiers) << 16) | (vk & 0xFFFF);
}

KeyCombination make_combination(std::uint8_t modifiers, std::uint32_t vk) {
    return {modifiers, vk, combination_id(modifiers, vk)};
}

struct StandInKeyboard::HookState {
    std::mutex mutex;
    std::condition_variable cv;
    KeyHookProc proc;
    struct Pending {
        KeyEvent event;
        std::shared_ptr<std::promise<KeyVerdict>> verdict;
    };
    std::deque<Pending> queue;
    bool quit = false;
    bool broken = false;
    bool looping = false;
};

struct StandInKeyboard::ManagerState {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<KeyCombination> combos;
    std::deque<HotkeyEvent> events;
    bool closed = false;
    bool lost = false;  // the connection went: nothing is delivered any more
};

class StandInHook final : public KeyboardHook {
public:
    explicit StandInHook(std::shared_ptr<StandInKeyboard> desk)
        : desk_(std::move(desk)), state_(std::make_shared<StandInKeyboard::HookState>()) {}
    ~StandInHook() override { uninstall(); }

    TextStatus install(KeyHookProc proc) override {
        std::lock_guard lock(desk_->mutex_);
        if (auto failure = desk_->failures_.take("install")) return std::unexpected(*failure);
        state_->proc = std::move(proc);
        desk_->hooks_.push_back(state_);
        desk_->changed_.notify_all();
        return {};
    }

    LoopEnd run_loop() override {
        std::unique_lock lock(state_->mutex);
        state_->looping = true;
        desk_->changed_.notify_all();
        for (;;) {
            state_->cv.wait(lock, [&] { return state_->quit || state_->broken || !state_->queue.empty(); });
            if (state_->broken) break;
            if (!state_->queue.empty()) {
                auto pending = std::move(state_->queue.front());
                state_->queue.pop_front();
                lock.unlock();
                KeyVerdict verdict = state_->proc ? state_->proc(pending.event) : KeyVerdict::Pass;
                pending.verdict->set_value(verdict);
                lock.lock();
                continue;
            }
            if (state_->quit) {
                state_->quit = false;
                state_->looping = false;
                return LoopEnd::Quit;
            }
        }
        state_->looping = false;
        return LoopEnd::Failed;
    }

    void uninstall() override {
        {
            std::lock_guard lock(desk_->mutex_);
            std::erase(desk_->hooks_, state_);
            desk_->changed_.notify_all();
        }
        std::lock_guard lock(state_->mutex);
        for (auto& pending : state_->queue) pending.verdict->set_value(KeyVerdict::Pass);
        state_->queue.clear();
    }

    TextStatus post_quit() override {
        std::lock_guard lock(state_->mutex);
        state_->quit = true;
        state_->cv.notify_all();
        return {};
    }

    void claim_keys(std::vector<std::uint32_t>) override {}

private:
    std::shared_ptr<StandInKeyboard> desk_;
    std::shared_ptr<StandInKeyboard::HookState> state_;
};

class StandInManager final : public HotkeyManager {
public:
    StandInManager(std::shared_ptr<StandInKeyboard> desk, std::shared_ptr<StandInKeyboard::ManagerState> state)
        : desk_(std::move(desk)), state_(std::move(state)) {}
    ~StandInManager() override { close(); }

    TextStatus register_combination(const KeyCombination& c) override {
        std::lock_guard lock(desk_->mutex_);
        if (auto failure = desk_->failures_.take("register")) return std::unexpected(*failure);
        if (std::ranges::find(desk_->occupied_, c) != desk_->occupied_.end())
            return std::unexpected(std::string("热键已被其他程序注册"));
        for (auto& m : desk_->managers_) {
            std::lock_guard ml(m->mutex);
            if (std::ranges::find(m->combos, c) != m->combos.end())
                return std::unexpected(std::string("热键已被其他程序注册"));
        }
        std::lock_guard ml(state_->mutex);
        state_->combos.push_back(c);
        return {};
    }

    TextStatus unregister_combination(const KeyCombination& c) override {
        std::lock_guard lock(desk_->mutex_);
        if (auto failure = desk_->failures_.take("unregister")) return std::unexpected(*failure);
        std::lock_guard ml(state_->mutex);
        auto it = std::ranges::find(state_->combos, c);
        if (it == state_->combos.end()) return std::unexpected(std::string("热键未注册"));
        state_->combos.erase(it);
        desk_->unregistered_.push_back(c);
        return {};
    }

    std::optional<HotkeyEvent> next_event() override {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return state_->closed || !state_->events.empty(); });
        if (state_->events.empty()) return std::nullopt;
        auto e = state_->events.front();
        state_->events.pop_front();
        return e;
    }

    bool lost() const override {
        std::lock_guard lock(state_->mutex);
        return state_->lost;
    }

    void close() override {
        {
            std::lock_guard lock(desk_->mutex_);
            std::erase(desk_->managers_, state_);
        }
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->cv.notify_all();
    }

private:
    std::shared_ptr<StandInKeyboard> desk_;
    std::shared_ptr<StandInKeyboard::ManagerState> state_;
};

std::shared_ptr<StandInKeyboard> StandInKeyboard::create() {
    return std::shared_ptr<StandInKeyboard>(new StandInKeyboard());
}

TextResult<std::unique_ptr<KeyboardHook>> StandInKeyboard::create_hook() {
    {
        std::lock_guard lock(mutex_);
        if (auto failure = failures_.take("hook")) return std::unexpected(*failure);
    }
    return std::make_unique<StandInHook>(shared_from_this());
}

void StandInKeyboard::lose_hotkey_connections() {
    std::lock_guard lock(mutex_);
    for (auto& m : managers_) {
        std::lock_guard ml(m->mutex);
        m->combos.clear();
        m->lost = m->closed = true;
        m->cv.notify_all();
    }
    managers_.clear();
}

TextResult<std::shared_ptr<HotkeyManager>> StandInKeyboard::create_hotkey_manager() {
    auto state = std::make_shared<ManagerState>();
    {
        std::lock_guard lock(mutex_);
        if (auto failure = failures_.take("manager")) return std::unexpected(*failure);
        managers_.push_back(state);
    }
    return std::make_shared<StandInManager>(shared_from_this(), state);
}

namespace {

std::uint8_t modifier_flag(std::uint32_t key) {
    switch (key) {
        case vk::Shift: case vk::LShift: case vk::RShift: return mods::Shift;
        case vk::Control: case vk::LControl: case vk::RControl: return mods::Control;
        case vk::Menu: case vk::LMenu: case vk::RMenu: return mods::Alt;
        case vk::LWin: case vk::RWin: return mods::Super;
        default: return 0;
    }
}

}  // namespace

StandInKeyboard::Outcome StandInKeyboard::inject(KeyEvent event) {
    std::vector<std::shared_ptr<HookState>> hooks;
    {
        std::lock_guard lock(mutex_);
        hooks.assign(hooks_.rbegin(), hooks_.rend());
    }
    Outcome outcome;
    for (auto& hook : hooks) {
        auto verdict = std::make_shared<std::promise<KeyVerdict>>();
        auto future = verdict->get_future();
        {
            std::lock_guard lock(hook->mutex);
            hook->queue.push_back({event, verdict});
            hook->cv.notify_all();
        }
        // A hook that does not answer in time is skipped, as the system does with a slow hook.
        if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) continue;
        if (future.get() == KeyVerdict::Swallow) {
            outcome.swallowed = true;
            return outcome;
        }
    }
    std::lock_guard lock(mutex_);
    std::uint8_t held_mods = 0;
    for (auto k : held_) held_mods |= modifier_flag(k);
    if (event.down) {
        if (!modifier_flag(event.vk)) {
            for (auto& m : managers_) {
                std::lock_guard ml(m->mutex);
                auto it = std::ranges::find_if(m->combos, [&](const KeyCombination& c) {
                    return c.vk == event.vk && c.modifiers == held_mods;
                });
                if (it == m->combos.end()) continue;
                m->events.push_back({it->id, true});
                m->cv.notify_all();
                hotkey_active_.insert(event.vk);
                outcome.hotkey = true;
            }
            if (outcome.hotkey) return outcome;
        }
        held_.insert(event.vk);
    } else {
        if (hotkey_active_.erase(event.vk)) {
            for (auto& m : managers_) {
                std::lock_guard ml(m->mutex);
                for (auto& c : m->combos)
                    if (c.vk == event.vk) {
                        m->events.push_back({c.id, false});
                        m->cv.notify_all();
                    }
            }
            outcome.hotkey = true;
            return outcome;
        }
        held_.erase(event.vk);
    }
    delivered_.push_back(event);
    changed_.notify_all();
    return outcome;
}

std::vector<KeyEvent> StandInKeyboard::delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

void StandInKeyboard::clear_delivered() {
    std::lock_guard lock(mutex_);
    delivered_.clear();
}

int StandInKeyboard::installed_hooks() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(hooks_.size());
}

bool StandInKeyboard::wait_for_hooks(int n, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            int running = 0;
            for (auto& h : hooks_) {
                std::lock_guard hl(h->mutex);
                if (h->looping) ++running;
            }
            if (running == n && static_cast<int>(hooks_.size()) == n) return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::vector<KeyCombination> StandInKeyboard::registered() const {
    std::lock_guard lock(mutex_);
    std::vector<KeyCombination> out;
    for (auto& m : managers_) {
        std::lock_guard ml(m->mutex);
        out.insert(out.end(), m->combos.begin(), m->combos.end());
    }
    return out;
}

std::vector<KeyCombination> StandInKeyboard::unregistered() const {
    std::lock_guard lock(mutex_);
    return unregistered_;
}

void StandInKeyboard::fail_next(std::string op, std::string message, int times) {
    std::lock_guard lock(mutex_);
    failures_.add(std::move(op), std::move(message), times);
}

void StandInKeyboard::break_hook_loops() {
    std::lock_guard lock(mutex_);
    for (auto& h : hooks_) {
        std::lock_guard hl(h->mutex);
        h->broken = true;
        h->cv.notify_all();
    }
}

void StandInKeyboard::occupy(const KeyCombination& combination) {
    std::lock_guard lock(mutex_);
    occupied_.push_back(combination);
}

}  // namespace qm::platform
