#pragma once
// The style-pack commands of the pages: list, save, create from a template, enable (by id or by polish mode),
// activate (a pack or a mode's built-in pack), restore a built-in pack, delete, import from and export to a ZIP
// archive, and the runtime prompt preview. The archive commands run on the blocking pool, never on the page thread.
#include "commands/dispatcher.hpp"
#include "persistence/style_packs/zip_archive.hpp"

namespace qm::commands {

// `limits` bound what an imported archive may hold.
void add_style_pack_commands(CommandTable& table, stylepacks::ZipLimits limits = {});

}  // namespace qm::commands
