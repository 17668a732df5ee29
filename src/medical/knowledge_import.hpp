#pragma once
// Files the user imports into the active industry pack's knowledge folder ("用户导入资料" in its third section).
#include <string>
#include <string_view>
#include <vector>

#include "medical/workspace.hpp"

namespace qm::medical {

inline constexpr std::string_view kImportFolderName = "用户导入资料";
inline constexpr std::string_view kNothingImported = "没有可导入的文件。支持 TXT、Markdown、CSV、TSV 和 XLSX。";
inline constexpr std::string_view kImportNameInvalid = "导入文件名无效。";
inline constexpr std::uint64_t kImportMaxBytes = 20'971'520;
inline constexpr std::size_t kImportMaxPaths = 50;

// Copies the first 50 paths that are regular TXT, Markdown, CSV, TSV or XLSX files (the others are skipped); a
// name already taken gets "-<local time>" (and "-2", "-3", ...) before its extension. The names the copies got,
// in order; a file over 20 MiB, a name that is not UTF-8 and nothing to import are refusals.
Result<std::vector<std::string>> import_knowledge_files(const Workspace& ws, const std::vector<std::string>& paths);

}  // namespace qm::medical
