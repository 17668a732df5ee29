#include "hotkeys/named_thread.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace qm::hotkeys {

std::expected<std::thread, std::error_code> spawn_joinable_named_thread(std::string_view name,
                                                                         std::function<void()> body) {
    try {
        return std::thread([name = std::string(name.substr(0, 15)), body = std::move(body)]() mutable {
            pthread_setname_np(pthread_self(), name.c_str());
            body();
        });
    } catch (const std::system_error& e) {
        return std::unexpected(e.code());
    }
}

std::error_code spawn_named_thread(std::string_view name, std::function<void()> body) {
    auto t = spawn_joinable_named_thread(name, std::move(body));
    if (!t) return t.error();
    t->detach();
    return {};
}

}  // namespace qm::hotkeys
