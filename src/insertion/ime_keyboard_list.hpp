#pragma once
// Showing WordlarkIme in the system keyboard list, or hiding it there.
#include <expected>
#include <string>

#include "persistence/preferences/enums.hpp"

namespace qm::insertion {

// The input processor is not registered on this platform, so nothing changes; hiding it (mode not tsf, flag
// false) is reported as impossible.
std::expected<void, std::string> apply_ime_keyboard_list_visibility(bool show_in_keyboard_list,
                                                                    prefs::WindowsInsertionMode mode);

}  // namespace qm::insertion
