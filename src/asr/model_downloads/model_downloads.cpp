#include "asr/model_downloads/model_downloads.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/deadline.hpp"
#include "core/progress_pacer.hpp"
#include "framework/event_names.hpp"
#include "logging/logger.hpp"

namespace qm::asr {
namespace fs = std::filesystem;

std::string download_progress_json(const ModelDownloadProgress& p) {
    nlohmann::ordered_json j;
    j["modelId"] = p.model_id;
    j["file"] = p.file;
    j["fileIndex"] = p.file_index;
    j["fileCount"] = p.file_count;
    j["bytesDownloaded"] = p.bytes_downloaded;
    j["bytesTotal"] = p.bytes_total;
    j["phase"] = p.phase;
    j["error"] = p.error ? nlohmann::ordered_json(*p.error) : nlohmann::ordered_json();
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- registry

bool ModelDownloadRegistry::start(const std::string& key, std::function<void(CancelHandle)> task) {
    auto flag = std::make_shared<CancelFlag>();
    {
        std::lock_guard lock(mutex_);
        if (closed_ || running_.contains(key)) return false;
        running_.emplace(key, flag);
    }
    // The download runs as a job of the process's worker lane, which the program's end closes and waits for; the
    // key goes when the job ends, and also when the lane drops it unrun.
    struct Run {
        ModelDownloadRegistry* registry = nullptr;
        std::string key;
        CancelHandle flag;
        std::function<void(CancelHandle)> task;
        ~Run() {
            if (registry) registry->ended(key);  // before `task` (which may hold the registry) goes
        }
    };
    auto run = std::make_shared<Run>();
    run->registry = this;
    run->key = key;
    run->flag = flag;
    run->task = std::move(task);
    run_on_worker([run] {
        try {
            run->task(run->flag);
        } catch (const std::exception& e) {
            log::error("[local-asr] the download of {} stopped: {}", run->key, e.what());
        }
    });
    return true;
}

void ModelDownloadRegistry::ended(const std::string& key) {
    std::lock_guard lock(mutex_);
    running_.erase(key);
    reports_.erase(key);
    idle_.notify_all();
}

bool ModelDownloadRegistry::stop(std::chrono::milliseconds limit) {
    listings_.request_stop();
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& [key, flag] : running_) flag->set();
    }
    if (wait_idle(limit)) return true;
    if (limit.count() > 0)
        log::warn("[local-asr] a model download did not end within {} ms of its cancel", limit.count());
    return false;
}

DownloadEventSink ModelDownloadRegistry::keeping_reports(const std::string& key, DownloadEventSink sink) {
    return [this, key, sink = std::move(sink)](std::string_view event, const std::string& payload) -> Status {
        {
            std::lock_guard lock(mutex_);
            if (running_.contains(key)) reports_[key] = payload;
        }
        return sink ? sink(event, payload) : Status{};
    };
}

std::string starting_report(const std::string& key) {
    ModelDownloadProgress starting;
    starting.model_id = key;
    starting.phase = "started";
    return download_progress_json(starting);
}

std::optional<std::string> ModelDownloadRegistry::latest_report(const std::string& key) const {
    std::lock_guard lock(mutex_);
    if (!running_.contains(key)) return std::nullopt;
    if (auto it = reports_.find(key); it != reports_.end()) return it->second;
    // Running but still listing its files.
    return starting_report(key);
}

bool ModelDownloadRegistry::unless_running(const std::string& key, const std::function<void()>& work) {
    std::lock_guard lock(mutex_);
    if (running_.contains(key)) return false;
    work();
    return true;
}

bool ModelDownloadRegistry::cancel(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = running_.find(key);
    if (it == running_.end()) return false;
    it->second->set();
    return true;
}

bool ModelDownloadRegistry::active(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return running_.contains(key);
}

bool ModelDownloadRegistry::any_active() const {
    std::lock_guard lock(mutex_);
    return !running_.empty();
}

bool ModelDownloadRegistry::wait_idle(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return running_.empty(); });
}

// ---- byte counts

namespace {

std::uint64_t file_size_or_zero(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return 0;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

std::uint64_t path_size_bytes(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec) return 0;
    if (fs::is_regular_file(st)) return file_size_or_zero(p);
    if (fs::is_directory(st)) {
        std::uint64_t total = 0;
        folder_size_bytes(p, total);
        return total;
    }
    return 0;
}

}  // namespace

