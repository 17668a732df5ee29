#include "medical/knowledge_folders.hpp"

#include <mutex>
#include <string>

#include "core/private_files.hpp"
#include "core/text.hpp"

namespace qm::medical {

namespace {

TextStatus open_folder(const Workspace& ws, const fs::path& folder) {
    auto code = ws.opener().shell_execute("open", folder.string());
    if (code > 32) return {};
    return failure(std::string(kOpenFolderFailed) + std::to_string(code));
}

}  // namespace

Result<bool> prepare_industry_packs(const Workspace& ws) {
    for (bool new_media : {false, true})
        if (auto ok = prepare_industry_pack_folder(ws, new_media); !ok) return failure(ok.error());
    return load_active_industry_pack(ws);
}

Result<bool> set_active_industry_pack(const Workspace& ws, std::string_view pack_id) {
    const bool new_media = text::trim(pack_id) == kNewMediaPackId;
    if (auto ok = prepare_industry_pack_folder(ws, new_media); !ok) return failure(ok.error());
    auto root = ws.knowledge_root_dir();
    if (!root) return failure(root.error());
    std::lock_guard lock(ws.file_lock(*root / std::string(kActivePackFileName)));
    if (auto saved = save_active_industry_pack(ws, new_media); !saved) return failure(saved.error());
    return new_media;
}

Result<KnowledgeRootInfo> active_knowledge_root(const Workspace& ws, bool reveal) {
    if (reveal) {
        const bool new_media = load_active_industry_pack(ws);
        auto folder = prepare_active_industry_pack_folder(ws);
        if (!folder) return failure(folder.error());
        if (auto opened = open_folder(ws, *folder); !opened) return failure(opened.error());
        return knowledge_root_info(*folder, new_media);
    }
    auto folder = prepare_active_industry_pack_folder(ws);
    if (!folder) return failure(folder.error());
    return knowledge_root_info(*folder, load_active_industry_pack(ws));
}

Result<KnowledgeRootInfo> reveal_workspace_root(const Workspace& ws) {
    auto folder = ws.workspace_root_dir();
    if (!folder) return failure(folder.error());
    std::error_code ec;
    create_private_dirs(*folder, ec);
    if (ec) return failure(os_error_text(ec));
    if (auto opened = open_folder(ws, *folder); !opened) return failure(opened.error());
    return knowledge_root_info(*folder, load_active_industry_pack(ws));
}

}  // namespace qm::medical
