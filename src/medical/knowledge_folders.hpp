#pragma once
// The knowledge folders as the pages work with them: both industry packs' folders prepared, the active pack
// switched, and the active pack's folder or the workspace folder prepared and opened in the file manager.
#include <string_view>

#include "medical/industry_packs.hpp"
#include "medical/workspace.hpp"

namespace qm::medical {

// The file manager's refusal: "ShellExecuteW failed: <code>".
inline constexpr std::string_view kOpenFolderFailed = "ShellExecuteW failed: ";

// Both packs' folders prepared; whether the new-media pack is active.
Result<bool> prepare_industry_packs(const Workspace& ws);
// The new-media pack when `pack_id` trimmed is "new_media_ip", else the medical pack: its folder prepared and the
// choice saved under the choice file's lock. Whether the new-media pack is now active.
Result<bool> set_active_industry_pack(const Workspace& ws, std::string_view pack_id);
// The active pack's folder prepared and described; with `reveal` also opened in the file manager.
Result<KnowledgeRootInfo> active_knowledge_root(const Workspace& ws, bool reveal);
// The workspace folder made, opened in the file manager and described with the active pack.
Result<KnowledgeRootInfo> reveal_workspace_root(const Workspace& ws);

}  // namespace qm::medical
