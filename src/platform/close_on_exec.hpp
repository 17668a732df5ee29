#pragma once
// Descriptors that no started program may inherit. Sockets made by libraries that open them without the flag
// (the listening sockets and accepted connections of the servers) are marked right after they are opened.

namespace qm::platform {

// Marks the descriptor close-on-exec; a descriptor that is not open is left alone.
void set_close_on_exec(int fd);

}  // namespace qm::platform
