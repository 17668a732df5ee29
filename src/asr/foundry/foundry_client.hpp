#pragma once
// The local-model client of the Foundry Local native runtime: loads the core library through the platform loader,
// sends it named commands with JSON data through its command envelope, and keeps the runtime's model catalog.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "platform/native_library.hpp"

namespace qm::asr::foundry {

// One model (variant) of the runtime's catalog.
struct FoundryModelInfo {
    std::string id;
    std::string alias;
    std::optional<std::string> display_name;
    bool cached = false;
    std::optional<std::uint64_t> file_size_mb;
};

using ProgressText = std::function<void(std::string_view)>;

class FoundryClient {
public:
    // Loads the library named by `FoundryLocalCorePath`, resolves its exports, sends "initialize",
    // "get_catalog_name" and "get_model_list".
    static Result<std::shared_ptr<FoundryClient>> create(
        const std::vector<std::pair<std::string, std::string>>& config);

    // One native command; `data` empty sends the empty text. Error: the library's error text.
    Result<std::string> execute(std::string_view command, std::string_view data,
                                const ProgressText& progress = {}) const;

    const std::string& catalog_name() const { return catalog_name_; }
    // The selected variant of the alias (the first cached one, else the first). Error for an unknown alias.
    Result<FoundryModelInfo> lookup(std::string_view alias) const;
    Result<bool> is_cached(const std::string& model_id) const;
    Status download_and_register_eps(const std::function<void(std::string_view name, double percent)>& progress) const;
    Status download(const std::string& model_id, const ProgressText& progress) const;
    Status load(const std::string& model_id) const;
    Status unload(const std::string& model_id) const;
    Result<std::string> path(const std::string& model_id) const;
    Status remove_cached(const std::string& model_id) const;

private:
    FoundryClient() = default;
    Status refresh_catalog();

    std::shared_ptr<platform::NativeLibrary> library_;
    void* execute_ = nullptr;
    void* execute_with_callback_ = nullptr;
    std::string catalog_name_;
    mutable std::mutex catalog_mutex_;
    std::vector<FoundryModelInfo> models_;
};

// {"Params": {"Model": id}}
std::string model_params(const std::string& model_id);

}  // namespace qm::asr::foundry
