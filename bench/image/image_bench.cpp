// Thumbnails of photo-sized files in each decoded format (JPEG, progressive JPEG, PNG, WebP, BMP), each measured
// side by side with ImageMagick's `convert <file> -thumbnail 96x96 <out.png>` on the same file. Our figure is the
// whole request (read the file, decode, resample, PNG, Base64) in this process; convert's is its process run.
// Prints the median of the rounds and the ratio (below 1: faster than convert).
//
//   image_bench [rounds (7)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/atomic_file.hpp"
#include "medical/case_images.hpp"

namespace {
namespace fs = std::filesystem;
using Ms = std::chrono::duration<double, std::milli>;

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
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    std::string pattern = (fs::temp_directory_path() / "qm-image-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path dir = pattern;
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
    const fs::path out = dir / "thumb.png";
    std::printf("%-16s %10s %12s %12s %7s\n", "file", "bytes", "quillmate ms", "convert ms", "ratio");
    for (const auto& in : inputs) {
        const fs::path file = dir / in.name;
        shell("convert " + in.make + " '" + file.string() + "'");
        std::vector<double> ours, theirs;
        for (int i = 0; i < rounds; ++i) {
            ours.push_back(time_ms([&] {
                auto bytes = qm::read_file_bytes(file);
                std::vector<std::uint8_t> data(bytes->begin(), bytes->end());
                if (!qm::medical::render_case_thumbnail(data)) throw std::runtime_error("thumbnail failed: " + in.name);
            }));
            theirs.push_back(
                time_ms([&] { shell("convert '" + file.string() + "' -thumbnail 96x96 '" + out.string() + "'"); }));
        }
        std::printf("%-16s %10ju %12.1f %12.1f %7.2f\n", in.name.c_str(), static_cast<std::uintmax_t>(fs::file_size(file)),
                    median(ours), median(theirs), median(ours) / median(theirs));
    }
    fs::remove_all(dir);
    return 0;
}
