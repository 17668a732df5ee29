#pragma once
// The program's updater: it reads the release manifest of the update feed, picks the entry of this platform,
// compares versions as semantic versions, downloads the artifact with progress, checks its minisign signature with
// the shared verifier against the configured public key, and installs it by replacing the program file atomically.
// An unsigned, wrongly signed or truncated download is never installed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "net/http_client.hpp"

namespace qm::updater {

// The manifest key of this build's entry: "<os>-<architecture>".
std::string_view update_platform_target();
// "linux" and the build's processor architecture ("x86_64", "aarch64").
std::string_view update_platform_os();
std::string_view update_platform_arch();

// A semantic version: major.minor.patch, an optional pre-release after "-" and build metadata after "+" (ignored
// in comparisons). A leading "v" is accepted.
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // dot-separated identifiers
};
std::optional<SemVer> parse_semver(std::string_view text);
// <0, 0, >0 by semantic-version precedence.
int compare_semver(const SemVer& a, const SemVer& b);

// "https://<host>/updates/ferncast/latest-<os>-<arch>[-beta].json", or "更新地址无效：" and the fault.
TextOrError update_feed_endpoint(std::string_view host, bool beta);

// A release the feed offers that is newer than the running program.
struct FoundUpdate {
    std::string current_version;
    std::string version;
    std::optional<std::string> date;  // the display form of "pub_date"
    std::optional<std::string> body;  // "notes"
    nlohmann::json raw_json;          // the manifest as received
    std::string url;                  // this platform's download
    std::string signature;            // base64 of the minisign signature file of the download
};

// The display form of an RFC 3339 time: "2025-03-01 8:05:00.0 +00:00:00"; none when it does not read.
std::optional<std::string> update_date_display(std::string_view rfc3339);

struct UpdateCheckOptions {
    std::string endpoint;
    std::string current_version;
    std::optional<std::chrono::milliseconds> timeout;  // none: the updater's own (30 s)
    std::shared_ptr<net::HttpClient> client;           // none: the shared client
    std::optional<std::string> ca_file;                // an authority file trusted besides the system's
    // The program file an install would replace: what interrupted downloads left beside it is removed first.
    std::filesystem::path target;
};
// Removes the "<program>.update-*.part" files beside `target` that no running download holds (a download locks
// its file while it runs; one killed or crashed leaves it unlocked).
void remove_stale_update_downloads(const std::filesystem::path& target);
// Removes the "<program>.old" that an install leaves for a moment beside `target` (the old program kept under a second
// name until the new one has taken its place) when the install was ended at that step. Any time is safe: an install
// under way never needs it back.
void remove_install_leftover(const std::filesystem::path& target);
// None when the feed's release is not newer. Errors: the updater's own texts (network, status, manifest).
TextResult<std::optional<FoundUpdate>> check_for_update(const UpdateCheckOptions& options);

// Reads a manifest text for the running version (the decision part of the check).
TextResult<std::optional<FoundUpdate>> read_release_manifest(std::string_view text, std::string_view current_version);

// Checks a downloaded file against a signature (base64 of a minisign signature file) and a public key (base64 of
// a minisign public-key file). Errors start "parse updater public key: ", "decode updater signature: " or
// "updater signature verification failed: ".
TextStatus verify_update_file(const std::filesystem::path& file, std::string_view signature_b64,
                              std::string_view public_key_b64);
// The same, handing back the signature's trusted comment once everything verified (the comment is signed too).
TextResult<std::string> verified_trusted_comment(const std::filesystem::path& file, std::string_view signature_b64,
                                                 std::string_view public_key_b64);

// Whether a verified trusted comment was signed for this update: a "file:<name>" field must name the last path
// segment of the update's address, and a "version:<v>" field must be the update's version and newer than the
// running one (`update.current_version`). A comment with neither field (a time stamp only) binds nothing. The
// refusals are the update view's sentences.
TextStatus check_signed_for(std::string_view trusted_comment, const FoundUpdate& update);

// Puts `downloaded` (in the target's folder) in place of `target`: it takes the target's permissions, is flushed to
// disk, the old file is kept as "<target>.old" while the rename runs, and removed after it succeeded. At every
// moment `target` is the whole old or the whole new file.
TextStatus install_program_file(const std::filesystem::path& downloaded, const std::filesystem::path& target);

// What the update view shows when the download stalled, when it was too slow to finish, when it was cancelled (by
// the user or the program's end), when another update's download runs, and when this build has no key to check an
// update with.
inline constexpr std::string_view kUpdateStalledText = "下载更新失败：更新服务器很久没有发来数据，下载已停止，请检查网络后再试。";
inline constexpr std::string_view kUpdateTooSlowText =
    "下载更新失败：网速太慢，照这个速度很久也下载不完，下载已停止，请换个网络或稍后再试。";
inline constexpr std::string_view kUpdateCancelledText = "下载更新已取消。";
inline constexpr std::string_view kUpdateBusyText = "另一个更新正在下载，请等它结束后再试。";
inline constexpr std::string_view kUpdateNoKeyText =
    "这个版本的程序不能自动安装更新（没有用来核对更新的密钥），请到官网下载新版本安装。";

