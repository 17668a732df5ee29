#include "platform/socket_queue.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace qm::platform {

std::optional<std::size_t> bytes_not_taken_by_peer(int socket) {
    int queued = 0;
    if (::ioctl(socket, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    return static_cast<std::size_t>(queued);
}

}  // namespace qm::platform
