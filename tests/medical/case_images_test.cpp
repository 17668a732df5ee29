// Case image decoding and thumbnails, from pictures made by ImageMagick.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "core/atomic_file.hpp"
#include "image/image.hpp"
#include "medical/case_images.hpp"
#include "medical/cases.hpp"
#include "medical_fixture.hpp"

namespace qm::medical::testing {
namespace {

std::vector<std::uint8_t> bytes_of(const fs::path& p) {
    auto s = slurp(p);
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

class CaseImageTest : public WorkspaceTest {
protected:
    // Runs ImageMagick's convert with the arguments; the output file is the last argument.
    fs::path make(const std::string& args, const std::string& name) {
        fs::path out = tmp.path() / name;
        std::string cmd = "convert " + args + " '" + out.string() + "' 2>/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return out;
    }
    // The PNG inside a thumbnail data URL, decoded again.
    image::RgbaImage thumbnail_of(const std::vector<std::uint8_t>& bytes) {
        auto url = render_case_thumbnail(bytes);
        EXPECT_TRUE(url) << (url ? "" : url.error());
        if (!url) return {};
        EXPECT_TRUE(url->starts_with("data:image/png;base64,"));
        std::string b64 = url->substr(22);
        std::string png;
        unsigned v = 0;
        int bits = 0;
        for (char c : b64) {
            if (c == '=') break;
            v = (v << 6) |
                unsigned(std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(c));
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                png += char((v >> bits) & 0xff);
            }
        }
        std::vector<std::uint8_t> raw(png.begin(), png.end());
        // Only the signature, IHDR, IDAT and IEND chunks.
        std::vector<std::string> chunks;
        for (std::size_t at = 8; at + 8 <= raw.size();) {
            std::uint32_t len = (raw[at] << 24) | (raw[at + 1] << 16) | (raw[at + 2] << 8) | raw[at + 3];
            chunks.emplace_back(raw.begin() + at + 4, raw.begin() + at + 8);
            at += 12 + len;
        }
        EXPECT_EQ(chunks.front(), "IHDR");
        EXPECT_EQ(chunks.back(), "IEND");
        for (const auto& c : chunks) EXPECT_TRUE(c == "IHDR" || c == "IDAT" || c == "IEND") << c;
        auto decoded = image::decode_rgba(raw);
        EXPECT_TRUE(decoded);
        return decoded ? *decoded : image::RgbaImage{};
    }
};

TEST_F(CaseImageTest, ThumbnailsOfRealFilesInEveryFormat) {
    struct Case {
        std::string args, name;
        std::uint32_t w, h;
    };
    const std::vector<Case> cases = {
        {"-size 400x300 gradient:red-blue", "photo.jpg", 96, 72},
        {"-size 300x400 gradient:red-blue", "tall.png", 72, 96},
        {"-size 192x108 plasma:fractal", "wide.webp", 96, 54},
        {"-size 1000x3 xc:green", "strip.bmp", 96, 1},
        {"-size 1x1 xc:white", "dot.png", 96, 96},
        {"-size 192x97 xc:navy", "odd.png", 96, 49},
        {"-size 48x32 xc:gray -colorspace Gray -depth 16", "grey16.png", 96, 64},
    };
    for (const auto& c : cases) {
        auto t = thumbnail_of(bytes_of(make(c.args, c.name)));
        EXPECT_EQ(t.width, c.w) << c.name;
        EXPECT_EQ(t.height, c.h) << c.name;
    }
    // Averaging keeps a flat colour exactly.
    auto navy = thumbnail_of(bytes_of(make("-size 192x97 xc:'rgb(0,0,128)'", "navy.png")));
    ASSERT_FALSE(navy.pixels.empty());
    EXPECT_EQ(std::vector<int>(navy.pixels.begin(), navy.pixels.begin() + 4), (std::vector<int>{0, 0, 128, 255}));
}

TEST_F(CaseImageTest, AnAnimatedWebPGivesItsFirstFrame) {
    auto anim = make("-delay 10 -size 20x10 xc:'rgb(255,0,0)' xc:'rgb(0,0,255)' -loop 0", "anim.webp");
    auto t = thumbnail_of(bytes_of(anim));
    ASSERT_EQ(t.width, 96u);
    EXPECT_EQ(t.height, 48u);
    EXPECT_GT(t.pixels[0], 200);  // red, the first frame
    EXPECT_LT(t.pixels[2], 60);
}

TEST_F(CaseImageTest, TransparencySurvivesAndA96ImageKeepsItsPixels) {
    auto file = make("-size 96x96 xc:none -fill red -draw 'rectangle 0,0 47,95'", "half.png");
    auto original = image::decode_rgba(bytes_of(file));
    ASSERT_TRUE(original);
    auto t = thumbnail_of(bytes_of(file));
    EXPECT_EQ(t.pixels, original->pixels);
    EXPECT_EQ(t.pixels[3], 255);
    EXPECT_EQ(t.pixels[95 * 4 + 3], 0);
}

TEST_F(CaseImageTest, ContentDecidesTheFormatNotTheName) {
    auto png_as_jpg = make("-size 20x10 xc:red", "png.png");
    fs::rename(png_as_jpg, tmp.path() / "really_png.jpg");
    EXPECT_EQ(thumbnail_of(bytes_of(tmp.path() / "really_png.jpg")).width, 96u);
    auto gif = make("-size 10x10 xc:red", "x.gif");
    EXPECT_EQ(render_case_thumbnail(bytes_of(gif)).error(), "案例图片解码失败：The image format Gif is not supported");
    auto tiff = make("-size 10x10 xc:red", "x.tif");
    EXPECT_EQ(render_case_thumbnail(bytes_of(tiff)).error(), "案例图片解码失败：The image format Tiff is not supported");
}

// 40-byte info header (BI_RGB, 24 bits), width 0, height 11468800, no pixel data.
constexpr std::uint8_t kZeroWidthBmp[] = {
    'B', 'M', 0xae, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0, 40, 0, 0, 0,  // file header, info header size
    0,   0,   0,    0,                                                 // width 0
    0,   0,   0xaf, 0,                                                 // height 11468800
    1,   0,   24,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST_F(CaseImageTest, BrokenOversizedAndForeignInputsAreRefused) {
    // Random bytes and a text file.
    std::vector<std::uint8_t> text{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
    EXPECT_EQ(render_case_thumbnail(text).error(), "案例图片解码失败：The image format could not be determined");

    // A real PNG and WebP cut in half.
    for (std::string name : {"cut.png", "cut.webp"}) {
        auto whole = bytes_of(make("-size 64x64 plasma:fractal", name));
        std::vector<std::uint8_t> half(whole.begin(), whole.begin() + whole.size() / 2);
        auto r = render_case_thumbnail(half);
        ASSERT_FALSE(r) << name;
        EXPECT_TRUE(r.error().starts_with("案例图片解码失败：")) << r.error();
    }

    // A BMP whose header names a width of zero (found by the fuzz target): damaged, not an empty picture.
    std::vector<std::uint8_t> zero_width(std::begin(kZeroWidthBmp), std::end(kZeroWidthBmp));
    auto empty = render_case_thumbnail(zero_width);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "案例图片解码失败：the image has no pixels");

    // A PNG header claiming 30000 x 30000 RGBA pixels: refused from the header, nothing allocated for it.
    std::vector<std::uint8_t> huge{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                   0,    0,   0x75, 0x30, 0, 0, 0x75, 0x30, 8, 6, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(render_case_thumbnail(huge).error(), "案例图片解码失败：Memory limit exceeded");

    // 7000 x 7000 grey PNG (one sample per pixel): decoded, then refused by its pixel count.
    auto big = make("-size 7000x7000 xc:gray -colorspace Gray -depth 8", "big.png");
    EXPECT_EQ(render_case_thumbnail(bytes_of(big)).error(), "案例图片像素超过 4000 万，无法复制");
}

TEST_F(CaseImageTest, ReadsOnlyEnabledCasesWithinTheSizeLimit) {
    const fs::path images = shared_root() / "案例库" / "images";
    fs::create_directories(images);
    fs::copy_file(make("-size 30x20 xc:blue", "c.png"), images / "on.png");
    spit(images / "empty.png", "");
    std::string big(20'971'521, 'x');
    spit(images / "big.png", big);
    ASSERT_TRUE(save_medical_cases(*ws, {{"on", "t", "d", (images / "on.png").string(), true, 0, "t"},
                                         {"off", "t", "d", (images / "on.png").string(), false, 1, "t"},
                                         {"empty", "t", "d", (images / "empty.png").string(), true, 2, "t"},
                                         {"big", "t", "d", (images / "big.png").string(), true, 3, "t"}}));
    auto ok = read_enabled_case_image(*ws, "on");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(thumbnail_of(*ok).width, 96u);
    for (std::string id : {"off", "ON", " on"})
        EXPECT_EQ(read_enabled_case_image(*ws, id).error(), "案例不存在或已停用，请刷新后重试。") << id;
    EXPECT_EQ(read_enabled_case_image(*ws, "empty").error(), "案例图片为空或超过 20 MB。");
    EXPECT_EQ(read_enabled_case_image(*ws, "big").error(), "案例图片为空或超过 20 MB。");
    big.pop_back();
    spit(images / "big.png", big);
    EXPECT_TRUE(read_enabled_case_image(*ws, "big"));
}


// Shrinking while decoding gives the very pixels of decoding whole and then shrinking, for every layout the
// row-by-row path takes (8- and 16-bit PNG, grey, palette, alpha, JPEG baseline, progressive and CMYK) and for
// those that decode whole first (interlaced PNG, WebP, BMP), shrinking and enlarging; and the refusals are the same.
TEST_F(CaseImageTest, ShrinkingWhileDecodingMatchesShrinkingTheWholePicture) {
    struct Case {
        std::string args, name;
    } cases[] = {
        {"-size 301x207 plasma:fractal -seed 3", "rgb8.png"},
        {"-size 300x200 -seed 3 plasma:fractal -depth 16", "rgb16.png"},
        {"-size 97x203 -seed 3 plasma:fractal -colorspace Gray", "grey.png"},
        {"-size 150x150 -seed 3 plasma:fractal -colors 16 -type Palette", "palette.png"},
        {"-size 120x90 -seed 3 plasma:fractal -alpha set -channel A -evaluate set 40% +channel", "alpha.png"},
        {"-size 321x123 -seed 3 plasma:fractal -interlace PNG", "interlaced.png"},
        {"-size 3x2 xc:red", "tiny.png"},
        {"-size 5x400 -seed 3 plasma:fractal", "tall.png"},
        {"-size 400x300 -seed 3 plasma:fractal -quality 85", "photo.jpg"},
        {"-size 400x300 -seed 3 plasma:fractal -interlace Plane", "progressive.jpg"},
        {"-size 200x100 -seed 3 plasma:fractal -colorspace CMYK", "cmyk.jpg"},
        {"-size 7x5 -seed 3 plasma:fractal", "tiny.jpg"},
        {"-size 250x170 -seed 3 plasma:fractal", "photo.webp"},
        {"-size 130x70 -seed 3 plasma:fractal -type TrueColor", "photo.bmp"},
    };
    for (const auto& c : cases) {
        const auto bytes = bytes_of(make(c.args, c.name));
        for (std::uint32_t box : {96u, 40u, 1u, 500u}) {
            auto whole = image::decode_rgba(bytes);
            ASSERT_TRUE(whole) << c.name << ": " << whole.error().text;
            const auto size = image::fit_into(whole->width, whole->height, box, box);
            const auto expected = image::resize_area(*whole, size.width, size.height);
            auto fitted = image::decode_area_fitted(bytes, {}, box, box);
            ASSERT_TRUE(fitted) << c.name << ": " << fitted.error().text;
            EXPECT_EQ(fitted->width, expected.width) << c.name;
            EXPECT_EQ(fitted->height, expected.height) << c.name;
            EXPECT_TRUE(fitted->pixels == expected.pixels) << c.name << " in a box of " << box;
        }
        // The same limits, refused the same way.
        image::DecodeLimits tight;
        tight.max_pixels = 5;
        auto refused = image::decode_area_fitted(bytes, tight, 96, 96);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().kind, image::decode_rgba(bytes, tight).error().kind) << c.name;
    }
    // A damaged file fails the same way: the rows cut off half-way.
    auto png = bytes_of(make("-size 300x200 -seed 3 plasma:fractal", "cut.png"));
    png.resize(png.size() / 2);
    auto cut = image::decode_area_fitted(png, {}, 96, 96);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text, image::decode_rgba(png).error().text);
}


// A thumbnail from the file is the thumbnail from its bytes, whether the file is read as it is decoded (PNG) or
// whole (the other formats, and an interlaced PNG); a PNG cut short and a file over the limit are refused.
TEST_F(CaseImageTest, ThumbnailFromTheFileMatchesTheOneFromItsBytes) {
    for (const std::string& name : {"photo.png", "interlaced.png", "photo.jpg", "photo.webp"}) {
        const std::string args = name == "interlaced.png" ? "-size 640x480 -seed 5 plasma:fractal -interlace PNG"
                                                          : "-size 640x480 -seed 5 plasma:fractal -depth 16";
        const fs::path file = make(args, name);
        auto from_file = render_case_thumbnail_file(file);
        ASSERT_TRUE(from_file) << name << ": " << from_file.error();
        EXPECT_EQ(*from_file, render_case_thumbnail(bytes_of(file)).value()) << name;
    }
    const fs::path png = make("-size 640x480 -seed 5 plasma:fractal", "cut.png");
    auto whole = slurp(png);
    spit(png, whole.substr(0, whole.size() / 2));
    EXPECT_EQ(render_case_thumbnail_file(png).error(), render_case_thumbnail(bytes_of(png)).error());
    EXPECT_EQ(render_case_thumbnail_file(png, 1000).error(), "案例图片解码失败：Memory limit exceeded");
    EXPECT_TRUE(render_case_thumbnail_file(tmp.path() / "missing.png").error().starts_with("读取案例图片失败："));
}


// The resamplers, fed row by row, on pictures whose answer is known: a whole-number shrink averages each block,
// a flat picture stays flat and a top-to-bottom ramp stays a ramp, at every size (shrinking and enlarging).
TEST(RowResampling, KnownAnswers) {
    image::RgbaImage blocks{4, 4, {}};
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 4; ++x)
            for (int c = 0; c < 4; ++c) blocks.pixels.push_back(static_cast<std::uint8_t>(10 * (x + 4 * y) + c));
    const auto half = image::resize_area(blocks, 2, 2);
    // Top-left block: values 0, 10, 40, 50 (plus the channel) average to 25 (plus the channel).
    EXPECT_EQ(std::vector<std::uint8_t>(half.pixels.begin(), half.pixels.begin() + 4),
              (std::vector<std::uint8_t>{25, 26, 27, 28}));
    EXPECT_EQ(half.pixels[(1 * 2 + 1) * 4], 10 * (2.5 + 4 * 2.5));  // bottom-right block: 125

