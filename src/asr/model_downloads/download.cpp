#include "asr/model_downloads/download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/owned_fd.hpp"
#include "logging/logger.hpp"
#include "net/http_status.hpp"

namespace qm::asr {
namespace fs = std::filesystem;

namespace {

std::error_code last_errno() { return {errno, std::generic_category()}; }

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}

std::optional<std::string> read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

std::string header_of(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (lower_ascii(n) == name) return v;
    return {};
}

// An open file that closes itself.
Status pwrite_all(int fd, std::string_view data, std::uint64_t offset) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write chunk failed", last_errno());
        }
        data.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::uint64_t file_length(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// Sleeps for the back-off unless the download is cancelled first.
void backoff_sleep(const CancelFlag& cancel, std::chrono::milliseconds delay) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    std::stop_token token = cancel.token();
    cv.wait_for(lock, token, delay, [] { return false; });
}

Error http_error(const net::HttpError& e) { return Error(e.text); }

// The result of one attempt, with a flag telling a cancel apart.
struct Attempt {
    Status status;
    bool cancelled = false;
    bool final = false;  // not worth another attempt
};

std::string format_backoff(std::chrono::milliseconds d, std::chrono::milliseconds unit) {
    // Whole seconds as the user sees them; shortened units (tests) keep the count in units.
    if (unit.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

// Runs up to four attempts with the back-off between them; `what` names the attempt in the warning.
Status with_retries(const CancelFlag& cancel, const DownloadTuning& tuning, const std::string& what,
                    const std::function<Attempt()>& attempt) {
    std::optional<Error> last;
    for (int n = 1; n <= kAttempts; ++n) {
        if (cancel.is_set()) return fail("cancelled");
        Attempt a = attempt();
        if (a.status) return {};
        if (a.final) return a.status;
        if (a.cancelled || cancel.is_set()) return fail("cancelled");
        last = a.status.error();
        if (n < kAttempts) {
            std::chrono::milliseconds delay = tuning.backoff_unit;
            for (int k = 1; k < n; ++k) delay *= 4;
            log::warn("[local-asr] {} attempt {}/{} failed: {}; sleep {}", what, n, kAttempts, last->full_text(),
                      format_backoff(delay, tuning.backoff_unit));
            backoff_sleep(cancel, delay);
        }
    }
    if (cancel.is_set()) return fail("cancelled");
    return std::unexpected(*last);
}

// What the finishing step works on: the partial file, its final name and its index, and what the file must hold.
struct FinishTarget {
    const fs::path& partial;
    const fs::path& destination;
    const fs::path& index;
    ExpectedFile expected;
    const Event* cancel = nullptr;  // ends the check's hashing
};

// Checks the partial file and renames it to the destination. The check runs before the rename, so that a kill at
// any moment leaves either the partial file (resumable) or a checked file under the final name. A partial file that
// fails is removed with its index: its bytes are wrong, and a resume would only stitch them together again.
TransferStatus finish_model_file_download(const FinishTarget& target) {
    std::error_code ec;
    if (auto checked = check_or_remove(target.partial, target.expected, target.cancel); !checked) {
        // A check the cancel ended leaves the partial file and its index for the next download.
        if (target.cancel && target.cancel->is_set()) return fail("cancelled");
        fs::remove(target.index, ec);
        return std::unexpected(TransferError(checked.error(), TransferError::Kind::Check));
    }
    fs::rename(target.partial, target.destination, ec);
    if (ec) return fail(fmt::format("rename partial → final failed: {}", target.destination.string()), ec);
    fs::remove(target.index, ec);
    return {};
}

// ---- the three ways of fetching

TransferStatus download_unsized(const net::HttpClient& client, const FileTransfer& file, const FinishTarget& target,
                                const CancelFlag& cancel, const ByteProgress& progress, const DownloadTuning& tuning) {
    const fs::path& partial = target.partial;
    OwnedFd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.get() < 0) return fail(fmt::format("create partial failed: {}", partial.string()), last_errno());
    std::uint64_t total = 0;
    std::optional<Error> write_error;
    bool saw_cancel = false;
    net::HttpRequest req;
    req.url = file.url;
    req.stop = cancel.token();
    req.stall_limit = tuning.stall_limit;
    req.on_body_chunk = [&](std::string_view chunk) {
        if (cancel.is_set()) {
            saw_cancel = true;
            return false;
        }
        if (auto w = pwrite_all(out.get(), chunk, total); !w) {
            write_error = w.error();
            return false;
        }
        total += chunk.size();
        if (progress) progress(total);
        return true;
    };
    auto sent = client.send(req);
    if (saw_cancel || cancel.is_set()) return fail("cancelled");
    if (write_error) return std::unexpected(*write_error);
    if (!sent) return std::unexpected(http_error(sent.error()));
    if (sent->status < 200 || sent->status > 299)
        return fail(fmt::format("HTTP {} for {}", net::status_line(sent->status), file.url));
    out.reset();
    return finish_model_file_download(target);
}

// Parses "bytes a-b/total"; total 0 when "*".
bool parse_content_range(std::string_view v, std::uint64_t& a, std::uint64_t& b, std::uint64_t& total,
                         bool& total_known) {
    v = trim(v);
    if (!v.starts_with("bytes ")) return false;
    v.remove_prefix(6);
    const auto dash = v.find('-');
    const auto slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
    auto num = [](std::string_view s, std::uint64_t& out) {
        s = trim(s);
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        return ec == std::errc() && p == s.data() + s.size() && !s.empty();
    };
    if (!num(v.substr(0, dash), a) || !num(v.substr(dash + 1, slash - dash - 1), b)) return false;
    const std::string_view t = trim(v.substr(slash + 1));
    total_known = t != "*";
    total = 0;
    return !total_known || num(t, total);
}

// One ranged request for the bytes [first, last] written from `first` into the open partial file. The answer must
// be 206 with exactly that Content-Range (and the file's size as its total) and exactly that many bytes; with
// `accept_whole` a 200 carrying the whole file of `size` bytes is also taken (the small-file path).
struct RangeCheck {
    std::uint64_t size = 0;
    bool accept_whole = false;
    // The entity tag recorded for this partial file; an answer with another one means the remote file changed.
    std::optional<std::string> etag;
};

struct RangeOutcome {
    Attempt attempt;
    std::uint64_t written = 0;
    std::optional<std::string> etag;  // the answer's entity tag
    bool remote_changed = false;
};

RangeOutcome fetch_range(const net::HttpClient& client, const std::string& url, int fd, std::uint64_t first,
                         std::uint64_t last, const RangeCheck& check, const CancelFlag& cancel,
                         const DownloadTuning& tuning, const std::function<void(std::uint64_t)>& on_bytes) {
    RangeOutcome out;
    const std::uint64_t want = last - first + 1;
    std::optional<Error> failure;
    bool saw_cancel = false;
    net::HttpRequest req;
    req.url = url;
    req.header("Range", fmt::format("bytes={}-{}", first, last));
    req.stop = cancel.token();
    req.stall_limit = tuning.stall_limit;
    req.on_head = [&](long status, const std::vector<std::pair<std::string, std::string>>& headers) {
        if (std::string tag = header_of(headers, "etag"); !tag.empty()) out.etag = tag;
        if (check.etag && out.etag && *out.etag != *check.etag) {
            out.remote_changed = true;
            failure = Error(fmt::format("remote file changed: {} (ETag {} → {})", url, *check.etag, *out.etag));
            return false;
        }
        if (status == 206) {
            std::uint64_t a = 0, b = 0, total = 0;
            bool known = false;
            const std::string range = header_of(headers, "content-range");
            if (!parse_content_range(range, a, b, total, known) || a != first || b != last ||
                (known && total != check.size)) {
                if (known && total != check.size && a == first) out.remote_changed = true;
                failure = Error(fmt::format("unexpected Content-Range \"{}\" for bytes={}-{}", range, first, last));
                return false;
            }
            return true;
        }
        if (status == 200 && check.accept_whole) {
            const std::string length = header_of(headers, "content-length");
            if (!length.empty() && length != std::to_string(check.size)) {
                failure = Error(fmt::format("whole-file answer of {} bytes, expected {}", length, check.size));
                return false;
            }
            return true;
        }
        failure = Error(check.accept_whole
                            ? fmt::format("HTTP {} for {}", net::status_line(status), url)
                            : fmt::format("expected HTTP 206 Partial Content for ranged GET, got {}",
                                          net::status_line(status)));
        return false;
    };
    req.on_body_chunk = [&](std::string_view chunk) {
        if (cancel.is_set()) {
            saw_cancel = true;
            return false;
        }
        if (out.written + chunk.size() > want) {
            failure = Error(fmt::format("answer longer than the {} bytes asked for (bytes={}-{})", want, first, last));
            return false;
        }
        if (auto w = pwrite_all(fd, chunk, first + out.written); !w) {
            failure = w.error();
            return false;
        }
        out.written += chunk.size();
        if (on_bytes) on_bytes(chunk.size());
        return true;
    };
    auto sent = client.send(req);
    if (saw_cancel || cancel.is_set()) {
        out.attempt = {fail("cancelled"), true};
        return out;
    }
    if (failure) {
        out.attempt = {std::unexpected(*failure), false};
        return out;
    }
    if (!sent) {
        // Once the answer has begun, a failure is the body's: the stream broke or stalled.
        const std::string context =
            sent.error().before_response ? fmt::format("HTTP GET {} failed", url) : "read stream chunk failed";
        out.attempt = {std::unexpected(http_error(sent.error()).context(context)), false};
        return out;
    }
    const long status = sent->status;
    if (status < 200 || status > 299) {
        out.attempt = {fail(check.accept_whole
                                ? fmt::format("HTTP {} for {}", net::status_line(status), url)
                                : fmt::format("expected HTTP 206 Partial Content for ranged GET, got {}",
                                              net::status_line(status))),
                       false};
        return out;
    }
    if (out.written != want) {
        out.attempt = {fail(fmt::format("short answer: {} of {} bytes (bytes={}-{})", out.written, want, first, last)),
                       false};
        return out;
    }
    out.attempt = {Status{}, false};
    return out;
}

TransferStatus download_small(const net::HttpClient& client, const FileTransfer& file, const FinishTarget& target,
                              const CancelFlag& cancel, const ByteProgress& progress, const DownloadTuning& tuning) {
    const fs::path& partial = target.partial;
    const std::uint64_t size = file.expected_size;
    auto done = with_retries(cancel, tuning, "small-file chunk", [&]() -> Attempt {
        OwnedFd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (out.get() < 0)
            return {fail(fmt::format("open partial failed: {}", partial.string()), last_errno()), false};
        if (::ftruncate(out.get(), 0) != 0)
            return {fail(fmt::format("truncate partial failed: {}", partial.string()), last_errno()), false};
        std::uint64_t written = 0;
        RangeCheck check{size, true, std::nullopt};
        auto r = fetch_range(client, file.url, out.get(), 0, size - 1, check, cancel, tuning, [&](std::uint64_t n) {
            written += n;
            if (progress) progress(written);
        });
        return r.attempt;
    });
    if (!done) return done;
    return finish_model_file_download(target);
}

std::string tag_line_for(const FileTransfer& file) {
    std::string tag = fmt::format("#tag size={}", file.expected_size);
    if (file.sha256) tag += " sha256=" + lower_ascii(*file.sha256);
    return tag;
}

std::optional<std::string> read_index_etag(const fs::path& index) {
    auto text = read_whole(index);
    if (!text) return std::nullopt;
    std::optional<std::string> etag;
    std::size_t pos = 0;
    while (pos <= text->size()) {
        std::size_t end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        std::string_view line = trim(std::string_view(*text).substr(pos, end - pos));
        if (line.starts_with("#etag ")) etag = std::string(trim(line.substr(6)));
        pos = end + 1;
    }
    return etag;
}

Status append_line(const fs::path& index, const std::string& line) {
    OwnedFd fd(::open(index.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd.get() < 0) return fail(fmt::format("open {} failed", index.string()), last_errno());
    const std::string data = line + "\n";
    if (::write(fd.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        return fail(fmt::format("append {} failed", index.string()), last_errno());
    return {};
}

Status reset_index(const fs::path& index, const std::string& tag) {
    OwnedFd fd(::open(index.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return fail(fmt::format("touch partial.idx failed: {}", index.string()), last_errno());
    const std::string data = tag + "\n";
    if (::write(fd.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        return fail(fmt::format("touch partial.idx failed: {}", index.string()), last_errno());
    return {};
}

TransferStatus download_chunked(const net::HttpClient& client, const FileTransfer& file, const FinishTarget& target,
                                const CancelFlag& cancel, const ByteProgress& progress, const DownloadTuning& tuning) {
    const fs::path& partial = target.partial;
    const fs::path& index = target.index;
    const std::uint64_t size = file.expected_size;
    const std::uint64_t chunks = (size + kChunkSize - 1) / kChunkSize;
    const std::string tag = tag_line_for(file);

    // A listed size beyond the free space would only fail much later, or fill the disk: refuse it now.
    {
        std::error_code ec;
        const auto space = fs::space(file.destination.parent_path(), ec);
        const std::uint64_t held = fs::exists(partial, ec) ? file_length(partial) : 0;
        if (!ec && size > held && size - held > space.available)
            return fail(fmt::format("磁盘空间不足：{} 需要 {} 字节，可用 {} 字节", file.destination.filename().string(),
                                    size - held, space.available));
    }

    std::set<std::uint64_t> finished = read_partial_index(index);
    std::error_code ec;
    const bool partial_exists = fs::exists(partial, ec);
    bool fresh = !partial_exists;
    if (partial_exists) {
        const std::uint64_t length = file_length(partial);
        const auto old_tag = read_index_tag(index);
        // The index belongs to another file when the partial file's length or the remote file's size or digest
        // changed; its chunks would be stitched into a corrupt file, so they are fetched again.
        if (length != size || (old_tag && *old_tag != tag)) fresh = true;
    }
    if (fresh) finished.clear();
    {
        OwnedFd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (out.get() < 0) return fail(fmt::format("create partial failed: {}", partial.string()), last_errno());
        if (file_length(partial) != size && ::ftruncate(out.get(), static_cast<off_t>(size)) != 0)
            return fail(fmt::format("set_len partial failed: {}", partial.string()), last_errno());
    }
    if (fresh || !fs::exists(index, ec)) {
        if (auto r = reset_index(index, tag); !r) return r;
    } else if (!read_index_tag(index)) {
        if (auto r = append_line(index, tag); !r)
            return fail(fmt::format("touch partial.idx failed: {}", index.string()));
    }
    const std::optional<std::string> known_etag = fresh ? std::nullopt : read_index_etag(index);

    std::vector<std::uint64_t> todo;
    std::uint64_t have = 0;
    for (std::uint64_t i = 0; i < chunks; ++i) {
        const std::uint64_t first = i * kChunkSize;
        const std::uint64_t last = std::min(first + kChunkSize - 1, size - 1);
        if (finished.contains(i)) have += last - first + 1;
        else todo.push_back(i);
    }
    std::atomic<std::uint64_t> counter{have};
    if (progress) progress(have);
    if (todo.empty()) return finish_model_file_download(target);

    std::mutex state_mutex;
    std::optional<Error> first_error;
    std::optional<std::string> seen_etag = known_etag;
    bool etag_written = known_etag.has_value();
    std::atomic<bool> remote_changed{false};
    std::atomic<std::size_t> next{0};

    auto worker = [&] {
        OwnedFd out(::open(partial.c_str(), O_WRONLY | O_CLOEXEC));
        for (;;) {
            const std::size_t k = next.fetch_add(1);
            if (k >= todo.size()) return;
            const std::uint64_t i = todo[k];
            const std::uint64_t first = i * kChunkSize;
            const std::uint64_t last = std::min(first + kChunkSize - 1, size - 1);
            auto result = with_retries(cancel, tuning, fmt::format("chunk [{}-{}]", first, last), [&]() -> Attempt {
                if (out.get() < 0)
                    return {fail(fmt::format("open partial for seek failed: {}", partial.string()), last_errno()),
                            false};
                RangeCheck check{size, false, std::nullopt};
                {
                    std::lock_guard lock(state_mutex);
                    check.etag = seen_etag;
                }
                std::uint64_t got = 0;
                auto r = fetch_range(client, file.url, out.get(), first, last, check, cancel, tuning,
                                     [&](std::uint64_t n) {
                                         got += n;
                                         const std::uint64_t now = counter.fetch_add(n) + n;
                                         if (progress) progress(now);
                                     });
                if (!r.attempt.status) {
                    counter.fetch_sub(got);  // bytes of a failed attempt do not count
                    if (r.remote_changed) {
                        remote_changed = true;
                        return {std::unexpected(r.attempt.status.error()), false, true};
                    }
                } else if (r.etag) {
                    std::lock_guard lock(state_mutex);
                    if (!seen_etag) seen_etag = r.etag;
                    if (!etag_written) {
                        etag_written = true;
                        (void)append_line(index, "#etag " + *r.etag);
                    }
                }
                return r.attempt;
            });
            if (!result) {
                std::lock_guard lock(state_mutex);
                if (remote_changed && !first_error)
                    first_error = Error(fmt::format("远端文件已变化，需要重新下载: {}", file.url));
                if (!first_error) first_error = result.error();
                if (remote_changed) return;
                continue;
            }
            if (auto appended = append_partial_index(index, i); !appended)
                log::warn("[local-asr] append .partial.idx failed: {}", appended.error().full_text());
        }
    };
    const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(kChunkWorkers, todo.size()));
    {
        std::vector<std::jthread> threads;
        threads.reserve(workers);
        for (unsigned w = 0; w < workers; ++w) threads.emplace_back(worker);
    }
    if (remote_changed) {
        // What was fetched belongs to an older file: the next call starts over.
        (void)reset_index(index, tag);
        return std::unexpected(*first_error);
    }
    if (cancel.is_set()) return fail("cancelled");
    if (first_error) return std::unexpected(*first_error);
    const std::uint64_t length = file_length(partial);
    if (length != size) return fail(fmt::format("downloaded size {} != expected {}", length, size));
    const auto listed = read_partial_index(index);
    for (std::uint64_t i = 0; i < chunks; ++i)
        if (!listed.contains(i)) return fail(fmt::format("chunk {} of {} was not recorded", i, file.url));
    return finish_model_file_download(target);
}

}  // namespace

ModelHubConfig ModelHubConfig::from_environment() {
    ModelHubConfig config;
    if (const char* hub = std::getenv("QUILLMATE_MODEL_HUB"); hub && *hub) {
        std::string base(hub);
        while (!base.empty() && base.back() == '/') base.pop_back();
        config.huggingface_base = config.mirror_base = config.release_api_base = config.release_download_base = base;
    }
    return config;
}

Result<std::shared_ptr<net::HttpClient>> build_model_http_client() {
    net::HttpClientSettings settings;
    settings.user_agent = std::string(kModelUserAgent);
    settings.connect_timeout = std::chrono::seconds(30);
    settings.pool_idle = std::chrono::seconds(60);
    settings.max_idle_per_host = 24;
    auto client = std::make_shared<net::HttpClient>(settings);
    if (!client->pooled()) return fail(Error("connection pool could not be set up").context("build HTTP client failed"));
    return client;
}

fs::path partial_path_for(const fs::path& destination) {
    const std::string name = destination.filename().string();
    const auto dot = name.rfind('.');
    std::string out = (dot == std::string::npos || dot == 0) ? name + ".partial" : name.substr(0, dot) + ".partial";
    return destination.parent_path() / out;
}

fs::path index_path_for(const fs::path& partial) {
    const std::string name = partial.filename().string();
    const auto dot = name.rfind('.');
    std::string out =
        (dot == std::string::npos || dot == 0) ? name + ".partial.idx" : name.substr(0, dot) + ".partial.idx";
    return partial.parent_path() / out;
}

std::set<std::uint64_t> read_partial_index(const fs::path& index) {
    std::set<std::uint64_t> out;
    auto text = read_whole(index);
    if (!text || !valid_utf8(*text)) return out;
    std::size_t pos = 0;
    while (pos < text->size()) {
        std::size_t end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        std::string_view line = trim(std::string_view(*text).substr(pos, end - pos));
        pos = end + 1;
        if (line.starts_with('+')) line.remove_prefix(1);
        if (line.empty()) continue;
        std::uint64_t value = 0;
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        if (ec == std::errc() && p == line.data() + line.size()) out.insert(value);
    }
    return out;
}

Status append_partial_index(const fs::path& index, std::uint64_t chunk) {
    OwnedFd fd(::open(index.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd.get() < 0) return fail(fmt::format("open {} failed", index.string()), last_errno());
    const std::string line = std::to_string(chunk) + "\n";
    if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return fail(fmt::format("append {} failed", index.string()), last_errno());
    return {};
}

std::optional<std::string> read_index_tag(const fs::path& index) {
    auto text = read_whole(index);
    if (!text) return std::nullopt;
    std::optional<std::string> tag;
    std::size_t pos = 0;
    while (pos < text->size()) {
        std::size_t end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        std::string_view line = trim(std::string_view(*text).substr(pos, end - pos));
        if (line.starts_with("#tag ")) tag = std::string(line);
        pos = end + 1;
    }
    return tag;
}

std::uint64_t partial_downloaded_bytes(const fs::path& partial) {
    struct stat st {};
    if (::stat(partial.c_str(), &st) != 0) {
        if (errno != ENOENT)
            std::fprintf(stderr, "[local-asr] partial_actual_size: stat partial failed (%s): %s\n", partial.c_str(),
                         std::strerror(errno));
        return 0;
    }
    const auto length = static_cast<std::uint64_t>(st.st_size);
    if (length == 0) return 0;
    // Only what a resume keeps counts: the chunks its index lists. A partial file without an index is a small or
    // unsized transfer, which starts again from its first byte (as does a chunked one whose index is gone).
    const fs::path index = index_path_for(partial);
    struct stat ist {};
    if (::stat(index.c_str(), &ist) != 0) return 0;
    auto text = read_whole(index);
    if (!text) {
        std::fprintf(stderr, "[local-asr] partial_actual_size: read idx failed (%s): %s\n", index.c_str(),
                     std::strerror(errno));
        return 0;
    }
    std::uint64_t total = 0;
    for (std::uint64_t i : read_partial_index(index)) {
        // Chunk numbers this large name no byte of any file (and would overflow the offset).
        if (i >= (std::uint64_t{1} << 41)) continue;
        const std::uint64_t first = i * kChunkSize;
        if (first >= length) continue;
        total += std::min(length, first + kChunkSize) - first;
    }
    return total;
}

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

Result<std::string> sha256_file(const fs::path& path, const Event* cancel) {
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(fmt::format("open for sha256 failed: {}", path.string()), last_errno());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return fail(fmt::format("read for sha256 failed: {}", path.string()));
    // 64 KiB at a time into a buffer that starts on a page: a read into a buffer a few bytes past a page costs
    // the kernel several times as much to copy.
    constexpr std::size_t kPiece = 64 * 1024;
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    const std::unique_ptr<char[], Free> buffer(static_cast<char*>(std::aligned_alloc(4096, kPiece)));
    if (!buffer) return fail(fmt::format("read for sha256 failed: {}", path.string()));
    for (;;) {
        if (cancel && cancel->is_set()) return fail("cancelled");
        const ssize_t n = ::read(fd.get(), buffer.get(), kPiece);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("read for sha256 failed: {}", path.string()), last_errno());
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

Status verify_model_file(const fs::path& path, const ExpectedFile& expected, const Event* cancel) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(fmt::format("stat failed: {}", path.string()), last_errno());
    const auto length = static_cast<std::uint64_t>(st.st_size);
    if (expected.size != 0 && length != expected.size)
        return fail(fmt::format("文件大小不匹配: {} actual={} expected={}", path.string(), length, expected.size));
    if (!expected.sha256) return {};
    auto digest = sha256_file(path, cancel);
    if (!digest) return std::unexpected(digest.error());
    if (digest->size() != expected.sha256->size() || *digest != lower_ascii(*expected.sha256))
        return fail(fmt::format("SHA-256 不匹配: {} actual={} expected={}", path.string(), *digest, *expected.sha256));
    return {};
}

Status check_or_remove(const fs::path& path, const ExpectedFile& expected, const Event* cancel) {
    auto checked = verify_model_file(path, expected, cancel);
    if (!checked && !(cancel && cancel->is_set())) {
        std::error_code ec;
        if (!fs::remove(path, ec) && ec)
            log::warn("[local-asr] could not remove {} after its failed check: {}", path.string(), ec.message());
    }
    return checked;
}

TransferStatus download_model_file(const net::HttpClient& client, const FileTransfer& file, const CancelFlag& cancel,
                                   const ByteProgress& progress, const DownloadTuning& tuning) {
    const fs::path partial = partial_path_for(file.destination);
    const fs::path index = index_path_for(partial);
    const FinishTarget target{partial, file.destination, index, {file.expected_size, file.sha256}, &cancel};
    if (file.expected_size == 0) return download_unsized(client, file, target, cancel, progress, tuning);
    if (file.expected_size <= kSmallFileLimit) return download_small(client, file, target, cancel, progress, tuning);
    return download_chunked(client, file, target, cancel, progress, tuning);
}

void model_dir_downloaded_bytes(const fs::path& dir, std::uint64_t& total) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        if (name == kQwenReadyMarker || name.ends_with(".partial.idx")) continue;
        std::error_code sec;
        const auto status = it->symlink_status(sec);
        if (sec || fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
            model_dir_downloaded_bytes(it->path(), total);
        } else if (fs::is_regular_file(status)) {
            if (name.ends_with(".partial")) total += partial_downloaded_bytes(it->path());
            else total += file_length(it->path());
        }
    }
}

bool is_local_asr_model_file(std::string_view path) {
    if (path.empty() || path.front() == '.') return false;
    const std::string lower = lower_ascii(path);
    for (auto ext : {".md", ".png", ".jpg", ".jpeg", ".gif", ".svg"})
        if (lower.ends_with(ext)) return false;
    const auto dot = lower.rfind('.');
    const std::string_view tail = dot == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(dot + 1);
    for (auto ok : {"txt", "bin", "json", "model", "tiktoken", "safetensors"})
        if (tail == ok) return true;
    return false;
}

bool is_safe_relative_path(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos ||
        path.find('\0') != std::string_view::npos)
        return false;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(pos, end - pos);
        if (part.empty() || part == "." || part == "..") return false;
        pos = end + 1;
    }
    return true;
}

}  // namespace qm::asr
