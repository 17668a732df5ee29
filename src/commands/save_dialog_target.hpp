#pragma once
// The commands that write a file where the user wants it (the error log, a style pack's archive) write only to the
// path the program's own save dialog has just returned to the calling window: a page cannot name another file to
// overwrite.
#include <string_view>

#include "commands/dispatcher.hpp"

namespace qm::commands {

inline constexpr std::string_view kNotTheChosenSavePath =
    "只能保存到刚才在保存窗口里选定的位置，请重新点导出，在保存窗口里选择保存位置。";

// True, once, when `path` is what the last save dialog of the calling window returned.
bool chosen_in_save_dialog(const Call& call, std::string_view path);

}  // namespace qm::commands
