#include "asr/model_downloads/model_listing.hpp"

#include <charconv>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "asr/sherpa/sherpa_catalog.hpp"
#include "logging/logger.hpp"
#include "net/http_status.hpp"

namespace qm::asr {

namespace {

using json = nlohmann::json;

// An optional unsigned size: absent or null gives none; anything but a non-negative integer throws.
std::optional<std::uint64_t> optional_size(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_number_unsigned()) throw std::runtime_error(fmt::format("invalid value for `{}`: {}", key, it->dump()));
    return it->get<std::uint64_t>();
}

const std::string& required_string(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw std::runtime_error(fmt::format("missing field `{}`", key));
    if (!it->is_string()) throw std::runtime_error(fmt::format("invalid type for `{}`: {}", key, it->dump()));
    return it->get_ref<const std::string&>();
}

struct TreeEntry {
    std::string type;
    std::string path;
    std::optional<std::uint64_t> size;
    bool has_lfs = false;
    std::string lfs_oid;
    std::optional<std::uint64_t> lfs_size;
};

std::vector<TreeEntry> decode_tree(const std::string& body) {
    const json doc = json::parse(body);
    if (!doc.is_array()) throw std::runtime_error("invalid type: expected a sequence");
    std::vector<TreeEntry> entries;
    for (const auto& item : doc) {
        if (!item.is_object()) throw std::runtime_error("invalid type: expected a tree entry");
        TreeEntry e;
        e.type = required_string(item, "type");
        e.path = required_string(item, "path");
        e.size = optional_size(item, "size");
        if (auto lfs = item.find("lfs"); lfs != item.end() && !lfs->is_null()) {
            if (!lfs->is_object()) throw std::runtime_error("invalid type for `lfs`");
            e.has_lfs = true;
            e.lfs_oid = required_string(*lfs, "oid");
            e.lfs_size = optional_size(*lfs, "size");
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

// A request of a listing that got no answer; one that ran out of time carries that as its cause, so that the page's
// sentence can tell a slow peer from a missing network.
Error send_failure(const net::HttpError& e) {
    if (e.timed_out || e.kind == net::HttpError::Kind::Timeout)
        return Error(e.text, std::make_error_code(std::errc::timed_out));
    return Error(e.text);
}

// When a listing that starts now has to be over.
struct ListingClock {
    const ListingControl& control;
    std::chrono::steady_clock::time_point ends = std::chrono::steady_clock::now() + control.deadline;
    // Less than a second left: no new request is worth starting.
    bool out_of_time() const { return ends - std::chrono::steady_clock::now() < std::chrono::seconds(1); }
};

// A request of a listing, ended early by the listing's cancel, its stall limit and what is left of its deadline.
net::HttpRequest listing_request(std::string method, const std::string& url, const ListingClock& clock) {
    net::HttpRequest req;
    req.method = std::move(method);
    req.url = url;
    req.stop = clock.control.cancel;
    req.stall_limit = clock.control.stall_limit;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(clock.ends - std::chrono::steady_clock::now());
    req.timeout = std::max(left, std::chrono::milliseconds(1));
    return req;
}

Result<std::vector<TreeEntry>> tree_request(const net::HttpClient& client, const std::string& base,
                                            const std::string& repo, const ListingClock& clock) {
    const std::string url = fmt::format("{}/api/models/{}/tree/main", base, repo);
    net::HttpRequest req = listing_request("GET", url, clock);
    req.max_response_bytes = 16 * 1024 * 1024;
    auto sent = client.send(req);
    if (!sent) return fail(send_failure(sent.error()).context(fmt::format("HF tree API GET 失败: {}", url)));
    if (sent->status < 200 || sent->status > 299)
        return fail(fmt::format("HF tree API HTTP {}: {}", net::status_line(sent->status), url));
    if (sent->body_over_limit)
        return fail(Error("response too large").context(fmt::format("HF tree JSON 解码失败: {}", url)));
    try {
        return decode_tree(sent->body);
    } catch (const std::exception& e) {
        return fail(Error(e.what()).context(fmt::format("HF tree JSON 解码失败: {}", url)));
    }
}

}  // namespace

std::string_view mirror_name(bool mirror) { return mirror ? "hf-mirror" : "huggingface"; }

ListingControl listing_control(const DownloadTuning& tuning, std::stop_token cancel) {
    return {std::move(cancel), tuning.stall_limit, tuning.listing_deadline};
}

ReleaseArchive qwen_release_archive(const ModelHubConfig& hub) {
    return {std::string(kSherpaQwenAlias),
            fmt::format("{}/{}/sherpa-onnx/releases/download/asr-models/{}", hub.release_download_base,
                        hub.release_owner, kQwenArchiveName),
            std::string(kQwenArchiveName), std::string(kQwenArchiveRoot)};
}

std::optional<std::string> qwen_repository(std::string_view model_id) {
    if (model_id == "qwen3-asr-0.6b") return std::string("Qwen/Qwen3-ASR-0.6B");
    if (model_id == "qwen3-asr-1.7b") return std::string("Qwen/Qwen3-ASR-1.7B");
    return std::nullopt;
}

Result<SherpaRemoteInfo> fetch_sherpa_tree(const ModelHubConfig& hub, std::string_view alias, bool mirror,
                                           const ListingControl& control) {
    if (alias == kSherpaQwenAlias) return fetch_release_archive_info(hub, qwen_release_archive(hub), control);
    auto client = build_model_http_client();
    if (!client) return std::unexpected(client.error());
    auto repo = sherpa_model_repo(alias, hub.repo_owner);
    if (!repo) return fail(repo.error());
    auto entries = tree_request(**client, hub.repository_base(mirror), *repo, ListingClock{control});
    if (!entries) return std::unexpected(entries.error());
    auto table = sherpa_remote_files(alias);
    if (!table) return fail(table.error());
    SherpaRemoteInfo info{std::string(alias), std::string(mirror_name(mirror)), {}, 0};
    for (const auto& [remote, local] : *table) {
        const TreeEntry* found = nullptr;
        for (const auto& e : *entries)
            if (e.type == "file" && e.path == remote) {
                found = &e;
                break;
            }
        if (!found) return fail(fmt::format("Sherpa 模型文件清单缺少: {}", remote));
        SherpaRemoteFile f{remote, local, 0, std::nullopt};
        f.size = found->has_lfs && found->lfs_size ? *found->lfs_size : found->size.value_or(0);
        if (found->has_lfs && is_sha256_hex(found->lfs_oid)) f.sha256 = found->lfs_oid;
        info.total_bytes += f.size;
        info.files.push_back(std::move(f));
    }
    return info;
}

Result<SherpaRemoteInfo> fetch_release_archive_info(const ModelHubConfig& hub, const ReleaseArchive& archive,
                                                    const ListingControl& control) {
    const ListingClock clock{control};
    auto client = build_model_http_client();
    if (!client) return std::unexpected(client.error());
    const std::string api =
        fmt::format("{}/repos/{}/sherpa-onnx/releases/tags/asr-models", hub.release_api_base, hub.release_owner);
    auto from_api = [&]() -> Result<std::pair<std::uint64_t, std::optional<std::string>>> {
        net::HttpRequest req = listing_request("GET", api, clock);
        req.max_response_bytes = 16 * 1024 * 1024;
        auto sent = (*client)->send(req);
        if (!sent)
            return fail(send_failure(sent.error()).context(fmt::format("GitHub release API GET 失败: {}", api)));
        if (sent->status < 200 || sent->status > 299)
            return fail(fmt::format("GitHub release API HTTP {}: {}", net::status_line(sent->status), api));
        try {
            if (sent->body_over_limit) throw std::runtime_error("response too large");
            const json doc = json::parse(sent->body);
            if (!doc.is_object()) throw std::runtime_error("invalid type: expected a release");
            auto assets = doc.find("assets");
            if (assets == doc.end()) throw std::runtime_error("missing field `assets`");
            if (!assets->is_array()) throw std::runtime_error("invalid type for `assets`");
            std::optional<std::pair<std::uint64_t, std::optional<std::string>>> found;
            for (const auto& a : *assets) {
                if (!a.is_object()) throw std::runtime_error("invalid type: expected an asset");
                const std::string& name = required_string(a, "name");
                auto size = optional_size(a, "size");
                if (!size) throw std::runtime_error("missing field `size`");
                std::optional<std::string> digest;
                if (auto d = a.find("digest"); d != a.end() && !d->is_null()) {
                    if (!d->is_string()) throw std::runtime_error("invalid type for `digest`");
                    const std::string& text = d->get_ref<const std::string&>();
                    if (text.starts_with("sha256:") && is_sha256_hex(std::string_view(text).substr(7)))
                        digest = text.substr(7);
                }
                if (!found && name == archive.file_name) found = std::make_pair(*size, digest);
            }
            if (!found) return fail(fmt::format("GitHub release asset 缺少: {}", archive.file_name));
            return *found;
        } catch (const std::exception& e) {
            return fail(Error(e.what()).context(fmt::format("GitHub release API JSON 解码失败: {}", api)));
        }
    };
    std::uint64_t size = 0;
    std::optional<std::string> digest;
    if (auto got = from_api(); got) {
        size = got->first;
        digest = got->second;
    } else {
        // A cancelled listing, or one out of time, ends here: the fallback would only end the same way.
        if (control.cancel.stop_requested() || clock.out_of_time())
            return std::unexpected(got.error());
        log::warn("[sherpa-asr] GitHub release API 获取包大小失败，回退 HEAD: {}", got.error().full_text());
        const net::HttpRequest head = listing_request("HEAD", archive.url, clock);
        auto sent = (*client)->send(head);
        if (!sent)
            return fail(send_failure(sent.error()).context(fmt::format("GitHub release HEAD 失败: {}", archive.url)));
        if (sent->status < 200 || sent->status > 299)
            return fail(fmt::format("GitHub release HTTP {}: {}", net::status_line(sent->status), archive.url));
        std::string length;
        for (const auto& [n, v] : sent->headers) {
            std::string lower(n);
            for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            if (lower == "content-length") length = v;
        }
        try {
            size = length.empty() ? 0 : std::stoull(length);
        } catch (const std::exception&) {
            size = 0;
        }
    }
    SherpaRemoteInfo info{archive.alias, "github-release", {}, size};
    info.files.push_back({archive.file_name, archive.file_name, size, digest});
    return info;
}

Result<LocalAsrRemoteInfo> fetch_local_asr_tree(const ModelHubConfig& hub, std::string_view model_id, bool mirror,
                                                const ListingControl& control) {
    auto repo = qwen_repository(model_id);
    if (!repo) return fail(fmt::format("unknown model id: {}", model_id));
    auto client = build_model_http_client();
    if (!client) return std::unexpected(client.error());
    auto entries = tree_request(**client, hub.repository_base(mirror), *repo, ListingClock{control});
    if (!entries) return std::unexpected(entries.error());
    LocalAsrRemoteInfo info{std::string(model_id), std::string(mirror_name(mirror)), {}, 0};
    for (const auto& e : *entries) {
        if (e.type != "file" || !is_local_asr_model_file(e.path)) continue;
        LocalAsrRemoteFile f{e.path, e.size.value_or(e.lfs_size.value_or(0)), std::nullopt};
        if (e.has_lfs && is_sha256_hex(e.lfs_oid)) f.sha256 = e.lfs_oid;
        info.total_bytes += f.size;
        info.files.push_back(std::move(f));
    }
    if (info.files.empty()) return fail(fmt::format("HF tree 返回空文件列表 (repo={})", *repo));
    return info;
}

std::string sherpa_remote_info_json(const SherpaRemoteInfo& info) {
    nlohmann::ordered_json j;
    j["modelAlias"] = info.model_alias;
    j["mirror"] = info.mirror;
    j["files"] = nlohmann::ordered_json::array();
    for (const auto& f : info.files) {
        nlohmann::ordered_json e;
        e["path"] = f.path;
        e["localPath"] = f.local_path;
        e["size"] = f.size;
        e["sha256"] = f.sha256 ? nlohmann::ordered_json(*f.sha256) : nlohmann::ordered_json();
        j["files"].push_back(std::move(e));
    }
    j["totalBytes"] = info.total_bytes;
    return j.dump();
}

std::string local_asr_remote_info_json(const LocalAsrRemoteInfo& info) {
    nlohmann::ordered_json j;
    j["modelId"] = info.model_id;
    j["mirror"] = info.mirror;
    j["files"] = nlohmann::ordered_json::array();
    for (const auto& f : info.files) j["files"].push_back({{"path", f.path}, {"size", f.size}});
    j["totalBytes"] = info.total_bytes;
    return j.dump();
}

std::string listing_failure_text(const Error& error, bool cancelled) {
    log::warn("[local-asr] model listing failed: {}", error.full_text());
    if (cancelled) return std::string(kListingCancelledText);
    const std::string& top = error.message();
    // A model the catalog does not know is the caller's mistake, not the server's: said as it is.
    if (top.starts_with("unknown ")) return error.full_text();
    // "… HTTP 503 Service Unavailable: <address>": the server answered, with a refusal or a failure of its own.
    if (const auto at = top.find(" HTTP "); at != std::string::npos && at + 9 <= top.size()) {
        int status = 0;
        const char* digits = top.data() + at + 6;
        if (std::from_chars(digits, digits + 3, status).ec == std::errc() && status >= 100 && status <= 999)
            return fmt::format(fmt::runtime(status >= 500 ? kListingServerFailedText : kListingRefusedText), status);
    }
    if (top.find("GET 失败") != std::string::npos || top.find("HEAD 失败") != std::string::npos)
        return std::string(error.code() == std::errc::timed_out ? kListingSlowText : kListingNetworkText);
    if (top.find("解码失败") != std::string::npos || top.find("缺少") != std::string::npos ||
        top.find("空文件列表") != std::string::npos)
        return std::string(kListingUnreadableText);
    return std::string(kListingFailedText);
}

}  // namespace qm::asr
