// Case images from hostile and unusual files: each case runs in a child process of its own, so that its peak memory
// (the child's largest resident set beyond what it inherited) and its time can be measured.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "image/image.hpp"
#include "medical/case_images.hpp"
#include "medical_fixture.hpp"

// The address sanitizer adds shadow memory and quarantine to every allocation and slows every step: under it the
// figures are printed, memory is not held to the limit and the time limit is wider.
#if defined(__SANITIZE_ADDRESS__)
#define QM_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_UNDER_ASAN 1
#endif
#endif
#ifdef QM_UNDER_ASAN
constexpr bool kUnderAsan = true;
#else
constexpr bool kUnderAsan = false;
#endif

namespace qm::medical::testing {
namespace {

std::vector<std::uint8_t> bytes_of(const fs::path& p) {
    auto s = slurp(p);
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

// The resident set of this process now, in KiB.
long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Outcome {
    std::string answer;     // the error text, or "ok WxH" of the thumbnail's decoded size
    long peak_growth_kib = 0;
    double seconds = 0;
};

// Runs `work` in a child process; its answer comes back through a pipe, with the child's peak memory beyond what it
// had when it started and the time it took.
Outcome in_child(const std::function<std::string()>& work) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {"pipe failed"};
    const auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        const std::string start_kib = std::to_string(resident_kib()) + "\n";
        (void)!write(pipe_fds[1], start_kib.data(), start_kib.size());
        const std::string answer = work();
        (void)!write(pipe_fds[1], answer.data(), answer.size());
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string answer;
    char buf[512];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) answer.append(buf, std::size_t(n));
    close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    Outcome out;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto line_end = answer.find('\n');
    const long at_start = line_end == std::string::npos ? 0 : std::stol(answer.substr(0, line_end));
    answer.erase(0, line_end == std::string::npos ? 0 : line_end + 1);
    out.peak_growth_kib = usage.ru_maxrss - at_start;
    out.answer =
        WIFEXITED(status) && WEXITSTATUS(status) == 0 ? answer : "crashed (status " + std::to_string(status) + ")";
    return out;
}

// Renders the thumbnail in a child process (and, with `whole_too`, decodes the whole picture after it): the answer
// is the error text, "ok WxH" of the decoded picture, or (thumbnail only) "ok" and the thumbnail's size and RGBA
// bytes in decimal. `wide_png_row_bytes` (thumbnail only) sets from which row size a PNG takes the program's own row
// reader.
Outcome render_in_child(const std::vector<std::uint8_t>& bytes, bool whole_too = true,
                        std::uint64_t wide_png_row_bytes = image::DecodeLimits{}.wide_png_row_bytes) {
    return in_child([&]() -> std::string {
        if (!whole_too) {
            image::DecodeLimits limits;
            limits.max_pixels = 40'000'000;  // a case image's
            limits.wide_png_row_bytes = wide_png_row_bytes;
            auto small = image::decode_area_fitted(bytes, limits, 96, 96);
            std::string answer = small ? "ok " + std::to_string(small->width) + "x" + std::to_string(small->height)
                                       : "案例图片解码失败：" + small.error().text;
            if (small)
                for (std::uint8_t v : small->pixels) answer += " " + std::to_string(v);
            return answer;
        }
        auto url = render_case_thumbnail(bytes);
        if (!url) return url.error();
        auto decoded = decode_case_image(bytes);
        return decoded ? "ok " + std::to_string(decoded->width) + "x" + std::to_string(decoded->height)
                       : decoded.error();
    });
}

class CaseImageTableTest : public WorkspaceTest {
protected:
    // Runs ImageMagick's convert; `name` may start with a format prefix such as "bmp3:".
    fs::path make(const std::string& args, const std::string& name) {
        const auto colon = name.find(':');
        const std::string prefix = colon == std::string::npos ? "" : name.substr(0, colon + 1);
        fs::path out = tmp.path() / name.substr(prefix.size());
        std::string cmd = "convert " + args + " " + prefix + "'" + out.string() + "' 2>/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return out;
    }
};

// A JPEG file whose start-of-frame names another width and height.
std::vector<std::uint8_t> with_jpeg_size(std::vector<std::uint8_t> jpeg, std::uint16_t width, std::uint16_t height) {
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = std::uint8_t(height >> 8);
            jpeg[i + 6] = std::uint8_t(height);
            jpeg[i + 7] = std::uint8_t(width >> 8);
            jpeg[i + 8] = std::uint8_t(width);
            break;
        }
    }
    return jpeg;
}

