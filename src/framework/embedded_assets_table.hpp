#pragma once
// The table the build generates from the page folders (see asset_packer/): four machine words per file, the URL
// path and the brotli-compressed content.
#include <cstddef>
#include <span>

namespace qm::framework::detail {

struct RawAsset {
    const char* path;
    std::size_t path_size;
    const char* data;  // brotli-compressed
    std::size_t data_size;
};

std::span<const RawAsset> generated_assets();

}  // namespace qm::framework::detail
