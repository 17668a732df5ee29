#pragma once
// Keeps the preferences in agreement with the style packs: the active pack, the default and enabled polish
// modes, and the style system prompts copied from the built-in packs.
#include <string>
#include <vector>

#include "persistence/preferences/preferences.hpp"
#include "persistence/style_packs/style_pack.hpp"

namespace qm::stylepacks {

// Changes `prefs` in place so that, when the list holds an enabled pack: the active id names an enabled pack,
// the default mode is its base mode, the enabled modes are exactly the base modes of enabled packs (mode order),
// the style prompts equal the built-in packs' prompts and the custom additions are emptied once built-in packs
// exist. With no enabled pack nothing changes. Answers whether anything changed. Takes no lock, saves nothing.
bool sync_prefs_with_style_packs(prefs::Preferences& prefs, const std::vector<StylePack>& packs);
// The prompt part of the sync.
bool sync_builtin_prompts_to_prefs(prefs::Preferences& prefs, const std::vector<StylePack>& packs);

// "[Raw, Light]": a mode list as log lines print it.
std::string polish_mode_list_label(const std::vector<PolishMode>& modes);

}  // namespace qm::stylepacks
