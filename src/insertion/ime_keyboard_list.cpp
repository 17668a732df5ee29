#include "insertion/ime_keyboard_list.hpp"

#include "core/error.hpp"

namespace qm::insertion {

// This system has no keyboard list of input methods: there is nothing to show or hide, whatever the registration
// check finds (it and the permissions row keep reporting what they find), so every insertion mode can be chosen
// and a start has nothing to refuse. The registry-driven form in windows_ime_profile.hpp is the one for a system
// that has the list.
TextStatus apply_ime_keyboard_list_visibility(bool /*show_in_keyboard_list*/, prefs::WindowsInsertionMode /*mode*/) {
    return {};
}

}  // namespace qm::insertion