TEST_F(CaseImageTableTest, HostileAndUnusualFiles) {
    const fs::path pngs = tmp.path() / "pngs";
    ASSERT_EQ(std::system(("python3 '" QM_MEDICAL_SOURCE_DIR "/make_hostile_pngs.py' '" + pngs.string() + "'").c_str()),
              0);
    auto photo = bytes_of(make("-size 64x48 gradient:red-blue", "photo.jpg"));

    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::string expected;  // the answer, or its start when it ends in "…"
        bool bomb = false;
    };
    const std::vector<Case> cases = {
        // Found by fuzzing the former decoder: it read and wrote past its buffers on this file.
        {"overflowing.jpg", bytes_of(fs::path(QM_MEDICAL_SOURCE_DIR) / "images" / "overflowing.jpg"),
         "案例图片解码失败：…"},
        {"tall_header.png", bytes_of(pngs / "tall_header.png"), "案例图片像素超过 4000 万，无法复制", true},
        {"one_pixel.png", bytes_of(pngs / "one_pixel.png"), "ok 1x1", true},
        {"huge_header.jpg", with_jpeg_size(photo, 65000, 65000), "案例图片解码失败：Memory limit exceeded", true},
        {"forty_mp.png", bytes_of(pngs / "forty_mp.png"), "ok 8000x5000"},
        {"photo.jpg", photo, "ok 64x48"},
        {"progressive.jpg", bytes_of(make("-size 40x30 plasma:fractal -interlace Plane", "p.jpg")), "ok 40x30"},
        {"cmyk.jpg", bytes_of(make("-size 40x30 xc:red -colorspace CMYK", "cmyk.jpg")), "ok 40x30"},
        {"grey.jpg", bytes_of(make("-size 40x30 gradient: -colorspace Gray", "grey.jpg")), "ok 40x30"},
        {"interlaced.png", bytes_of(make("-size 33x17 plasma:fractal -interlace PNG", "i.png")), "ok 33x17"},
        {"palette.png", bytes_of(make("-size 20x10 xc:red -type Palette", "pal.png")), "ok 20x10"},
        {"lossy.webp", bytes_of(make("-size 30x20 plasma:fractal", "l.webp")), "ok 30x20"},
        {"lossless_alpha.webp", bytes_of(make("-size 30x20 xc:none -define webp:lossless=true", "a.webp")), "ok 30x20"},
        {"rgb24.bmp", bytes_of(make("-size 31x7 plasma:fractal -type TrueColor", "bmp3:c.bmp")), "ok 31x7"},
        {"alpha32.bmp", bytes_of(make("-size 5x3 xc:'rgba(0,255,0,0.5)'", "bmp:a.bmp")), "ok 5x3"},
        {"palette8.bmp", bytes_of(make("-size 9x4 xc:blue -type Palette", "bmp3:p.bmp")), "ok 9x4"},
        {"mono1.bmp", bytes_of(make("-size 13x5 pattern:checkerboard -monochrome", "bmp3:m.bmp")), "ok 13x5"},
        {"rgb565.bmp", bytes_of(make("-size 6x6 xc:white -define bmp:subtype=RGB565", "bmp:565.bmp")), "ok 6x6"},
        {"animation.gif", bytes_of(make("-size 10x10 xc:red", "x.gif")),
         "案例图片解码失败：The image format Gif is not supported"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.bytes.empty()) << c.name;
        auto out = render_in_child(c.bytes);
        if (c.expected.ends_with("…"))
            EXPECT_TRUE(out.answer.starts_with(c.expected.substr(0, c.expected.size() - 3)))
                << c.name << ": " << out.answer;
        else
            EXPECT_EQ(out.answer, c.expected) << c.name;
        if (!kUnderAsan) EXPECT_LT(out.peak_growth_kib, 200 * 1024) << c.name;
        if (c.bomb) EXPECT_LT(out.seconds, kUnderAsan ? 2.0 : 0.5) << c.name;
        std::printf("  %-22s %8.1f MB %7.3f s  %s\n", c.name.c_str(), out.peak_growth_kib / 1024.0, out.seconds,
                    out.answer.c_str());
    }
}

