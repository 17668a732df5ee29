#pragma once
// The program's own folders and files are the user's alone: folders are made owner-only (0700) and files
// owner-only (0600), whatever the umask; copies brought in from elsewhere lose the group and other bits of their
// source; and a tree written by an older run is tightened the same way. Files the user exports to a place of their
// choice are not made here: they keep the mode the umask gives.
#include <filesystem>
#include <system_error>

namespace qm {

inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateFolderMode = 0700;
// A file written where the user chose (an export): what the umask leaves of 0666, as any program's new file.
inline constexpr unsigned kUserFileMode = 0666;

// Creates the folder and every missing parent, each new one owner-only. `ec` as std::filesystem sets it.
void create_private_dirs(const std::filesystem::path& dir, std::error_code& ec);

// Takes the group and other permissions off one file or folder (a link is left alone); failures are ignored.
void make_private(const std::filesystem::path& path);

// Takes the group and other permissions off the folder and everything below it, never following a link.
// Returns how many entries were changed.
std::size_t make_private_tree(const std::filesystem::path& root);

}  // namespace qm
