#pragma once
// The pairing PIN of the phone server: six ASCII digits, kept in "remote-input-pin.txt" in the application data
// folder, and the check of a phone's hello with its two lock-out layers (per address after five wrong PINs, for
// every unknown address after twenty wrong PINs within a minute).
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

    PinLockout(std::chrono::steady_clock::time_point now, std::shared_ptr<TrustedAddresses> trusted);

    // The verdict on a phone's first message from `address` at `now`.
    RemotePinVerdict check(std::string_view message, std::string_view pin, const std::string& address,
                           std::chrono::steady_clock::time_point now);

    std::size_t address_entries() const;
    std::uint32_t global_failures() const;

private:
    std::shared_ptr<TrustedAddresses> trusted_;
    mutable std::mutex table_mutex_;
    std::unordered_map<std::string, IpFailureEntry> table_;
    mutable std::mutex global_mutex_;
    GlobalFailureWindow global_;
};

}  // namespace qm::remote
