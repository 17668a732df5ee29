#include "updater/updater.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "logging/logger.hpp"
#include "net/http_client.hpp"
#include "sigverify/file_input.hpp"
#include "sigverify/minisign.hpp"
#include "sigverify/utf8_text.hpp"

namespace qm::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kDefaultCheckTimeout{30};
constexpr std::string_view kFeedPath = "/updates/ferncast/latest-";

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint64_t> number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string os_text(int err) { return std::strerror(err); }

// Two digits at `s[at]`, or none.
std::optional<int> two_digits(std::string_view s, std::size_t at) {
    if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return std::nullopt;
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// The content length a head names, when it names one that reads as a number.
std::optional<std::uint64_t> content_length(const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers) {
        if (name.size() != 14 || strncasecmp(name.c_str(), "content-length", 14) != 0) continue;
        std::uint64_t length = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
        return length;
    }
    return std::nullopt;
}

// The folder an install writes into: the target's own.
fs::path target_folder(const fs::path& target) {
    return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

// A download's file is created and then locked for as long as the download runs; the lock is what tells a
// running download's file from one that a killed or crashed download left behind. The file is made again when
// a clean-up removed the new name between the creation and the lock.
int open_locked_download(const fs::path& target, fs::path& part) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        part = target_folder(target) / (target.filename().string() + ".update-" + uuid_v4() + ".part");
        int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        if (::flock(fd, LOCK_EX) != 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(part.c_str());
            errno = err;
            return -1;
        }
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::stat(part.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return fd;
        ::close(fd);
    }
    errno = EAGAIN;
    return -1;
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::string_view update_platform_os() { return "linux"; }
std::string_view update_platform_arch() {
#if defined(__aarch64__)
    return "aarch64";
#else
    return "x86_64";
#endif
}
std::string_view update_platform_target() {
    static const std::string target = std::string(update_platform_os()) + "-" + std::string(update_platform_arch());
    return target;
}

std::optional<SemVer> parse_semver(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        std::string_view build = text.substr(plus + 1);
        if (build.empty()) return std::nullopt;
        text = text.substr(0, plus);
    }
    SemVer v;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        std::string_view pre = text.substr(dash + 1);
        text = text.substr(0, dash);
        if (pre.empty()) return std::nullopt;
        std::size_t start = 0;
        while (true) {
            auto dot = pre.find('.', start);
            std::string_view id = pre.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
            if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                                  std::string_view::npos)
                return std::nullopt;
            if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
            v.pre.emplace_back(id);
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto n = number(text.substr(0, dot));
        if (!n) return std::nullopt;
        *parts[i] = *n;
        text = i < 2 ? text.substr(dot + 1) : std::string_view();
    }
    return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}})
        if (x != y) return x < y ? -1 : 1;
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const std::string& x = a.pre[i];
        const std::string& y = b.pre[i];
        const bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (x != y) return x < y ? -1 : 1;
        } else if (xn != yn) {
            return xn ? -1 : 1;
        } else if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    if (a.pre.size() == b.pre.size()) return 0;
    return a.pre.size() < b.pre.size() ? -1 : 1;
}

TextOrError update_feed_endpoint(std::string_view host, bool beta) {
    auto invalid = [](std::string_view why) { return std::unexpected("更新地址无效：" + std::string(why)); };
    if (host.empty()) return invalid("empty host");
    if (host.find_first_of(" \t\r\n/\\?#@%<>\"`{}|^") != std::string_view::npos)
        return invalid("invalid international domain name");
    if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(']') == std::string_view::npos) {
        std::string_view port = host.substr(colon + 1);
        if (!all_digits(port)) return invalid("invalid port number");
        std::uint32_t p = 0;
        std::from_chars(port.data(), port.data() + port.size(), p);
        if (port.size() > 5 || p > 65535) return invalid("invalid port number");
        if (colon == 0) return invalid("empty host");
    }
    return "https://" + std::string(host) + std::string(kFeedPath) + std::string(update_platform_os()) + "-" +
           std::string(update_platform_arch()) + (beta ? "-beta" : "") + ".json";
}

