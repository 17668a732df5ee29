#include "support/fake_model_hub.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

namespace qm::testsupport {

namespace {

bool send_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}
bool send_all(int fd, const std::string& s) { return send_all(fd, s.data(), s.size()); }

std::string head(int status, const std::string& reason, const std::vector<std::string>& headers,
                 std::uint64_t length) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    out += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    return out;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

std::string read_binary(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string FakeModelHub::sha256_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    std::string hex;
    char buf[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        hex += buf;
    }
    return hex;
}

FakeModelHub::FakeModelHub() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { serve(); });
}

FakeModelHub::~FakeModelHub() {
    stop_ = true;
    release_stalls();
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(connections_);
    }
    for (auto& t : threads) t.join();
}

std::string FakeModelHub::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeModelHub::put_file(const std::string& repo, const std::string& path, std::string content, bool lfs) {
    std::lock_guard lock(mutex_);
    File f;
    f.size = content.size();
    f.sha256 = sha256_hex(content);
    f.content = std::move(content);
    f.lfs = lfs;
    repos_[repo][path] = std::move(f);
}

void FakeModelHub::put_disk_file(const std::string& repo, const std::string& path, const std::filesystem::path& disk,
                                 std::optional<std::string> listed_sha256) {
    std::lock_guard lock(mutex_);
    File f;
    f.disk = disk;
    f.size = std::filesystem::file_size(disk);
    f.lfs = listed_sha256.has_value();
    f.listed_sha256 = std::move(listed_sha256);
    repos_[repo][path] = std::move(f);
}

void FakeModelHub::set_listed_sha256(const std::string& repo, const std::string& path,
                                     std::optional<std::string> digest) {
    std::lock_guard lock(mutex_);
    repos_[repo][path].listed_sha256 = std::move(digest);
}

void FakeModelHub::put_release_asset(const std::string& name, std::string content, std::optional<std::string> digest) {
    std::lock_guard lock(mutex_);
    File f;
    f.size = content.size();
    f.sha256 = sha256_hex(content);
    f.content = std::move(content);
    release_[name] = std::move(f);
    release_digest_[name] = std::move(digest);
}

void FakeModelHub::set_tree_status(const std::string& repo, int status) {
    std::lock_guard lock(mutex_);
    tree_status_[repo] = status;
}

void FakeModelHub::set_tree_stall(const std::string& repo, bool on) {
    std::lock_guard lock(mutex_);
    tree_stall_[repo] = on;
}

void FakeModelHub::add_fault(const std::string& path, Fault fault, int times, std::optional<std::uint64_t> start) {
    std::lock_guard lock(mutex_);
    faults_[path].push_back({fault, times, start});
}

void FakeModelHub::release_stalls() {
    std::lock_guard lock(mutex_);
    stalls_released_ = true;
    stall_cv_.notify_all();
}

std::vector<FakeModelHub::Request> FakeModelHub::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<FakeModelHub::Request> FakeModelHub::gets_of(const std::string& path) const {
    std::vector<Request> out;
    for (const auto& r : requests())
        if (r.method == "GET" && (r.target.ends_with("/resolve/main/" + path) ||
                                  r.target.ends_with("/releases/download/asr-models/" + path) ||
                                  r.target.ends_with("/release-objects/" + path)))
            out.push_back(r);
    return out;
}

std::size_t FakeModelHub::requests_ending_with(const std::string& suffix) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&](const Request& r) { return r.target.ends_with(suffix); }));
}

void FakeModelHub::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

std::optional<FakeModelHub::Fault> FakeModelHub::take_fault(const std::string& key,
                                                            std::optional<std::uint64_t> start) {
    std::lock_guard lock(mutex_);
    auto it = faults_.find(key);
    if (it == faults_.end()) return std::nullopt;
    for (auto& rule : it->second) {
        if (rule.times <= 0) continue;
        if (rule.range_start && (!start || *start != *rule.range_start)) continue;
        --rule.times;
        return rule.fault;
    }
    return std::nullopt;
}

void FakeModelHub::serve() {
    while (!stop_) {
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (stop_) return;
            continue;
        }
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mutex_);
        open_fds_.push_back(c);
        connections_.emplace_back([this, c] { handle(c); });
    }
}