    for (auto [w, h] : {std::pair{37u, 23u}, {5u, 300u}, {1u, 1u}, {200u, 9u}}) {
        image::RgbaImage flat{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 77)};
        image::RgbaImage ramp{w, h, {}};
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w * 4; ++x)
                ramp.pixels.push_back(static_cast<std::uint8_t>(y * 255 / std::max(1u, h - 1)));
        for (auto [tw, th] : {std::pair{3u, 2u}, {96u, 72u}, {w, h}, {w * 3, h * 2 + 1}}) {
            for (auto resize : {&image::resize_area, &image::resize_triangle}) {
                const auto out = resize(flat, tw, th);
                ASSERT_EQ(out.pixels.size(), std::size_t(tw) * th * 4);
                EXPECT_TRUE(std::all_of(out.pixels.begin(), out.pixels.end(), [](std::uint8_t v) { return v == 77; }))
                    << w << "x" << h << " -> " << tw << "x" << th;
                const auto sloped = resize(ramp, tw, th);
                for (std::uint32_t y = 1; y < th; ++y)
                    EXPECT_LE(sloped.pixels[std::size_t(y - 1) * tw * 4], sloped.pixels[std::size_t(y) * tw * 4])
                        << w << "x" << h << " -> " << tw << "x" << th << " row " << y;
            }
        }
    }
}

}  // namespace
}  // namespace qm::medical::testing
