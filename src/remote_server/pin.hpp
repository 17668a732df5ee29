#pragma once
// The pairing PIN of the phone server: six ASCII digits, kept in "remote-input-pin.txt" in the application data
// folder, and the check of a phone's hello with its lock-out layers: per address after five wrong PINs, for every
// unknown address after twenty wrong PINs within a minute, and for everybody after 24 wrong PINs within a day, until
// a new PIN is made.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <deque>
#include <functional>
#include <memory>

namespace qm::remote {

inline constexpr std::string_view kPinFileName = "remote-input-pin.txt";

enum class RemotePinVerdict : std::uint8_t { Accepted = 0, WrongPin = 1, Locked = 2 };

// Six ASCII digits after trimming white space (Unicode white space included); none otherwise.
std::optional<std::string> valid_pin_text(std::string_view content);

// A fresh PIN from the system's cryptographic random generator; none when the generator fails.
std::optional<std::string> generate_pin();

// The PIN file's path in the folder; none without a folder.
std::optional<std::filesystem::path> pin_path(const std::optional<std::filesystem::path>& folder);
// Writes the PIN as the whole file (folder created); failures are ignored.
void save_pin(const std::optional<std::filesystem::path>& folder, const std::string& pin);
// The PIN of a valid file, else none.
std::optional<std::string> load_pin(const std::optional<std::filesystem::path>& folder);

// True when the text is a hello object carrying exactly this PIN; compared without an early exit.
bool hello_carries_pin(std::string_view message, std::string_view pin);

// The addresses that paired before in this process: a failure storm from elsewhere never locks them out of the
// global window (they keep their own per-address limit). Bounded; the oldest are forgotten first.
class TrustedAddresses {
public:
    explicit TrustedAddresses(std::size_t capacity = 64) : capacity_(capacity) {}
    void add(const std::string& address);
    bool contains(const std::string& address) const;

private:
    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::deque<std::string> order_;
    std::unordered_set<std::string> set_;
};

// The wrong PINs of the last 24 hours in all, whatever addresses sent them. The 24th uses the budget up: from then on
// every pairing is refused, the right PIN included, however much time passes, until a new PIN is made (renew),
// which starts the count afresh. At 24 guesses a day, a six-digit PIN holds out about a year at odds of 1 in 100.
class DailyPinBudget {
public:
    static constexpr std::uint32_t kLimit = 24;
    static constexpr std::chrono::hours kPeriod{24};
    // Told once each time the budget is used up, with the address of the wrong PIN that did it (outside the lock).
    using UsedUp = std::function<void(const std::string& address)>;

    explicit DailyPinBudget(UsedUp used_up = {}) : told_(std::move(used_up)) {}

    bool used_up() const;
    // Counts a wrong PIN at `now`: true when it used the budget up (the caller then tells, once out of its locks).
    bool spend(std::chrono::steady_clock::time_point now);
    // Tells that the budget is used up, the last wrong PIN from `address`.
    void tell(const std::string& address) const;
    // A new PIN was made.
    void renew();

private:
    const UsedUp told_;
    mutable std::mutex mutex_;  // what follows
    std::deque<std::chrono::steady_clock::time_point> wrong_;  // within the last 24 hours, oldest first
    bool used_up_ = false;
};

struct IpFailureEntry {
    std::uint32_t failures = 0;
    std::optional<std::chrono::steady_clock::time_point> locked_until;
};

struct GlobalFailureWindow {
    std::uint32_t failures = 0;
    std::chrono::steady_clock::time_point window_start;
};

// The lock-out state of one server run.
class PinLockout {
public:
    static constexpr std::uint32_t kGlobalLimit = 20;
    static constexpr std::uint32_t kAddressLimit = 5;
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr std::chrono::seconds kAddressLock{60};
    static constexpr std::size_t kPurgeThreshold = 255;

    // `budget`: the day's wrong PINs, shared across the runs of one owner (none: the two layers by the minute only).
    PinLockout(std::chrono::steady_clock::time_point now, std::shared_ptr<TrustedAddresses> trusted,
               std::shared_ptr<DailyPinBudget> budget = nullptr);

    // The verdict on a phone's first message from `address` at `now`.
    RemotePinVerdict check(std::string_view message, std::string_view pin, const std::string& address,
                           std::chrono::steady_clock::time_point now);

    std::size_t address_entries() const;
    std::uint32_t global_failures() const;
    // Every pairing is refused until a new PIN is made.
    bool day_used_up() const { return budget_ && budget_->used_up(); }

private:
    std::shared_ptr<TrustedAddresses> trusted_;
    const std::shared_ptr<DailyPinBudget> budget_;
    mutable std::mutex table_mutex_;
    std::unordered_map<std::string, IpFailureEntry> table_;
    mutable std::mutex global_mutex_;
    GlobalFailureWindow global_;
};

}  // namespace qm::remote
