// A later launch of an application: with an instance listening on $QM_PROBE_SOCKET it hands its command line
// over and exits 0 inside build(); otherwise it becomes the instance itself and exits 3.
#include <cstdlib>

#include "framework/plugins.hpp"

using namespace qm::framework;

int main() {
    const char* socket = std::getenv("QM_PROBE_SOCKET");
    if (!socket) return 2;
    AppConfig config;
    config.identifier = "com.example.single-instance-probe";
    Builder builder(config);
    SingleInstancePlugin::Options options;
    options.socket_path = socket;
    builder.plugin(std::make_unique<SingleInstancePlugin>([](AppHandle&, auto, auto) {}, options));
    auto app = builder.build();
    return app ? 3 : 4;
}
