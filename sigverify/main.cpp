// tallyseal: checks an update artifact's minisign signature. Silent with exit code 0 when the signature is good;
// otherwise one line on standard error and exit code 1.
#include <cstdio>
#include <string>
#include <vector>

#include "sigverify/check_signed_artifact.hpp"

int main(int argc, char** argv) {
    // Arguments are taken as the bytes the system hands over: paths go to the file system unchanged, and a key
    // that is not plain base64 text is refused by the key decoding.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const auto outcome = qm::sigverify::check_signed_artifact(args);
    if (!outcome.error_line.empty()) {
        std::fwrite(outcome.error_line.data(), 1, outcome.error_line.size(), stderr);
        std::fflush(stderr);
    }
    return outcome.exit_code;
}
