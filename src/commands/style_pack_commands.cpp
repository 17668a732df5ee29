#include "commands/style_pack_commands.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "commands/coordinator_state.hpp"
#include "commands/replies.hpp"
#include "commands/save_dialog_target.hpp"
#include "commands/style_args.hpp"
#include "commands/style_pack_preview.hpp"
#include "coordinator/coordinator.hpp"
#include "core/error.hpp"
#include "core/utf.hpp"
#include "logging/logger.hpp"
#include "persistence/store_json/polish_mode_text.hpp"
#include "persistence/style_packs/builtin_style_packs.hpp"
#include "persistence/style_packs/style_pack_activation.hpp"
#include "persistence/style_packs/style_pack_archive.hpp"

namespace qm::commands {

namespace {

using stylepacks::StylePack;
using stylepacks::StylePackStore;

constexpr std::string_view kFallbackActivePack = "builtin.light";

using PackArg = Decoded<&decode_style_pack>;
using ModeArg = Decoded<&decode_polish_mode>;

// What a style-pack command works with: the Coordinator and, for the commands that tell the application about
// a change, the style context through the shell's change host.
struct StyleCall {
    std::shared_ptr<coord::Coordinator> coordinator;
    std::shared_ptr<stylepacks::StyleChangeHost> host;
    std::unique_ptr<stylepacks::StyleContext> context;

