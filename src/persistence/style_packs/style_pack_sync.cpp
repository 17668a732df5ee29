#include "persistence/style_packs/style_pack_sync.hpp"

#include <algorithm>

#include "logging/logger.hpp"
#include "persistence/store_json/polish_mode_text.hpp"
#include "persistence/style_packs/builtin_style_packs.hpp"

namespace qm::stylepacks {

std::string polish_mode_list_label(const std::vector<PolishMode>& modes) {
    std::string out = "[";
    for (std::size_t i = 0; i < modes.size(); ++i) {
        if (i) out += ", ";
        out += store_json::polish_mode_label(modes[i]);
    }
    return out + "]";
}

bool sync_builtin_prompts_to_prefs(prefs::Preferences& p, const std::vector<StylePack>& packs) {
    bool changed = false;
    bool any_builtin = false;
    for (PolishMode mode : store_json::kAllPolishModes) {
        auto it = std::find_if(packs.begin(), packs.end(), [&](const StylePack& pack) {
            return pack.kind == StylePackKind::Builtin && pack.base_mode == mode;
        });
        if (it == packs.end()) continue;
        any_builtin = true;
        if (p.styleSystemPrompts[mode] != it->prompt) {
            p.styleSystemPrompts[mode] = it->prompt;
            changed = true;
        }
    }
    if (!any_builtin) return changed;
    for (PolishMode mode : store_json::kAllPolishModes) {
        if (!p.customStylePrompts[mode].empty()) {
            p.customStylePrompts = prefs::CustomStylePrompts{};
            changed = true;
            break;
        }
    }
    return changed;
}

bool sync_prefs_with_style_packs(prefs::Preferences& p, const std::vector<StylePack>& packs) {
    std::vector<const StylePack*> enabled;
    for (const auto& pack : packs) {
        if (pack.enabled) enabled.push_back(&pack);
    }
    if (enabled.empty()) return false;

    auto find_enabled = [&](std::string_view id) -> const StylePack* {
        for (const StylePack* pack : enabled) {
            if (pack->id == id) return pack;
        }
        return nullptr;
    };
    const StylePack* target = find_enabled(p.activeStylePackId);
    if (!target) target = find_enabled(builtin_pack_id(p.defaultMode));
    if (!target) target = enabled.front();

    const std::string old_active = p.activeStylePackId;
    const PolishMode old_mode = p.defaultMode;
    const std::vector<PolishMode> old_modes = p.enabledModes;
    bool changed = false;
    if (p.activeStylePackId != target->id) {
        p.activeStylePackId = target->id;
        changed = true;
    }
    if (p.defaultMode != target->base_mode) {
        p.defaultMode = target->base_mode;
        changed = true;
    }
    std::vector<PolishMode> modes;
    for (PolishMode mode : store_json::kAllPolishModes) {
        if (std::any_of(enabled.begin(), enabled.end(),
                        [&](const StylePack* pack) { return pack->base_mode == mode; })) {
            modes.push_back(mode);
        }
    }
    if (modes != p.enabledModes) {
        p.enabledModes = std::move(modes);
        changed = true;
    }
    if (sync_builtin_prompts_to_prefs(p, packs)) changed = true;
    if (changed) {
        log::info("[style-pack] sync_prefs active:{}->{} default_mode:{}->{} enabled_modes:{}->{}", old_active,
                  p.activeStylePackId, store_json::polish_mode_label(old_mode),
                  store_json::polish_mode_label(p.defaultMode), polish_mode_list_label(old_modes),
                  polish_mode_list_label(p.enabledModes));
    }
    return changed;
}

}  // namespace qm::stylepacks