Result<fs::path> qwen_asr_model_dir(const ModelsRootResolver& models_root, std::string_view model_id) {
    if (!models_root) return fail("models folder is not configured");
    auto root = models_root();
    if (!root) return std::unexpected(root.error());
    const fs::path base = *root / "qwen3-asr";
    if (auto made = ensure_dir(base); !made) return std::unexpected(made.error());
    return base / std::string(model_id);
}

std::uint64_t qwen_model_downloaded_bytes(const ModelsRootResolver& models_root, std::string_view model_id) {
    auto dir = qwen_asr_model_dir(models_root, model_id);
    if (!dir) return 0;
    std::uint64_t total = 0;
    model_dir_downloaded_bytes(*dir, total);
    return total;
}

std::uint64_t sherpa_archive_downloaded_bytes(const fs::path& model_dir, std::string_view alias,
                                              std::string_view archive_name) {
    auto names = sherpa_required_files(alias);
    if (!names || names->empty()) return 0;
    std::uint64_t installed = 0;
    bool complete = true;
    for (const auto& name : *names) {
        const fs::path p = model_dir / name;
        if (sherpa_model_entry_present(alias, name, p)) installed += path_size_bytes(p);
        else complete = false;
    }
    if (complete) return installed;
    const fs::path archive = model_dir / std::string(archive_name);
    std::error_code ec;
    if (fs::is_regular_file(archive, ec)) return file_size_or_zero(archive);
    return std::max(installed, partial_downloaded_bytes(partial_path_for(archive)));
}

std::uint64_t sherpa_downloaded_bytes(const ModelsRootResolver& models_root, std::string_view alias) {
    auto dir = sherpa_model_dir(models_root, alias);
    if (!dir) return 0;
    if (alias == kSherpaQwenAlias) return sherpa_archive_downloaded_bytes(*dir, alias, kQwenArchiveName);
    auto files = sherpa_remote_files(alias);
    if (!files) return 0;
    std::uint64_t total = 0;
    for (const auto& [remote, local] : *files) {
        const fs::path p = *dir / local;
        std::error_code ec;
        total += fs::exists(p, ec) ? file_size_or_zero(p) : partial_downloaded_bytes(partial_path_for(p));
    }
    return total;
}

// ---- archive

namespace {

bool entry_name_safe(std::string name) {
    while (name.starts_with("./")) name.erase(0, 2);
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (name.empty() || name == ".") return true;
    return is_safe_relative_path(name);
}

Status unpack_into(const fs::path& archive_path, const fs::path& staging, const Event* cancel) {
    struct Reader {
        archive* a = archive_read_new();
        ~Reader() { archive_read_free(a); }
    } reader;
    struct Writer {
        archive* a = archive_write_disk_new();
        ~Writer() { archive_write_free(a); }
    } writer;
    const auto context = fmt::format("unpack archive failed: {}", archive_path.string());
    archive_read_support_filter_bzip2(reader.a);
    archive_read_support_format_tar(reader.a);
    // Entries are written under the staging folder's absolute path; the entry names themselves are checked below
    // (no absolute path, no "..", no link).
    archive_write_disk_set_options(writer.a, ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                 ARCHIVE_EXTRACT_TIME);
    if (archive_read_open_filename(reader.a, archive_path.c_str(), 8192) != ARCHIVE_OK)
        return fail(Error(archive_error_string(reader.a) ? archive_error_string(reader.a) : "cannot open")
                        .context(fmt::format("open archive failed: {}", archive_path.string())));
    archive_entry* entry = nullptr;
    for (;;) {
        if (cancel && cancel->is_set()) return fail("cancelled");
        const int r = archive_read_next_header(reader.a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
            const char* why = archive_error_string(reader.a);
            return fail(Error(why ? why : "damaged archive").context(context));
        }
        const char* raw = archive_entry_pathname(entry);
        const std::string name = raw ? raw : "";
        if (!entry_name_safe(name)) return fail(Error(fmt::format("unsafe entry path: {}", name)).context(context));
        // A model archive holds files and folders only. A link is refused whatever it names: a chain of links can
        // look inside the folder name by name and still lead out of it once followed.
        if (const char* hard = archive_entry_hardlink(entry))
            return fail(Error(fmt::format("model archives hold no links: {} -> {}", name, hard)).context(context));
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            const char* link = archive_entry_symlink(entry);
            return fail(Error(fmt::format("model archives hold no links: {} -> {}", name, link ? link : ""))
                            .context(context));
        }
        if (type != AE_IFREG && type != AE_IFDIR)
            return fail(Error(fmt::format("unsupported entry type: {}", name)).context(context));
        archive_entry_set_pathname(entry, (staging / name).c_str());
        archive_entry_set_perm(entry, type == AE_IFDIR ? 0755 : 0644);
        if (archive_write_header(writer.a, entry) < ARCHIVE_WARN) {
            const char* why = archive_error_string(writer.a);
            return fail(Error(why ? why : "write failed").context(context));
        }
        if (archive_entry_size(entry) > 0) {
            const void* buf = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                if (cancel && cancel->is_set()) return fail("cancelled");
                const int rb = archive_read_data_block(reader.a, &buf, &size, &offset);
                if (rb == ARCHIVE_EOF) break;
                if (rb < ARCHIVE_WARN) {
                    const char* why = archive_error_string(reader.a);
                    return fail(Error(why ? why : "damaged archive").context(context));
                }
                if (archive_write_data_block(writer.a, buf, size, offset) < ARCHIVE_WARN) {
                    const char* why = archive_error_string(writer.a);
                    return fail(Error(why ? why : "write failed").context(context));
                }
            }
        }
        if (archive_write_finish_entry(writer.a) < ARCHIVE_WARN) {
            const char* why = archive_error_string(writer.a);
            return fail(Error(why ? why : "write failed").context(context));
        }
    }
    return {};
}

