#include "asr/foundry/foundry_provisioning.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "asr/foundry/nupkg_zip.hpp"
#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "logging/logger.hpp"
#include "platform/native_library.hpp"

namespace qm::asr::foundry {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRuntimeReady = "Foundry Local 运行组件已下载";

std::string env_or(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

// The outcome of one GET: the response (a 2xx body collected whole) or the transfer's failure, and whether the
// transfer ended at its deadline.
struct Fetched {
    net::HttpResult result;
    bool past_deadline = false;
};

// GET under the pass's stop and the stall floor; with a deadline, the whole transfer ends by then.
Fetched fetch(const net::HttpClient& client, const std::string& url, const FoundryNativeConfig& config,
              const std::stop_token& stop, std::optional<std::chrono::milliseconds> deadline = std::nullopt,
              std::optional<std::size_t> max_bytes = std::nullopt) {
    net::HttpRequest request;
    request.url = url;
    request.stop = stop;
    request.stall_limit = std::max(std::chrono::seconds(1),
                                   std::chrono::duration_cast<std::chrono::seconds>(config.stall_timeout));
    request.timeout = deadline;
    request.max_response_bytes = max_bytes;
    const auto began = std::chrono::steady_clock::now();
    Fetched out{client.send(request)};
    out.past_deadline = deadline && std::chrono::steady_clock::now() - began >= *deadline;
    return out;
}

Error transfer_error(const Fetched& f, const FoundryNativeConfig& config, const std::stop_token& stop) {
    if (stop.stop_requested()) return Error(std::string(kFoundryProvisioningCancelled));
    if (f.past_deadline)
        return Error(fmt::format("not read within {} seconds",
                                 std::chrono::duration_cast<std::chrono::seconds>(config.index_deadline).count()));
    if (f.result.error().timed_out)
        return Error(fmt::format("download stalled: nothing received for {} seconds",
                                 std::chrono::duration_cast<std::chrono::seconds>(config.stall_timeout).count()));
    return Error(f.result.error().text);
}

bool is_success(long status) { return status >= 200 && status < 300; }

// One package from one feed into the staging folder; answers how many DLLs it gave.
Result<std::size_t> fetch_runtime_package(const FoundryNativeConfig& config, const net::HttpClient& client,
                                          const FoundryRuntimePackage& package, const std::string& index_url,
                                          const fs::path& staging, const std::stop_token& stop) {
    auto index = fetch(client, index_url, config, stop, config.index_deadline, kMaxFeedIndexBytes);
    if (!index.result) return fail(transfer_error(index, config, stop).context(fmt::format("GET {}", index_url)));
    if (index.result->body_over_limit)
        return fail(Error(fmt::format("larger than {} bytes", kMaxFeedIndexBytes))
                        .context(fmt::format("read {}", index_url)));
    if (!is_success(index.result->status))
        return fail(Error(fmt::format("HTTP status {}", index.result->status))
                        .context(fmt::format("HTTP error for {}", index_url)));
    nlohmann::json doc = nlohmann::json::parse(index.result->body, nullptr, false);
    if (doc.is_discarded())
        return fail(Error("invalid JSON").context(fmt::format("decode NuGet feed index {}", index_url)));
    if (!doc.is_object() || !doc.contains("resources") || !doc["resources"].is_array())
        return fail("NuGet feed index missing resources");
    std::optional<std::string> base;
    for (const auto& r : doc["resources"]) {
        if (!r.is_object()) continue;
        auto type = r.find("@type");
        auto id = r.find("@id");
        if (type == r.end() || !type->is_string() || *type != "PackageBaseAddress/3.0.0") continue;
        if (id == r.end() || !id->is_string()) continue;
        base = id->get<std::string>();
        break;
    }
    if (!base) return fail(fmt::format("NuGet feed index missing PackageBaseAddress: {}", index_url));
    const std::string url = nuget_package_url(*base, package.id, package.version);
    auto body = fetch(client, url, config, stop);
    if (!body.result) {
        const bool reading = !body.result.error().before_response;
        return fail(transfer_error(body, config, stop).context(fmt::format("{} {}", reading ? "read" : "GET", url)));
    }
    if (!is_success(body.result->status))
        return fail(
            Error(fmt::format("HTTP status {}", body.result->status)).context(fmt::format("HTTP error for {}", url)));
    const fs::path file = staging / fmt::format("{}-{}.nupkg", text::ascii_lower(package.id), package.version);
    {
        std::FILE* f = std::fopen(file.c_str(), "wbe");
        if (!f) return fail(fmt::format("write {}", file.string()), errno_code());
        const bool wrote =
            std::fwrite(body.result->body.data(), 1, body.result->body.size(), f) == body.result->body.size();
        const auto code = errno_code();
        const bool closed = std::fclose(f) == 0;
        if (!wrote || !closed) return fail(fmt::format("write {}", file.string()), code);
    }
    auto count = extract_runtime_package(file, staging);
    if (!count) return fail(count.error());
    std::error_code ignored;
    fs::remove(file, ignored);
    if (*count == 0) return fail(fmt::format("NuGet 包里没有找到 win-x64 native DLL: {}", url));
    return *count;
}

// Every DLL of the staging folder carries a valid signature of the runtime's publisher.
Status verify_staged_signatures(const FoundryNativeConfig& config, const fs::path& staging) {
    platform::CodeSigningPolicy policy;
    policy.publisher = config.publisher;
    if (config.trusted_roots) {
        policy.trusted_roots_pem = config.trusted_roots();
    } else if (auto dir = config.foundry_local_dir ? config.foundry_local_dir() : Result<fs::path>(fail("no folder"))) {
        policy.trusted_roots_pem = platform::configured_code_signing_roots(*dir / "code-signing-roots.pem");
    } else {
        policy.trusted_roots_pem = platform::configured_code_signing_roots({});
    }
    std::vector<fs::path> dlls;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(staging, ec))
        if (e.path().extension() == ".dll") dlls.push_back(e.path());
    if (ec) return fail(fmt::format("read {}", staging.string()), ec);
    std::sort(dlls.begin(), dlls.end());
    for (const auto& dll : dlls) {
        if (auto verified = platform::verify_authenticode_file(dll, policy); !verified)
            return fail(Error(verified.error()).context(fmt::format("Foundry 运行组件签名无效：{}", dll.filename().string())));
    }
    return {};
}

}  // namespace

