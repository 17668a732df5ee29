// Downloads and installs one update and exits, for the tests that kill an update midway:
//   update_download_child <download address> <program file> <signature> <public key>
// Exit status 0 when the update was installed, 1 when it failed (the reason on standard error).
#include <cstdio>

#include "updater/updater.hpp"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    qm::updater::FoundUpdate update;
    update.version = "9.9.9";
    update.url = argv[1];
    update.signature = argv[3];
    qm::updater::InstallOptions options;
    options.target = argv[2];
    options.public_key = argv[4];
    auto done = qm::updater::download_and_install(update, options);
    if (!done) std::fprintf(stderr, "%s\n", done.error().c_str());
    return done ? 0 : 1;
}
