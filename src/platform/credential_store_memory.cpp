#include "platform/credential_store_memory.hpp"

#include <memory>

namespace qm::platform {

std::optional<std::string> MemoryCredentialStore::check_failure(const Op& op) {
    ops_.push_back(op);
    for (auto& [rule, message] : rules_) {
        if (rule(op)) return message;
    }
    return std::nullopt;
}

Result<std::optional<std::string>> MemoryCredentialStore::get_secret(std::string_view service, std::string_view user) {
    std::lock_guard lock(mutex_);
    if (auto f = check_failure({OpKind::Get, std::string(service), std::string(user)})) return fail(*f);
    auto it = entries_.find({std::string(service), std::string(user)});
    if (it == entries_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

Status MemoryCredentialStore::set_secret(std::string_view service, std::string_view user, std::string_view secret) {
    std::lock_guard lock(mutex_);
    if (auto f = check_failure({OpKind::Set, std::string(service), std::string(user)})) return fail(*f);
    entries_[{std::string(service), std::string(user)}] = std::string(secret);
    return {};
}

Result<bool> MemoryCredentialStore::delete_secret(std::string_view service, std::string_view user) {
    std::lock_guard lock(mutex_);
    if (auto f = check_failure({OpKind::Delete, std::string(service), std::string(user)})) return fail(*f);
    return entries_.erase({std::string(service), std::string(user)}) > 0;
}

Result<std::vector<std::string>> MemoryCredentialStore::list_users(std::string_view service) {
    std::lock_guard lock(mutex_);
    if (auto f = check_failure({OpKind::List, std::string(service), {}})) return fail(*f);
    std::vector<std::string> users;
    for (auto& [key, secret] : entries_) {
        if (key.first == service) users.push_back(key.second);
    }
    return users;
}

void MemoryCredentialStore::fail_when(FailureRule rule, std::string message) {
    std::lock_guard lock(mutex_);
    rules_.emplace_back(std::move(rule), std::move(message));
}

void MemoryCredentialStore::fail_sets_after(std::size_t n, std::string message) {
    auto remaining = std::make_shared<std::size_t>(n);
    fail_when(
        [remaining](const Op& op) {
            if (op.kind != OpKind::Set) return false;
            if (*remaining == 0) return true;
            --*remaining;
            return false;
        },
        std::move(message));
}

void MemoryCredentialStore::clear_failures() {
    std::lock_guard lock(mutex_);
    rules_.clear();
}

std::map<std::pair<std::string, std::string>, std::string> MemoryCredentialStore::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::optional<std::string> MemoryCredentialStore::peek(std::string_view service, std::string_view user) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({std::string(service), std::string(user)});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void MemoryCredentialStore::put(std::string_view service, std::string_view user, std::string_view secret) {
    std::lock_guard lock(mutex_);
    entries_[{std::string(service), std::string(user)}] = std::string(secret);
}

std::vector<MemoryCredentialStore::Op> MemoryCredentialStore::operations() const {
    std::lock_guard lock(mutex_);
    return ops_;
}

void MemoryCredentialStore::clear_operations() {
    std::lock_guard lock(mutex_);
    ops_.clear();
}

}  // namespace qm::platform
