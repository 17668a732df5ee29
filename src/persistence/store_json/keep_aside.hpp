#pragma once
// Keeping an unreadable store file out of harm's way before a store writes a fresh file in its place.
#include <filesystem>
#include <string_view>

#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "logging/logger.hpp"

namespace qm::store_json {

// Moves the file at `path` to "<name>.bad-<UTC time>" and logs a warning under the area tag (e.g. "[vocab]").
// `why` is the error that made the file unreadable. Fails, with nothing moved, when the rename fails; the caller
// must then not write over the file.
inline Status keep_unreadable_aside(const std::filesystem::path& path, std::string_view tag, const Error& why) {
    auto aside = keep_aside(path);
    if (!aside) {
        log::warn("{} cannot keep unreadable {} aside: {}", tag, path.string(), aside.error().full_text());
        return std::unexpected(aside.error());
    }
    log::warn("{} kept unreadable {} aside as {} ({})", tag, path.string(), aside->string(), why.full_text());
    return {};
}

}  // namespace qm::store_json
