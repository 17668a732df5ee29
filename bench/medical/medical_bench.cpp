// Thumbnails of a 4000 x 3000 JPEG photo, measured side by side with ImageMagick's `convert -thumbnail 96x96` on
// the same file, then the same for each decoded format (JPEG, progressive JPEG, PNG, WebP, BMP: our figure is the
// whole request in this process, convert's its process run; a ratio below 1 is faster than convert), and loading
// (read, parse, sort) a case library of 5,000 cases. Prints the median of the rounds.
//
//   medical_bench [rounds (9)]
//   medical_bench --thumbnail <file>   one thumbnail as a whole process, for timing beside convert from outside:
//       farm-bench --vs "convert <file> -thumbnail 96x96 /tmp/t.png" -- medical_bench --thumbnail <file>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "medical/case_images.hpp"
#include "medical/cases.hpp"
#include "medical/workspace.hpp"

namespace {
namespace fs = std::filesystem;
using namespace qm;
using Ms = std::chrono::duration<double, std::milli>;

// The table's files are larger than a case image may be; the bench times the same code without that limit.
constexpr std::uint64_t kAnySize = ~std::uint64_t{0};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class F>
double time_ms(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return Ms(std::chrono::steady_clock::now() - start).count();
}

void shell(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--thumbnail") {
        auto url = medical::render_case_thumbnail_file(argv[2], kAnySize);
        if (!url) return 1;
        std::printf("%zu\n", url->size());
        return 0;
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    std::string pattern = (fs::temp_directory_path() / "qm-medical-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path dir = pattern;

    // A photo-like 4000 x 3000 JPEG (a fractal plasma, quality 90) made by ImageMagick.
    const fs::path photo = dir / "photo.jpg";
    shell("convert -size 4000x3000 -seed 7 plasma:fractal -quality 90 '" + photo.string() + "'");
    const fs::path out = dir / "thumb.png";

    std::vector<double> ours, theirs;
    std::string url;
    for (int i = 0; i < rounds; ++i) {
        ours.push_back(time_ms([&] {
            url = *medical::render_case_thumbnail_file(photo, kAnySize);
        }));
        theirs.push_back(time_ms([&] {
            shell("convert '" + photo.string() + "' -thumbnail 96x96 '" + out.string() + "'");
        }));
    }
    std::printf("thumbnail 4000x3000 JPEG -> 96x72 PNG data URL (%zu bytes)\n", url.size());
    std::printf("  quillmate (file read as decoded, resample, PNG, Base64): median %.1f ms\n", median(ours));
    std::printf("  convert -thumbnail 96x96 (process, same file):       median %.1f ms\n", median(theirs));
    std::printf("  ratio: %.2f\n", median(ours) / median(theirs));

    struct Input {
        std::string name, make;
    };
    const std::vector<Input> inputs = {
        {"photo.jpg", "-size 4000x3000 -seed 7 plasma:fractal -quality 90"},
        {"progressive.jpg", "-size 4000x3000 -seed 7 plasma:fractal -quality 90 -interlace Plane"},
        {"photo.png", "-size 4000x3000 -seed 7 plasma:fractal"},
        {"photo.webp", "-size 4000x3000 -seed 7 plasma:fractal -quality 90"},
        {"photo.bmp", "-size 4000x3000 -seed 7 plasma:fractal -type TrueColor"},
    };
    std::printf("%-16s %10s %12s %12s %7s\n", "file", "bytes", "quillmate ms", "convert ms", "ratio");
    for (const auto& in : inputs) {
        const fs::path file = dir / ("table-" + in.name);
        shell("convert " + in.make + " '" + file.string() + "'");
        std::vector<double> mine, convert;
        for (int i = 0; i < rounds; ++i) {
            mine.push_back(time_ms([&] {
                if (!medical::render_case_thumbnail_file(file, kAnySize))
                    throw std::runtime_error("thumbnail failed: " + in.name);
            }));
            convert.push_back(
                time_ms([&] { shell("convert '" + file.string() + "' -thumbnail 96x96 '" + out.string() + "'"); }));
        }
        std::printf("%-16s %10ju %12.1f %12.1f %7.2f\n", in.name.c_str(),
                    static_cast<std::uintmax_t>(fs::file_size(file)), median(mine), median(convert),
                    median(mine) / median(convert));
    }

    // A case library of 5,000 cases.
    medical::WorkspaceServices options;
    options.app_data_dir = [dir]() -> medical::Result<fs::path> { return dir / "app"; };
    medical::Workspace ws(std::move(options));
    std::vector<medical::MedicalCaseItem> cases;
    for (int i = 0; i < 5000; ++i) {
        cases.push_back({"case-" + std::to_string(i), "案例标题" + std::to_string(i),
                         "客户诉求：下颌缘松弛，想要自然提升，怕疼，预算中等。第" + std::to_string(i) + "位客户。",
                         (dir / "app" / "images" / ("case-" + std::to_string(i) + ".jpg")).string(), i % 3 != 0,
                         5000 - i, "2026-01-01T00:00:00+00:00"});
    }
    if (!medical::save_medical_cases(ws, cases)) return 1;
    std::vector<double> loads;
    std::size_t loaded = 0;
    for (int i = 0; i < rounds; ++i)
        loads.push_back(time_ms([&] { loaded = medical::load_medical_cases(ws)->size(); }));
    std::printf("load_medical_cases, %zu cases (%ju bytes): median %.1f ms\n", loaded,
                static_cast<std::uintmax_t>(fs::file_size(*medical::case_library_file_path(ws))), median(loads));
    fs::remove_all(dir);
    return 0;
}
