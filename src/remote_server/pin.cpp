#include "remote_server/pin.hpp"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"

namespace qm::remote {

std::optional<std::string> valid_pin_text(std::string_view content) {
    std::string trimmed(text::trim(content));
    if (trimmed.size() != 6) return std::nullopt;
    for (char ch : trimmed)
        if (ch < '0' || ch > '9') return std::nullopt;
    return trimmed;
}

std::optional<std::string> generate_pin() {
    for (;;) {
        unsigned char bytes[16];
        if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
        const std::uint32_t x = (std::uint32_t(bytes[12]) << 24) | (std::uint32_t(bytes[13]) << 16) |
                                (std::uint32_t(bytes[14]) << 8) | std::uint32_t(bytes[15]);
        if (x > 4'293'999'999u) continue;
        std::string pin = std::to_string(x % 1'000'000u);
        return std::string(6 - pin.size(), '0') + pin;
    }
}

std::optional<std::filesystem::path> pin_path(const std::optional<std::filesystem::path>& folder) {
    if (!folder) return std::nullopt;
    return *folder / std::string(kPinFileName);
}

void save_pin(const std::optional<std::filesystem::path>& folder, const std::string& pin) {
    auto path = pin_path(folder);
    if (!path) return;
    // Written through the atomic writer, so an interrupted write never leaves half a PIN behind.
    (void)write_file_atomically(*path, pin, 0600);
}

std::optional<std::string> load_pin(const std::optional<std::filesystem::path>& folder) {
    auto path = pin_path(folder);
    if (!path) return std::nullopt;
    auto bytes = read_file_bytes(*path);
    if (!bytes || bytes->size() > 4096) return std::nullopt;
    if (!utf::is_valid_utf8(*bytes)) return std::nullopt;
    return valid_pin_text(*bytes);
}

bool hello_carries_pin(std::string_view message, std::string_view pin) {
    nlohmann::json value = nlohmann::json::parse(message, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return false;
    auto type = value.find("type");
    if (type == value.end() || !type->is_string() || type->get_ref<const std::string&>() != "hello") return false;
    auto given = value.find("pin");
    if (given == value.end() || !given->is_string()) return false;
    const std::string& text = given->get_ref<const std::string&>();
    if (text.size() != pin.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < pin.size(); ++i)
        diff |= static_cast<unsigned char>(text[i]) ^ static_cast<unsigned char>(pin[i]);
    return diff == 0;
}

void TrustedAddresses::add(const std::string& address) {
    std::lock_guard lock(mutex_);
    if (set_.contains(address)) return;
    order_.push_back(address);
    set_.insert(address);
    while (order_.size() > capacity_) {
        set_.erase(order_.front());
        order_.pop_front();
    }
}

bool TrustedAddresses::contains(const std::string& address) const {
    std::lock_guard lock(mutex_);
    return set_.contains(address);
}

bool DailyPinBudget::used_up() const {
    std::lock_guard lock(mutex_);
    return used_up_;
}

bool DailyPinBudget::spend(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (used_up_) return false;
    while (!wrong_.empty() && now >= wrong_.front() && now - wrong_.front() >= kPeriod) wrong_.pop_front();
    wrong_.push_back(now);
    if (wrong_.size() < kLimit) return false;
    used_up_ = true;
    wrong_.clear();
    return true;
}

void DailyPinBudget::tell(const std::string& address) const {
    if (told_) told_(address);
}

void DailyPinBudget::renew() {
    std::lock_guard lock(mutex_);
    used_up_ = false;
    wrong_.clear();
}

PinLockout::PinLockout(std::chrono::steady_clock::time_point now, std::shared_ptr<TrustedAddresses> trusted,
                       std::shared_ptr<DailyPinBudget> budget)
    : trusted_(trusted ? std::move(trusted) : std::make_shared<TrustedAddresses>()),
      budget_(std::move(budget)) {
    global_.window_start = now;
}

RemotePinVerdict PinLockout::check(std::string_view message, std::string_view pin, const std::string& address,
                                   std::chrono::steady_clock::time_point now) {
    // The day's wrong PINs are used up: nobody pairs, not even with the right PIN or from an address that paired
    // before, until the user makes a new PIN on the computer. Nothing else is counted meanwhile.
    if (budget_ && budget_->used_up()) return RemotePinVerdict::Locked;
    const bool right = hello_carries_pin(message, pin);
    std::uint32_t count = 0;
    {
        std::lock_guard lock(global_mutex_);
        if (now >= global_.window_start &&
            std::chrono::duration_cast<std::chrono::seconds>(now - global_.window_start) >= kWindow) {
            global_.failures = 0;
            global_.window_start = now;
        }
        if (!right) ++global_.failures;
        count = global_.failures;
    }
    // The global limit holds back unknown sources; an address that paired before keeps only its own limit, so a
    // guessing storm elsewhere on the network cannot lock the owner's phone out.
    if (count >= kGlobalLimit && !trusted_->contains(address)) return RemotePinVerdict::Locked;

    std::unique_lock lock(table_mutex_);
    if (auto it = table_.find(address); it != table_.end() && it->second.locked_until) {
        if (now < *it->second.locked_until) return RemotePinVerdict::Locked;
        table_.erase(it);
    }
    if (right) {
        table_.erase(address);
        {
            std::lock_guard global(global_mutex_);
            global_.failures = 0;
        }
        trusted_->add(address);
        return RemotePinVerdict::Accepted;
    }
    if (table_.size() > kPurgeThreshold) {
        std::erase_if(table_, [&](const auto& item) {
            return !item.second.locked_until || *item.second.locked_until <= now;
        });
    }
    IpFailureEntry& entry = table_[address];
    entry.failures += 1;
    if (entry.failures >= kAddressLimit) entry.locked_until = now + kAddressLock;
    // Only a guess that was judged counts for the day: a refused one (locked) told the guesser nothing.
    const bool day_used_up = budget_ && budget_->spend(now);
    lock.unlock();
    if (day_used_up) budget_->tell(address);
    return RemotePinVerdict::WrongPin;
}

std::size_t PinLockout::address_entries() const {
    std::lock_guard lock(table_mutex_);
    return table_.size();
}

std::uint32_t PinLockout::global_failures() const {
    std::lock_guard lock(global_mutex_);
    return global_.failures;
}

}  // namespace qm::remote