std::string parse_foundry_runtime_source(std::string_view text) {
    const std::string_view trimmed = text::trim(text);
    if (trimmed == "nuget" || trimmed == "ort-nightly") return std::string(trimmed);
    return "auto";
}

FoundryRuntimeSource runtime_source_from_text(std::string_view text) {
    const std::string normalised = parse_foundry_runtime_source(text);
    if (normalised == "nuget") return FoundryRuntimeSource::Nuget;
    if (normalised == "ort-nightly") return FoundryRuntimeSource::OrtNightly;
    return FoundryRuntimeSource::Auto;
}

FoundryNativeConfig FoundryNativeConfig::from_environment(FolderResolver foundry_local_dir) {
    FoundryNativeConfig c;
    c.foundry_local_dir = std::move(foundry_local_dir);
    c.nuget_index_url = env_or("QUILLMATE_FOUNDRY_NUGET_INDEX", "https://api.nuget.org/v3/index.json");
    c.nightly_index_url =
        env_or("QUILLMATE_FOUNDRY_NIGHTLY_INDEX",
               "https://pkgs.dev.azure.com/aiinfra/PublicPackages/_packaging/ORT-Nightly/nuget/v3/index.json");
    return c;
}

void emit_foundry_runtime_progress(const FoundryProgressReporter& reporter, std::string label, double percent) {
    if (!reporter.sink) return;
    reporter.sink(make_prepare_progress(PreparePhase::Runtime, reporter.model_alias, std::move(label),
                                        std::clamp(percent, 0.0, 100.0)));
}

void emit_foundry_component_progress(const FoundryProgressReporter& reporter, std::string_view component,
                                     double percent) {
    std::string label = text::trim(component).empty() ? std::string("Foundry Local runtime components")
                                                       : "Foundry Local runtime component: " + std::string(component);
    emit_foundry_runtime_progress(reporter, std::move(label), percent);
}

std::function<void(std::string_view)> foundry_model_download_progress(std::string alias, std::string label,
                                                                      PrepareSink sink) {
    return [alias = std::move(alias), label = std::move(label), sink = std::move(sink)](std::string_view progress) {
        if (!sink) return;
        const std::string_view t = text::trim(progress);
        double value = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
        if (ec != std::errc() || end != t.data() + t.size() || t.empty() || value != value) return;
        sink(make_prepare_progress(PreparePhase::Model, alias, label, std::clamp(value, 0.0, 100.0)));
    };
}

void discard_prepare_progress(const PrepareProgress&) {}

std::vector<std::string> nuget_feed_index_urls(const FoundryNativeConfig& config, FoundryRuntimeSource source) {
    std::vector<std::string> out;
    if (source != FoundryRuntimeSource::OrtNightly && !config.nuget_index_url.empty())
        out.push_back(config.nuget_index_url);
    if (source != FoundryRuntimeSource::Nuget && !config.nightly_index_url.empty())
        out.push_back(config.nightly_index_url);
    return out;
}

std::string nuget_package_url(std::string_view base, std::string_view id, std::string_view version) {
    std::string b(base);
    if (!b.ends_with('/')) b += '/';
    const std::string lid = text::ascii_lower(id), lver = text::ascii_lower(version);
    return fmt::format("{}{}/{}/{}.{}.nupkg", b, lid, lver, lid, lver);
}

