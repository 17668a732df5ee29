#pragma once
// The one procedure through which a whole new settings record replaces the current one: the hotkeys of the new
// record are validated, the keyboard list and the credential vault's active speech provider follow it, the record is
// written, and the hotkey listeners whose bindings changed are re-registered. A step that fails undoes what the
// earlier steps changed outside the record, so that the keyboard list, the vault and the stored record agree.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "persistence/preferences/preferences.hpp"

namespace qm::settings {

// The hotkey listeners that a settings change can re-register, in the order they are restarted.
enum class ListenerRestart {
    DictationBridge,  // the dictation listener's bridge (binding or mode changed)
    Combo,            // the dictation chord's registration
    Qa,
    Translation,
    SwitchStyle,
    OpenApp,
    ClipboardReply,
};

// What the procedure works on. The program fills it from the Coordinator and the hotkey service; tests replace any
// member to watch or fail a step.
struct SettingsApplyServices {
    // A copy of the current record, taken under the preferences lock.
    std::function<prefs::Preferences()> snapshot;
    // Writes the whole record atomically under the preferences lock; the in-memory record changes only on success.
    std::function<TextStatus(prefs::Preferences)> save;
    // Read-modify-write under the preferences lock; gives the stored record.
    std::function<TextResult<prefs::Preferences>(const std::function<void(prefs::Preferences&)>&)> update;
    // Shows or hides the input method in the system keyboard list.
    std::function<TextStatus(bool show, prefs::WindowsInsertionMode mode)> apply_keyboard_list;
    // Makes the credential vault name this speech provider as the active one.
    std::function<TextStatus(const std::string& provider)> sync_active_asr_provider;
    // Re-registers one listener from the current record; reports its own failures in the log.
    std::function<void(ListenerRestart)> restart_listener;
};

// "codingAgentEnabled" false and the three coding-agent hotkeys absent; nothing else changes.
void disable_coding_agent_prefs(prefs::Preferences& p);

// The hotkey checks of a new record, in their fixed order: the first refusal's message, or none.
std::optional<std::string> validate_settings_hotkeys(const prefs::Preferences& p);

// Replaces the current record by `next` (converted and normalised by the caller). Error: a validation message, the
// text of the failed step, or that text with the failed roll-back appended.
TextStatus apply_settings_change(const SettingsApplyServices& services, prefs::Preferences next);

// The same for a change of single keys (the update channel and the like): the record is validated and applied as
// above, but it is written by a read-modify-write of the stored record, so that two such changes made at once both
// survive.
TextStatus apply_settings_key_change(const SettingsApplyServices& services,
                                     const std::function<void(prefs::Preferences&)>& change);

// A page's edit of a record it read earlier (`base`): only the keys in which `edited` differs from it are applied,
// as a key change of the record as it is now, so that what another view, window or command stored since then
// stays. `prepare` runs on the changed record before it is checked and written.
TextStatus apply_settings_edit(const SettingsApplyServices& services, const prefs::Preferences& base,
                               const prefs::Preferences& edited,
                               const std::function<void(prefs::Preferences&)>& prepare);

// Texts of the procedure.
inline constexpr std::string_view kSideSpecificRefused =
    "Side-specific modifier shortcuts are only supported for dictation start/stop.";
inline constexpr std::string_view kNeedsCombination = "该快捷键需要使用组合键或非修饰主键";
inline constexpr std::string_view kKeyboardRollbackFailed =
    "; additionally failed to rollback keyboard list visibility: ";
inline constexpr std::string_view kProviderRestoreFailed = "; additionally failed to restore active ASR provider: ";
inline constexpr std::string_view kProviderConsistencyFailed =
    "; additionally failed to preserve active ASR provider consistency: ";
// A key change that other changes kept overtaking while it was applied.
inline constexpr std::string_view kChangedMeanwhile = "设置在保存时一直被其他操作修改，请稍后再试";

}  // namespace qm::settings
