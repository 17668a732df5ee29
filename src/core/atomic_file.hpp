#pragma once
// Folder creation and atomic file replacement for the JSON stores.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/private_files.hpp"

namespace qm {

// What a user is told when a file of the program cannot be written for lack of space on the disk (or of the
// user's quota). The writers below put it over the system's error, which stays in the error's chain for the log.
inline constexpr std::string_view kNoSpaceToSave = "磁盘空间不足，没能保存，请清理出一些磁盘空间后再试。";
bool is_out_of_space(const std::error_code& ec);

// Creates the folder and every missing parent, each new one owner-only. Error "create dir failed: <path>".
Status ensure_dir(const std::filesystem::path& dir);

// Replaces `target` with `bytes` so that a reader sees either the old or the new content: the bytes go to
// "<name>.tmp-<uuid>" beside the target, are flushed to disk, then renamed over it; the folder is flushed too.
// On any failure the temporary file is removed again and the target is left as it was.
// Errors: "create dir failed: ...", "write tmp failed: <tmp path>", "rename failed: <target>".
// `mode` is the permission of the new file (the temporary file is created with it, so the content is never
// readable more widely), subject to the process umask: owner-only unless the caller writes where the user chose.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             unsigned mode = kPrivateFileMode);

// Removes the temporary files the atomic writer leaves behind when the process is killed mid-write: files named
// "<name>.tmp-<uuid>" in `dir` and its subfolders (`max_depth` levels below it), whose last change is at least
// `min_age` old, so that a write in progress in another process is left alone. Returns how many were removed.
std::size_t remove_stale_temporary_files(const std::filesystem::path& dir, std::chrono::seconds min_age,
                                         int max_depth = 4);

// Creates (owner-only) or truncates the file, writes the bytes and flushes them to disk. Error "write failed: <path>"
// with the system error as cause.
Status write_file_flushed(const std::filesystem::path& path, std::string_view bytes);

// Flushes a folder's entries (after a create or rename in it) to disk; failures are ignored.
void sync_dir(const std::filesystem::path& dir);

// Reads a whole file. Error "read failed: <path>" with the system error as cause.
Result<std::string> read_file_bytes(const std::filesystem::path& path);
// The same, as bytes.
Result<std::vector<std::uint8_t>> read_file_byte_vector(const std::filesystem::path& path);

// Moves an unreadable store file aside as "<name>.bad-<UTC time>" so that a later save cannot destroy it.
// Returns the new path.
Result<std::filesystem::path> keep_aside(const std::filesystem::path& path);

}  // namespace qm
