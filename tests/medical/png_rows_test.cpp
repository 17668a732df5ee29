// The program's own reader of wide PNG rows against the PNG library: the same pixels and thumbnails for every colour
// type and bit depth, and the same refusals for broken files. The reader is sent small pictures by setting its row
// threshold to zero.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "image/image.hpp"
#include "medical_fixture.hpp"

namespace qm::medical::testing {
namespace {

std::vector<std::uint8_t> bytes_of(const fs::path& p) {
    auto s = slurp(p);
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

image::DecodeLimits by_library() { return {}; }
image::DecodeLimits by_own_rows() {
    image::DecodeLimits limits;
    limits.wide_png_row_bytes = 0;
    return limits;
}

std::string describe(const image::Result<image::RgbaImage>& r) {
    if (!r) return "error " + std::to_string(int(r.error().kind)) + ": " + r.error().text;
    return "ok " + std::to_string(r->width) + "x" + std::to_string(r->height);
}

// Both ways give the same answer: the same pixels, or the same kind of refusal with the same text (with
// `same_text` false, the same kind of refusal).
void expect_same(const image::Result<image::RgbaImage>& library, const image::Result<image::RgbaImage>& own,
                 const std::string& what, bool same_text = true) {
    if (!same_text && !library && !own) {
        EXPECT_EQ(own.error().kind, library.error().kind) << what << ": " << own.error().text;
        return;
    }
    ASSERT_EQ(describe(own), describe(library)) << what;
    if (library) {
        EXPECT_TRUE(own->pixels == library->pixels) << what;
    }
}

class PngRowsTest : public ::testing::Test {
protected:
    testsupport::TempDir tmp;
};

TEST_F(PngRowsTest, EveryLayoutGivesTheLibrarysPixelsAndThumbnails) {
    const fs::path dir = tmp.path() / "layouts";
    ASSERT_EQ(std::system(("python3 '" QM_MEDICAL_SOURCE_DIR "/make_png_layouts.py' '" + dir.string() + "'").c_str()),
              0);
    // And a few from ImageMagick's own encoder, with its choice of filters.
    const std::vector<std::string> magick = {"-size 301x23 plasma:fractal PNG48:'" + (dir / "im_rgb16.png").string(),
                                             "-size 77x9 plasma:fractal -alpha set -channel A -evaluate set 60% "
                                             "+channel PNG64:'" + (dir / "im_rgba16.png").string(),
                                             "-size 55x13 gradient: -depth 2 PNG8:'" + (dir / "im_grey2.png").string(),
                                             "-size 64x20 plasma:fractal -colors 7 PNG8:'" +
                                                 (dir / "im_palette.png").string()};
    for (const auto& args : magick)
        ASSERT_EQ(std::system(("convert " + args + "' 2>/dev/null").c_str()), 0) << args;

    int files = 0;
    for (const auto& name : names_in(dir)) {
        const auto bytes = bytes_of(dir / name);
        const auto library = image::decode_rgba(bytes, by_library());
        ASSERT_TRUE(library) << name << ": " << library.error().text;
        expect_same(library, image::decode_rgba(bytes, by_own_rows()), name + " whole");
        // Shrunk, enlarged, and one way shrunk and the other enlarged, from memory and from the file.
        for (auto [w, h] : {std::pair{5u, 3u}, std::pair{96u, 96u}, std::pair{700u, 2u}}) {
            const std::string what = name + " into " + std::to_string(w) + "x" + std::to_string(h);
            expect_same(image::decode_area_fitted(bytes, by_library(), w, h),
                        image::decode_area_fitted(bytes, by_own_rows(), w, h), what);
            expect_same(image::decode_file_area_fitted(dir / name, 1u << 30, by_library(), w, h),
                        image::decode_file_area_fitted(dir / name, 1u << 30, by_own_rows(), w, h), what + " (file)");
        }
        ++files;
        // A grey or RGB file with a transparent colour has pixels it makes clear.
        bool clear = false;
        for (std::size_t i = 3; i < library->pixels.size(); i += 4) clear = clear || library->pixels[i] == 0;
        if (name.find("_trns") != std::string::npos && !name.starts_with("3_")) {
            EXPECT_TRUE(clear) << name;
        }
    }
    EXPECT_EQ(files, 33);
}

// A PNG file put together from its parts.
struct PngParts {
    std::uint32_t width = 6, height = 4;
    std::uint8_t depth = 8, colour = 2;
    std::string before_data;  // chunks between the header and the image data
    std::string rows;         // the filtered rows, each with its filter byte
    std::string after_data = "IEND";

    static std::string chunk(const std::string& type, const std::string& data) {
        std::string out;
        auto be32 = [&](std::uint32_t v) {
            for (int s = 24; s >= 0; s -= 8) out += char(v >> s);
        };
        be32(std::uint32_t(data.size()));
        out += type + data;
        const std::string covered = type + data;
        be32(std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(covered.data()), uInt(covered.size()))));
        return out;
    }
    std::string deflated() const {
        uLongf size = compressBound(uLong(rows.size()));
        std::string out(size, '\0');
        compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(rows.data()),
                 uLong(rows.size()));
        out.resize(size);
        return out;
    }
    std::string file(const std::string& data) const {
        std::string ihdr;
        for (std::uint32_t v : {width, height})
            for (int s = 24; s >= 0; s -= 8) ihdr += char(v >> s);
        ihdr += std::string{char(depth), char(colour), 0, 0, 0};
        return "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr) + before_data + chunk("IDAT", data) +
               (after_data == "IEND" ? chunk("IEND", "") : after_data);
    }
    std::string file() const { return file(deflated()); }
};

