#include "commands/qa_commands.hpp"

#include "commands/coordinator_state.hpp"
#include "commands/replies.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/dictation/qa_begin.hpp"
#include "coordinator/dictation/qa_session.hpp"

namespace qm::commands {

void add_qa_commands(CommandTable& table) {
    table.add_sync("qa_window_dismiss", with_args<CoordState>({"coord"}, [](Call&, const CoordPtr& c) -> Reply {
        coord::qa_window_dismiss(*c);
        return reply_null();
    }));
    table.add_sync("qa_window_pin", with_args<CoordState, bool>({"coord", "pinned"},
        [](Call&, const CoordPtr& c, bool pinned) -> Reply {
            coord::qa_window_pin(*c, pinned);
            return reply_null();
        }));
    // The answer streams into the panel as "qa:state" events; the call ends with the question.
    table.add_async("qa_submit_text", with_args<CoordState, std::string>({"coord", "text"},
        [](Call&, const CoordPtr& c, const std::string& text) -> Reply {
            if (auto done = coord::submit_qa_text(*c, text); !done) return reject(done.error());
            return reply_null();
        }));
    // The panel's record button: the same as a press of the dictation hotkey while the panel is open.
    table.add_async("qa_toggle_recording", with_args<CoordState>({"coord"}, [](Call&, const CoordPtr& c) -> Reply {
        if (!c->qa_panel_visible()) return reject(std::string(coord::kQaPanelClosed));
        if (c->dictation_phase() != coord::DictationPhase::Idle) return reject("正在听写，请先结束听写");
        coord::qa_option_edge(*c);
        return reply_null();
    }));
}

}  // namespace qm::commands
