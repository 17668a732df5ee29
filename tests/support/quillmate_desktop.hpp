#pragma once
// What the tests that drive the whole program on a private X display share: xdotool, the check for a tool, the
// program's environment there, and its start with the main page's bridge connected.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/bridge_client.hpp"
#include "support/quillmate_process.hpp"

namespace qm::testsupport {

inline void xdotool(const std::string& args) {
    const std::string command = "xdotool " + args;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

inline bool tool_present(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The program on `display`: its folders under `dir` (which the caller creates), the account service at
// `account_base`, no session bus (the system credential store is unavailable and the credentials file counts),
// synthetic hotkey events accepted, and no page views (it reaches the display for hotkeys, typing and the
// clipboard only).
inline std::vector<std::string> quillmate_display_env(const std::filesystem::path& dir, const std::string& display,
                                                      const std::string& account_base) {
    return {
        "DISPLAY=" + display,
        "GDK_BACKEND=wayland",
        "WORDLARK_ACCEPT_SYNTHETIC_HOTKEY_EVENTS=1",
        "FERNCAST_API_BASE=" + account_base,
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string(),
        "APPDATA=" + (dir / "roaming").string(),
        "LOCALAPPDATA=" + (dir / "local").string(),
        "XDG_CONFIG_HOME=" + (dir / "config").string(),
        "XDG_RUNTIME_DIR=" + (dir / "run").string(),
        "HOME=" + (dir / "home").string(),
        "TMPDIR=" + (dir / "tmp").string(),
        "PATH=/usr/bin:/bin",
    };
}

// Starts the program with `env`, reads the main page's address from its output and connects to its bridge as
// that page.
inline void start_quillmate_with_page(const std::vector<std::string>& env, std::optional<Process>& quillmate,
                                      std::unique_ptr<BridgeClient>& page) {
    using namespace std::chrono_literals;
    quillmate.emplace(std::vector<std::string>{program().string()}, env, /*capture_stdout=*/true);
    auto url = quillmate->read_until(
        std::regex(R"(main window page: http://127\.0\.0\.1:(\d+)/\S*qm-token=([A-Za-z0-9_\-]+))"), 20s);
    ASSERT_TRUE(url) << "quillmate did not print its main page address";
    page = BridgeClient::connect(static_cast<uint16_t>(std::stoi((*url)[1])), (*url)[2]);
    ASSERT_TRUE(page) << "the main page's bridge refused the connection";
}

}  // namespace qm::testsupport
