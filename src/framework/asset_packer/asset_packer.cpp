// Build-time tool: packs every file below the given folders into a C++ source file that holds each file
// brotli-compressed, with its URL path, as the program's page asset table.
//
//   qm_asset_packer <output.cpp> <folder>=<url prefix> [<folder>=<url prefix> ...]
//
// The output is rewritten only when its content changes, so an unchanged page set does not relink the program.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string url;
    fs::path file;
};

bool is_text(const std::string& url) {
    for (const char* ext : {".html", ".js", ".mjs", ".css", ".json", ".svg", ".txt", ".map"})
        if (url.ends_with(ext)) return true;
    return false;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string compress(const std::string& data, bool text) {
    size_t out_size = BrotliEncoderMaxCompressedSize(data.size());
    if (out_size == 0) out_size = data.size() + 1024;
    std::string out(out_size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                               text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        return {};
    }
    out.resize(out_size);
    return out;
}

std::string c_string_literal(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qm_asset_packer <output.cpp> <folder>=<url prefix>...\n");
        return 2;
    }
    fs::path output = argv[1];
    std::vector<Entry> entries;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        auto eq = arg.find('=');
        fs::path dir = arg.substr(0, eq);
        std::string prefix = eq == std::string::npos ? "" : arg.substr(eq + 1);
        if (!fs::is_directory(dir)) {
            std::fprintf(stderr, "qm_asset_packer: not a folder: %s\n", dir.c_str());
            return 1;
        }
        for (const auto& item : fs::recursive_directory_iterator(dir)) {
            if (!item.is_regular_file()) continue;
            entries.push_back({prefix + "/" + fs::relative(item.path(), dir).generic_string(), item.path()});
        }
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.url < b.url; });

    std::ostringstream body;
    std::ostringstream table;
    size_t index = 0;
    size_t total = 0;
    for (const auto& e : entries) {
        std::string packed = compress(read_file(e.file), is_text(e.url));
        if (packed.empty()) {
            std::fprintf(stderr, "qm_asset_packer: compression failed: %s\n", e.file.c_str());
            return 1;
        }
        total += packed.size();
        body << "alignas(8) const unsigned char asset_" << index << "[] = {";
        for (size_t i = 0; i < packed.size(); ++i) {
            if (i % 24 == 0) body << "\n";
            body << static_cast<unsigned>(static_cast<unsigned char>(packed[i])) << ',';
        }
        body << "};\n";
        table << "    {" << c_string_literal(e.url) << ", " << e.url.size()
              << ", reinterpret_cast<const char*>(asset_" << index << "), " << packed.size() << "},\n";
        ++index;
    }
    std::ostringstream out;
    out << "// Generated at build time from the page folders; do not edit.\n"
        << "// " << index << " files, " << total << " bytes compressed.\n"
        << "#include \"framework/embedded_assets_table.hpp\"\n\nnamespace {\n"
        << body.str() << "\nconst qm::framework::detail::RawAsset raw_assets[] = {\n"
        << table.str() << "    {nullptr, 0, nullptr, 0},\n};\n}  // namespace\n\n"
        << "std::span<const qm::framework::detail::RawAsset> qm::framework::detail::generated_assets() {\n"
        << "    return {raw_assets, " << index << "};\n}\n";
    std::string text = out.str();
    if (fs::exists(output) && read_file(output) == text) return 0;
    fs::path tmp = output;
    tmp += ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << text;
        if (!f) {
            std::fprintf(stderr, "qm_asset_packer: cannot write %s\n", tmp.c_str());
            return 1;
        }
    }
    fs::rename(tmp, output);
    return 0;
}
