#include "platform/key_injection.hpp"

#include <cstdlib>
#include <utility>

namespace qm::platform {

namespace {
thread_local std::function<bool()> t_guard;
}  // namespace

InjectionGuard::InjectionGuard(std::function<bool()> allowed) : previous_(std::exchange(t_guard, std::move(allowed))) {}

InjectionGuard::~InjectionGuard() { t_guard = std::move(previous_); }

bool InjectionGuard::allows() { return !t_guard || t_guard(); }

SendInputResult RecordingKeyInjector::send_input(std::span<const KeyInput> inputs) {
    std::function<void(const KeyInput&)> listener;
    std::vector<KeyInput> accepted;
    SendInputResult result;
    {
        std::lock_guard lock(mutex_);
        for (const auto& input : inputs) {
            if (!input.key_up && !InjectionGuard::allows()) {
                result.error = std::string(kInjectionGuardRefused);
                break;
            }
            if (refuse_ && refuse_->first == offered_) {
                result.error = refuse_->second;
                refuse_.reset();
                ++offered_;
                break;
            }
            ++offered_;
            events_.push_back(input);
            accepted.push_back(input);
            ++result.inserted;
        }
        listener = listener_;
    }
    if (listener)
        for (const auto& input : accepted) listener(input);
    return result;
}

std::vector<KeyInput> RecordingKeyInjector::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

void RecordingKeyInjector::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

void RecordingKeyInjector::refuse_event(std::size_t index_from_now, std::string message) {
    std::lock_guard lock(mutex_);
    refuse_ = std::make_pair(offered_ + index_from_now, std::move(message));
}

void RecordingKeyInjector::set_listener(std::function<void(const KeyInput&)> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

namespace {

// The display's injector, opened again after its connection was lost.
class ReconnectingKeyInjector final : public KeyInjector {
public:
    explicit ReconnectingKeyInjector(std::shared_ptr<KeyInjector> first) : current_(std::move(first)) {}

    SendInputResult send_input(std::span<const KeyInput> inputs) override {
        std::shared_ptr<KeyInjector> injector;
        {
            std::lock_guard lock(mutex_);
            if (!current_ || current_->lost()) {
                std::string error;
                current_ = open_x11_key_injector(&error);
                if (!current_) return SendInputResult{0, std::string(kXConnectionLost) + ": " + error};
            }
            injector = current_;
        }
        return injector->send_input(inputs);
    }

private:
    std::mutex mutex_;
    std::shared_ptr<KeyInjector> current_;
};

}  // namespace

std::shared_ptr<KeyInjector> default_key_injector() {
    static std::shared_ptr<KeyInjector> injector = [] {
        const char* display = std::getenv("DISPLAY");
        if (display && *display)
            if (auto x = open_x11_key_injector())
                return std::shared_ptr<KeyInjector>(std::make_shared<ReconnectingKeyInjector>(std::move(x)));
        return std::shared_ptr<KeyInjector>(std::make_shared<RecordingKeyInjector>());
    }();
    return injector;
}

}  // namespace qm::platform