void FakeModelHub::handle(int fd) {
    std::string buffer;
    char chunk[16384];
    for (;;) {
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                ::close(fd);
                std::lock_guard lock(mutex_);
                std::erase(open_fds_, fd);
                return;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        const std::string head_text = buffer.substr(0, end);
        buffer.erase(0, end + 4);
        const std::size_t line_end = head_text.find("\r\n");
        const std::string line = head_text.substr(0, line_end);
        const std::size_t sp1 = line.find(' ');
        const std::size_t sp2 = line.rfind(' ');
        const std::string method = line.substr(0, sp1);
        const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string range, agent;
        std::size_t pos = line_end;
        while (pos != std::string::npos && pos < head_text.size()) {
            const std::size_t next = head_text.find("\r\n", pos + 2);
            const std::string h =
                head_text.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
            if (auto colon = h.find(':'); colon != std::string::npos) {
                std::string value = h.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                const std::string name = lower(h.substr(0, colon));
                if (name == "range") range = value;
                if (name == "user-agent") agent = value;
            }
            pos = next;
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back({method, target, range, agent});
        }
        if (!answer(fd, method, target, range)) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            std::lock_guard lock(mutex_);
            std::erase(open_fds_, fd);
            return;
        }
    }
}

bool FakeModelHub::hang() {
    std::unique_lock lock(mutex_);
    stall_cv_.wait(lock, [this] { return stalls_released_ || stop_.load(); });
    return false;
}

bool FakeModelHub::trickle(int fd) {
    const std::string blanks(64, ' ');
    for (;;) {
        if (!send_all(fd, blanks)) return false;
        std::unique_lock lock(mutex_);
        if (stall_cv_.wait_for(lock, std::chrono::milliseconds(50),
                               [this] { return stalls_released_ || stop_.load(); }))
            return false;
    }
}

bool FakeModelHub::send_file_error(int fd) {
    const int status = file_error_status_;
    const std::uint64_t bytes = file_error_bytes_;
    if (!send_all(fd, head(status, "Error", {"Content-Type: text/plain"}, bytes))) return false;
    const std::string block(256 * 1024, '\0');
    for (std::uint64_t sent = 0; sent < bytes;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - sent));
        if (!send_all(fd, block.data(), n)) return false;
        sent += n;
    }
    return true;
}

bool FakeModelHub::answer(int fd, const std::string& method, const std::string& target, const std::string& range) {
    using json = nlohmann::ordered_json;
    const std::string json_type = "Content-Type: application/json";
    // A release API told to fail answers at once, so that its HEAD fallback is what hangs.
    const bool listing = (target.starts_with("/api/models/") && target.ends_with("/tree/main")) ||
                         (target.ends_with("/sherpa-onnx/releases/tags/asr-models") && release_api_status_ == 200);
    if (listings_trickle_ && listing) {
        if (!send_all(fd, head(200, "OK", {json_type}, 16u << 20))) return false;
        return trickle(fd);
    }
    if (listings_hang_ && listing) {
        if (!send_all(fd, head(200, "OK", {json_type}, 4096))) return false;
        return hang();
    }
    if (listings_hang_ && method == "HEAD") return hang();
    const bool file_get = method == "GET" && (target.find("/resolve/main/") != std::string::npos ||
                                              target.find("/releases/download/asr-models/") != std::string::npos);
    if (file_get && file_error_status_ != 0) return send_file_error(fd);
    if (target.starts_with("/api/models/") && target.ends_with("/tree/main")) {
        const std::string repo = target.substr(12, target.size() - 12 - 10);
        json out = json::array();
        int status = 200;
        {
            std::lock_guard lock(mutex_);
            if (auto s = tree_status_.find(repo); s != tree_status_.end() && s->second) status = s->second;
            auto it = repos_.find(repo);
            if (it == repos_.end()) status = status == 200 ? 404 : status;
            else {
                out.push_back({{"type", "directory"}, {"oid", "0000"}, {"size", 0}, {"path", "docs"}});
                for (const auto& [path, f] : it->second) {
                    json e{{"type", "file"}, {"oid", "1234abcd"}, {"size", f.size}, {"path", path}};
                    if (f.lfs)
                        e["lfs"] = {
                            {"oid", f.listed_sha256.value_or(f.sha256)}, {"size", f.size}, {"pointerSize", 134}};
                    out.push_back(std::move(e));
                }
            }
        }
        const std::string body = status == 200 ? out.dump() : R"({"error":"no"})";
        bool stall = false;
        {
            std::lock_guard lock(mutex_);
            stall = tree_stall_[repo];
        }
        if (stall) {
            if (!send_all(fd, head(status, "OK", {json_type}, body.size()))) return false;
            return hang();
        }
        return send_all(fd, head(status, status == 200 ? "OK" : "Error", {json_type}, body.size()) + body);
    }
    if (target.ends_with("/sherpa-onnx/releases/tags/asr-models")) {
        const int status = release_api_status_;
        json out{{"tag_name", "asr-models"}, {"assets", json::array()}};
        {
            std::lock_guard lock(mutex_);
            for (const auto& [name, f] : release_) {
                json a{{"name", name}, {"size", f.size}};
                if (auto d = release_digest_[name]) a["digest"] = *d;
                out["assets"].push_back(std::move(a));
            }
        }
        const std::string body = status == 200 ? out.dump() : R"({"message":"rate limited"})";
        return send_all(fd, head(status, status == 200 ? "OK" : "Forbidden", {json_type}, body.size()) + body);
    }
    if (const auto at = target.find("/sherpa-onnx/releases/download/asr-models/"); at != std::string::npos) {
        const std::string name = target.substr(at + 42);
        if (release_redirect_)
            return send_all(fd, head(302, "Found", {"Location: /release-objects/" + name}, 0));
        std::optional<File> file;
        {
            std::lock_guard lock(mutex_);
            if (auto it = release_.find(name); it != release_.end()) file = it->second;
        }
        if (!file) return send_all(fd, head(404, "Not Found", {}, 0));
        return send_file(fd, method, name, *file, range);
    }
    if (target.starts_with("/release-objects/")) {
        const std::string name = target.substr(17);
        std::optional<File> file;
        {
            std::lock_guard lock(mutex_);
            if (auto it = release_.find(name); it != release_.end()) file = it->second;
        }
        if (!file) return send_all(fd, head(404, "Not Found", {}, 0));
        return send_file(fd, method, name, *file, range);
    }
    if (const auto at = target.find("/resolve/main/"); at != std::string::npos) {
        const std::string repo = target.substr(1, at - 1);
        const std::string path = target.substr(at + 14);
        std::optional<File> file;
        {
            std::lock_guard lock(mutex_);
            if (auto r = repos_.find(repo); r != repos_.end())
                if (auto f = r->second.find(path); f != r->second.end()) file = f->second;
        }
        if (!file) return send_all(fd, head(404, "Not Found", {}, 0));
        return send_file(fd, method, path, *file, range);
    }
    return send_all(fd, head(404, "Not Found", {}, 0));
}

