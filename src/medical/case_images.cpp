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
    auto bytes = read_file_bytes(*path);
    if (!bytes) return failure(std::string(kReadFailed) + os_error_text(bytes.error().code()));
    if (bytes->empty() || bytes->size() > kCaseImageMaxBytes) return failure(std::string(kEmptyOrTooLarge));
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

Result<image::RgbaImage> decode_case_image(std::span<const std::uint8_t> bytes) {
    image::DecodeLimits limits;
    limits.max_pixels = kCaseImageMaxPixels;  // refused from the header, after the memory limit
    auto decoded = image::decode_rgba(bytes, limits);
    if (!decoded && decoded.error().kind == image::ImageError::Kind::PixelLimit)
        return failure(std::string(kTooManyPixels));
    if (!decoded) return failure(std::string(kDecodeFailed) + decoded.error().text);
    return std::move(*decoded);
}

Result<std::string> render_case_thumbnail(std::span<const std::uint8_t> bytes) {
    auto decoded = decode_case_image(bytes);
    if (!decoded) return failure(decoded.error());
    auto size = image::fit_into(decoded->width, decoded->height, kThumbnailBox, kThumbnailBox);
    auto small = image::resize_area(*decoded, size.width, size.height);
    decoded->pixels = {};
    auto png = image::encode_png(small);
    if (!png) return failure(std::string(kEncodeFailed) + png.error().text);
    return "data:image/png;base64," + image::base64(*png);
}

}  // namespace qm::medical