Status remove_path_if_exists(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return {};
        return fail(fmt::format("stat failed: {}", p.string()), ec);
    }
    if (!fs::exists(st)) return {};
    if (fs::is_directory(st)) {
        fs::remove_all(p, ec);
        if (ec) return fail(fmt::format("remove dir failed: {}", p.string()), ec);
    } else {
        fs::remove(p, ec);
        if (ec) return fail(fmt::format("remove file failed: {}", p.string()), ec);
    }
    return {};
}

}  // namespace

Status copy_dir_recursive(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return fail(fmt::format("create dir failed: {}", destination.string()), ec);
    fs::directory_iterator it(source, ec), end;
    if (ec) return fail(fmt::format("read dir failed: {}", source.string()), ec);
    for (; it != end; it.increment(ec)) {
        if (ec) return fail(fmt::format("read dir failed: {}", source.string()), ec);
        const fs::path target = destination / it->path().filename();
        const auto status = it->symlink_status(ec);
        if (ec) return fail(fmt::format("read dir failed: {}", source.string()), ec);
        if (fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
            if (auto sub = copy_dir_recursive(it->path(), target); !sub) return sub;
            continue;
        }
        fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
        if (ec) return fail(fmt::format("copy file failed: {} -> {}", it->path().string(), target.string()), ec);
    }
    if (ec) return fail(fmt::format("read dir failed: {}", source.string()), ec);
    return {};
}

namespace {

// Where a release archive is unpacked before its entries move into the model folder: the folder's sibling.
fs::path staging_folder_of(const fs::path& model_dir) {
    return model_dir.parent_path() / fmt::format("{}.extracting", model_dir.filename().string());
}

}  // namespace