std::optional<std::string> update_date_display(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
        s[13] != ':' || s[16] != ':')
        return std::nullopt;
    if (!all_digits(s.substr(0, 4))) return std::nullopt;
    auto month = two_digits(s, 5), day = two_digits(s, 8), hour = two_digits(s, 11), minute = two_digits(s, 14),
         second = two_digits(s, 17);
    if (!month || !day || !hour || !minute || !second || *month < 1 || *month > 12 || *day < 1 || *day > 31 ||
        *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    std::size_t at = 19;
    std::string fraction;
    if (at < s.size() && s[at] == '.') {
        ++at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') fraction.push_back(s[at++]);
        if (fraction.empty() || fraction.size() > 9) return std::nullopt;
    }
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    if (fraction.empty()) fraction = "0";
    std::string offset;
    std::string_view zone = s.substr(at);
    if (zone == "Z" || zone == "z") {
        offset = "+00:00:00";
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        auto oh = two_digits(zone, 1), om = two_digits(zone, 4);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        offset = fmt::format("{}{:02}:{:02}:00", zone[0], *oh, *om);
    } else {
        return std::nullopt;
    }
    return fmt::format("{} {}:{:02}:{:02}.{} {}", s.substr(0, 10), *hour, *minute, *second, fraction, offset);
}

TextResult<std::optional<FoundUpdate>> read_release_manifest(std::string_view text, std::string_view current_version) {
    nlohmann::json manifest = nlohmann::json::parse(text, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object())
        return std::unexpected("invalid release manifest: not a JSON object");
    auto version_text = string_member(manifest, "version");
    if (!version_text) return std::unexpected("invalid release manifest: missing version");
    auto release = parse_semver(*version_text);
    if (!release) return std::unexpected("invalid release manifest: version is not a semantic version: " + *version_text);
    auto running = parse_semver(current_version);
    if (!running) return std::unexpected("the running version is not a semantic version: " + std::string(current_version));
    if (compare_semver(*release, *running) <= 0) return std::optional<FoundUpdate>();

    FoundUpdate found;
    found.current_version = std::string(current_version);
    found.version = *version_text;
    found.body = string_member(manifest, "notes");
    if (auto date = string_member(manifest, "pub_date")) {
        found.date = update_date_display(*date);
        if (!found.date) return std::unexpected("invalid release manifest: pub_date is not an RFC 3339 time: " + *date);
    }
    const nlohmann::json* entry = nullptr;
    if (auto platforms = manifest.find("platforms"); platforms != manifest.end() && platforms->is_object()) {
        auto it = platforms->find(std::string(update_platform_target()));
        if (it == platforms->end() || !it->is_object())
            return std::unexpected("the release manifest has no download for " + std::string(update_platform_target()));
        entry = &*it;
    } else {
        entry = &manifest;
    }
    auto url = string_member(*entry, "url");
    auto signature = string_member(*entry, "signature");
    if (!url || !signature)
        return std::unexpected("the release manifest has no download for " + std::string(update_platform_target()));
    if (!url->starts_with("https://")) return std::unexpected("the release download is not an https address: " + *url);
    found.url = std::move(*url);
    found.signature = std::move(*signature);
    found.raw_json = std::move(manifest);
    return std::optional<FoundUpdate>(std::move(found));
}

void remove_stale_update_downloads(const fs::path& target) {
    if (target.empty()) return;
    const std::string prefix = target.filename().string() + ".update-";
    std::error_code ec;
    for (fs::directory_iterator it(target_folder(target), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".part") || name.size() < prefix.size() + 5) continue;
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        // A download that still runs holds its file's lock: its file stays.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (::unlink(path.c_str()) == 0)
                log::info("[updater] removed an interrupted download: {} ({} bytes)", path.string(), st.st_size);
            else
                log::warn("[updater] could not remove an interrupted download {}: {}", path.string(), os_text(errno));
        }
        ::close(fd);
    }
}

