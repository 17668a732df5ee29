// Signature verification of a 20 MB signed DLL: the program's Authenticode verifier (read, image digest, PKCS#7,
// chain) against `osslsigncode verify` on the same file and the same trusted root (a process start included, as a
// caller of the tool would pay it).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/authenticode.hpp"

namespace {

namespace fs = std::filesystem;

struct Fixture {
    fs::path dir;
    std::string root_pem;
    Fixture() {
        dir = fs::temp_directory_path() / ("qm-foundry-bench-" + std::to_string(getpid()));
        const std::string cmd = std::string("bash '") + QM_SOURCE_DIR + "/tests/asr/foundry/make_signed_dlls.sh' '" +
                                dir.string() + "' '' " + std::to_string(20 << 20);
        if (std::system(cmd.c_str()) != 0) std::abort();
        std::ifstream in(dir / "root.pem");
        std::stringstream ss;
        ss << in.rdbuf();
        root_pem = ss.str();
    }
    ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_VerifyAuthenticode(benchmark::State& state) {
    auto& f = fixture();
    qm::platform::CodeSigningPolicy policy;
    policy.trusted_roots_pem = f.root_pem;
    policy.publisher = "Microsoft Corporation";
    for (auto _ : state) {
        auto v = qm::platform::verify_authenticode_file(f.dir / "good.dll", policy);
        if (!v) state.SkipWithError(v.error().c_str());
    }
    state.counters["MB"] = static_cast<double>(fs::file_size(f.dir / "good.dll")) / 1e6;
}
BENCHMARK(BM_VerifyAuthenticode)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_OsslsigncodeVerify(benchmark::State& state) {
    auto& f = fixture();
    const std::string cmd = "osslsigncode verify -CAfile '" + (f.dir / "root.pem").string() + "' -in '" +
                            (f.dir / "good.dll").string() + "' >/dev/null 2>&1";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("osslsigncode verify failed");
}
BENCHMARK(BM_OsslsigncodeVerify)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
