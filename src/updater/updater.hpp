#pragma once
// The program's updater: it reads the release manifest of the update feed, picks the entry of this platform,
// compares versions as semantic versions, downloads the artifact with progress, checks its minisign signature with
// the shared verifier against the configured public key, and installs it by replacing the program file atomically.
// An unsigned, wrongly signed or truncated download is never installed.
#include <chrono>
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
// None when the feed's release is not newer. Errors: the updater's own texts (network, status, manifest).
TextResult<std::optional<FoundUpdate>> check_for_update(const UpdateCheckOptions& options);

// Reads a manifest text for the running version (the decision part of the check).
TextResult<std::optional<FoundUpdate>> read_release_manifest(std::string_view text, std::string_view current_version);

// Checks a downloaded file against a signature (base64 of a minisign signature file) and a public key (base64 of
// a minisign public-key file). Errors start "parse updater public key: ", "decode updater signature: " or
// "updater signature verification failed: ".
TextStatus verify_update_file(const std::filesystem::path& file, std::string_view signature_b64,
                              std::string_view public_key_b64);

// Puts `downloaded` (in the target's folder) in place of `target`: it takes the target's permissions, is flushed to
// disk, the old file is kept as "<target>.old" while the rename runs, and removed after it succeeded. At every
// moment `target` is the whole old or the whole new file.
TextStatus install_program_file(const std::filesystem::path& downloaded, const std::filesystem::path& target);

// What the update view shows when the download stalled, and when the program's end cancelled it.
inline constexpr std::string_view kUpdateStalledText = "下载更新失败：更新服务器很久没有发来数据，下载已停止，请检查网络后再试。";
inline constexpr std::string_view kUpdateCancelledText = "下载更新已取消。";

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
    // A stop request ends the download where it stands (within about a second), with kUpdateCancelledText.
    std::stop_token cancel;
};
// Downloads, verifies and installs; on any failure the target is untouched and the download removed.
TextStatus download_and_install(const FoundUpdate& update, const InstallOptions& options);

// The updates found by checks, per calling window, by their identifier.
class UpdateRegistry {
public:
    std::uint32_t add(const std::string& window, FoundUpdate update);
    std::optional<FoundUpdate> get(const std::string& window, std::uint32_t rid) const;
    void release(const std::string& window, std::uint32_t rid);
    // The cancel of the downloads started for these updates: cancel_downloads() (when the program ends) stops those
    // that run and every later one at once.
    std::stop_token download_cancel() const { return downloads_.get_token(); }
    void cancel_downloads() { downloads_.request_stop(); }

private:
    std::stop_source downloads_;
    mutable std::mutex mutex_;
    std::uint32_t next_ = 1;
    std::map<std::pair<std::string, std::uint32_t>, FoundUpdate> updates_;
};

// Where the updater looks, set at build time and overridable by the environment: the update host
// (QUILLMATE_UPDATE_HOST), the public key, the authority file trusted besides the system's (SSL_CERT_FILE) and the
// program file replaced by an install (QUILLMATE_UPDATE_TARGET, else the running program).
struct UpdaterSettings {
    std::string host;
    std::string public_key;
    std::optional<std::string> ca_file;
    std::filesystem::path target;
    std::chrono::seconds download_stall_limit = net::kDownloadStallLimit;
    static UpdaterSettings from_environment(std::string default_host, std::string public_key);
};

}  // namespace qm::updater
