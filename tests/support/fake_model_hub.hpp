#pragma once
// A model repository and release server on 127.0.0.1 for the download tests: the tree listing
// "/api/models/<repo>/tree/main", files at "/<repo>/resolve/main/<path>" with standard Range answers (206,
// Content-Range, 416) and HEAD, the release API "/repos/<owner>/sherpa-onnx/releases/tags/asr-models" and the
// release files "/<owner>/sherpa-onnx/releases/download/asr-models/<file>" (optionally behind a redirect). Faults
// can be set per file: a 200 for a ranged request, 416, a short body, a stall, a corrupt body. One thread per
// connection, keep-alive. Listings can hang after their headers, and file requests can get huge error answers.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::testsupport {

class FakeModelHub {
public:
    enum class Fault { IgnoreRange, NotSatisfiable, ShortBody, Stall, CorruptBody, ServerError };
    struct Request {
        std::string method;
        std::string target;
        std::string range;       // the Range header, or empty
        std::string user_agent;
    };

    FakeModelHub();
    ~FakeModelHub();
    FakeModelHub(const FakeModelHub&) = delete;
    FakeModelHub& operator=(const FakeModelHub&) = delete;

    std::string base() const;
    std::uint16_t port() const { return port_; }

    // A repository file with its content; `lfs` lists it with a large-file record (size and SHA-256 oid).
    void put_file(const std::string& repo, const std::string& path, std::string content, bool lfs = true);
    // A repository file read from disk when asked for (large files for the benchmarks); with a digest it is listed
    // with a large-file record carrying that digest (nothing hashes the file here).
    void put_disk_file(const std::string& repo, const std::string& path, const std::filesystem::path& disk,
                       std::optional<std::string> listed_sha256 = std::nullopt);
    // The digest the listing publishes for a file (a wrong one for the tests); none: its real digest.
    void set_listed_sha256(const std::string& repo, const std::string& path, std::optional<std::string> digest);
    // A release asset of the "asr-models" tag; `digest` as the release API gives it (none: no digest key).
    void put_release_asset(const std::string& name, std::string content, std::optional<std::string> digest);
    void set_release_api_status(int status) { release_api_status_ = status; }
    // Release files answer with a 302 to another path first.
    void set_release_redirect(bool on) { release_redirect_ = on; }
    // The listing of `repo` answers with this status (0: normal).
    void set_tree_status(const std::string& repo, int status);
    // The next `times` GETs of a repository or release file `path` (its name after "resolve/main/" or the release
    // file name) whose range starts at `range_start` (any when none) get `fault`.
    void add_fault(const std::string& path, Fault fault, int times, std::optional<std::uint64_t> range_start = {});
    // Listings of `repo` answer 200 with their headers and then send nothing until the stalls are released.
    void set_tree_stall(const std::string& repo, bool on);
    // Ends every stalled answer (their connections are closed).
    void release_stalls();
    // While on, the listings (the tree, the release API) answer 200 with their headers and never send the body, and
    // a HEAD of a release file gets no answer at all; the connections stay open until release_stalls().
    void set_listings_hang(bool on) { listings_hang_ = on; }
    // While on, the listings (the tree, the release API) answer 200 with a 16 MiB length and then send 64 blank bytes
    // every 50 ms (far too fast for any stall limit, far too slow to end) until release_stalls().
    void set_listings_trickle(bool on) { listings_trickle_ = on; }
    // While `status` is not 0, every GET of a repository or release file is answered with that status and a body of
    // `bytes` zero bytes (sent in blocks; never held whole).
    void set_file_error(int status, std::uint64_t bytes) {
        file_error_bytes_ = bytes;
        file_error_status_ = status;
    }
    // Bytes per second per answer (0: unlimited).
    void set_rate(std::uint64_t bytes_per_second) { rate_ = bytes_per_second; }

    std::vector<Request> requests() const;
    // Ranged or plain GETs of one file (by its name as in add_fault).
    std::vector<Request> gets_of(const std::string& path) const;
    void clear_requests();
    // How many requests (of any method) had a target ending with `suffix`.
    std::size_t requests_ending_with(const std::string& suffix) const;

    static std::string sha256_hex(const std::string& data);

private:
    struct File {
        std::string content;
        std::optional<std::filesystem::path> disk;
        std::uint64_t size = 0;
        std::string sha256;
        std::optional<std::string> listed_sha256;
        bool lfs = true;
    };
    struct FaultRule {
        Fault fault;
        int times;
        std::optional<std::uint64_t> range_start;
    };

    void serve();
    void handle(int fd);
    bool answer(int fd, const std::string& method, const std::string& target, const std::string& range);
    bool send_file(int fd, const std::string& method, const std::string& key, const File& file,
                   const std::string& range);
    std::optional<Fault> take_fault(const std::string& key, std::optional<std::uint64_t> start);

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread accept_thread_;
    mutable std::mutex mutex_;
    std::condition_variable stall_cv_;
    bool stalls_released_ = false;
    std::vector<std::thread> connections_;
    std::vector<int> open_fds_;
    std::map<std::string, std::map<std::string, File>> repos_;
    std::map<std::string, int> tree_status_;
    std::map<std::string, bool> tree_stall_;
    std::map<std::string, File> release_;
    std::map<std::string, std::optional<std::string>> release_digest_;
    std::map<std::string, std::vector<FaultRule>> faults_;
    std::vector<Request> requests_;
    std::atomic<int> release_api_status_{200};
    std::atomic<bool> release_redirect_{false};
    std::atomic<std::uint64_t> rate_{0};
    std::atomic<bool> listings_hang_{false};
    std::atomic<bool> listings_trickle_{false};
    std::atomic<int> file_error_status_{0};
    std::atomic<std::uint64_t> file_error_bytes_{0};
    bool hang();
    bool trickle(int fd);
    bool send_file_error(int fd);
};

// `n` pseudo-random bytes, the same for the same seed.
std::string random_bytes(std::size_t n, unsigned seed);
// The whole file as bytes (empty when it cannot be read).
std::string read_binary(const std::filesystem::path& path);

}  // namespace qm::testsupport
