#pragma once
// Scripted failures of a stand-in facility: "the next N calls of this operation fail with this text". Failures of
// one operation queue up in the order they were added. `InjectedFailures` is guarded by its owner's lock;
// `SharedInjectedFailures` carries its own, for owners reached from several threads without one.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::platform {

class InjectedFailures {
public:
    // A count below one still fails the next call once.
    void add(std::string op, std::string message, int times = 1) {
        failures_.push_back({std::move(op), std::move(message), times});
    }

    // The failure text for this call of `op`, counting it down; none when the call should succeed.
    std::optional<std::string> take(std::string_view op) {
        for (auto it = failures_.begin(); it != failures_.end(); ++it) {
            if (it->op != op) continue;
            std::string message = it->message;
            if (--it->times <= 0) failures_.erase(it);
            return message;
        }
        return std::nullopt;
    }

private:
    struct Failure {
        std::string op;
        std::string message;
        int times;
    };
    std::vector<Failure> failures_;
};

class SharedInjectedFailures {
public:
    void add(std::string op, std::string message, int times = 1) {
        std::lock_guard lock(mutex_);
        failures_.add(std::move(op), std::move(message), times);
    }
    std::optional<std::string> take(std::string_view op) {
        std::lock_guard lock(mutex_);
        return failures_.take(op);
    }

private:
    std::mutex mutex_;
    InjectedFailures failures_;
};

}  // namespace qm::platform
