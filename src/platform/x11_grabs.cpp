#include "platform/x11_grabs.hpp"

#include <map>
#include <mutex>

namespace qm::platform {

namespace {

std::mutex g_mutex;
std::uint64_t g_next = 1;
std::map<std::uint64_t, OwnGrabReleaser> g_releasers;

}  // namespace

std::uint64_t register_own_grab(OwnGrabReleaser releaser) {
    std::lock_guard lock(g_mutex);
    const std::uint64_t id = g_next++;
    g_releasers.emplace(id, std::move(releaser));
    return id;
}

void unregister_own_grab(std::uint64_t id) {
    std::lock_guard lock(g_mutex);
    g_releasers.erase(id);
}

OwnGrabRelease release_own_keyboard_grabs() {
    // Run under the lock: a connection that unregisters waits until its releaser has returned.
    std::lock_guard lock(g_mutex);
    OwnGrabRelease all;
    for (auto& [id, releaser] : g_releasers) {
        OwnGrabRelease one = releaser();
        all.keycodes.insert(all.keycodes.end(), one.keycodes.begin(), one.keycodes.end());
        if (one.failure && !all.failure) all.failure = std::move(one.failure);
    }
    return all;
}

}  // namespace qm::platform
