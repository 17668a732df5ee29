#pragma once
// Remote input over the Coordinator: the Coordinator as the dictation phones drive (begin, stop, cancel, the
// events they follow), and the services remote input gets from the program (the settings' switch and port, the
// pages' events, the application data folder, the blocking pool).
#include <memory>

#include "remote_server/remote_input.hpp"

namespace qm::coord {

class Coordinator;

// The services of remote input over this Coordinator (tests change some before installing).
remote::RemoteInputServices remote_input_services(Coordinator& c);
// Builds remote input from `services` and makes it the Coordinator's (init_coordinator does it once; a test may
// replace it before the server first starts).
std::shared_ptr<remote::RemoteInput> install_remote_input(Coordinator& c, remote::RemoteInputServices services);
inline std::shared_ptr<remote::RemoteInput> install_remote_input(Coordinator& c) {
    return install_remote_input(c, remote_input_services(c));
}

}  // namespace qm::coord
