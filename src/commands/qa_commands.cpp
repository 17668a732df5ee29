#include "commands/qa_commands.hpp"

#include "commands/replies.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/dictation/qa_begin.hpp"
#include "coordinator/dictation/qa_session.hpp"
#include "coordinator/dictation/voice_agent.hpp"

namespace qm::commands {

void add_qa_commands(CommandTable& table) {
    table.add_sync("qa_window_dismiss", [](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        coord::qa_window_dismiss(**c);
        return reply_null();
    });
    table.add_sync("qa_window_pin", [](Call& call) -> Reply {
        auto args = call.args<State<coord::Coordinator>, bool>("coord", "pinned");
        if (!args) return reject(args.error());
        const auto& [c, pinned] = *args;
        coord::qa_window_pin(*c, pinned);
        return reply_null();
    });
    // The answer streams into the panel as "qa:state" events; the call ends with the question.
    table.add_async("qa_submit_text", [](Call& call) -> Reply {
        auto args = call.args<State<coord::Coordinator>, std::string>("coord", "text");
        if (!args) return reject(args.error());
        const auto& [c, text] = *args;
        if (auto done = coord::submit_qa_text(*c, text); !done) return reject(done.error());
        return reply_null();
    });
    // The panel's record button: the same as a press of the dictation hotkey while the panel is open.
    table.add_async("qa_toggle_recording", [](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        if (!(*c)->qa_panel_visible()) return reject(std::string(coord::kQaPanelClosed));
        if ((*c)->dictation_phase() != coord::DictationPhase::Idle) return reject("正在听写，请先结束听写");
        coord::qa_option_edge(**c);
        return reply_null();
    });
}

void add_lark_computer_commands(CommandTable& table) {
    table.add_sync("lark_computer_approve", [](Call& call) -> Reply {
        auto args = call.args<std::string, bool>("token", "approved");
        if (!args) return reject(args.error());
        const auto& [token, approved] = *args;
        if (auto done = coord::lark_computer_approve(call.window_label(), token, approved); !done)
            return reject(done.error());
        return reply_null();
    });
    table.add_sync("lark_computer_window_resize", [](Call& call) -> Reply {
        auto height = call.arg<double>("height");
        if (!height) return reject(height.error());
        return reply_null();
    });
    table.add_sync("lark_computer_window_dismiss", [](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        coord::lark_computer_window_dismiss(**c);
        return reply_null();
    });
}

}  // namespace qm::commands
