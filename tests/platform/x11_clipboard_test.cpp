// The copied file list of the X clipboard, offered by another X client (xclip) as text/uri-list.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/clipboard.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

// Polls until the clipboard answers with something other than "no file list" (the other client took it over),
// or the time is up.
Result<std::optional<std::vector<std::string>>> wait_for_files(Clipboard& clipboard) {
    Result<std::optional<std::vector<std::string>>> files = std::optional<std::vector<std::string>>();
    testsupport::eventually([&] {
        files = clipboard.copied_files();
        return !files || *files;
    }, 20s);
    return files;
}

TEST(X11ClipboardTest, CopiedFilesComeFromAnotherClientsUriList) {
    testsupport::XvfbDisplay display;
    if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
    auto clipboard = open_x11_clipboard();
    ASSERT_TRUE(clipboard);

    // Nothing on the clipboard yet.
    auto none = clipboard->copied_files();
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    testsupport::TempDir dir;
    const auto list = dir.path() / "copied.uris";
    testsupport::write_text(list,
                            "# copied by a file manager\r\n"
                            "file:///tmp/%E5%AE%A2%E6%88%B7/face%20one.PNG\r\n"
                            "file://localhost/home/user/b.jpg\r\n"
                            "file://otherhost/share/c.png\r\n"
                            "https://example.test/d.png\r\n");
    testsupport::ChildProcess owner({"xclip", "-quiet", "-selection", "clipboard", "-t", "text/uri-list", "-i",
                                     list.string()});
    auto files = wait_for_files(*clipboard);
    ASSERT_TRUE(files.has_value()) << files.error().message();
    ASSERT_TRUE(files->has_value());
    EXPECT_EQ(**files, (std::vector<std::string>{"/tmp/客户/face one.PNG", "/home/user/b.jpg"}));

    // Once this program writes text, it owns the clipboard and there is no file list.
    ASSERT_TRUE(clipboard->write_text("文字").has_value());
    auto after = clipboard->copied_files();
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());
}

}  // namespace
}  // namespace qm::platform
