#include "platform/native_library.hpp"

#include <dlfcn.h>

#include <cstdlib>

#include "core/error.hpp"

namespace qm::platform {

TextResult<std::shared_ptr<NativeLibrary>> NativeLibrary::load(const std::filesystem::path& path) {
    dlerror();
    // RTLD_LOCAL keeps the library's symbols to itself; its own run path finds the companions beside it.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return std::unexpected(std::string(why ? why : "cannot load library"));
    }
    std::shared_ptr<NativeLibrary> lib(new NativeLibrary());
    lib->handle_ = handle;
    lib->path_ = path;
    return lib;
}

NativeLibrary::~NativeLibrary() {
    if (handle_) ::dlclose(handle_);
}

void* NativeLibrary::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

void free_native_text(void* text) { std::free(text); }

std::string native_library_file_name(const std::string& stem) { return "lib" + stem + ".so"; }

}  // namespace qm::platform
