#pragma once
// An in-process credential store for tests, with failure injection: each operation can be made to fail by a
// rule that sees the operation's kind, service and user name.
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "platform/credential_store.hpp"

namespace qm::platform {

class MemoryCredentialStore : public CredentialStore {
public:
    enum class OpKind { Get, Set, Delete, List };
    struct Op {
        OpKind kind;
        std::string service;
        std::string user;  // empty for List
    };
    // A rule answers true when the operation is to fail.
    using FailureRule = std::function<bool(const Op&)>;

    Result<std::optional<std::string>> get_secret(std::string_view service, std::string_view user) override;
    Status set_secret(std::string_view service, std::string_view user, std::string_view secret) override;
    Result<bool> delete_secret(std::string_view service, std::string_view user) override;
    Result<std::vector<std::string>> list_users(std::string_view service) override;

    // Every operation for which `rule` answers true fails with `message` (rules are checked in order).
    void fail_when(FailureRule rule, std::string message = "injected credential store failure");
    // Makes set_secret fail from its (n+1)-th call on (n counted from now); n = 0 fails the next one.
    void fail_sets_after(std::size_t n, std::string message = "injected credential store failure");
    void clear_failures();

    // Direct access that bypasses the failure rules and the operation log.
    std::map<std::pair<std::string, std::string>, std::string> entries() const;
    std::optional<std::string> peek(std::string_view service, std::string_view user) const;
    void put(std::string_view service, std::string_view user, std::string_view secret);
    // The operations seen so far (failed ones included), oldest first.
    std::vector<Op> operations() const;
    void clear_operations();

private:
    std::optional<std::string> check_failure(const Op& op);

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    std::vector<std::pair<FailureRule, std::string>> rules_;
    std::vector<Op> ops_;
};

}  // namespace qm::platform