Status extract_sherpa_archive(const fs::path& archive, const fs::path& model_dir, const ReleaseArchive& descriptor,
                              std::string_view alias, const Event* cancel) {
    if (model_dir.filename().empty()) return fail(fmt::format("invalid model dir: {}", model_dir.string()));
    const fs::path staging = staging_folder_of(model_dir);
    if (auto r = remove_path_if_exists(staging); !r) return r;
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return fail(fmt::format("create extract dir failed: {}", staging.string()), ec);
    if (auto unpacked = unpack_into(archive, staging, cancel); !unpacked) {
        // A refused or damaged archive leaves nothing behind, not even half of its entries.
        (void)remove_path_if_exists(staging);
        return unpacked;
    }
    const fs::path root = staging / descriptor.root_folder;
    if (!fs::is_directory(root, ec)) return fail(fmt::format("archive root missing: {}", root.string()), ec);
    auto names = sherpa_required_files(alias);
    if (!names) return fail(names.error());
    for (const auto& name : *names) {
        const fs::path source = root / name;
        if (!sherpa_model_entry_present(alias, name, source) || fs::is_symlink(fs::symlink_status(source, ec)))
            return fail(fmt::format("archive required path missing: {}", source.string()));
    }
    for (const auto& name : *names) {
        const fs::path source = root / name;
        const fs::path destination = model_dir / name;
        if (auto r = remove_path_if_exists(destination); !r) return r;
        fs::create_directories(destination.parent_path(), ec);
        if (ec) return fail(fmt::format("create parent dir failed: {}", destination.parent_path().string()), ec);
        fs::rename(source, destination, ec);
        if (!ec) continue;
        if (fs::is_directory(source)) {
            if (auto copied = copy_dir_recursive(source, destination); !copied) return copied;
            fs::remove_all(source, ec);
            if (ec) return fail(fmt::format("remove moved dir failed: {}", source.string()), ec);
        } else {
            fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
            if (ec) return fail(fmt::format("copy file failed: {} -> {}", source.string(), destination.string()), ec);
            fs::remove(source, ec);
            if (ec) return fail(fmt::format("remove moved file failed: {}", source.string()), ec);
        }
    }
    if (auto r = remove_path_if_exists(staging); !r) return r;
    fs::remove(archive, ec);
    return {};
}

Status remove_unpacked_archive_leftovers(const fs::path& model_dir, std::string_view alias) {
    if (alias != kSherpaQwenAlias || !check_sherpa_model_files(alias, model_dir)) return {};
    const fs::path staging = staging_folder_of(model_dir);
    const fs::path archive = model_dir / std::string(kQwenArchiveName);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(staging, ec)) && !fs::exists(fs::symlink_status(archive, ec))) return {};
    log::info("[sherpa-asr] 模型文件已齐全，删除解压留下的安装包和临时文件夹: {}", model_dir.string());
    if (auto r = remove_path_if_exists(staging); !r) return r;
    return remove_path_if_exists(archive);
}

// ---- the download tasks

namespace {

// Sends the progress reports of one download: at most one "progress" report per interval (the pages' event queue is
// bounded, and a 24-stream download would otherwise send thousands of reports a second), the one held back always
// sent before the report that ends the phase.
class ProgressReporter {
public:
    ProgressReporter(DownloadEventSink sink, std::string_view event, std::chrono::milliseconds interval,
                     std::string_view warn_format)
        : sink_(std::move(sink)), event_(event), warn_format_(warn_format), pacer_(interval) {}
    ProgressReporter(const ProgressReporter&) = delete;
    ProgressReporter& operator=(const ProgressReporter&) = delete;

