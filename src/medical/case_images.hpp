#pragma once
// Case images: reading an enabled case's picture and rendering its 96 x 96 PNG thumbnail as a data URL.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/image.hpp"
#include "medical/workspace.hpp"

namespace qm::medical {

inline constexpr std::uint64_t kCaseImageMaxBytes = 20'971'520;  // 20 MiB
inline constexpr std::uint64_t kCaseImageMaxPixels = 40'000'000;
inline constexpr std::uint32_t kThumbnailBox = 96;

// The bytes of the enabled case's image file (1 to 20 MiB).
Result<std::vector<std::uint8_t>> read_enabled_case_image(const Workspace& ws, const std::string& case_id);
// 8-bit RGBA under the 192 MiB decode limit and the 40,000,000-pixel limit.
Result<image::RgbaImage> decode_case_image(std::span<const std::uint8_t> bytes);
// "data:image/png;base64,..." of the image fitted into 96 x 96.
Result<std::string> render_case_thumbnail(std::span<const std::uint8_t> bytes);
// The same from an image file of at most `max_file_bytes`, read as it is decoded where the format allows (a PNG
// that is not interlaced): neither the file nor the full-size picture is held whole.
Result<std::string> render_case_thumbnail_file(const fs::path& path, std::uint64_t max_file_bytes = kCaseImageMaxBytes);

}  // namespace qm::medical
