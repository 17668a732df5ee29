// The program's style switch behind the switch-style hotkey: the hotkey service hands the action to the
// Coordinator's consumers, which step the stored active pack back through the enabled packs.
#include "coordinator/coordinator_hotkeys.hpp"
#include "hotkeys/hotkey_service.hpp"
#include "support/coordinator_fixture.hpp"

namespace qm::coord::testing {
namespace {

TEST_F(CoordinatorTest, TheSwitchStyleHotkeyStepsTheStoredActivePackBack) {
    make_coordinator();
    std::vector<std::string> enabled;
    {
        std::lock_guard lock(coord->style_packs->mutex());
        auto& packs = coord->style_packs->packs_locked();
        ASSERT_GE(packs.size(), 2u);
        for (auto& p : packs) {
            p.enabled = true;
            enabled.push_back(p.id);
        }
    }
    change_prefs([&](prefs::Preferences& p) { p.activeStylePackId = enabled[1]; });
    auto service = install_global_hotkeys(*coord);
    log::Capture capture;

    service->handle_action_hotkey(hotkeys::ActionHotkeyKind::SwitchStyle);
    EXPECT_EQ(coord->preferences_snapshot().activeStylePackId, enabled[0]);
    // From the first enabled pack it wraps round to the last.
    service->switch_style_on_hotkey();
    EXPECT_EQ(coord->preferences_snapshot().activeStylePackId, enabled.back());
    EXPECT_TRUE(capture.contains("[coord] switch style hotkey changed active style pack to " + enabled.back()));
    EXPECT_FALSE(capture.contains("本版本没有风格切换"));
}

}  // namespace
}  // namespace qm::coord::testing
