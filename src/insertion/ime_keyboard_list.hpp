#pragma once
// Showing WordlarkIme in the system keyboard list, or hiding it there, as this system allows: it has no such list,
// so the call succeeds and changes nothing.
#include <expected>
#include <string>

#include "core/error.hpp"
#include "persistence/preferences/enums.hpp"

namespace qm::insertion {

TextStatus apply_ime_keyboard_list_visibility(bool show_in_keyboard_list, prefs::WindowsInsertionMode mode);

}  // namespace qm::insertion
