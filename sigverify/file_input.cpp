#include "sigverify/file_input.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

namespace qm::sigverify {
namespace {

constexpr std::size_t kChunkBytes = std::size_t{256} << 10;

std::error_code last_error() { return {errno, std::system_category()}; }

class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::expected<FileHandle, std::error_code> open_for_reading(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return std::expected<FileHandle, std::error_code>(std::in_place, fd);
}

// Reads up to `size` bytes, retrying after signals; returns the count (0 at end of file) or -1 with errno set.
ssize_t read_some(int fd, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

class Blake2b512 {
public:
    Blake2b512() { crypto_generichash_blake2b_init(&state_, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX); }
    void update(const unsigned char* data, std::size_t size) {
        crypto_generichash_blake2b_update(&state_, data, static_cast<unsigned long long>(size));
    }
    Blake2b512Digest finish() {
        Blake2b512Digest digest{};
        crypto_generichash_blake2b_final(&state_, digest.data(), digest.size());
        return digest;
    }

private:
    crypto_generichash_blake2b_state state_;
};

// A read buffer that starts on a page: the kernel copies a page-aligned read far faster than one that starts a few
// bytes into a page (an allocation this large comes from its own mapping, just past the allocator's header).
struct PageBufferFree {
    void operator()(unsigned char* p) const { std::free(p); }
};
using PageBuffer = std::unique_ptr<unsigned char[], PageBufferFree>;

PageBuffer page_aligned_buffer(std::size_t size) {
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t alignment = page > 0 ? static_cast<std::size_t>(page) : 4096;
    void* p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    if (!p) throw std::bad_alloc();
    return PageBuffer(static_cast<unsigned char*>(p));
}

// Reads and hashes chunk by chunk. The chunk stays small enough to be hashed while it is still in the CPU cache.
// (A reader thread beside the hashing gained nothing measurable on a busy machine and lost on some runs.)
std::expected<Blake2b512Digest, std::error_code> digest_in_turn(int fd) {
    Blake2b512 hash;
    const auto buffer = page_aligned_buffer(kChunkBytes);
    for (;;) {
        const ssize_t n = read_some(fd, buffer.get(), kChunkBytes);
        if (n < 0) return std::unexpected(last_error());
        if (n == 0) return hash.finish();
        hash.update(buffer.get(), static_cast<std::size_t>(n));
    }
}

}  // namespace

std::expected<Blake2b512Digest, std::error_code> digest_file(const std::filesystem::path& path) {
    auto file = open_for_reading(path);
    if (!file) return std::unexpected(file.error());
    ::posix_fadvise(file->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return digest_in_turn(file->get());
}

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
    auto file = open_for_reading(path);
    if (!file) return std::unexpected(file.error());
    std::string content;
    try {
        struct stat info {};
        if (::fstat(file->get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
            content.reserve(static_cast<std::size_t>(info.st_size));
        }
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = read_some(file->get(), buffer, sizeof buffer);
            if (n < 0) return std::unexpected(last_error());
            if (n == 0) break;
            content.append(buffer, static_cast<std::size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        // A file far too large for a signature is refused like any other read failure.
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    } catch (const std::length_error&) {
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
    return content;
}

}  // namespace qm::sigverify
