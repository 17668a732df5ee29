#include "support/large_png.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>

namespace qm::testsupport {

namespace {

constexpr const char* kWriter = R"PY(
import struct, sys, zlib
path, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
deflate = zlib.compressobj(9)
row = b'\x00' + b'\x80' * width
parts = []
for _ in range(height):
    piece = deflate.compress(row)
    if piece: parts.append(piece)
parts.append(deflate.flush())
with open(path, 'wb') as out:
    out.write(b'\x89PNG\r\n\x1a\n')
    out.write(chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 0, 0, 0, 0)))
    out.write(chunk(b'IDAT', b''.join(parts)))
    out.write(chunk(b'IEND', b''))
)PY";

}  // namespace

bool write_grey_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height, std::string* error) {
    const std::filesystem::path script = path.string() + ".py";
    std::ofstream(script) << kWriter;
    const std::string command = "python3 '" + script.string() + "' '" + path.string() + "' " + std::to_string(width) +
                                " " + std::to_string(height) + " 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return false;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    const int status = ::pclose(pipe);
    std::filesystem::remove(script);
    if (error) *error = out;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qm::testsupport
