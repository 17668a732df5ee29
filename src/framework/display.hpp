#pragma once
// The display back end of the windows: WebKitGTK windows on a display, and headless otherwise (nothing is drawn,
// the window state is all there is).
#include <filesystem>
#include <functional>
#include <optional>

#include "framework/app.hpp"

namespace qm::framework {

struct FileDialogOptions;
struct MessageOptions;

bool display_available();
void display_init(const AppHandle& app);
void display_window_created(const AppHandle& app, const Window& window);
void display_pump();
void display_shutdown();
// Hands the window to the window manager's move-drag while the primary button is held (main thread only).
// False when the window has no view on a display, so there is nothing to move.
bool display_begin_move_drag(const std::string& label);
// True while the primary button is still held, that is while a move-drag goes on (main thread only).
bool display_primary_button_held();
// Takes the position the window has on the display into its window state, after the user moved it (main thread
// only); false when the window has no view.
bool display_take_window_position(const std::string& label);

// The dialogs on the display (main thread only). False when there is no display: nothing is shown and `done` is
// not called. Otherwise the dialog is shown above the window `options.parent` names and the call returns at once;
// `done` is called once, on the main thread, when the user closes the dialog (or with no choice when the display
// shuts down first).
enum class FileDialogKind { Open, Save };
bool display_file_dialog(FileDialogKind kind, const FileDialogOptions& options,
                         std::function<void(std::optional<std::filesystem::path>)> done);
bool display_message(const MessageOptions& options, std::function<void()> done);
bool display_confirm(const MessageOptions& options, std::function<void(bool)> done);

// Ends this process and starts the program anew with the same command line (used by AppHandle::restart).
[[noreturn]] void restart_process();

}  // namespace qm::framework
