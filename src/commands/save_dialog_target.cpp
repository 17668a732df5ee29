#include "commands/save_dialog_target.hpp"

#include <filesystem>
#include <string>

#include "framework/plugins.hpp"

namespace qm::commands {

bool chosen_in_save_dialog(const Call& call, std::string_view path) {
    auto* dialogs = call.app().plugin<framework::DialogPlugin>();
    return dialogs && dialogs->take_saved_path(call.window_label(), std::filesystem::path(std::string(path)));
}

}  // namespace qm::commands
