#include "core/joined_stop.hpp"

namespace qm {

JoinedStop::JoinedStop(std::initializer_list<std::stop_token> tokens) {
    for (const auto& token : tokens) join(token);
}

void JoinedStop::join(std::stop_token more) {
    if (!more.stop_possible()) return;
    relays_.emplace_back(std::move(more), Relay{source_});
}

}  // namespace qm
