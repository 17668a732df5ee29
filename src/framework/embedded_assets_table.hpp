#pragma once
// The table the build generates from the page folders (see embed_assets.cmake).
#include <span>
#include <string_view>

namespace qm::framework::detail {

struct RawAsset {
    std::string_view path;
    std::string_view data;
};

std::span<const RawAsset> generated_assets();

}  // namespace qm::framework::detail
