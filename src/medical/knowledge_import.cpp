#include "medical/knowledge_import.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "core/private_files.hpp"
#include "core/time_format.hpp"
#include "core/utf.hpp"
#include "medical/industry_packs.hpp"

namespace qm::medical {

namespace {

constexpr std::string_view kUnnamedMaterial = "未命名资料";
constexpr std::string_view kAccepted[] = {"txt", "md", "markdown", "csv", "tsv", "xlsx"};

}  // namespace

Result<std::vector<std::string>> import_knowledge_files(const Workspace& ws, const std::vector<std::string>& paths) {
    const bool nm = load_active_industry_pack(ws);
    auto folder = prepare_active_industry_pack_folder(ws);
    if (!folder) return failure(folder.error());
    const fs::path target_dir = *folder / std::string(pack_section_folder(nm, 2)) / std::string(kImportFolderName);
    std::error_code ec;
    create_private_dirs(target_dir, ec);
    if (ec) return failure(os_error_text(ec));
    std::vector<std::string> names;
    for (std::size_t i = 0; i < paths.size() && i < kImportMaxPaths; ++i) {
        const fs::path source(paths[i]);
        std::error_code sec;
        if (!fs::is_regular_file(fs::status(source, sec)) || sec) continue;
        const std::string ext = lower_extension(source);
        if (ext.empty() || std::find(std::begin(kAccepted), std::end(kAccepted), ext) == std::end(kAccepted)) continue;
        auto size = fs::file_size(source, sec);
        if (sec) return failure(os_error_text(sec));
        const std::string raw_name = source.filename().string();
        if (size > kImportMaxBytes) {
            const std::string shown = utf::is_valid_utf8(raw_name) ? raw_name : std::string(kUnnamedMaterial);
            return failure(fmt::format("文件“{}”超过 20 MB，请压缩或拆分后再导入。", shown));
        }
        if (!utf::is_valid_utf8(raw_name)) return failure(std::string(kImportNameInvalid));
        const std::string name = windows_safe_file_name(raw_name);
        if (name.empty()) return failure(std::string(kImportNameInvalid));
        fs::path target = target_dir / name;
        if (fs::exists(fs::symlink_status(target, sec))) {
            std::string stem = source.stem().string();
            if (stem.empty() || !utf::is_valid_utf8(stem)) stem = "资料";
            stem = windows_safe_file_name(stem);
            const std::string stamp = timefmt::format_local(ws.clock().now(), "%Y%m%d-%H%M%S");
            target = target_dir / (stem + "-" + stamp + "." + ext);
            for (int k = 2; fs::exists(fs::symlink_status(target, sec)); ++k)
                target = target_dir / (stem + "-" + stamp + "-" + std::to_string(k) + "." + ext);
        }
        fs::copy_file(source, target, fs::copy_options::none, sec);
        if (sec) return failure(os_error_text(sec));
        make_private(target);  // the copy took the mode of the user's file
        names.push_back(target.filename().string());
    }
    if (names.empty()) return failure(std::string(kNothingImported));
    return names;
}

}  // namespace qm::medical
