#pragma once
// The resumable transfer of one model file, and what the model downloads keep on disk beside it: the partial file
// and its chunk index, the bytes a partial file already holds, the size and SHA-256 check of a finished file, the
// HTTP client the model downloads share and the addresses of the model repository, its mirror and the releases.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "asr/wait.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"

namespace qm::asr {

inline constexpr std::uint64_t kChunkSize = 8388608;       // 8 MiB
inline constexpr std::uint64_t kSmallFileLimit = 8388608;  // up to this size: one request
inline constexpr int kAttempts = 4;
inline constexpr unsigned kChunkWorkers = 8;
inline constexpr std::string_view kModelUserAgent = "aria2/1.36.0";
inline constexpr std::string_view kQwenReadyMarker = ".wordlark-asr-ready";

// The addresses the model downloads talk to. Every address can be pointed elsewhere with one environment variable,
// QUILLMATE_MODEL_HUB, which then serves the repository, the mirror, the release API and the release files alike
// (tests point it at a local fake).
struct ModelHubConfig {
    std::string huggingface_base = "https://huggingface.co";
    std::string mirror_base = "https://hf-mirror.com";
    std::string release_api_base = "https://api.github.com";
    std::string release_download_base = "https://github.com";
    // Owner of the model repositories of the sherpa-onnx models.
    std::string repo_owner = "csukuangfj";
    // Owner of the sherpa-onnx project whose releases carry the archive model.
    std::string release_owner = "k2-fsa";

    std::string repository_base(bool mirror) const { return mirror ? mirror_base : huggingface_base; }
    // The defaults, or every base address set to QUILLMATE_MODEL_HUB when it is set.
    static ModelHubConfig from_environment();
};

// Settings of the transfers that tests shorten.
struct DownloadTuning {
    // Back-off after failed attempt n: 4^(n-1) units (1 s, 4 s, 16 s).
    std::chrono::milliseconds backoff_unit{1000};
    // A transfer that receives (next to) nothing for this long fails its attempt (and is tried again).
    std::chrono::seconds stall_limit = net::kDownloadStallLimit;
    // A listing (every request it makes together) ends with a time-out after this long, however its peer sends.
    std::chrono::milliseconds listing_deadline{std::chrono::minutes(3)};
    // Progress events of one download are sent at most this often (the last one of a phase always).
    std::chrono::milliseconds progress_interval{100};
};

// The cancel flag of one download: set by the user's cancel or by the task when a file failed; only read by the
// transfers, which also end a request waiting on a silent peer when it is set.
using CancelFlag = Event;
using CancelHandle = std::shared_ptr<CancelFlag>;

// The client of every model request: user agent "aria2/1.36.0", 30 s to connect, pooled connections closed after
// 60 s idle, no overall time limit.
Result<std::shared_ptr<net::HttpClient>> build_model_http_client();

// model.int8.onnx -> model.int8.partial; a name without a dot (or whose only dot leads) gets ".partial" appended.
std::filesystem::path partial_path_for(const std::filesystem::path& destination);
// The partial file's chunk index: model.int8.partial -> model.int8.partial.idx.
std::filesystem::path index_path_for(const std::filesystem::path& partial);

// The chunk numbers listed in an index (missing, unreadable or non-UTF-8: empty). Lines are trimmed; "+7" and "7"
// are chunk 7; other lines (the tag line among them) are skipped.
std::set<std::uint64_t> read_partial_index(const std::filesystem::path& index);
// Appends one line "<chunk>\n" in a single write.
Status append_partial_index(const std::filesystem::path& index, std::uint64_t chunk);
// The tag line of an index ("#tag ..."), or none.
std::optional<std::string> read_index_tag(const std::filesystem::path& index);

// Bytes of a partial file that a resume keeps (will not fetch again): the chunks its index lists; none without an
// index (a small or unsized transfer starts again from its first byte).
std::uint64_t partial_downloaded_bytes(const std::filesystem::path& partial);

// The expected size and digest of a finished file; size 0 and no digest skip those checks.
struct ExpectedFile {
    std::uint64_t size = 0;
    std::optional<std::string> sha256;
};
// Checks the file's size and, when one is known, its SHA-256 (texts "文件大小不匹配: …", "SHA-256 不匹配: …").
// A set `cancel` ends the hashing between two blocks with "cancelled".
Status verify_model_file(const std::filesystem::path& path, const ExpectedFile& expected,
                         const Event* cancel = nullptr);
// verify_model_file, and a file that fails is removed at once: a model never counts as downloaded with it, and the
// next download fetches it whole. A check that the cancel ended removes nothing.
Status check_or_remove(const std::filesystem::path& path, const ExpectedFile& expected,
                       const Event* cancel = nullptr);
// Lower-case hexadecimal SHA-256 of a file read in 64 KiB blocks; "cancelled" once `cancel` is set.
Result<std::string> sha256_file(const std::filesystem::path& path, const Event* cancel = nullptr);
// 64 ASCII hex digits.
bool is_sha256_hex(std::string_view text);

// Called with this file's bytes so far (never a delta), from several threads at once.
using ByteProgress = std::function<void(std::uint64_t)>;

struct FileTransfer {
    std::string url;
    std::filesystem::path destination;  // its folder exists
    std::uint64_t expected_size = 0;    // 0: unknown
    // The published digest: kept in the resume index's tag line so that a changed remote file is noticed.
    std::optional<std::string> sha256;
};

// A failed transfer: its error, and what failed: the transfer itself, or the size and digest check of the bytes it
// brought (whose error is then the check's, as it is).
struct TransferError : Error {
    enum class Kind { Transfer, Check };
    TransferError(Error error, Kind failed = Kind::Transfer) : Error(std::move(error)), kind(failed) {}
    Kind kind;
};
using TransferStatus = std::expected<void, TransferError>;

// Fetches one file into its partial file, checks the partial file's size and digest (when the listing gives them)
// and only then renames it to the destination, so that a file under its final name has always passed its check:
// a plain GET when the size is unknown, one ranged GET (four attempts) up to 8 MiB, parallel 8 MiB chunks (up to 8
// at once, four attempts each) above, resumable through the chunk index. Every chunk's byte count and
// Content-Range are checked. A partial file that fails the check is removed with its index (the next call fetches
// the file whole).
TransferStatus download_model_file(const net::HttpClient& client, const FileTransfer& file, const CancelFlag& cancel,
                                   const ByteProgress& progress, const DownloadTuning& tuning = {});

// Adds to `total` the bytes of a model folder: complete files, the held bytes of ".partial" files; the ready
// marker, ".partial.idx" files and links add nothing.
void model_dir_downloaded_bytes(const std::filesystem::path& dir, std::uint64_t& total);

// Whether a Qwen3-ASR repository path names a model file (txt, bin, json, model, tiktoken, safetensors; no
// leading dot, no Markdown or image).
bool is_local_asr_model_file(std::string_view path);

// A relative repository path that stays inside the folder it is joined to: no absolute path, no "..", no empty
// or "." component, no backslash or NUL.
bool is_safe_relative_path(std::string_view path);

}  // namespace qm::asr
