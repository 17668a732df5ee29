#include "polish/script_conversion.hpp"

#include <opencc.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/error.hpp"

namespace qm::polish {
namespace {

// The library answers a failed open with the handle value -1.
bool open_failed(opencc_t handle) { return handle == reinterpret_cast<opencc_t>(static_cast<std::intptr_t>(-1)); }

// The library keeps its last error in one process-wide slot, and its handles make no promise about use from
// several threads: every call into it happens under this lock.
std::mutex& library_lock() {
    static std::mutex lock;
    return lock;
}

class OpenccConverter final : public ScriptConverter {
public:
    explicit OpenccConverter(opencc_t handle) : handle_(handle) {}
    ~OpenccConverter() override {
        std::lock_guard lock(library_lock());
        opencc_close(handle_);
    }
    OpenccConverter(const OpenccConverter&) = delete;
    OpenccConverter& operator=(const OpenccConverter&) = delete;

    std::optional<std::string> convert(std::string_view text) const override {
        std::lock_guard lock(library_lock());
        char* out = opencc_convert_utf8(handle_, text.data(), text.size());
        if (out == nullptr) return std::nullopt;
        std::string result(out);
        opencc_convert_utf8_free(out);
        return result;
    }

private:
    opencc_t handle_;
};

// The configuration file in the library's data folder when the build knows that folder and the file is there;
// otherwise the bare name, which the library looks up itself.
std::string config_location(std::string_view config) {
#ifdef QM_OPENCC_DATA_DIR
    std::error_code ec;
    auto in_data_dir = std::filesystem::path(QM_OPENCC_DATA_DIR) / std::string(config);
    if (std::filesystem::is_regular_file(in_data_dir, ec)) return in_data_dir.string();
#endif
    return std::string(config);
}

}  // namespace

TextResult<std::shared_ptr<const ScriptConverter>> script_converter(std::string_view config) {
    // The library lock is made first so that it outlives the cached converters, which take it when they close.
    library_lock();
    static std::mutex cache_lock;
    static std::map<std::string, std::shared_ptr<const ScriptConverter>, std::less<>> cache;

    std::lock_guard cache_guard(cache_lock);
    if (auto it = cache.find(config); it != cache.end()) return it->second;

    const std::string location = config_location(config);
    opencc_t handle;
    std::string error;
    {
        std::lock_guard lock(library_lock());
        handle = opencc_open(location.c_str());
        if (open_failed(handle)) {
            const char* text = opencc_error();
            error = text != nullptr && *text != '\0' ? text : location + " could not be loaded";
        }
    }
    if (open_failed(handle)) return std::unexpected(std::move(error));
    auto converter = std::make_shared<const OpenccConverter>(handle);
    cache.emplace(std::string(config), converter);
    return converter;
}

}  // namespace qm::polish
