#pragma once
// Native libraries loaded at run time through the platform's loader (dlopen here, LoadLibrary on Windows), and the
// release of texts that such a library allocated for its caller.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace qm::platform {

class NativeLibrary {
public:
    // Loads the library at `path` (its own folder is searched for the libraries it needs). Error: the loader's text.
    static TextResult<std::shared_ptr<NativeLibrary>> load(const std::filesystem::path& path);
    ~NativeLibrary();
    NativeLibrary(const NativeLibrary&) = delete;
    NativeLibrary& operator=(const NativeLibrary&) = delete;

    // The address of an exported function, or null when the library has none of that name.
    void* symbol(const char* name) const;
    const std::filesystem::path& path() const { return path_; }

private:
    NativeLibrary() = default;
    void* handle_ = nullptr;
    std::filesystem::path path_;
};

// Frees a text that a native library allocated for its caller (LocalFree on Windows, free here).
void free_native_text(void* text);

// The file name of a native library on this platform: "<stem>.dll" on Windows, "lib<stem>.so" here.
std::string native_library_file_name(const std::string& stem);

}  // namespace qm::platform
