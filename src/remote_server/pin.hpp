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

#include "core/clock.hpp"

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

// The file beside the PIN that keeps the day's wrong PINs and the used-up state across runs of the program.
inline constexpr std::string_view kWrongPinsFileName = "remote-input-wrong-pins.json";

// The wrong PINs of the last 24 hours in all, whatever addresses sent them. The 24th uses the budget up: from then on
// every pairing is refused, the right PIN included, however much time passes, until a new PIN is made (renew),
// which starts the count afresh. At 24 guesses a day, a six-digit PIN holds out about a year at odds of 1 in 100.
//
// Once opened on a folder, the count outlives the program: the wrong PINs' times (the wall clock's, as the only
// time that survives a restart) and the used-up state are kept in kWrongPinsFileName there, written whole (owner
// only) at each change, so that a restart gives a guesser no fresh budget. A time ahead of the clock (the clock was
// set back) counts as now. A file that cannot be read or parsed counts as used up: it must not hand out a fresh
// budget, and a new PIN (which the user is asked for anyway) clears it.
class DailyPinBudget {
public:
    static constexpr std::uint32_t kLimit = 24;
    static constexpr std::chrono::hours kPeriod{24};
    // Told once each time the budget is used up, with the address of the wrong PIN that did it (outside the lock).
    using UsedUp = std::function<void(const std::string& address)>;

    // `clock`: whose wall time the wrong PINs are counted in (none: the system's).
    explicit DailyPinBudget(UsedUp used_up = {}, std::shared_ptr<Clock> clock = nullptr);

    // Reads the state kept in `folder` and keeps it there from now on; only the first call (or renew's) counts.
    // Without a folder the count stays in memory.
    void open(const std::optional<std::filesystem::path>& folder);
    bool used_up() const;
    // Counts a wrong PIN now: true when it used the budget up (the caller then tells, once out of its locks).
    bool spend();
    // Tells that the budget is used up, the last wrong PIN from `address`.
    void tell(const std::string& address) const;
    // A new PIN was made: the count starts afresh, also in the file of `folder` (the one opened, when none).
    void renew(const std::optional<std::filesystem::path>& folder = std::nullopt);

private:
    using WallTime = std::chrono::system_clock::time_point;
    // Keeps the wrong PINs still within the day at `now`; those ahead of it count as made now (true when one was).
    bool prune_locked(WallTime now);
    void save_locked() const;

    const UsedUp told_;
    const std::shared_ptr<Clock> clock_;
    mutable std::mutex mutex_;  // what follows
    std::deque<WallTime> wrong_;  // within the last 24 hours, oldest first
    bool used_up_ = false;
    bool opened_ = false;
    std::optional<std::filesystem::path> file_;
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
