#pragma once
// The end of the process, once it has begun: work that would wait long (a request on the network) stops on this
// token instead of running on into the process's teardown. Begun once, by whoever ends the process; never undone.
#include <stop_token>

namespace qm {

void begin_process_end();
std::stop_token process_end_token();

}  // namespace qm