// Pictures one pixel high and tens of millions wide cost what they decode to as thumbnails: the resampler keeps sums
// as wide as the thumbnail and takes each row from the decoder's own buffer. A 65-byte file
// that claims 40,000,000 x 1 and one that claims 16,777,217 x 1 stay far below the decode limit, and a whole
// 40,000,000 x 1 picture still gives the right thumbnail: black where the picture is black, mid grey where black
// and white pixels take turns.
TEST_F(CaseImageTableTest, ThinPicturesCostWhatTheyDecodeTo) {
    const fs::path pngs = tmp.path() / "pngs";
    ASSERT_EQ(std::system(("python3 '" QM_MEDICAL_SOURCE_DIR "/make_hostile_pngs.py' '" + pngs.string() + "'").c_str()),
              0);
    for (const char* name : {"thin_claim.png", "dims_16777217x1.png"}) {
        const auto bytes = bytes_of(pngs / name);
        ASSERT_EQ(bytes.size(), 65u) << name;
        auto out = render_in_child(bytes, false);
        EXPECT_TRUE(out.answer.starts_with("案例图片解码失败：")) << name << ": " << out.answer;
        // No more than the decode limit (192 MiB), as a picture of that size would need (before, 1.4 GB and 640 MB).
        if (!kUnderAsan) {
            EXPECT_LT(out.peak_growth_kib, 200 * 1024) << name;
        }
        std::printf("  %-22s %8.1f MB %7.3f s  %s\n", name, out.peak_growth_kib / 1024.0, out.seconds,
                    out.answer.c_str());
    }
    auto out = render_in_child(bytes_of(pngs / "thin_valid.png"), false);
    std::printf("  %-22s %8.1f MB %7.3f s\n", "thin_valid.png", out.peak_growth_kib / 1024.0, out.seconds);
    // Rows this wide are read a piece at a time by the program's own reader, which keeps no row of a picture one
    // row high; no copy of a row and no sums as wide as the picture come on top (before, 1.4 GB, then 200 MB for
    // the library's two rows).
    if (!kUnderAsan) {
        EXPECT_LT(out.peak_growth_kib, 200 * 1024) << "thin_valid.png";
    }
    std::istringstream answer(out.answer);
    std::string ok, size;
    answer >> ok >> size;
    ASSERT_EQ(ok + " " + size, "ok 96x1") << out.answer.substr(0, 200);
    std::vector<int> pixels{std::istream_iterator<int>(answer), std::istream_iterator<int>()};
    ASSERT_EQ(pixels.size(), 96u * 4);
    for (std::size_t x = 0; x < 96; ++x) {
        for (std::size_t c = 0; c < 3; ++c) {
            if (x < 48) {
                EXPECT_EQ(pixels[x * 4 + c], 0) << "pixel " << x;
            } else {
                EXPECT_NEAR(pixels[x * 4 + c], 128, 1) << "pixel " << x;
            }
        }
        EXPECT_EQ(pixels[x * 4 + 3], 255) << "pixel " << x;
    }
}

// Valid pictures of 40,000,000 pixels (the most a case image may have) one row high, 8-bit RGBA and RGB, and two rows
// high, 8-bit RGBA: as case photo thumbnails, from memory and from the file, each adds no more to the peak memory
// than the decode limits bound an accepted picture by (160,000,000 bytes as RGBA), with 16 MiB on top for what any
// thumbnail costs beside the rows (the inflater and its window, pieces of a row and of the file, the thumbnail and
// its PNG, the allocator's own growth). Before, the library's two rows of RGBA as wide as the picture (its row and
// the row before, for the filters) added 306 MB and 268 MB to the pictures of one row.
TEST_F(CaseImageTableTest, WideValidPicturesCostNoMoreThanTheirBound) {
    const fs::path dir = tmp.path() / "big";
    ASSERT_EQ(
        std::system(("python3 '" QM_MEDICAL_SOURCE_DIR "/make_png_layouts.py' big '" + dir.string() + "'").c_str()), 0);
    constexpr long kBoundKib = 160'000'000 / 1024 + 16 * 1024;
    for (const char* name : {"big_rgba.png", "big_rgb.png", "big_rgba_two_rows.png"}) {
        const auto bytes = bytes_of(dir / name);
        auto fitted = render_in_child(bytes, false);
        auto from_file = in_child([&] {
            auto url = render_case_thumbnail_file(dir / name);
            return url ? std::string("ok") : url.error();
        });
        std::printf("  %-22s %8.1f MB %7.3f s (from memory), %8.1f MB %7.3f s (from the file)\n", name,
                    fitted.peak_growth_kib / 1024.0, fitted.seconds, from_file.peak_growth_kib / 1024.0,
                    from_file.seconds);
        EXPECT_LE(fitted.peak_growth_kib, kBoundKib) << name;
        EXPECT_LE(from_file.peak_growth_kib, kBoundKib) << name;
        EXPECT_EQ(from_file.answer, "ok") << name;
        // The thumbnail: red where the picture is red, mid grey where black and white take turns.
        std::istringstream answer(fitted.answer);
        std::string ok, size;
        answer >> ok >> size;
        ASSERT_EQ(ok + " " + size, "ok 96x1") << name << ": " << fitted.answer.substr(0, 200);
        std::vector<int> pixels{std::istream_iterator<int>(answer), std::istream_iterator<int>()};
        ASSERT_EQ(pixels.size(), 96u * 4) << name;
        for (std::size_t x = 0; x < 96; ++x) {
            const std::vector<int> pixel(pixels.begin() + long(x) * 4, pixels.begin() + long(x) * 4 + 4);
            if (x < 48) {
                EXPECT_EQ(pixel, (std::vector<int>{255, 0, 0, 255})) << name << " pixel " << x;
            } else {
                for (int c = 0; c < 3; ++c) EXPECT_NEAR(pixel[std::size_t(c)], 128, 1) << name << " pixel " << x;
                EXPECT_EQ(pixel[3], 255) << name << " pixel " << x;
            }
        }
    }
}

