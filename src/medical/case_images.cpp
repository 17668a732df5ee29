#include "medical/case_images.hpp"

#include "core/atomic_file.hpp"
#include "medical/cases.hpp"

namespace qm::medical {

namespace {
constexpr std::string_view kCaseMissing = "案例不存在或已停用，请刷新后重试。";
constexpr std::string_view kReadFailed = "读取案例图片失败：";
constexpr std::string_view kEmptyOrTooLarge = "案例图片为空或超过 20 MB。";
constexpr std::string_view kDecodeFailed = "案例图片解码失败：";
constexpr std::string_view kTooManyPixels = "案例图片像素超过 4000 万，无法复制";
constexpr std::string_view kEncodeFailed = "案例缩略图编码失败：";
}  // namespace

Result<std::vector<std::uint8_t>> read_enabled_case_image(const Workspace& ws, const std::string& case_id) {
    auto cases = load_medical_cases(ws);
    if (!cases) return failure(cases.error());
    const MedicalCaseItem* found = nullptr;
    for (const auto& c : *cases) {
        if (c.id == case_id && c.enabled) {
            found = &c;
            break;
        }
    }
    if (!found) return failure(std::string(kCaseMissing));
    auto path = resolve_case_image_path(ws, found->image_path);
    if (!path) return failure(path.error());
    // A file over the limit is refused from its size, before it is read.
    std::error_code ec;
    if (const auto size = fs::file_size(*path, ec); !ec && size > kCaseImageMaxBytes)
        return failure(std::string(kEmptyOrTooLarge));
    auto bytes = read_file_byte_vector(*path);
    if (!bytes) return failure(std::string(kReadFailed) + os_error_text(bytes.error().code()));
    if (bytes->empty() || bytes->size() > kCaseImageMaxBytes) return failure(std::string(kEmptyOrTooLarge));
    return std::move(*bytes);
}

namespace {

image::DecodeLimits case_image_limits() {
    image::DecodeLimits limits;
    limits.max_pixels = kCaseImageMaxPixels;  // refused from the header, after the memory limit
    return limits;
}

// A decoder's answer with the case image's texts.
Result<image::RgbaImage> case_image_answer(image::Result<image::RgbaImage> decoded) {
    if (!decoded && decoded.error().kind == image::ImageError::Kind::PixelLimit)
        return failure(std::string(kTooManyPixels));
    if (!decoded) return failure(std::string(kDecodeFailed) + decoded.error().text);
    return std::move(*decoded);
}

}  // namespace

Result<image::RgbaImage> decode_case_image(std::span<const std::uint8_t> bytes) {
    return case_image_answer(image::decode_rgba(bytes, case_image_limits()));
}

namespace {

// The data URL of a thumbnail's PNG.
Result<std::string> thumbnail_url(const Result<image::RgbaImage>& small) {
    if (!small) return failure(small.error());
    auto png = image::encode_png(*small);
    if (!png) return failure(std::string(kEncodeFailed) + png.error().text);
    return "data:image/png;base64," + image::base64(*png);
}

}  // namespace

Result<std::string> render_case_thumbnail(std::span<const std::uint8_t> bytes) {
    // Shrunk as it is decoded: the full-size picture is never held.
    return thumbnail_url(
        case_image_answer(image::decode_area_fitted(bytes, case_image_limits(), kThumbnailBox, kThumbnailBox)));
}

Result<std::string> render_case_thumbnail_file(const fs::path& path, std::uint64_t max_file_bytes) {
    auto small =
        image::decode_file_area_fitted(path, max_file_bytes, case_image_limits(), kThumbnailBox, kThumbnailBox);
    if (!small && small.error().kind == image::ImageError::Kind::Io)
        return failure(std::string(kReadFailed) + small.error().text);
    return thumbnail_url(case_image_answer(std::move(small)));
}

}  // namespace qm::medical
