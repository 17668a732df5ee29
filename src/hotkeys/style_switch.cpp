#include "hotkeys/style_switch.hpp"

#include <algorithm>
#include <iterator>

#include "framework/event_names.hpp"
#include "hotkeys/hotkey_service_parts.hpp"
#include "logging/logger.hpp"
#include "persistence/preferences/preferences_json.hpp"
#include "persistence/style_packs/style_pack_sync.hpp"

namespace qm::hotkeys {

void switch_to_previous_style_pack(HotkeyHost& host) {
    auto packs = host.style_packs_snapshot();
    std::vector<stylepacks::StylePack> enabled;
    std::ranges::copy_if(packs, std::back_inserter(enabled), [](const stylepacks::StylePack& p) { return p.enabled; });
    if (enabled.size() < 2) {
        log::info("[coord] switch style hotkey ignored: enabled style count <= 1");
        return;
    }
    std::string target;
    auto saved = host.update_preferences([&](prefs::Preferences& p) {
        auto it =
            std::ranges::find_if(enabled, [&](const stylepacks::StylePack& s) { return s.id == p.activeStylePackId; });
        std::size_t index = it == enabled.end() ? 0 : static_cast<std::size_t>(it - enabled.begin());
        target = (it != enabled.end() && index > 0) ? enabled[index - 1].id : enabled.back().id;
        p.activeStylePackId = target;
        stylepacks::sync_prefs_with_style_packs(p, enabled);
    });
    if (!saved) {
        log::warn("[coord] switch style hotkey 保存失败: {}", saved.error().message());
        return;
    }
    log::info("[coord] switch style hotkey changed active style pack to {}", saved->activeStylePackId);
    if (auto app = host.app_handle()) {
        (void)app.emit_text(event::kPrefsChanged, prefs::preferences_json(*saved));
        parts::run_on_main(app, [&host, app] {
            if (auto r = host.consumers().refresh_tray_menu(app); !r)
                log::warn("[tray] refresh style menu after switch style hotkey failed: {}", r.error().message());
        });
    }
}

}  // namespace qm::hotkeys
