#include "core/owned_thread.hpp"

#include <pthread.h>

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace qm {

bool start_owned_thread(std::string owner_name, std::string_view thread_name, std::stop_source stop,
                        std::function<void(std::stop_token)> body, EndStage stage, Owners& owners) {
    struct Running {
        std::mutex mutex;  // the thread takes itself over only once it has been stored
        std::thread thread;
        Owners::Handle owner;
    };
    auto running = std::make_shared<Running>();
    std::lock_guard lock(running->mutex);
    running->owner = owners.add(std::move(owner_name), [stop]() mutable { stop.request_stop(); }, stage);
    try {
        running->thread = std::thread([running, &owners, token = stop.get_token(), body = std::move(body)] {
            body(token);
            std::thread self;
            {
                std::lock_guard lock(running->mutex);
                self = std::move(running->thread);
            }
            // Handed over before the owner goes: the end (and the registry's destruction after it) may follow at
            // once, and the registry then joins this thread rather than being reached by it once gone.
            owners.adopt(std::move(self));
            std::lock_guard lock(running->mutex);
            running->owner.reset();  // the end no longer waits: what is left are the thread's last steps
        });
    } catch (const std::system_error&) {
        running->owner.reset();
        return false;
    }
    const std::string name(thread_name.substr(0, 15));  // the longest name a thread may have
    pthread_setname_np(running->thread.native_handle(), name.c_str());
    return true;
}

}  // namespace qm
