#pragma once
// Signed test DLLs made once per test program by make_signed_dlls.sh (mingw-w64, openssl, osslsigncode), with a
// time-stamp responder on 127.0.0.1 that answers RFC 3161 requests through `openssl ts -reply`.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/fake_http_server.hpp"

namespace qm::testsupport {

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs `openssl ts -reply` on the request with the fixture folder's responder configuration.
inline CannedResponse time_stamp_reply(const std::filesystem::path& dir, const RecordedRequest& request) {
    static std::atomic<int> n{0};
    const std::string id = std::to_string(::getpid()) + "-" + std::to_string(n++);
    const auto query = dir / ("ts-" + id + ".tsq"), reply = dir / ("ts-" + id + ".tsr");
    std::ofstream(query, std::ios::binary) << request.body;
    const std::string cmd = "openssl ts -reply -config '" + (dir / "tsa.cnf").string() + "' -queryfile '" +
                            query.string() + "' -out '" + reply.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {500, "time stamp failed"};
    return {200, slurp(reply), "application/timestamp-reply"};
}

struct SignedDlls {
    std::filesystem::path dir;
    std::string root_pem;
    std::string other_root_pem;
    std::filesystem::path operator/(const std::string& name) const { return dir / name; }
};

// Made once (the certificates and signatures take a few seconds); kept for the program's life.
inline const SignedDlls& signed_dlls() {
    static const SignedDlls made = [] {
        SignedDlls s;
        s.dir = std::filesystem::temp_directory_path() / ("qm-signed-dlls-" + std::to_string(::getpid()));
        std::filesystem::remove_all(s.dir);
        std::filesystem::create_directories(s.dir);
        const auto dir = s.dir;
        FakeHttpServer tsa([dir](const RecordedRequest& r) { return time_stamp_reply(dir, r); });
        const std::string cmd = std::string("bash '") + QM_SOURCE_DIR + "/tests/asr/foundry/make_signed_dlls.sh' '" +
                                s.dir.string() + "' '" + tsa.base() + "/tsr'";
        if (std::system(cmd.c_str()) != 0) std::abort();
        s.root_pem = slurp(s.dir / "root.pem");
        s.other_root_pem = slurp(s.dir / "other-root.pem");
        std::atexit([] { std::filesystem::remove_all(signed_dlls().dir); });
        return s;
    }();
    return made;
}

}  // namespace qm::testsupport
