// Verifies a 100 MiB update artifact signed by minisign, with the updater's verifier and with `minisign -V`, three
// rounds each, and prints the wall time and throughput of each.
//
//   update_verify_bench [size-MiB (100)] [rounds (3)]
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <openssl/evp.h>

#include "updater/updater.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const fs::path dir = fs::temp_directory_path() / "qm-update-verify-bench";
    fs::create_directories(dir);
    const fs::path artifact = dir / "quillmate";
    {
        std::ofstream out(artifact, std::ios::binary);
        std::mt19937_64 random(1);
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < mib; ++i) {
            for (std::size_t j = 0; j < block.size(); j += 8) {
                const auto v = random();
                std::memcpy(block.data() + j, &v, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const std::string pub = (dir / "key.pub").string(), sec = (dir / "key.sec").string();
    const std::string keygen =
        std::string(QM_MINISIGN_PROGRAM) + " -G -W -f -p '" + pub + "' -s '" + sec + "' >/dev/null 2>&1";
    const std::string sign =
        std::string(QM_MINISIGN_PROGRAM) + " -S -s '" + sec + "' -m '" + artifact.string() + "' >/dev/null 2>&1";
    if (std::system(keygen.c_str()) != 0 || std::system(sign.c_str()) != 0) {
        std::fprintf(stderr, "minisign could not make the key or the signature\n");
        return 1;
    }
    const std::string key_b64 = base64(read_file(pub));
    const std::string sig_b64 = base64(read_file(artifact.string() + ".minisig"));
    const std::string verify =
        std::string(QM_MINISIGN_PROGRAM) + " -V -q -p '" + pub + "' -m '" + artifact.string() + "'";

    std::printf("artifact: %zu MiB\n", mib);
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        auto ok = qm::updater::verify_update_file(artifact, sig_b64, key_b64);
        const double ours = seconds_since(start);
        start = std::chrono::steady_clock::now();
        const int rc = std::system(verify.c_str());
        const double theirs = seconds_since(start);
        std::printf("round %d: updater %.3f s (%.0f MiB/s, %s)   minisign -V %.3f s (%.0f MiB/s, exit %d)\n", r + 1,
                    ours, mib / ours, ok ? "verified" : ok.error().c_str(), theirs, mib / theirs, rc);
    }
    fs::remove_all(dir);
    return 0;
}