// The hostile files through the program's own row reader (sent every PNG) give what the library path gives: the
// same refusals, the same thumbnails, and the compressed gigabyte after one pixel's row is not inflated either.
TEST_F(CaseImageTableTest, HostileFilesThroughTheOwnRowReader) {
    const fs::path pngs = tmp.path() / "pngs";
    ASSERT_EQ(std::system(("python3 '" QM_MEDICAL_SOURCE_DIR "/make_hostile_pngs.py' '" + pngs.string() + "'").c_str()),
              0);
    for (const auto& name : names_in(pngs)) {
        const auto bytes = bytes_of(pngs / name);
        const auto library = render_in_child(bytes, false, UINT64_MAX);
        const auto own = render_in_child(bytes, false, 0);
        EXPECT_EQ(own.answer, library.answer) << name;
        if (!kUnderAsan) {
            EXPECT_LT(own.peak_growth_kib, 200 * 1024) << name;
        }
        if (name == "one_pixel.png") {
            EXPECT_LT(own.seconds, kUnderAsan ? 2.0 : 0.5) << name;
        }
        std::printf("  %-22s library %8.1f MB %7.3f s, own rows %8.1f MB %7.3f s  %s\n", name.c_str(),
                    library.peak_growth_kib / 1024.0, library.seconds, own.peak_growth_kib / 1024.0, own.seconds,
                    own.answer.substr(0, 60).c_str());
    }
}

TEST_F(CaseImageTableTest, PixelsOfTheLessCommonLayouts) {
    // Palette BMP, 16-bit BMP, CMYK JPEG and a half-transparent 32-bit BMP give the colours they hold.
    auto decoded = [&](const std::string& args, const std::string& out) {
        auto d = image::decode_rgba(bytes_of(make(args, out)));
        EXPECT_TRUE(d) << out << ": " << (d ? "" : d.error().text);
        return d ? std::vector<int>(d->pixels.begin(), d->pixels.begin() + 4) : std::vector<int>{};
    };
    EXPECT_EQ(decoded("-size 4x4 xc:'rgb(0,0,255)' -type Palette", "bmp3:p.bmp"), (std::vector<int>{0, 0, 255, 255}));
    EXPECT_EQ(decoded("-size 4x4 xc:'rgb(255,0,0)' -define bmp:subtype=RGB565", "bmp:565.bmp"),
              (std::vector<int>{255, 0, 0, 255}));
    auto half = decoded("-size 4x4 xc:'rgba(0,255,0,0.5)'", "bmp:a.bmp");
    ASSERT_EQ(half.size(), 4u);
    EXPECT_EQ(half[1], 255);
    EXPECT_NEAR(half[3], 128, 1);
    auto cmyk = decoded("-size 8x8 xc:'rgb(255,0,0)' -colorspace CMYK", "cmyk.jpg");
    ASSERT_EQ(cmyk.size(), 4u);
    EXPECT_GT(cmyk[0], 230);
    EXPECT_LT(cmyk[1], 30);
    EXPECT_LT(cmyk[2], 30);
    // The header alone gives the size, for every format.
    for (std::string name : {"d.png", "d.jpg", "d.webp", "bmp3:d.bmp"}) {
        auto bytes = bytes_of(make("-size 123x45 xc:gray", name));
        auto dims = image::read_dimensions(bytes);
        ASSERT_TRUE(dims) << name;
        EXPECT_EQ(dims->width, 123u) << name;
        EXPECT_EQ(dims->height, 45u) << name;
    }
}

}  // namespace
}  // namespace qm::medical::testing
