#pragma once
// A medical case's image put into the application the user works in: the window captured before the case picker
// took the focus is brought back, the image written to the clipboard and the paste shortcut sent; when that window
// cannot be brought back, the image is only copied.
#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qm::coord {

class Coordinator;

inline constexpr std::string_view kCaseMissing = "案例不存在或已停用，请刷新后重试。";
inline constexpr std::string_view kCaseImageCopyFailed = "案例图片复制失败，请检查图片后重试。";

// Body of the command copy_case_image_to_clipboard: "pasted" or "copied", or the error text.
TextOrError copy_case_image_to_clipboard(Coordinator& c, const std::string& case_id);

}  // namespace qm::coord