std::string sample_rows(std::uint32_t width, std::uint32_t height, std::size_t bytes_per_pixel) {
    std::string rows;
    for (std::uint32_t y = 0; y < height; ++y) {
        rows += char(y % 5);
        for (std::size_t i = 0; i < width * bytes_per_pixel; ++i) rows += char((i * 37 + y * 11) & 0xff);
    }
    return rows;
}

std::vector<std::uint8_t> as_bytes(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// Broken and truncated files: the own reader refuses each as the library path does, with the same kind and text,
// reading no further than the file (the sanitizer build checks every access), whole and shrunk, from memory and from
// a file.
TEST_F(PngRowsTest, BrokenFilesAreRefusedAsTheLibraryRefusesThem) {
    PngParts base;
    base.rows = sample_rows(base.width, base.height, 3);
    const std::string good = base.file();
    const std::string data = base.deflated();
    auto with = [&](const std::function<void(PngParts&)>& change) {
        PngParts p = base;
        change(p);
        return p.file();
    };
    std::vector<std::pair<std::string, std::string>> cases;
    // Cut short anywhere after the header: in the image data, in its CRC, before the end chunk.
    const std::size_t data_at = 8 + 25 + 8;
    for (std::size_t cut : {data_at - 4, data_at, data_at + 3, data_at + data.size() / 2, data_at + data.size() - 1})
        cases.push_back({"cut at " + std::to_string(cut), good.substr(0, cut)});
    // The CRC of image data in a chunk before the last.
    PngParts split = base;
    const std::string first_chunk = PngParts::chunk("IDAT", data.substr(0, 10));
    split.before_data = first_chunk.substr(0, first_chunk.size() - 1) + char(first_chunk.back() ^ 1);
    cases.push_back({"image data CRC", split.file(data.substr(10))});
    std::string ihdr_crc = good;
    ihdr_crc[8 + 8 + 13] ^= 1;
    cases.push_back({"header CRC", ihdr_crc});
    std::string garbled = good;
    for (std::size_t i = data_at + 2; i < data_at + data.size() - 4; i += 3) garbled[i] = char(0xff);
    // (the CRC is put right again, so that the stream itself is what is broken)
    garbled = base.file(garbled.substr(data_at, data.size()));
    cases.push_back({"garbled stream", garbled});
    std::string window = data;
    window[0] = char(0x88);
    cases.push_back({"stream header", base.file(window)});
    cases.push_back({"filter 5", with([](PngParts& p) { p.rows[0] = 5; })});
    cases.push_back({"filter 200 in the last row", with([](PngParts& p) { p.rows[3 * (1 + 18)] = char(200); })});
    cases.push_back({"a row short", with([](PngParts& p) { p.rows.resize(p.rows.size() - 19); })});
    cases.push_back({"a byte short", with([](PngParts& p) { p.rows.pop_back(); })});
    cases.push_back({"text after short data", with([](PngParts& p) {
                         p.rows.resize(20);
                         p.after_data = PngParts::chunk("tEXt", std::string("a\0b", 3)) + PngParts::chunk("IEND", "");
                     })});
    cases.push_back({"end chunk before the data", with([](PngParts& p) {
                         p.before_data = PngParts::chunk("IEND", "");
                     })});
    cases.push_back({"palette missing", with([](PngParts& p) {
                         p.colour = 3;
                         p.rows = sample_rows(p.width, p.height, 1);
                     })});
    cases.push_back({"palette CRC", with([](PngParts& p) {
                         p.colour = 3;
                         p.rows = sample_rows(p.width, p.height, 1);
                         p.before_data = PngParts::chunk("PLTE", std::string(30, 'x'));
                         p.before_data[p.before_data.size() - 1] ^= 1;
                     })});
    cases.push_back({"palette of 7 bytes", with([](PngParts& p) {
                         p.colour = 3;
                         p.rows = sample_rows(p.width, p.height, 1);
                         p.before_data = PngParts::chunk("PLTE", std::string(7, 'x'));
                     })});
    cases.push_back({"unknown critical chunk", with([](PngParts& p) { p.before_data = PngParts::chunk("ABCD", "x"); })});
    cases.push_back({"chunk type not letters", with([](PngParts& p) { p.before_data = PngParts::chunk("ab1d", "x"); })});
    cases.push_back({"depth 3", with([](PngParts& p) { p.depth = 3; })});
    cases.push_back({"grey at depth 16 as RGB palette", with([](PngParts& p) { p.depth = 16, p.colour = 3; })});
    std::string huge = with([](PngParts& p) { p.before_data = PngParts::chunk("tEXt", "x"); });
    huge[data_at - 8] = char(0x80);  // the text chunk's length: beyond 2^31 - 1
    cases.push_back({"chunk length out of range", huge});
    std::string long_text = with([](PngParts& p) { p.before_data = PngParts::chunk("tEXt", "x"); });
    long_text[data_at - 8] = char(0x7f);  // a text chunk that claims 2 GB: skipped to the file's end
    cases.push_back({"text chunk past the end", long_text});

    for (const auto& [name, file] : cases) {
        const auto bytes = as_bytes(file);
        const auto library = image::decode_rgba(bytes, by_library());
        EXPECT_FALSE(library) << name;
        // The library adds its own name to this one text.
        const bool same_text = name != "stream header";
        expect_same(library, image::decode_rgba(bytes, by_own_rows()), name + " whole", same_text);
        expect_same(image::decode_area_fitted(bytes, by_library(), 3, 3),
                    image::decode_area_fitted(bytes, by_own_rows(), 3, 3), name + " shrunk", same_text);
        const fs::path path = tmp.path() / "broken.png";
        spit(path, file);
        expect_same(image::decode_file_area_fitted(path, 1u << 20, by_library(), 3, 3),
                    image::decode_file_area_fitted(path, 1u << 20, by_own_rows(), 3, 3), name + " shrunk (file)",
                    same_text);
    }
    // The unbroken file decodes both ways, as do the cases the library only warns about (a damaged transparency
    // chunk is dropped) and those where the rows are complete before the damage: the last chunk of image data is not
    // read to its end once the rows are complete, so neither its CRC nor what follows is looked at.
    std::string last_crc = good;
    last_crc[data_at + data.size()] ^= 1;
    std::vector<std::pair<std::string, std::string>> kept = {
        {"good", good},
        {"last image data CRC", last_crc},
        {"cut in the last image data CRC", good.substr(0, data_at + data.size() + 2)},
        {"transparency CRC", with([](PngParts& p) {
             p.before_data = PngParts::chunk("tRNS", std::string("\0\x25\0\x4a\0\x6f", 6));
             p.before_data[p.before_data.size() - 1] ^= 1;
         })},
        {"transparency", with([](PngParts& p) {
             p.before_data = PngParts::chunk("tRNS", std::string("\0\x25\0\x4a\0\x6f", 6));
         })},
        {"text with a broken CRC", with([](PngParts& p) {
             p.before_data = PngParts::chunk("tEXt", std::string("a\0b", 3));
             p.before_data[p.before_data.size() - 1] ^= 1;
         })},
        {"a byte too many", with([](PngParts& p) { p.rows += 'x'; })},
        {"no end chunk", with([](PngParts& p) { p.after_data = ""; })},
    };
    for (const auto& [name, file] : kept) {
        const auto bytes = as_bytes(file);
        const auto library = image::decode_rgba(bytes, by_library());
        EXPECT_TRUE(library) << name << ": " << describe(library);
        expect_same(library, image::decode_rgba(bytes, by_own_rows()), name + " whole");
        expect_same(image::decode_area_fitted(bytes, by_library(), 3, 3),
                    image::decode_area_fitted(bytes, by_own_rows(), 3, 3), name + " shrunk");
    }
}

}  // namespace
}  // namespace qm::medical::testing
