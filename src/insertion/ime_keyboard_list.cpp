#include "insertion/ime_keyboard_list.hpp"

#include "insertion/windows_ime_profile.hpp"

namespace qm::insertion {

std::expected<void, std::string> apply_ime_keyboard_list_visibility(bool show_in_keyboard_list,
                                                                    prefs::WindowsInsertionMode mode) {
    return apply_ime_keyboard_list_visibility(*platform::default_registry(), *platform::default_input_profiles(),
                                              show_in_keyboard_list, mode);
}

}  // namespace qm::insertion
