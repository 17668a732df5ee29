#pragma once
// Phone input over the Coordinator: the Coordinator as the dictation phones drive (begin, stop, cancel, the
// events they follow), and the services phone input gets from the program (the settings' switch and port, the
// pages' events, the application data folder, the blocking pool).
#include <memory>

#include "remote_server/phone_input.hpp"

namespace qm::coord {

class Coordinator;

// The services of phone input over this Coordinator (tests change some before installing).
remote::PhoneInputServices phone_input_services(Coordinator& c);
// Builds phone input from `services` and makes it the Coordinator's (init_coordinator does it once; a test may
// replace it before the server first starts).
std::shared_ptr<remote::PhoneInput> install_phone_input(Coordinator& c, remote::PhoneInputServices services);
inline std::shared_ptr<remote::PhoneInput> install_phone_input(Coordinator& c) {
    return install_phone_input(c, phone_input_services(c));
}

}  // namespace qm::coord
