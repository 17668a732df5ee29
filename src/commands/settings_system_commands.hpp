#pragma once
// The system commands of the pages: what this platform offers, the network check, the input method's registration,
// the log export and the Android-only commands (get_platform_capabilities, check_network, get_windows_ime_status,
// export_error_log, open_external_url, the Android ones); the microphone level monitor
// (start_microphone_level_monitor, stop_microphone_level_monitor); the permission commands and settings panes
// (check/request_microphone_permission, trigger_microphone_prompt, check/request_accessibility_permission,
// open_system_settings); and the case picker (list_case_picker_cases, load_case_thumbnail,
// read_case_search_clipboard_text, show_case_picker, show_face_template_picker, show_main_experience).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core/error.hpp"
#include "platform/audio_capture.hpp"
#include "platform/clipboard.hpp"
#include "platform/registry_values.hpp"

namespace qm::commands {

struct SystemCommandServices {
    // The address the network check asks; empty: the default language-model service's host, path "/".
    std::string network_check_url;
    // The microphone devices (none: the process's audio host) and the consent settings (none: the process's).
    std::shared_ptr<platform::AudioHost> audio_host;
    std::shared_ptr<platform::RegistryValues> registry;
    // The clipboard of the case picker (none: the process's).
    std::shared_ptr<platform::Clipboard> clipboard;
    // Starts the desktop's settings program by argument list (none: the platform's detached launcher). Answers in
    // the ShellExecute convention.
    std::function<std::intptr_t(const std::vector<std::string>&)> launch;
};

// The desktop's settings program for a pane name ("sound", "accessibility", "microphone"; anything else: its home).
std::vector<std::string> system_settings_command(const std::string& pane);

// "https" / "http" / ...: the scheme of an absolute address, lower-cased; else the parser's reason.
TextOrError absolute_url_scheme(std::string_view url);

void add_settings_system_commands(CommandTable& table, SystemCommandServices options = {});

}  // namespace qm::commands
