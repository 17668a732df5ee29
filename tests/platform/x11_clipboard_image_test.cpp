// Images another X client (xclip) offers as image/png: any application's data, decoded by the program's image
// decoders under their limits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/clipboard.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/large_png.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

// Polls until the clipboard answers with an image or a failure (the other client took it over), or the time is
// up.
Result<std::optional<ClipboardImage>> wait_for_image(Clipboard& clipboard) {
    Result<std::optional<ClipboardImage>> image = std::optional<ClipboardImage>();
    testsupport::eventually([&] {
        image = clipboard.read_image();
        return !image || *image;
    }, 20s);
    return image;
}

TEST(X11ClipboardImageTest, AnotherClientsPngIsDecodedWithinTheLimits) {
    testsupport::XvfbDisplay display;
    if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
    auto clipboard = open_x11_clipboard();
    ASSERT_TRUE(clipboard);
    testsupport::TempDir dir;
    const auto picture = dir.path() / "red.png";
    ASSERT_EQ(std::system(("convert -size 3x2 xc:'rgb(255,0,0)' '" + picture.string() + "'").c_str()), 0);
    const auto gif = dir.path() / "red.gif";
    ASSERT_EQ(std::system(("convert -size 3x2 xc:red '" + gif.string() + "'").c_str()), 0);

    {
        testsupport::ChildProcess owner({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i",
                                         picture.string()});
        auto image = wait_for_image(*clipboard);
        ASSERT_TRUE(image.has_value()) << image.error().message();
        ASSERT_TRUE(image->has_value());
        EXPECT_EQ((*image)->width, 3u);
        EXPECT_EQ((*image)->height, 2u);
        EXPECT_EQ(std::vector<int>((*image)->rgba.begin(), (*image)->rgba.begin() + 4),
                  (std::vector<int>{255, 0, 0, 255}));
    }
    {
        // A 1 x 1 picture followed by 48 MiB of compressed zeros: only its one row is decoded.
        testsupport::ChildProcess owner({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i",
                                         QM_SOURCE_DIR "/fuzz/corpus/image_decode/one_pixel_bomb_png"});
        auto image = wait_for_image(*clipboard);
        ASSERT_TRUE(image.has_value()) << image.error().message();
        ASSERT_TRUE(image->has_value());
        EXPECT_EQ((*image)->width, 1u);
        EXPECT_EQ((*image)->height, 1u);
    }
    {
        // GIF content labelled image/png is not decoded.
        testsupport::ChildProcess owner({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i",
                                         gif.string()});
        // Read until xclip owns the clipboard: then the read fails instead of finding no picture.
        auto image = wait_for_image(*clipboard);
        EXPECT_FALSE(image.has_value());
    }
}

// Pictures above the pixel limit are handed over by the size their header names, without their pixels, whether
// or not the decoder could have taken them: one column over the limit, and one the decoder would refuse.
TEST(X11ClipboardImageTest, PicturesAboveThePixelLimitComeByTheirSizeAlone) {
    testsupport::XvfbDisplay display;
    if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
    auto clipboard = open_x11_clipboard();
    ASSERT_TRUE(clipboard);
    testsupport::TempDir dir;
    struct Case {
        std::uint32_t width, height;
    };
    for (Case c : {Case{4001, 10000}, Case{10000, 6000}, Case{70000, 700}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto picture = dir.path() / ("big-" + std::to_string(c.width) + ".png");
        std::string why;
        ASSERT_TRUE(testsupport::write_grey_png(picture, c.width, c.height, &why)) << why;
        testsupport::ChildProcess owner({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i",
                                         picture.string()});
        auto image = wait_for_image(*clipboard);
        ASSERT_TRUE(image.has_value()) << image.error().message();
        ASSERT_TRUE(image->has_value());
        EXPECT_EQ((*image)->width, c.width);
        EXPECT_EQ((*image)->height, c.height);
        EXPECT_TRUE((*image)->rgba.empty());
    }
}

}  // namespace
}  // namespace qm::platform
