#pragma once
// A thread that ends on its own (a child's reaper, a delayed restore) registered with the owners of the program for
// as long as it runs: the end asks it to stop through `stop` (the body sees its token and ends its blocking step)
// and waits until it has let go of its registration; the thread then hands itself to the registry to be joined.
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/program_owners.hpp"

namespace qm {

// Starts `body` on a thread named `thread_name` (its first 15 bytes), registered as `owner_name`. False when no
// thread could be made (nothing runs then). A stop of the end, or of `stop` by the caller, reaches the body's token.
bool start_owned_thread(std::string owner_name, std::string_view thread_name, std::stop_source stop,
                        std::function<void(std::stop_token)> body, EndStage stage = EndStage::Work,
                        Owners& owners = program_owners());

}  // namespace qm