Result<fs::path> foundry_runtime_dir(const FoundryNativeConfig& config) {
    if (!config.foundry_local_dir) return fail("Foundry Local folder is not configured");
    auto dir = config.foundry_local_dir();
    if (!dir) return fail(dir.error());
    const fs::path runtime = *dir / "runtime";
    if (auto made = ensure_dir(runtime); !made) return fail(made.error());
    return runtime;
}

bool foundry_runtime_dlls_present(const fs::path& folder) {
    for (const auto& p : kFoundryRuntimePackages) {
        std::error_code ec;
        (void)fs::status(folder / std::string(p.dll), ec);
        if (ec) return false;
    }
    return true;
}

bool foundry_native_runtime_present(const FoundryNativeConfig& config) {
    auto dir = foundry_runtime_dir(config);
    return dir && foundry_runtime_dlls_present(*dir);
}

fs::path foundry_core_library_path(const fs::path& runtime_dir) {
    return runtime_dir / platform::native_library_file_name(std::string(kFoundryCoreLibrary));
}

Status ensure_windows_app_runtime(const FoundryProgressReporter&, double, double) {
    log::info("[foundry-asr] Windows App Runtime check skipped: this platform has no Windows App Runtime to need");
    return {};
}

Result<fs::path> ensure_foundry_native_runtime(const FoundryNativeConfig& config, const std::string& model_alias,
                                               const PrepareSink& sink, FoundryRuntimeSource source,
                                               std::stop_token stop) {
    const FoundryProgressReporter reporter{model_alias, sink};
    if (auto ready = ensure_windows_app_runtime(reporter, 0, 20); !ready) return fail(ready.error());
    auto runtime = foundry_runtime_dir(config);
    if (!runtime) return fail(runtime.error());
    if (foundry_runtime_dlls_present(*runtime)) {
        emit_foundry_runtime_progress(reporter, std::string(kRuntimeReady), 100);
        return *runtime;
    }
    const fs::path parent = runtime->parent_path();
    if (parent.empty() || parent == *runtime) return fail("resolve Foundry native runtime parent");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(fmt::format("create {}", parent.string()), ec);
    const fs::path staging = parent / ".runtime-download";
    if (fs::symlink_status(staging, ec).type() != fs::file_type::not_found) {
        fs::remove_all(staging, ec);
        if (ec) return fail(fmt::format("remove stale {}", staging.string()), ec);
    }
    fs::create_directory(staging, ec);
    if (ec) return fail(fmt::format("create {}", staging.string()), ec);

    const auto client = config.http ? config.http : std::make_shared<net::HttpClient>(std::nullopt);
    const auto feeds = nuget_feed_index_urls(config, source);
    for (std::size_t i = 0; i < kFoundryRuntimePackages.size(); ++i) {
        const auto& package = kFoundryRuntimePackages[i];
        const std::string label = fmt::format("下载 Foundry 运行组件：{}", package.id);
        emit_foundry_runtime_progress(reporter, label, 20.0 + static_cast<double>(i) * 78.0 / 3.0);
        if (feeds.empty()) return fail("没有可用的 Foundry 运行组件下载源");
        std::optional<Error> last;
        bool fetched = false;
        for (const auto& feed : feeds) {
            auto got = fetch_runtime_package(config, *client, package, feed, staging, stop);
            if (got) {
                fetched = true;
                break;
            }
            if (stop.stop_requested()) return fail(got.error());
            log::warn("[foundry-asr] download {} {} from {} failed: {}", package.id, package.version, feed,
                      got.error().full_text());
            last = got.error();
        }
        if (!fetched)
            return fail(last->context(fmt::format("下载 Foundry 运行组件失败：{} {}", package.id, package.version)));
        if (fs::status(staging / std::string(package.dll), ec).type() == fs::file_type::not_found || ec)
            return fail(fmt::format("Foundry 运行组件缺少 {} from {} {}", package.dll, package.id, package.version));
        emit_foundry_runtime_progress(reporter, label, 20.0 + static_cast<double>(i + 1) * 78.0 / 3.0);
    }
    if (!foundry_runtime_dlls_present(staging)) return fail("Foundry 运行组件下载不完整");
    if (auto signed_ok = verify_staged_signatures(config, staging); !signed_ok) return fail(signed_ok.error());
    if (fs::symlink_status(*runtime, ec).type() != fs::file_type::not_found) {
        fs::remove_all(*runtime, ec);
        if (ec) return fail(fmt::format("remove {}", runtime->string()), ec);
    }
    fs::rename(staging, *runtime, ec);
    if (ec) return fail(fmt::format("move {} to {}", staging.string(), runtime->string()), ec);
    emit_foundry_runtime_progress(reporter, std::string(kRuntimeReady), 100);
    return *runtime;
}

}  // namespace qm::asr::foundry
