#pragma once
// The model downloads of both local families: the managers that keep one running download per model, the download
// tasks (list, skip what is complete, fetch up to three files at once, check size and digest, unpack the release
// archive, mark a complete Qwen3-ASR model ready), their progress events, and the byte counts of a model on disk.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "asr/model_downloads/download.hpp"
#include "asr/model_downloads/model_listing.hpp"
#include "asr/sherpa/sherpa_catalog.hpp"
#include "core/error.hpp"

namespace qm::asr {

// One progress report of a model download.
struct ModelDownloadProgress {
    std::string model_id;
    std::string file;
    std::uint64_t file_index = 0;
    std::uint64_t file_count = 0;
    std::uint64_t bytes_downloaded = 0;
    std::uint64_t bytes_total = 0;
    std::string phase;  // started, progress, finished, cancelled, failed
    std::optional<std::string> error;
};
// {"modelId","file","fileIndex","fileCount","bytesDownloaded","bytesTotal","phase","error"} in this order.
std::string download_progress_json(const ModelDownloadProgress& progress);

// The report a download sends before it knows anything of its files: "started", nothing counted.
std::string starting_report(const std::string& key);

// Sends one event (name, compact JSON payload) to every window.
using DownloadEventSink = std::function<Status(std::string_view event, const std::string& payload)>;

// What the downloads of one manager work with.
struct DownloadEnvironment {
    ModelsRootResolver models_root;
    ModelHubConfig hub = ModelHubConfig::from_environment();
    DownloadTuning tuning;
};

// The running downloads of one family: model key -> cancel flag, one lock held only for a map operation. A key is
// present exactly while its task runs; the task removes it as its last act.
//
// Each download (its listing, transfers, hashing and unpacking) runs as a job of the process's worker lane, which the
// program's end closes and waits for; stop() cancels every download, and the cancel reaches all of those steps.
class ModelDownloadRegistry {
public:
    ModelDownloadRegistry() = default;
    ModelDownloadRegistry(const ModelDownloadRegistry&) = delete;
    ModelDownloadRegistry& operator=(const ModelDownloadRegistry&) = delete;
    virtual ~ModelDownloadRegistry() = default;
    DownloadEnvironment environment;

    // Registers `key` and runs `task` on the worker lane; false (nothing started) when the key is present or the
    // registry was stopped.
    bool start(const std::string& key, std::function<void(CancelHandle)> task);
    // The program's end: cancels every running download and every listing, starts none afterwards, and waits up to
    // `limit` for the downloads to end; false when one still runs.
    bool stop(std::chrono::milliseconds limit);
    // Sets the key's flag; false when nothing runs under it.
    bool cancel(const std::string& key);
    bool active(const std::string& key) const;
    // Runs `work` unless a download runs under `key`, holding the registry's lock so that none starts meanwhile;
    // false (nothing run) when one runs.
    bool unless_running(const std::string& key, const std::function<void()>& work);
    bool any_active() const;
    // Waits until nothing runs, at most `limit`; false when something still runs.
    bool wait_idle(std::chrono::milliseconds limit) const;
    // The cancel of the listings the pages ask for outside a download: stop_listings() ends those that wait (when
    // the program ends) and every later one at once.
    std::stop_token listing_cancel() const { return listings_.get_token(); }
    void stop_listings() { listings_.request_stop(); }

    // The sink of the download running under `key`: each report is kept as the key's latest before `sink` sends it,
    // so that a page opened during the download can show where it stands.
    DownloadEventSink keeping_reports(const std::string& key, DownloadEventSink sink);
    // The payload of the latest report of the download running under `key` (a "started" report with nothing counted
    // before its first); none when nothing runs under it.
    std::optional<std::string> latest_report(const std::string& key) const;

private:
    void ended(const std::string& key);

    std::stop_source listings_;
    mutable std::mutex mutex_;
    mutable std::condition_variable idle_;
    std::map<std::string, CancelHandle> running_;
    std::map<std::string, std::string> reports_;
    bool closed_ = false;
};

class SherpaDownloadManager : public ModelDownloadRegistry {};
class DownloadManager : public ModelDownloadRegistry {};

// <models folder>/qwen3-asr/<model id>; creates "qwen3-asr" but not the model's folder.
Result<std::filesystem::path> qwen_asr_model_dir(const ModelsRootResolver& models_root, std::string_view model_id);
// Bytes of a Qwen3-ASR model on disk (0 when the folder cannot be resolved).
std::uint64_t qwen_model_downloaded_bytes(const ModelsRootResolver& models_root, std::string_view model_id);
// Bytes of a sherpa-onnx model on disk, complete files and partial downloads (0 on a folder error).
std::uint64_t sherpa_downloaded_bytes(const ModelsRootResolver& models_root, std::string_view alias);
std::uint64_t sherpa_archive_downloaded_bytes(const std::filesystem::path& model_dir, std::string_view alias,
                                              std::string_view archive_name);

// Copies a folder with everything below it into `destination` (made with its parents), replacing files of the same
// name; links are skipped. Errors "create dir failed: …", "read dir failed: …", "copy file failed: … -> …".
Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& destination);

// Unpacks the release archive into "<model folder>.extracting", refusing absolute paths, ".." and every link
// (symbolic or hard: a model archive needs none), then moves the alias's required entries into the model folder and removes the staging
// folder and the archive.
// A set `cancel` ends the unpacking between two blocks with "cancelled" (the staging folder removed).
Status extract_sherpa_archive(const std::filesystem::path& archive, const std::filesystem::path& model_dir,
                              const ReleaseArchive& descriptor, std::string_view alias,
                              const Event* cancel = nullptr);

// A kill after the unpacked entries were moved in, before the staging folder and the archive were removed, leaves
// the model folder complete beside both: once every required entry of `alias` is present in `model_dir`, they are
// removed (each a no-op when absent). Nothing happens for a model without a release archive or with an entry
// missing (a later download still unpacks the archive it holds).
Status remove_unpacked_archive_leftovers(const std::filesystem::path& model_dir, std::string_view alias);

// How a download that did not fail ended.
enum class DownloadEnd { Finished, Cancelled };

// Starts the download of `alias` unless one runs (INFO "[sherpa-asr] 模型下载已在进行中: …"). Never fails.
void start_sherpa_download(const std::shared_ptr<SherpaDownloadManager>& manager, DownloadEventSink sink,
                           const std::string& alias, bool mirror);
void cancel_sherpa_download(SherpaDownloadManager& manager, const std::string& alias);
void start_local_asr_download(const std::shared_ptr<DownloadManager>& manager, DownloadEventSink sink,
                              const std::string& model_id, bool mirror);
bool cancel_local_asr_download(DownloadManager& manager, const std::string& model_id);

// The download bodies, run on the calling thread (the managers run them on a thread of their own, after a starting
// report).
Result<DownloadEnd> download_sherpa_model(const DownloadEnvironment& env, const DownloadEventSink& sink,
                                          const std::string& alias, bool mirror, const CancelHandle& cancel);
Result<DownloadEnd> download_local_asr_model(const DownloadEnvironment& env, const DownloadEventSink& sink,
                                             const std::string& model_id, bool mirror, const CancelHandle& cancel);

}  // namespace qm::asr