    StylePackStore& packs() { return *coordinator->style_packs; }
};

// The style call of a command that has read the Coordinator among its arguments.
StyleCall style_call(std::shared_ptr<coord::Coordinator> c, const Call& call, bool with_app) {
    StyleCall sc;
    sc.coordinator = std::move(c);
    if (with_app) {
        sc.host = sc.coordinator->services().shell->style_change_host(call.app());
        sc.context = std::make_unique<stylepacks::StyleContext>(
            stylepacks::StyleContext{*sc.coordinator->preferences, *sc.coordinator->style_packs, *sc.host});
    }
    return sc;
}

// The apply step: syncs the current preferences (after `change`) with the packs, saves them, sends
// "prefs:changed" and schedules the tray refresh.
TextResult<prefs::Preferences> apply_change(StyleCall& sc, const std::function<void(prefs::Preferences&)>& change) {
    auto saved = stylepacks::apply_style_pack_change(*sc.context, change);
    if (!saved) return std::unexpected(saved.error().message());
    return std::move(*saved);
}

void no_change(prefs::Preferences&) {}

// Disabling the active pack hands the active role to "builtin.light" before the sync picks the final one.
std::function<void(prefs::Preferences&)> active_pack_rule(std::string id, bool enabled) {
    return [id = std::move(id), enabled](prefs::Preferences& p) {
        if (!enabled && p.activeStylePackId == id) p.activeStylePackId = std::string(kFallbackActivePack);
    };
}

}  // namespace

void add_style_pack_commands(CommandTable& table, stylepacks::ZipLimits limits) {
    table.add_sync("list_style_packs", with_args<CoordState>({"coord"}, [](Call&, const CoordPtr& c) -> Reply {
        const prefs::Preferences prefs = c->preferences_snapshot();
        return reply_text(
            stylepacks::serialize_style_packs(stylepacks::list_style_packs(*c->style_packs, prefs.activeStylePackId)));
    }));

    table.add_sync("save_style_pack", with_args<CoordState, PackArg>({"coord", "stylePack"},
        [](Call& call, CoordPtr& c, const StylePack& pack) -> Reply {
            StyleCall sc = style_call(std::move(c), call, true);
            log::info("[style-pack] command save id={} kind={} base_mode={}", pack.id,
                      stylepacks::style_pack_kind_label(pack.kind), store_json::polish_mode_label(pack.base_mode));
            auto saved = stylepacks::save_style_pack(sc.packs(), pack);
            if (!saved) return reject(saved.error().message());
            if (saved->kind == stylepacks::StylePackKind::Builtin) {
                if (auto applied = apply_change(sc, no_change); !applied) return reject(applied.error());
            }
            return reply_text(stylepacks::serialize_style_pack(*saved));
        }));

    table.add_sync("create_style_pack_from_template", with_args<CoordState, PackArg>({"coord", "template"},
        [](Call& call, CoordPtr& c, const StylePack& templ) -> Reply {
            StyleCall sc = style_call(std::move(c), call, true);
            log::info("[style-pack] command create_from_template name={} base_mode={}", templ.name,
                      store_json::polish_mode_label(templ.base_mode));
            auto created = stylepacks::create_style_pack_from_template(sc.packs(), templ);
            if (!created) return reject(created.error().message());
            if (auto applied = apply_change(sc, no_change); !applied) return reject(applied.error());
            return reply_text(stylepacks::serialize_style_pack(*created));
        }));

    table.add_sync("set_style_pack_enabled", with_args<CoordState, std::string, bool>({"coord", "id", "enabled"},
        [](Call& call, CoordPtr& c, const std::string& id, bool enabled) -> Reply {
            StyleCall sc = style_call(std::move(c), call, true);
            log::info("[style-pack] command set_enabled requested id={} enabled={}", id, enabled);
            if (auto done = stylepacks::set_style_pack_enabled(sc.packs(), id, enabled); !done)
                return reject(done.error().message());
            auto applied = apply_change(sc, active_pack_rule(id, enabled));
            if (!applied) return reject(applied.error());
            return reply_text(stylepacks::serialize_style_packs(
                stylepacks::list_style_packs(sc.packs(), applied->activeStylePackId)));
        }));

    table.add_sync("set_style_enabled", with_args<CoordState, ModeArg, bool>({"coord", "mode", "enabled"},
        [](Call& call, CoordPtr& c, prefs::PolishMode mode, bool enabled) -> Reply {
            StyleCall sc = style_call(std::move(c), call, true);
            const std::string id = stylepacks::builtin_pack_id(mode);
            log::info("[style-pack] compat set_style_enabled mode={} pack_id={} enabled={}",
                      store_json::polish_mode_label(mode), id, enabled);
            if (auto done = stylepacks::set_style_pack_enabled(sc.packs(), id, enabled); !done)
                return reject(done.error().message());
            if (auto applied = apply_change(sc, active_pack_rule(id, enabled)); !applied)
                return reject(applied.error());
            return reply_null();
        }));

    table.add_sync("set_active_style_pack", with_args<CoordState, std::string>({"coord", "id"},
        [](Call& call, CoordPtr& c, const std::string& id) -> Reply {
            StyleCall sc = style_call(std::move(c), call, true);
            auto pack = stylepacks::set_active_style_pack(*sc.context, id);
            if (!pack) return reject(pack.error().message());
            return reply_text(stylepacks::serialize_style_pack(*pack));
        }));

    table.add_sync("set_default_polish_mode", with_args<CoordState, ModeArg>({"coord", "mode"},
        [](Call& call, CoordPtr& c, prefs::PolishMode mode) -> Reply {
            StyleCall sc = style_call(std::move(c), call, true);
            if (auto done = stylepacks::set_default_polish_mode(*sc.context, mode); !done)
                return reject(done.error().message());
            return reply_null();
        }));

    table.add_sync("reset_builtin_style_pack", with_args<CoordState, std::string>({"coord", "id"},
        [](Call& call, CoordPtr& c, const std::string& id) -> Reply {
            StyleCall sc = style_call(std::move(c), call, true);
            log::info("[style-pack] command reset_builtin requested id={}", id);
            auto restored = stylepacks::reset_builtin_style_pack(sc.packs(), id);
            if (!restored) return reject(restored.error().message());
            if (auto applied = apply_change(sc, no_change); !applied) return reject(applied.error());
            return reply_text(stylepacks::serialize_style_pack(*restored));
        }));

    table.add_sync("delete_style_pack", with_args<CoordState, std::string>({"coord", "id"},
        [](Call& call, CoordPtr& c, const std::string& id) -> Reply {
            StyleCall sc = style_call(std::move(c), call, true);
            const prefs::Preferences before = sc.coordinator->preferences_snapshot();
            log::info("[style-pack] command delete requested id={}", id);
            if (auto done = stylepacks::delete_style_pack(sc.packs(), id); !done) return reject(done.error().message());
            if (before.activeStylePackId != id) {
                stylepacks::schedule_tray_style_refresh(*sc.host);
                return reply_null();
            }
            auto applied = apply_change(sc, [&](prefs::Preferences& p) {
                if (p.activeStylePackId == id) p.activeStylePackId = std::string(kFallbackActivePack);
            });
            if (!applied) return reject(applied.error());
            return reply_null();
        }));

    // Reading and writing archives is file work of unbounded length: it runs on the blocking pool.
    table.add_async("import_style_pack_from_zip", with_args<CoordState, std::string>({"coord", "zipPath"},
        [limits](Call& call, CoordPtr& c, const std::string& zip_path) -> Reply {
            StyleCall sc = style_call(std::move(c), call, false);
            log::info("[style-pack] command import requested zip_path={}", zip_path);
            auto pack = stylepacks::import_style_pack_from_zip(sc.packs(), zip_path, limits);
            if (!pack) return reject(pack.error().message());
            return reply_text(stylepacks::serialize_style_pack(*pack));
        }));

    table.add_async("export_style_pack_to_zip", with_args<CoordState, std::string, std::string>(
        {"coord", "id", "targetPath"},
        [](Call& call, CoordPtr& c, const std::string& id, const std::string& target) -> Reply {
            StyleCall sc = style_call(std::move(c), call, false);
            log::info("[style-pack] command export requested id={} target_path={}", id, target);
            if (!chosen_in_save_dialog(call, target)) {
                log::warn("[style-pack] export refused: {} was not chosen in this window's save dialog", target);
                return reject(std::string(kNotTheChosenSavePath));
            }
            if (auto done = stylepacks::export_style_pack_to_zip(sc.packs(), id, target); !done)
                return reject(done.error().message());
            return reply_string(target);
        }));

    table.add_sync("preview_style_pack_runtime", with_args<CoordState, PackArg>({"coord", "stylePack"},
        [](Call& call, CoordPtr& c, const StylePack& pack) -> Reply {
            StyleCall sc = style_call(std::move(c), call, false);
            log::info("[style-pack] command preview_runtime id={} base_mode={} prompt_chars={}", pack.id,
                      store_json::polish_mode_label(pack.base_mode), utf::count_scalars(pack.prompt));
            return reply_text(serialize_runtime_preview(preview_style_pack_runtime(*sc.coordinator, pack)));
        }));
}

}  // namespace qm::commands
