#include "hotkeys/named_thread.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace qm::hotkeys {

std::error_code spawn_named_thread(std::string_view name, std::function<void()> body) {
    try {
        std::thread t([name = std::string(name.substr(0, 15)), body = std::move(body)]() mutable {
            pthread_setname_np(pthread_self(), name.c_str());
            body();
        });
        t.detach();
        return {};
    } catch (const std::system_error& e) {
        return e.code();
    }
}

}  // namespace qm::hotkeys