    void progress(ModelDownloadProgress record) {
        if (!sink_) return;
        pacer_.report([this, record = std::move(record)] { (void)sink_(event_, download_progress_json(record)); });
    }
    // A report that is not paced (started, finished, cancelled, failed); a held-back progress report goes first.
    void send(const ModelDownloadProgress& record) {
        if (!sink_) return;
        pacer_.send_now([&] {
            if (auto sent = sink_(event_, download_progress_json(record)); !sent)
                log::warn(fmt::runtime(warn_format_), sent.error().full_text());
        });
    }

private:
    DownloadEventSink sink_;
    std::string event_;
    std::string warn_format_;
    // Last, so that it ends (and sends what it holds) before the members its reports read go.
    ProgressPacer pacer_;
};

ModelDownloadProgress record(std::string model, std::string file, std::uint64_t index, std::uint64_t count,
                             std::uint64_t done, std::uint64_t total, std::string phase,
                             std::optional<std::string> error = std::nullopt) {
    return {std::move(model), std::move(file), index, count, done, total, std::move(phase), std::move(error)};
}

// One file of a download set.
struct FileJob {
    std::string name;  // as the progress reports name it
    FileTransfer transfer;
    ExpectedFile expected;
    bool unsafe_path = false;
};

struct SetOutcome {
    std::optional<Error> first_error;
    bool failure_stop = false;
};

// Fetches the jobs with three workers; the first failure stops the others through the cancel flag.
SetOutcome run_file_set(const net::HttpClient& client, const std::vector<std::pair<std::size_t, FileJob>>& jobs,
                        std::size_t file_count, std::uint64_t base_bytes, std::uint64_t total_bytes,
                        const std::string& model, const CancelHandle& cancel, ProgressReporter& reporter,
                        const DownloadTuning& tuning, std::string_view warn_line) {
    SetOutcome outcome;
    std::mutex mutex;
    std::vector<std::atomic<std::uint64_t>> counters(file_count);
    // Two listed names that map to one partial file ("a.json", "a.txt") are fetched one after the other.
    std::map<fs::path, std::shared_ptr<std::mutex>> partial_locks;
    for (const auto& [i, job] : jobs) {
        auto& slot = partial_locks[partial_path_for(job.transfer.destination)];
        if (!slot) slot = std::make_shared<std::mutex>();
    }
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (;;) {
            const std::size_t k = next.fetch_add(1);
            if (k >= jobs.size()) return;
            const auto& [i, job] = jobs[k];
            if (cancel->is_set()) continue;
            Status result;
            if (job.unsafe_path) {
                result = fail(fmt::format("refused file path outside the model folder: {}", job.name));
            } else {
                std::lock_guard partial_lock(*partial_locks[partial_path_for(job.transfer.destination)]);
                const std::size_t index = i;
                auto on_bytes = [&, index](std::uint64_t bytes) {
                    counters[index].store(bytes);
                    std::uint64_t sum = base_bytes;
                    for (const auto& c : counters) sum += c.load();
                    reporter.progress(record(model, job.name, index, file_count, sum, total_bytes, "progress"));
                };
                // The transfer checks the file's size and digest before it gives it its final name; a failed
                // check is reported as it is, a failed transfer under the file's name.
                auto moved = download_model_file(client, job.transfer, *cancel, on_bytes, tuning);
                if (!moved && moved.error().kind == TransferError::Kind::Transfer)
                    result = std::unexpected(moved.error().context(fmt::format("file {}", job.name)));
                else result = moved;
            }
            if (result) {
                counters[i].store(job.expected.size);
                continue;
            }
            std::lock_guard lock(mutex);
            if (!outcome.first_error) outcome.first_error = result.error();
            if (!cancel->is_set()) {
                log::warn(fmt::runtime(warn_line));
                cancel->set();
                outcome.failure_stop = true;
            }
        }
    };
    {
        std::vector<std::jthread> threads;
        const std::size_t n = std::min<std::size_t>(3, jobs.size());
        for (std::size_t t = 0; t < n; ++t) threads.emplace_back(worker);
    }
    return outcome;
}

// The listing requests of a download end with its cancel and its stall limit, as its transfers do.
ListingControl listing_control(const DownloadEnvironment& env, const CancelHandle& cancel) {
    return asr::listing_control(env.tuning, cancel->token());
}

bool file_complete(const fs::path& destination, const ExpectedFile& expected, const CancelHandle& cancel) {
    std::error_code ec;
    if (!fs::exists(destination, ec)) return false;
    return verify_model_file(destination, expected, cancel.get()).has_value();
}

}  // namespace

