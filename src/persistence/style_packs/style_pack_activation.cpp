#include "persistence/style_packs/style_pack_activation.hpp"

#include "framework/event_names.hpp"
#include "logging/logger.hpp"
#include "persistence/store_json/polish_mode_text.hpp"
#include "persistence/style_packs/builtin_style_packs.hpp"
#include "persistence/style_packs/style_pack_sync.hpp"

namespace qm::stylepacks {
namespace {

std::vector<StylePack> copy_packs(const StylePackStore& store) {
    std::lock_guard lock(store.mutex());
    return store.packs_locked();
}

prefs::Preferences announce(StyleContext& ctx, prefs::Preferences saved) {
    ctx.host.emit_prefs_changed(saved);
    ctx.host.emit_prefs_changed_to(window::kMain, saved);
    schedule_tray_style_refresh(ctx.host);
    return saved;
}

}  // namespace

void schedule_tray_style_refresh(StyleChangeHost& host) {
    host.post_to_ui_thread([job = host.tray_refresh_job()] {
        if (auto done = job(); !done) {
            log::warn("[tray] refresh after style change failed: {}", done.error().message());
        }
    });
}

Result<prefs::Preferences> apply_style_pack_change(StyleContext& ctx, prefs::Preferences prefs) {
    const std::vector<StylePack> packs = copy_packs(ctx.packs);  // the store's mutex is released again here
    sync_prefs_with_style_packs(prefs, packs);
    if (auto saved = prefs::save_preferences(ctx.preferences, prefs); !saved) return fail(saved.error());
    return announce(ctx, std::move(prefs));
}

Result<prefs::Preferences> apply_style_pack_change(StyleContext& ctx,
                                                   const std::function<void(prefs::Preferences&)>& change) {
    const std::vector<StylePack> packs = copy_packs(ctx.packs);
    auto saved = ctx.preferences.update([&](prefs::Preferences& p) {
        change(p);
        sync_prefs_with_style_packs(p, packs);
    });
    if (!saved) return fail(saved.error());
    return announce(ctx, std::move(*saved));
}

Result<StylePack> set_active_style_pack(StyleContext& ctx, std::string_view id) {
    auto pack = get_style_pack(ctx.packs, id);
    if (!pack) return fail(pack.error());
    log::info("[style-pack] activate helper requested id={} kind={} base_mode={} enabled={}", pack->id,
              style_pack_kind_label(pack->kind), store_json::polish_mode_label(pack->base_mode), pack->enabled);
    if (!pack->enabled) {
        if (auto enabled = set_style_pack_enabled(ctx.packs, id, true); !enabled) return fail(enabled.error());
    }
    const std::string active(id);
    auto applied = apply_style_pack_change(ctx, [&](prefs::Preferences& p) { p.activeStylePackId = active; });
    if (!applied) return fail(applied.error());
    log::info("[style-pack] activate helper applied id={}", active);
    return get_style_pack(ctx.packs, id);
}

Status set_default_polish_mode(StyleContext& ctx, PolishMode mode) {
    const std::string id = builtin_pack_id(mode);
    log::info("[style-pack] activate builtin mode helper mode={} pack_id={}", store_json::polish_mode_label(mode), id);
    auto pack = set_active_style_pack(ctx, id);
    if (!pack) return fail(pack.error());
    return {};
}

}  // namespace qm::stylepacks
