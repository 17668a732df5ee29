#pragma once
// Scripted failures of a stand-in facility: "the next N calls of this operation fail with this text". The owner
// guards it with its own lock.
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

class InjectedFailures {
public:
    void add(std::string op, std::string message, int times = 1) {
        failures_.push_back({std::move(op), std::move(message), times});
    }

    // The failure text for this call of `op`, counting it down; none when the call should succeed.
    std::optional<std::string> take(const std::string& op) {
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

}  // namespace qm::platform
