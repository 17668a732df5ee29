#include "remote_server/pin.hpp"

#include <openssl/rand.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "logging/logger.hpp"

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

namespace {

// The file's size at most: 24 times of 13 digits and the keys fit a few hundred bytes.
constexpr std::size_t kMaxWrongPinsFileBytes = 16 * 1024;
// A kept time past this (the year 5138) is taken for damage: it counts as now, as any time ahead of the clock.
constexpr std::int64_t kLatestMillis = 100'000'000'000'000;

std::int64_t millis(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

DailyPinBudget::DailyPinBudget(UsedUp used_up, std::shared_ptr<Clock> clock)
    : told_(std::move(used_up)), clock_(clock ? std::move(clock) : system_clock()) {}

void DailyPinBudget::open(const std::optional<std::filesystem::path>& folder) {
    const WallTime now = clock_->now();
    std::lock_guard lock(mutex_);
    if (opened_ || !folder) return;
    opened_ = true;
    file_ = *folder / std::string(kWrongPinsFileName);
    std::error_code ec;
    const auto state = std::filesystem::symlink_status(*file_, ec);
    if (state.type() == std::filesystem::file_type::not_found) return;  // no wrong PIN kept yet

    // What cannot be read or parsed at all counts as used up: a broken file must not give a guesser a fresh day,
    // and the new PIN the user is asked for clears it.
    auto damaged = [&](std::string_view why) {
        log::warn("[remote-input] {} is damaged ({}): pairing stays stopped until a new PIN is made",
                  file_->string(), why);
        used_up_ = true;
        wrong_.clear();
        save_locked();
    };
    if (ec || state.type() != std::filesystem::file_type::regular) return damaged("not a readable file");
    auto bytes = read_file_bytes(*file_);
    if (!bytes) return damaged(bytes.error().full_text());
    if (bytes->size() > kMaxWrongPinsFileBytes) return damaged("too large");
    nlohmann::json value = nlohmann::json::parse(*bytes, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return damaged("not a JSON object");
    auto used = value.find("usedUp");
    auto times = value.find("wrong");
    if (used == value.end() || !used->is_boolean() || times == value.end() || !times->is_array())
        return damaged("no \"usedUp\" and \"wrong\"");

    used_up_ = used->get<bool>();
    bool changed = false;
    for (const auto& item : *times) {
        // A time that makes no sense is still a wrong PIN: it counts as made now.
        std::int64_t at = millis(now);
        if (item.is_number_integer() && item.get<std::int64_t>() >= 0 && item.get<std::int64_t>() <= kLatestMillis)
            at = item.get<std::int64_t>();
        else
            changed = true;
        wrong_.push_back(WallTime(std::chrono::milliseconds(at)));
    }
    std::sort(wrong_.begin(), wrong_.end());
    const std::size_t kept = wrong_.size();
    changed = prune_locked(now) || changed || wrong_.size() != kept;
    if (!used_up_ && wrong_.size() >= kLimit) {
        used_up_ = true;
        changed = true;
    }
    if (used_up_ && !wrong_.empty()) {
        wrong_.clear();
        changed = true;
    }
    if (used_up_) log::warn("[remote-input] the day's wrong PINs were used up before this start: pairing stays stopped "
                            "until a new PIN is made");
    if (changed) save_locked();
}

bool DailyPinBudget::prune_locked(WallTime now) {
    bool clamped = false;
    for (auto& at : wrong_)
        if (at > now) {
            at = now;
            clamped = true;
        }
    while (!wrong_.empty() && now - wrong_.front() >= kPeriod) wrong_.pop_front();
    return clamped;
}

void DailyPinBudget::save_locked() const {
    if (!file_) return;
    nlohmann::json times = nlohmann::json::array();
    for (const auto& at : wrong_) times.push_back(millis(at));
    const std::string text = nlohmann::json{{"usedUp", used_up_}, {"wrong", times}}.dump() + "\n";
    if (auto written = write_file_atomically(*file_, text, kPrivateFileMode); !written)
        log::warn("[remote-input] the day's wrong PINs could not be kept: {}", written.error().full_text());
}

bool DailyPinBudget::used_up() const {
    std::lock_guard lock(mutex_);
    return used_up_;
}

bool DailyPinBudget::spend() {
    const WallTime now = clock_->now();
    std::lock_guard lock(mutex_);
    if (used_up_) return false;
    (void)prune_locked(now);
    wrong_.push_back(now);
    if (wrong_.size() >= kLimit) {
        used_up_ = true;
        wrong_.clear();
    }
    // Kept before the answer goes out: a restart right after it finds this wrong PIN counted.
    save_locked();
    return used_up_;
}

void DailyPinBudget::tell(const std::string& address) const {
    if (told_) told_(address);
}

void DailyPinBudget::renew(const std::optional<std::filesystem::path>& folder) {
    std::lock_guard lock(mutex_);
    if (folder) {
        opened_ = true;
        file_ = *folder / std::string(kWrongPinsFileName);
    }
    used_up_ = false;
    wrong_.clear();
    save_locked();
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
    const bool day_used_up = budget_ && budget_->spend();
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
