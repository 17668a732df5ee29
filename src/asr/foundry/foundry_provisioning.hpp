#pragma once
// Provisioning of the Foundry Local native runtime: the Windows App Runtime step, the three runtime packages from a
// NuGet v3 feed, their win-x64 native DLLs with verified signatures, and the swap of the result into the "runtime"
// folder by one rename; the runtime-source choice and the progress reporters of a preparation.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "asr/sherpa/sherpa_runtime.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"
#include "platform/authenticode.hpp"

namespace qm::asr::foundry {

enum class FoundryRuntimeSource { Auto, Nuget, OrtNightly };

// Trimmed, then exactly "nuget" or "ort-nightly"; anything else "auto".
std::string parse_foundry_runtime_source(std::string_view text);
FoundryRuntimeSource runtime_source_from_text(std::string_view text);

struct FoundryRuntimePackage {
    std::string_view id;
    std::string_view version;
    std::string_view dll;
};
inline constexpr std::array<FoundryRuntimePackage, 3> kFoundryRuntimePackages = {{
    {"Microsoft.AI.Foundry.Local.Core.WinML", "1.0.0", "Microsoft.AI.Foundry.Local.Core.dll"},
    {"Microsoft.ML.OnnxRuntime.Foundry", "1.23.2.3", "onnxruntime.dll"},
    {"Microsoft.ML.OnnxRuntimeGenAI.Foundry", "0.13.2", "onnxruntime-genai.dll"},
}};
inline constexpr std::string_view kFoundryCoreLibrary = "Microsoft.AI.Foundry.Local.Core";

using FolderResolver = std::function<Result<std::filesystem::path>()>;

// Where provisioning gets its folders, feeds and trust from. The feeds' service indexes and the trusted roots are
// settings: QUILLMATE_FOUNDRY_NUGET_INDEX and QUILLMATE_FOUNDRY_NIGHTLY_INDEX name other service indexes,
// QUILLMATE_CODE_SIGNING_ROOTS a PEM file of trusted roots (else "code-signing-roots.pem" in the Foundry Local
// folder).
struct FoundryNativeConfig {
    FolderResolver foundry_local_dir;
    std::string nuget_index_url;
    std::string nightly_index_url;
    // Trusted roots (PEM) for the DLLs' signatures; when unset, read as described above at each check.
    std::function<std::string()> trusted_roots;
    // The only signer whose DLLs are installed.
    std::string publisher = "Microsoft Corporation";
    // A transfer that stays below the client's stall floor (next to nothing received) for this long fails.
    std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
    // A feed's service index is a listing: read within this time, however its peer sends, and at most
    // kMaxFeedIndexBytes.
    std::chrono::milliseconds index_deadline{std::chrono::minutes(3)};
    std::shared_ptr<net::HttpClient> http;

    // The defaults, with the environment's settings applied.
    static FoundryNativeConfig from_environment(FolderResolver foundry_local_dir);
};

// Reports the progress of a preparation: the alias and the sink.
struct FoundryProgressReporter {
    std::string model_alias;
    PrepareSink sink;
};

void emit_foundry_runtime_progress(const FoundryProgressReporter& reporter, std::string label, double percent);
void emit_foundry_component_progress(const FoundryProgressReporter& reporter, std::string_view component,
                                     double percent);
// A download-progress callback bound to alias, label and sink: a text holding a number becomes a "model" report.
std::function<void(std::string_view)> foundry_model_download_progress(std::string alias, std::string label,
                                                                      PrepareSink sink);
void discard_prepare_progress(const PrepareProgress&);

std::vector<std::string> nuget_feed_index_urls(const FoundryNativeConfig& config, FoundryRuntimeSource source);
std::string nuget_package_url(std::string_view base, std::string_view id, std::string_view version);

// <foundry-local>/runtime, created.
Result<std::filesystem::path> foundry_runtime_dir(const FoundryNativeConfig& config);
// The three DLLs of the runtime table are in the folder.
bool foundry_runtime_dlls_present(const std::filesystem::path& folder);
bool foundry_native_runtime_present(const FoundryNativeConfig& config);
// The platform's form of the core library in the runtime folder (the file the loader opens).
std::filesystem::path foundry_core_library_path(const std::filesystem::path& runtime_dir);

// The Windows App Runtime step: on this platform there is no such runtime to need; it succeeds at once.
Status ensure_windows_app_runtime(const FoundryProgressReporter& reporter, double start, double end);

// The failure of a pass ended by its stop.
inline constexpr std::string_view kFoundryProvisioningCancelled = "download cancelled";

// The most of a feed's service index that is read (a real one is a few kilobytes).
inline constexpr std::size_t kMaxFeedIndexBytes = 16 * 1024 * 1024;

// Makes the runtime folder hold the native runtime; answers its path. A stop request on `stop` (the preparation's
// cancel) ends the transfer under way within a second and the pass with it; no other feed is tried then.
Result<std::filesystem::path> ensure_foundry_native_runtime(const FoundryNativeConfig& config,
                                                            const std::string& model_alias, const PrepareSink& sink,
                                                            FoundryRuntimeSource source, std::stop_token stop = {});

}  // namespace qm::asr::foundry