Result<DownloadEnd> download_local_asr_model(const DownloadEnvironment& env, const DownloadEventSink& sink,
                                             const std::string& model_id, bool mirror, const CancelHandle& cancel) {
    auto dir = qwen_asr_model_dir(env.models_root, model_id);
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return fail(fmt::format("create model dir failed: {}", dir->string()), ec);
    auto client = build_model_http_client();
    if (!client) return std::unexpected(client.error());
    ProgressReporter reporter(sink, event::kLocalAsrDownloadProgress, env.tuning.progress_interval,
                              "[local-asr] emit progress failed: {}");
    auto folder_bytes = [&] { return qwen_model_downloaded_bytes(env.models_root, model_id); };
    auto listing = fetch_local_asr_tree(env.hub, model_id, mirror, listing_control(env, cancel));
    if (!listing) {
        if (cancel->is_set()) {
            reporter.send(record(model_id, "", 0, 0, folder_bytes(), 0, "cancelled"));
            return DownloadEnd::Cancelled;
        }
        reporter.send(record(model_id, "", 0, 0, 0, 0, "failed", "拉文件清单失败: " + listing.error().full_text()));
        return std::unexpected(listing.error());
    }
    const std::size_t n = listing->files.size();
    const std::uint64_t total = listing->total_bytes;
    reporter.send(record(model_id, "", 0, n, folder_bytes(), total, "started"));

    std::vector<FileJob> all;
    for (const auto& f : listing->files) {
        FileJob job;
        job.name = f.path;
        job.unsafe_path = !is_safe_relative_path(f.path);
        job.transfer = {fmt::format("{}/{}/resolve/main/{}", env.hub.repository_base(mirror),
                                    *qwen_repository(model_id), f.path),
                        *dir / (job.unsafe_path ? std::string("refused") : f.path), f.size, f.sha256};
        job.expected = {f.size, f.sha256};
        if (!job.unsafe_path) fs::create_directories(job.transfer.destination.parent_path(), ec);
        all.push_back(std::move(job));
    }
    std::uint64_t base = 0;
    std::vector<std::pair<std::size_t, FileJob>> jobs;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& job = all[i];
        if (!job.unsafe_path && fs::exists(job.transfer.destination, ec)) {
            if (file_complete(job.transfer.destination, job.expected, cancel)) {
                base += job.expected.size;
                continue;
            }
            if (cancel->is_set()) break;  // the check was cut short: the file is not known to be bad
            log::warn("[asr-dl] {} exists but size mismatch (expected {}), re-downloading",
                      job.transfer.destination.string(), job.expected.size);
            fs::remove(job.transfer.destination, ec);
        }
        jobs.emplace_back(i, job);
    }
    auto outcome = run_file_set(**client, jobs, n, base, total, model_id, cancel, reporter, env.tuning,
                                "[local-asr] one file failed; aborting other workers");
    if (cancel->is_set() && !outcome.failure_stop) {
        reporter.send(record(model_id, "", 0, n, folder_bytes(), total, "cancelled"));
        return DownloadEnd::Cancelled;
    }
    if (outcome.first_error) {
        reporter.send(record(model_id, "", 0, n, folder_bytes(), total, "failed", outcome.first_error->full_text()));
        return std::unexpected(*outcome.first_error);
    }
    // The model is marked ready only when every file is there with its listed size and digest.
    for (const auto& job : all) {
        if (auto ok = check_or_remove(job.transfer.destination, job.expected, cancel.get()); !ok) {
            if (cancel->is_set()) {
                reporter.send(record(model_id, "", 0, n, folder_bytes(), total, "cancelled"));
                return DownloadEnd::Cancelled;
            }
            reporter.send(record(model_id, "", 0, n, folder_bytes(), total, "failed", ok.error().full_text()));
            return std::unexpected(ok.error());
        }
    }
    const fs::path marker = *dir / std::string(kQwenReadyMarker);
    {
        std::ofstream out(marker, std::ios::binary | std::ios::trunc);
        if (!out) return fail(fmt::format("write sentinel failed: {}", marker.string()),
                              std::error_code(errno, std::generic_category()));
    }
    reporter.send(record(model_id, "", n, n, folder_bytes(), total, "finished"));
    return DownloadEnd::Finished;
}

