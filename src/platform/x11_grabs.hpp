#pragma once
// The keyboard grabs of this program's own X connections. While the user holds a registered chord, the server
// sends every key event to the connection that registered it, injected ones included: text typed then would reach
// the program itself and be lost. The injector releases these grabs before the first key it sends.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

struct OwnGrabRelease {
    std::vector<int> keycodes;          // the keys of the chords that connection watches (to wait for their release)
    std::optional<std::string> failure;  // why its grab could not be released
};

// Releases one connection's active keyboard grab, if it holds one.
using OwnGrabReleaser = std::function<OwnGrabRelease()>;

// Registers a connection's releaser; the returned id unregisters it (once unregister returns, the releaser is not
// running and is not called again). A releaser must not register or unregister.
std::uint64_t register_own_grab(OwnGrabReleaser releaser);
void unregister_own_grab(std::uint64_t id);
// Runs every registered releaser: the keycodes to wait for, and the first failure.
OwnGrabRelease release_own_keyboard_grabs();

}  // namespace qm::platform