void remove_install_leftover(const fs::path& target) {
    if (target.empty()) return;
    const fs::path old = fs::path(target.string() + ".old");
    struct stat st {};
    if (::lstat(old.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) return;
    if (::unlink(old.c_str()) == 0)
        log::info("[updater] removed the old program an interrupted install left: {}", old.string());
    else
        log::warn("[updater] could not remove the old program an interrupted install left, {}: {}", old.string(),
                  os_text(errno));
}

TextResult<std::optional<FoundUpdate>> check_for_update(const UpdateCheckOptions& options) {
    remove_stale_update_downloads(options.target);
    net::HttpRequest request;
    request.url = options.endpoint;
    request.timeout = options.timeout ? *options.timeout : std::chrono::milliseconds(kDefaultCheckTimeout);
    request.header("Accept", "application/json");
    request.max_response_bytes = 1 << 20;
    request.ca_file = options.ca_file;
    auto client = options.client ? options.client : net::shared_http_client();
    auto response = client->send(request);
    if (!response) {
        if (response.error().timed_out) return std::unexpected("the update feed did not answer in time: " + response.error().text);
        return std::unexpected("could not reach the update feed: " + response.error().text);
    }
    if (response->status < 200 || response->status > 299)
        return std::unexpected(fmt::format("the update feed answered HTTP {}", response->status));
    if (response->body_over_limit) return std::unexpected("invalid release manifest: larger than 1 MiB");
    return read_release_manifest(response->body, options.current_version);
}

TextStatus verify_update_file(const fs::path& file, std::string_view signature_b64, std::string_view public_key_b64) {
    auto comment = verified_trusted_comment(file, signature_b64, public_key_b64);
    if (!comment) return std::unexpected(std::move(comment.error()));
    return {};
}

namespace {

// The value of the first "<key>:" field of a trusted comment. Fields are separated by blanks or tabs, as minisign
// writes them ("timestamp:1700000000\tfile:quillmate-1.0.2\thashed") and as a release script gives them
// ("file:quillmate-1.0.2 version:1.0.2").
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view key) {
    std::size_t at = 0;
    while (at < comment.size()) {
        const std::size_t start = comment.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        std::size_t end = comment.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = comment.size();
        const std::string_view field = comment.substr(start, end - start);
        if (field.size() > key.size() && field.starts_with(key) && field[key.size()] == ':')
            return field.substr(key.size() + 1);
        at = end;
    }
    return std::nullopt;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The last segment of an address's path (query and fragment left out), its %XX escapes decoded.
std::string last_path_segment(std::string_view url) {
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
        const auto path = url.find('/');
        url = path == std::string_view::npos ? std::string_view() : url.substr(path);
    }
    url = url.substr(0, url.find_first_of("?#"));
    const std::string_view raw = url.substr(url.rfind('/') == std::string_view::npos ? 0 : url.rfind('/') + 1);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size() && hex_digit(raw[i + 1]) >= 0 && hex_digit(raw[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2]));
            i += 2;
        } else {
            out += raw[i];
        }
    }
    return out;
}

std::string_view without_v(std::string_view version) {
    if (version.starts_with('v')) version.remove_prefix(1);
    return version;
}

}  // namespace

TextStatus check_signed_for(std::string_view trusted_comment, const FoundUpdate& update) {
    if (auto signed_name = comment_field(trusted_comment, "file")) {
        const std::string name = last_path_segment(update.url);
        if (*signed_name != name) {
            log::warn("[updater] the signature was made for the file {}, not {} of {}", *signed_name, name, update.url);
            return std::unexpected(fmt::format(
                "没有安装更新：下载的文件带的签名是给另一个文件（{}）的，不是这次要安装的 {}。", *signed_name, name));
        }
    }
    if (auto signed_version = comment_field(trusted_comment, "version")) {
        if (without_v(*signed_version) != without_v(update.version)) {
            log::warn("[updater] the signature names version {}, the feed {}", *signed_version, update.version);
            return std::unexpected(fmt::format("没有安装更新：签名写明的版本是 {}，和更新信息里的版本 {} 不一致。",
                                               *signed_version, update.version));
        }
        const auto release = parse_semver(*signed_version);
        const auto running = parse_semver(update.current_version);
        if (!release || !running || compare_semver(*release, *running) <= 0) {
            log::warn("[updater] the signed version {} is not newer than the running {}", *signed_version,
                      update.current_version);
            return std::unexpected(fmt::format("没有安装更新：签名写明的版本 {} 并不比正在运行的版本 {} 新。",
                                               *signed_version,
                                               update.current_version.empty() ? "（未知）" : update.current_version));
        }
    }
    return {};
}

TextResult<std::string> verified_trusted_comment(const fs::path& file, std::string_view signature_b64,
                                                 std::string_view public_key_b64) {
    using sigverify::verifier_text;
    if (!sigverify::init_crypto()) return std::unexpected("the signature library could not start");
    auto key = sigverify::PublicKey::decode_file_base64(public_key_b64);
    if (!key) return std::unexpected("parse updater public key: " + std::string(verifier_text(key.error())));
    auto signature_text = sigverify::decode_base64_text(signature_b64);
    if (!signature_text) return std::unexpected("decode updater signature: " + std::string(verifier_text(signature_text.error())));
    if (!sigverify::is_valid_utf8(*signature_text))
        return std::unexpected("decode updater signature: " + std::string(verifier_text(sigverify::VerifierError::InvalidEncoding)));
    auto signature = sigverify::Signature::decode(sigverify::trim_unicode_whitespace(*signature_text));
    if (!signature) return std::unexpected("decode updater signature: " + std::string(verifier_text(signature.error())));
    auto digest = sigverify::digest_file(file);
    if (!digest) return std::unexpected("read update: " + digest.error().message());
    if (auto ok = sigverify::verify_prehashed(*key, *signature, *digest); !ok)
        return std::unexpected("updater signature verification failed: " + std::string(verifier_text(ok.error())));
    return std::move(signature->trusted_comment);
}

