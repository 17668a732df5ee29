#pragma once
// The style switch of the switch-style hotkey (and the pages' "switch_capsule_style"): the active style pack steps
// back through the enabled packs, from the first round to the last.
#include "hotkeys/hotkey_host.hpp"

namespace qm::hotkeys {

// With fewer than two enabled packs nothing changes (logged). Otherwise the step is decided on the stored record
// inside the store's read-modify-write, so a settings change saved meanwhile is kept; the pages get
// "prefs:changed" with the saved record and the tray's style menu is rebuilt on the main thread. A failed save
// changes nothing and is logged.
void switch_to_previous_style_pack(HotkeyHost& host);

}  // namespace qm::hotkeys
