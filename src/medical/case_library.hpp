#pragma once
// Changes of the case library, each one load-change-save of "cases.json" under the file's lock: a new case with
// its picture copied into the library's images folder, new texts, on/off, one place up or down, and deletion
// with the library's copy of the picture. Each answers the list as saved; every failure is the page's text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "medical/cases.hpp"
#include "medical/workspace.hpp"

namespace qm::medical {

inline constexpr std::string_view kCaseNotFound = "案例不存在，请刷新后重试。";
inline constexpr std::string_view kCaseImageUnreadable = "无法读取案例图片：";
inline constexpr std::string_view kCaseImageNotFile = "请选择一个案例图片。";
inline constexpr std::string_view kCaseImageTooLarge = "案例图片超过 20 MB，请压缩后再添加。";
inline constexpr std::string_view kCaseImageExtension = "案例图片仅支持 PNG、JPG、JPEG 和 WebP。";
inline constexpr std::string_view kCaseImageBroken = "案例图片格式损坏或无法识别：";
inline constexpr std::string_view kCaseImageTooManyPixels = "案例图片像素过大，请缩小到 4000 万像素以内。";

// The picture at `source_path` (PNG, JPG, JPEG or WebP; at most 20 MiB and 40 million pixels) is checked, copied
// as "<new id>.<extension>" into the images folder and appended as an enabled case with the checked texts. When
// the list cannot be saved the copy is removed again.
Result<std::vector<MedicalCaseItem>> create_medical_case(const Workspace& ws, const std::string& source_path,
                                                         std::string_view title, std::string_view description);
Result<std::vector<MedicalCaseItem>> update_medical_case(const Workspace& ws, const std::string& id,
                                                         std::string_view title, std::string_view description);
Result<std::vector<MedicalCaseItem>> set_medical_case_enabled(const Workspace& ws, const std::string& id,
                                                              bool enabled);
// A negative direction moves the case one place up, any other one place down; at the end of the list nothing
// changes and nothing is written.
Result<std::vector<MedicalCaseItem>> move_medical_case(const Workspace& ws, const std::string& id,
                                                       std::int32_t direction);
// Removes the case, renumbers the rest and, once the list is saved, deletes the library's copy of its picture
// (a failure of that clean-up is only logged).
Result<std::vector<MedicalCaseItem>> delete_medical_case(const Workspace& ws, const std::string& id);

}  // namespace qm::medical