namespace {

Result<DownloadEnd> sherpa_archive_route(const DownloadEnvironment& env, ProgressReporter& reporter,
                                        const fs::path& dir, const std::string& alias, const CancelHandle& cancel) {
    const ReleaseArchive descriptor = qwen_release_archive(env.hub);
    auto client = build_model_http_client();
    if (!client) return std::unexpected(client.error());
    auto info = fetch_release_archive_info(env.hub, descriptor, listing_control(env, cancel));
    if (!info) {
        if (cancel->is_set()) {
            reporter.send(record(alias, "", 0, 0, sherpa_downloaded_bytes(env.models_root, alias), 0, "cancelled"));
            return DownloadEnd::Cancelled;
        }
        reporter.send(record(alias, "", 0, 0, 0, 0, "failed", "拉 release 包信息失败: " + info.error().full_text()));
        return std::unexpected(info.error());
    }
    const std::uint64_t total = info->total_bytes;
    auto folder_bytes = [&] { return sherpa_downloaded_bytes(env.models_root, alias); };
    reporter.send(record(alias, "", 0, 1, folder_bytes(), total, "started"));
    if (info->files.empty()) return fail("release archive file info missing");
    const SherpaRemoteFile& file = info->files.front();
    const ExpectedFile expected{file.size, file.sha256};
    const fs::path archive = dir / descriptor.file_name;
    auto failed = [&](const Error& e) -> Result<DownloadEnd> {
        reporter.send(record(alias, "", 0, 1, folder_bytes(), total, "failed", e.full_text()));
        return std::unexpected(e);
    };
    // An archive that can be checked neither by size nor by digest is never unpacked.
    if (file.size == 0 && !file.sha256)
        return failed(Error(fmt::format("release archive has neither a size nor a digest to check: {}",
                                        descriptor.file_name)));
    std::error_code ec;
    bool have = false;
    if (fs::exists(archive, ec)) {
        have = verify_model_file(archive, expected, cancel.get()).has_value();
        if (!have && !cancel->is_set())
            if (auto r = remove_path_if_exists(archive); !r) return std::unexpected(r.error());
    }
    TransferStatus moved;
    if (!have) {
        auto on_bytes = [&](std::uint64_t bytes) {
            reporter.progress(record(alias, descriptor.file_name, 0, 1, bytes, total, "progress"));
        };
        moved = download_model_file(**client, {descriptor.url, archive, total, file.sha256}, *cancel, on_bytes,
                                    env.tuning);
    }
    if (cancel->is_set()) {
        reporter.send(record(alias, "", 0, 1, folder_bytes(), total, "cancelled"));
        return DownloadEnd::Cancelled;
    }
    // A transferred archive has passed its check before it got its name; one already there was checked above.
    if (!moved) return failed(moved.error());
    if (auto unpacked = extract_sherpa_archive(archive, dir, descriptor, alias, cancel.get()); !unpacked) {
        if (cancel->is_set()) {
            reporter.send(record(alias, "", 0, 1, folder_bytes(), total, "cancelled"));
            return DownloadEnd::Cancelled;
        }
        return failed(unpacked.error());
    }
    const std::uint64_t bytes = sherpa_archive_downloaded_bytes(dir, alias, descriptor.file_name);
    reporter.send(record(alias, "", 1, 1, bytes, bytes, "finished"));
    return DownloadEnd::Finished;
}

}  // namespace

Result<DownloadEnd> download_sherpa_model(const DownloadEnvironment& env, const DownloadEventSink& sink,
                                          const std::string& alias, bool mirror, const CancelHandle& cancel) {
    auto dir = sherpa_model_dir(env.models_root, alias);
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return fail(fmt::format("create sherpa model dir failed: {}", dir->string()), ec);
    ProgressReporter reporter(sink, event::kSherpaOnnxAsrDownloadProgress, env.tuning.progress_interval,
                              "[sherpa-asr] 发送下载进度失败: {}");
    if (alias == kSherpaQwenAlias) return sherpa_archive_route(env, reporter, *dir, alias, cancel);

    auto client = build_model_http_client();
    if (!client) return std::unexpected(client.error());
    auto listing = fetch_sherpa_tree(env.hub, alias, mirror, listing_control(env, cancel));
    if (!listing) {
        if (cancel->is_set()) {
            reporter.send(record(alias, "", 0, 0, sherpa_downloaded_bytes(env.models_root, alias), 0, "cancelled"));
            return DownloadEnd::Cancelled;
        }
        reporter.send(record(alias, "", 0, 0, 0, 0, "failed", "拉文件清单失败: " + listing.error().full_text()));
        return std::unexpected(listing.error());
    }
    auto repo = sherpa_model_repo(alias, env.hub.repo_owner);
    if (!repo) return fail(repo.error());
    const std::size_t n = listing->files.size();
    const std::uint64_t total = listing->total_bytes;
    auto folder_bytes = [&] { return sherpa_downloaded_bytes(env.models_root, alias); };
    reporter.send(record(alias, "", 0, n, folder_bytes(), total, "started"));

    std::vector<FileJob> all;
    std::uint64_t base = 0;
    std::vector<std::pair<std::size_t, FileJob>> jobs;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& f = listing->files[i];
        FileJob job;
        job.name = f.local_path;
        job.transfer = {fmt::format("{}/{}/resolve/main/{}", env.hub.repository_base(mirror), *repo, f.path),
                        *dir / f.local_path, f.size, f.sha256};
        job.expected = {f.size, f.sha256};
        fs::create_directories(job.transfer.destination.parent_path(), ec);
        all.push_back(job);
        if (fs::exists(job.transfer.destination, ec)) {
            if (file_complete(job.transfer.destination, job.expected, cancel)) {
                base += f.size;
                continue;
            }
            if (cancel->is_set()) break;  // the check was cut short: the file is not known to be bad
            fs::remove(job.transfer.destination, ec);
        }
        jobs.emplace_back(i, std::move(job));
    }
    auto outcome = run_file_set(**client, jobs, n, base, total, alias, cancel, reporter, env.tuning,
                                "[sherpa-asr] 单文件下载失败，正在中止其它任务");
    if (cancel->is_set() && !outcome.failure_stop) {
        reporter.send(record(alias, "", 0, n, folder_bytes(), total, "cancelled"));
        return DownloadEnd::Cancelled;
    }
    if (outcome.first_error) {
        reporter.send(record(alias, "", 0, n, folder_bytes(), total, "failed", outcome.first_error->full_text()));
        return std::unexpected(*outcome.first_error);
    }
    for (const auto& job : all) {
        if (auto ok = check_or_remove(job.transfer.destination, job.expected, cancel.get()); !ok) {
            if (!cancel->is_set()) return std::unexpected(ok.error());
            reporter.send(record(alias, "", 0, n, folder_bytes(), total, "cancelled"));
            return DownloadEnd::Cancelled;
        }
    }
    reporter.send(record(alias, "", n, n, folder_bytes(), total, "finished"));
    return DownloadEnd::Finished;
}

