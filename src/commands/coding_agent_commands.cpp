#include "commands/coding_agent_commands.hpp"

#include "commands/coordinator_state.hpp"
#include "commands/replies.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/dictation/coding_agent_voice.hpp"

namespace qm::commands {

void add_coding_agent_commands(CommandTable& table) {
    table.add_sync("lark_computer_approve", with_args<CoordState, std::string, bool>({"coord", "token", "approved"},
        [](Call& call, const CoordPtr& c, const std::string& token, bool approved) -> Reply {
            if (auto done = c->coding_agent().approve(call.window_label(), token, approved); !done)
                return reject(done.error());
            return reply_null();
        }));
    // The height is read (a missing or malformed one is refused) and otherwise not used.
    table.add_sync("lark_computer_window_resize",
                   with_args<double>({"height"}, [](Call&, double) -> Reply { return reply_null(); }));
    table.add_sync("lark_computer_window_dismiss", with_args<CoordState>({"coord"},
        [](Call&, const CoordPtr& c) -> Reply {
            coord::dismiss_coding_agent_window(*c);
            return reply_null();
        }));
}

}  // namespace qm::commands
