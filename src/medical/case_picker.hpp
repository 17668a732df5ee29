#pragma once
// Opening the capsule's pickers: the main window is hidden, the capsule shown, and the picker's event sent to it.
// The case picker is opened by its command and by the case hotkey alike.
#include <string_view>

#include "core/error.hpp"
#include "framework/app.hpp"

namespace qm::medical {

qm::Status open_case_picker(const framework::AppHandle& app);
qm::Status open_face_template_picker(const framework::AppHandle& app);

}  // namespace qm::medical
