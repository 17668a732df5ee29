#pragma once
// What a connected TCP socket still holds for its peer.
#include <cstddef>
#include <optional>

namespace qm::platform {

// The bytes written to the socket that its peer has not taken in yet (not sent, or sent and not acknowledged);
// none when the system cannot tell.
std::optional<std::size_t> bytes_not_taken_by_peer(int socket);

}  // namespace qm::platform
