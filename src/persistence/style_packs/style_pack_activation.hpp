#pragma once
// Changing the active style pack, and the common end of every style-pack change: bring the preferences into
// agreement with the packs, save them, tell the pages and rebuild the tray's style menu.
#include <functional>
#include <string_view>

#include "core/error.hpp"
#include "persistence/preferences/preferences_store.hpp"
#include "persistence/style_packs/style_pack_store.hpp"

namespace qm::stylepacks {

// What activation needs of the running application.
class StyleChangeHost {
public:
    virtual ~StyleChangeHost() = default;
    // Sends "prefs:changed" with the record to every window / to one window label. Failures are the host's to drop.
    virtual void emit_prefs_changed(const prefs::Preferences& prefs) = 0;
    virtual void emit_prefs_changed_to(std::string_view label, const prefs::Preferences& prefs) = 0;
    // Queues a task for the UI thread; false when it could not be queued.
    virtual bool post_to_ui_thread(std::function<void()> task) = 0;
    // The job that rebuilds the tray menu on the UI thread. It holds what it needs by value: it may run after
    // the host itself is gone.
    virtual std::function<Status()> tray_refresh_job() = 0;
};

// The shared state activation works on: both stores and the application.
struct StyleContext {
    prefs::PreferencesStore& preferences;
    StylePackStore& packs;
    StyleChangeHost& host;
};

// Syncs `prefs` with a copy of the packs, saves it, sends "prefs:changed" to every window and then to "main",
// and schedules the tray refresh. Answers the saved record, or the save's error (then nothing is sent).
Result<prefs::Preferences> apply_style_pack_change(StyleContext& ctx, prefs::Preferences prefs);
// The same, but the change is made to the current record inside the preferences store's read-modify-write, so a
// setting changed by another writer meanwhile is not lost.
Result<prefs::Preferences> apply_style_pack_change(StyleContext& ctx,
                                                   const std::function<void(prefs::Preferences&)>& change);

// Makes the pack active (enabling it first when needed) and answers it as stored afterwards.
Result<StylePack> set_active_style_pack(StyleContext& ctx, std::string_view id);
// Activates the built-in pack of the mode.
Status set_default_polish_mode(StyleContext& ctx, PolishMode mode);
// Posts the tray rebuild to the UI thread; a failed rebuild there is logged as a warning.
void schedule_tray_style_refresh(StyleChangeHost& host);

}  // namespace qm::stylepacks
