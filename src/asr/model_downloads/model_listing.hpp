#pragma once
// What a model download will fetch, asked of the model repository (or its mirror) and of the release API of the
// sherpa-onnx project: file names, sizes and, where published, SHA-256 digests.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "asr/model_downloads/download.hpp"
#include "core/error.hpp"

namespace qm::asr {

struct SherpaRemoteFile {
    std::string path;        // at the source
    std::string local_path;  // inside the model folder
    std::uint64_t size = 0;  // 0: not given
    std::optional<std::string> sha256;
};

struct SherpaRemoteInfo {
    std::string model_alias;
    std::string mirror;  // "huggingface", "hf-mirror" or "github-release"
    std::vector<SherpaRemoteFile> files;
    std::uint64_t total_bytes = 0;
};

struct LocalAsrRemoteFile {
    std::string path;
    std::uint64_t size = 0;
    std::optional<std::string> sha256;  // the large-file digest, when the listing gives one
};

struct LocalAsrRemoteInfo {
    std::string model_id;
    std::string mirror;
    std::vector<LocalAsrRemoteFile> files;
    std::uint64_t total_bytes = 0;
};

// The one release archive: the Qwen3-ASR model of the sherpa-onnx family.
struct ReleaseArchive {
    std::string alias;
    std::string url;
    std::string file_name;
    std::string root_folder;
};
inline constexpr std::string_view kQwenArchiveName = "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25.tar.bz2";
inline constexpr std::string_view kQwenArchiveRoot = "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25";
ReleaseArchive qwen_release_archive(const ModelHubConfig& hub);

// "qwen3-asr-0.6b" -> "Qwen/Qwen3-ASR-0.6B", "qwen3-asr-1.7b" -> "Qwen/Qwen3-ASR-1.7B"; none for anything else.
std::optional<std::string> qwen_repository(std::string_view model_id);
inline constexpr std::string_view kQwenModelIds[] = {"qwen3-asr-0.6b", "qwen3-asr-1.7b"};

std::string_view mirror_name(bool mirror);

// What ends a listing early: a peer that sends (next to) nothing for the stall limit, the deadline of the whole
// listing (both time-outs), and the cancel of the download or of the caller (the listing then fails, and a download
// sees its own flag set).
struct ListingControl {
    std::stop_token cancel;
    std::chrono::seconds stall_limit = DownloadTuning{}.stall_limit;
    std::chrono::milliseconds deadline = DownloadTuning{}.listing_deadline;
};
// The control of a listing with the stall limit and deadline of `tuning`.
ListingControl listing_control(const DownloadTuning& tuning, std::stop_token cancel);

Result<SherpaRemoteInfo> fetch_sherpa_tree(const ModelHubConfig& hub, std::string_view alias, bool mirror,
                                           const ListingControl& control = {});
Result<SherpaRemoteInfo> fetch_release_archive_info(const ModelHubConfig& hub, const ReleaseArchive& archive,
                                                    const ListingControl& control = {});
Result<LocalAsrRemoteInfo> fetch_local_asr_tree(const ModelHubConfig& hub, std::string_view model_id, bool mirror,
                                                const ListingControl& control = {});

// What the pages are told when a listing fails: a Chinese sentence that says whether the model server refused or
// failed (with its status), the network did not answer, the server was too slow, or its answer could not be read.
// The English text of the failure goes to the log.
inline constexpr std::string_view kListingServerFailedText =
    "模型服务器出了问题（HTTP {}），没能取得模型的文件清单，请稍后再试。";
inline constexpr std::string_view kListingRefusedText =
    "模型服务器拒绝了文件清单的请求（HTTP {}），请稍后再试，或换一个下载源。";
inline constexpr std::string_view kListingNetworkText = "没能连上模型服务器，取不到模型的文件清单，请检查网络后再试。";
inline constexpr std::string_view kListingSlowText = "模型服务器迟迟没有发完文件清单，请检查网络后再试。";
inline constexpr std::string_view kListingUnreadableText =
    "模型服务器发来的文件清单无法读取，请稍后再试，或换一个下载源。";
inline constexpr std::string_view kListingCancelledText = "已取消获取模型的文件清单。";
inline constexpr std::string_view kListingFailedText = "没能取得模型的文件清单，请稍后再试。";
std::string listing_failure_text(const Error& error, bool cancelled);

// The JSON forms the commands answer (keys in the documented order).
std::string sherpa_remote_info_json(const SherpaRemoteInfo& info);
std::string local_asr_remote_info_json(const LocalAsrRemoteInfo& info);

}  // namespace qm::asr