TextStatus install_program_file(const fs::path& downloaded, const fs::path& target) {
    struct stat st {};
    mode_t mode = 0755;
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    if (::chmod(downloaded.c_str(), mode) != 0) return std::unexpected("install update: " + os_text(errno));
    const fs::path old = fs::path(target.string() + ".old");
    ::unlink(old.c_str());
    // The old program stays reachable under a second name until the new one has taken its place.
    const bool kept = ::link(target.c_str(), old.c_str()) == 0;
    if (::rename(downloaded.c_str(), target.c_str()) != 0) {
        const int err = errno;
        if (kept) ::unlink(old.c_str());
        return std::unexpected("install update: " + os_text(err));
    }
    if (int dir = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    if (kept) ::unlink(old.c_str());
    return {};
}

RateWatch::RateWatch(std::chrono::seconds window, std::uint64_t floor_bytes_per_second,
                     std::chrono::seconds finish_limit)
    : window_(std::max(window, std::chrono::seconds(1))), floor_(floor_bytes_per_second), finish_limit_(finish_limit) {}

bool RateWatch::too_slow(std::chrono::steady_clock::time_point now, std::uint64_t received,
                         std::optional<std::uint64_t> total) {
    using namespace std::chrono;
    if (samples_.empty()) {
        samples_.emplace_back(now, received);
        return false;
    }
    // About one sample a second, so that a fast download keeps a short list.
    if (now - samples_.back().first >= seconds(1)) samples_.emplace_back(now, received);
    // The oldest sample kept is the newest one that is at least a window old.
    std::size_t base = 0;
    while (base + 1 < samples_.size() && now - samples_[base + 1].first >= window_) ++base;
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(base));
    const auto [since, then] = samples_.front();
    const double span = duration<double>(now - since).count();
    if (now - since < window_ || span <= 0) return false;
    const double rate = static_cast<double>(received - then) / span;
    if (rate < static_cast<double>(floor_)) return true;
    if (total && *total > received) return static_cast<double>(*total - received) / rate > finish_limit_.count();
    return false;
}