bool FakeModelHub::send_file(int fd, const std::string& method, const std::string& key, const File& file,
                             const std::string& range) {
    const std::string etag = "ETag: \"" + (file.disk ? std::to_string(file.size) : file.sha256.substr(0, 16)) + "\"";
    std::uint64_t first = 0, last = file.size == 0 ? 0 : file.size - 1;
    bool ranged = false;
    if (range.starts_with("bytes=")) {
        const auto dash = range.find('-');
        first = std::stoull(range.substr(6, dash - 6));
        if (dash + 1 < range.size()) last = std::stoull(range.substr(dash + 1));
        ranged = true;
    }
    std::optional<Fault> fault;
    if (method == "GET") fault = take_fault(key, ranged ? std::optional(first) : std::nullopt);
    if (fault == Fault::ServerError) return send_all(fd, head(500, "Internal Server Error", {}, 0));
    if (fault == Fault::NotSatisfiable || (ranged && first >= file.size))
        return send_all(fd, head(416, "Range Not Satisfiable",
                                 {"Content-Range: bytes */" + std::to_string(file.size)}, 0));
    if (fault == Fault::IgnoreRange) {
        ranged = false;
        first = 0;
        last = file.size - 1;
    }
    if (last >= file.size) last = file.size - 1;
    const std::uint64_t length = file.size == 0 ? 0 : last - first + 1;
    std::vector<std::string> headers{etag, "Accept-Ranges: bytes", "Content-Type: application/octet-stream"};
    if (ranged)
        headers.push_back("Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                          std::to_string(file.size));
    if (!send_all(fd, head(ranged ? 206 : 200, ranged ? "Partial Content" : "OK", headers, length))) return false;
    if (method == "HEAD") return true;
    std::uint64_t to_send = length;
    if (fault == Fault::ShortBody || fault == Fault::Stall) to_send = length / 2;
    int disk_fd = file.disk ? ::open(file.disk->c_str(), O_RDONLY | O_CLOEXEC) : -1;
    std::string block(256 * 1024, '\0');
    std::uint64_t sent = 0;
    const auto started = std::chrono::steady_clock::now();
    while (sent < to_send) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), to_send - sent));
        if (disk_fd >= 0) {
            const ssize_t r = ::pread(disk_fd, block.data(), n, static_cast<off_t>(first + sent));
            if (r <= 0) break;
        } else {
            std::memcpy(block.data(), file.content.data() + first + sent, n);
        }
        if (fault == Fault::CorruptBody && sent == 0) block[0] = static_cast<char>(block[0] ^ 0x5a);
        if (!send_all(fd, block.data(), n)) {
            if (disk_fd >= 0) ::close(disk_fd);
            return false;
        }
        sent += n;
        if (const std::uint64_t rate = rate_; rate > 0) {
            const auto due = started + std::chrono::microseconds(sent * 1000000 / rate);
            std::this_thread::sleep_until(due);
        }
    }
    if (disk_fd >= 0) ::close(disk_fd);
    if (fault == Fault::Stall) return hang();
    return fault != Fault::ShortBody;
}

}  // namespace qm::testsupport