void start_sherpa_download(const std::shared_ptr<SherpaDownloadManager>& manager, DownloadEventSink sink,
                           const std::string& alias, bool mirror) {
    const DownloadEnvironment env = manager->environment;
    sink = manager->keeping_reports(alias, std::move(sink));
    const bool started = manager->start(alias, [manager, env, sink = std::move(sink), alias, mirror](CancelHandle flag) {
        // Every page shows the download (and its cancel) at once, before the listing answers.
        if (sink) (void)sink(event::kSherpaOnnxAsrDownloadProgress, starting_report(alias));
        auto result = download_sherpa_model(env, sink, alias, mirror, flag);
        if (!result) log::error("[sherpa-asr] 模型下载失败: {}: {}", alias, result.error().full_text());
        else if (*result == DownloadEnd::Cancelled) log::info("[sherpa-asr] 模型下载已取消: {}", alias);
        else log::info("[sherpa-asr] 模型下载完成: {}", alias);
    });
    if (!started) log::info("[sherpa-asr] 模型下载已在进行中: {}", alias);
}

void cancel_sherpa_download(SherpaDownloadManager& manager, const std::string& alias) {
    if (manager.cancel(alias)) log::info("[sherpa-asr] 已请求取消模型下载: {}", alias);
    else log::info("[sherpa-asr] 请求取消模型下载，但没有活跃任务: {}", alias);
}

void start_local_asr_download(const std::shared_ptr<DownloadManager>& manager, DownloadEventSink sink,
                              const std::string& model_id, bool mirror) {
    const DownloadEnvironment env = manager->environment;
    const bool started = manager->start(model_id, [manager, env, sink = std::move(sink), model_id, mirror](CancelHandle flag) {
        if (sink) (void)sink(event::kLocalAsrDownloadProgress, starting_report(model_id));
        auto result = download_local_asr_model(env, sink, model_id, mirror, flag);
        if (!result) log::error("[local-asr] download failed: {}: {}", model_id, result.error().full_text());
        else if (*result == DownloadEnd::Cancelled) log::info("[local-asr] download cancelled: {}", model_id);
        else log::info("[local-asr] download finished: {}", model_id);
    });
    if (!started) log::info("[local-asr] download already in progress: {}", model_id);
}

bool cancel_local_asr_download(DownloadManager& manager, const std::string& model_id) {
    if (manager.cancel(model_id)) {
        log::info("[local-asr] cancel requested for {}", model_id);
        return true;
    }
    log::info("[local-asr] cancel requested for {} but no active download", model_id);
    return false;
}

}  // namespace qm::asr
