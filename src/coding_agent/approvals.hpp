#pragma once
// The approvals a blocked risky command waits for: each under a token of its own, answered once from the agent's
// window or dropped when nobody answers in time. One table per owner, each entry under the table's lock.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace qm::agent {

class Approvals {
public:
    // One approval being waited for: the answer and the signal that it arrived.
    class Pending {
    public:
        std::optional<bool> answer() const;
        // Stopped once the answer arrived.
        std::stop_token answered() const { return answered_.get_token(); }

    private:
        friend class Approvals;
        mutable std::mutex mutex_;
        std::optional<bool> answer_;
        std::stop_source answered_;
    };

    // A new approval under a fresh token.
    std::pair<std::string, std::shared_ptr<Pending>> open();
    // Gives the approval of `token` its answer and forgets the token; false when the token is unknown (answered
    // already, or its wait ended).
    bool answer(const std::string& token, bool approved);
    // Forgets the token of a wait that ended unanswered.
    void close(const std::string& token);

private:
    std::shared_ptr<Pending> take(const std::string& token);

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Pending>> pending_;
};

}  // namespace qm::agent