TextStatus download_and_install(const FoundUpdate& update, const InstallOptions& options) {
    // Without a key no download could ever be installed: nothing is fetched.
    if (!sigverify::PublicKey::decode_file_base64(options.public_key)) {
        log::warn("[updater] this build has no usable update key; version {} is not downloaded", update.version);
        return std::unexpected(std::string(kUpdateNoKeyText));
    }
    fs::path part;
    int fd = open_locked_download(options.target, part);
    if (fd < 0) return std::unexpected("download update: " + os_text(errno));
    // The file stays locked (its descriptor open) until it is installed or removed.
    auto discard = [&](std::string text) -> TextStatus {
        ::unlink(part.c_str());
        ::close(fd);
        return std::unexpected(std::move(text));
    };

    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    int write_error = 0;
    bool too_large = false;
    bool too_slow = false;
    RateWatch rate(options.slow_window, options.slow_floor);
    net::HttpRequest request;
    request.url = update.url;
    request.ca_file = options.ca_file;
    request.stall_limit = options.stall_limit;
    request.stop = options.cancel;
    request.on_head = [&](long, const std::vector<std::pair<std::string, std::string>>& headers) {
        total = content_length(headers);
        if (total && *total > options.max_bytes) {
            too_large = true;
            return false;
        }
        return true;
    };
    request.on_body_chunk = [&](std::string_view chunk) {
        if (received + chunk.size() > options.max_bytes) {
            too_large = true;
            return false;
        }
        std::size_t done = 0;
        while (done < chunk.size()) {
            ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                write_error = errno;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        received += chunk.size();
        if (options.progress) options.progress(received, total);
        if (rate.too_slow(std::chrono::steady_clock::now(), received, total)) {
            too_slow = true;
            return false;
        }
        return true;
    };
    auto client = options.client ? options.client : net::shared_http_client();
    auto response = client->send(request);
    if (write_error) return discard("download update: " + os_text(write_error));
    if (too_large) return discard(fmt::format("download update: larger than {} bytes", options.max_bytes));
    if (too_slow) {
        log::warn("[updater] download of version {} too slow: {} bytes in {} s and more", update.version, received,
                  options.slow_window.count());
        return discard(std::string(kUpdateTooSlowText));
    }
    if (!response) {
        log::warn("[updater] download of version {} ended: {}", update.version, response.error().text);
        if (options.cancel.stop_requested()) return discard(std::string(kUpdateCancelledText));
        if (response.error().kind == net::HttpError::Kind::Timeout) return discard(std::string(kUpdateStalledText));
        return discard("download update: " + response.error().text);
    }
    if (response->status < 200 || response->status > 299)
        return discard(fmt::format("download update: HTTP {}", response->status));
    if (auto length = content_length(response->headers); length && *length != received)
        return discard("download update: the download ended early");
    if (::fsync(fd) != 0) return discard("download update: " + os_text(errno));

    auto comment = verified_trusted_comment(part, update.signature, options.public_key);
    if (!comment) return discard(comment.error());
    // The bytes are signed; what they were signed as (the file's name, its version) must be this update.
    if (auto bound = check_signed_for(*comment, update); !bound) return discard(bound.error());
    if (auto installed = install_program_file(part, options.target); !installed) return discard(installed.error());
    ::close(fd);
    log::info("[updater] installed version {} over {}", update.version, options.target.string());
    return {};
}

std::uint32_t UpdateRegistry::add(const std::string& window, FoundUpdate update) {
    std::lock_guard lock(mutex_);
    const std::uint32_t rid = next_++;
    updates_[{window, rid}] = std::move(update);
    return rid;
}

std::optional<FoundUpdate> UpdateRegistry::get(const std::string& window, std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    auto it = updates_.find({window, rid});
    if (it == updates_.end()) return std::nullopt;
    return it->second;
}

void UpdateRegistry::release(const std::string& window, std::uint32_t rid) {
    std::lock_guard lock(mutex_);
    updates_.erase({window, rid});
}

UpdateRegistry::DownloadTurn UpdateRegistry::begin_download(const std::string& window, std::uint32_t rid,
                                                            DownloadEnd on_end) {
    std::lock_guard lock(mutex_);
    DownloadTurn turn;
    if (closing_) {
        turn.refused = std::string(kUpdateCancelledText);
    } else if (!running_) {
        running_.emplace(Running{window, rid, std::stop_source(), {}});
        running_->told.push_back(std::move(on_end));
        turn.started = true;
        turn.cancel = running_->stop.get_token();
    } else if (running_->window == window && running_->rid == rid && !running_->stop.stop_requested()) {
        running_->told.push_back(std::move(on_end));
    } else {
        turn.refused = std::string(kUpdateBusyText);
    }
    return turn;
}

void UpdateRegistry::finish_download(const TextStatus& result) {
    std::vector<DownloadEnd> told;
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        told = std::move(running_->told);
        running_.reset();
    }
    ended_.notify_all();
    for (auto& tell : told)
        if (tell) tell(result);
}

bool UpdateRegistry::cancel_download(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!running_) return true;
    log::info("[updater] cancelling the download of update {}", running_->rid);
    running_->stop.request_stop();
    return ended_.wait_for(lock, wait, [this] { return !running_; });
}

void UpdateRegistry::close_downloads() {
    std::lock_guard lock(mutex_);
    closing_ = true;
    if (!running_) return;
    log::info("[updater] the program ends: stopping the download of update {}", running_->rid);
    running_->stop.request_stop();
}

bool UpdateRegistry::wait_for_download_end(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return ended_.wait_until(lock, deadline, [this] { return !running_; });
}

bool UpdateRegistry::download_running() const {
    std::lock_guard lock(mutex_);
    return running_.has_value();
}

UpdaterSettings UpdaterSettings::from_environment(std::string default_host, std::string public_key) {
    UpdaterSettings s;
    const char* host = std::getenv("QUILLMATE_UPDATE_HOST");
    s.host = host && *host ? std::string(host) : std::move(default_host);
    s.public_key = std::move(public_key);
    // A build made without a key takes one from the environment (test runs against a feed of their own); a build's
    // own key is never replaced.
    if (const char* key = std::getenv("QUILLMATE_UPDATE_PUBLIC_KEY"); s.public_key.empty() && key && *key)
        s.public_key = key;
    if (const char* window = std::getenv("QUILLMATE_UPDATE_SLOW_WINDOW_SECONDS"); window && *window) {
        long seconds = 0;
        const std::string_view text(window);
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (ec == std::errc() && end == text.data() + text.size() && seconds > 0 && seconds < kSlowWindow.count())
            s.download_slow_window = std::chrono::seconds(seconds);
    }
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) s.ca_file = std::string(ca);
    if (const char* target = std::getenv("QUILLMATE_UPDATE_TARGET"); target && *target) {
        s.target = target;
    } else {
        std::error_code ec;
        s.target = fs::read_symlink("/proc/self/exe", ec);
    }
    return s;
}

}  // namespace qm::updater