// The slow-download rule: a download ends with kUpdateTooSlowText when, over its last window (a minute), it averaged
// fewer bytes a second than the floor, or (its size known) the rest would take longer than kSlowFinishLimit at
// that average.
inline constexpr std::chrono::seconds kSlowWindow{60};
inline constexpr std::uint64_t kSlowFloorBytesPerSecond = 2048;
inline constexpr std::chrono::seconds kSlowFinishLimit{2 * 60 * 60};

// Watches the average rate of one download over a sliding window (see kSlowWindow).
class RateWatch {
public:
    RateWatch(std::chrono::seconds window, std::uint64_t floor_bytes_per_second,
              std::chrono::seconds finish_limit = kSlowFinishLimit);
    // Notes `received` bytes so far at `now`; true when the download is too slow to go on.
    bool too_slow(std::chrono::steady_clock::time_point now, std::uint64_t received,
                  std::optional<std::uint64_t> total);

private:
    std::chrono::seconds window_;
    std::uint64_t floor_;
    std::chrono::seconds finish_limit_;
    // (time, bytes received) about once a second, the oldest at least a window before the newest once one passed.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
};

struct InstallOptions {
    std::filesystem::path target;  // the program file to replace
    std::string public_key;        // base64 of the minisign public-key file
    std::shared_ptr<net::HttpClient> client;
    std::optional<std::string> ca_file;
    // Called as bytes arrive: downloaded so far, and the whole size when the server named it.
    std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)> progress;
    std::uint64_t max_bytes = 1ull << 30;
    // A download that receives (next to) nothing for this long fails with kUpdateStalledText.
    std::chrono::seconds stall_limit = net::kDownloadStallLimit;
    // The slow-download rule's window and floor.
    std::chrono::seconds slow_window = kSlowWindow;
    std::uint64_t slow_floor = kSlowFloorBytesPerSecond;
    // A stop request ends the download where it stands (within about a second), with kUpdateCancelledText.
    std::stop_token cancel;
};
// Downloads, verifies and installs; on any failure the target is untouched and the download removed. A key that
// does not read is refused with kUpdateNoKeyText before anything is downloaded.
TextStatus download_and_install(const FoundUpdate& update, const InstallOptions& options);

// The updates found by checks, per calling window, by their identifier, and the one update download that may run
// at a time.
class UpdateRegistry {
public:
    std::uint32_t add(const std::string& window, FoundUpdate update);
    std::optional<FoundUpdate> get(const std::string& window, std::uint32_t rid) const;
    void release(const std::string& window, std::uint32_t rid);

    // Told the result of the running download when it ends.
    using DownloadEnd = std::function<void(const TextStatus&)>;
    struct DownloadTurn {
        // This call runs the download (and calls finish_download when it ends); `cancel` is its cancel.
        bool started = false;
        std::stop_token cancel;
        // Another update's download runs: kUpdateBusyText. Neither started nor refused: the call joined the running
        // download of the same update, and `on_end` is told its result.
        std::optional<std::string> refused;
    };
    // One download at a time: the first call starts it, a call for the same update (window and rid) while it runs
    // joins it, a call for another update is refused. `on_end` of the starter and of each joiner is called once,
    // with the download's result.
    DownloadTurn begin_download(const std::string& window, std::uint32_t rid, DownloadEnd on_end);
    // The running download ended with `result` (its file already removed or installed): tells every caller.
    void finish_download(const TextStatus& result);
    // The user's cancel: stops the running download, if any, and waits up to `wait` for it to end; true when no
    // download runs afterwards.
    bool cancel_download(std::chrono::milliseconds wait = kCancelWait);
    // The program's end: stops the running download and every later one at once, without waiting.
    void close_downloads();
    // Waits until no download runs (its file removed or installed) or the deadline; true when none runs.
    bool wait_for_download_end(std::chrono::steady_clock::time_point deadline);
    bool download_running() const;

    static constexpr std::chrono::milliseconds kCancelWait{5000};

private:
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::uint32_t next_ = 1;
    std::map<std::pair<std::string, std::uint32_t>, FoundUpdate> updates_;
    // The running download: its update, its cancel and those told of its end.
    struct Running {
        std::string window;
        std::uint32_t rid;
        std::stop_source stop;
        std::vector<DownloadEnd> told;
    };
    std::optional<Running> running_;
    bool closing_ = false;
};

// Where the updater looks, set at build time and overridable by the environment: the update host
// (QUILLMATE_UPDATE_HOST), the public key (a build without one takes QUILLMATE_UPDATE_PUBLIC_KEY), the authority
// file trusted besides the system's (SSL_CERT_FILE) and the program file replaced by an install
// (QUILLMATE_UPDATE_TARGET, else the running program).
struct UpdaterSettings {
    std::string host;
    std::string public_key;
    std::optional<std::string> ca_file;
    std::filesystem::path target;
    std::chrono::seconds download_stall_limit = net::kDownloadStallLimit;
    // The slow-download rule's window (QUILLMATE_UPDATE_SLOW_WINDOW_SECONDS shortens it, for tests).
    std::chrono::seconds download_slow_window = kSlowWindow;
    static UpdaterSettings from_environment(std::string default_host, std::string public_key);
};

}  // namespace qm::updater
