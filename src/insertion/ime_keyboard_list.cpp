#include "insertion/ime_keyboard_list.hpp"

namespace qm::insertion {

std::expected<void, std::string> apply_ime_keyboard_list_visibility(bool show_in_keyboard_list,
                                                                    prefs::WindowsInsertionMode mode) {
    if (mode != prefs::WindowsInsertionMode::Tsf && !show_in_keyboard_list) {
        return std::unexpected(
            std::string("WordlarkIme is not installed; it cannot be hidden from the keyboard list yet"));
    }
    return {};
}

}  // namespace qm::insertion
