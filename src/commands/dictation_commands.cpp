#include "commands/dictation_commands.hpp"

#include "commands/coordinator_state.hpp"
#include "coordinator/coordinator.hpp"
#include "core/error.hpp"
#include "hotkeys/hotkey_service.hpp"

namespace qm::commands {

namespace {

Reply answer(const TextStatus& result) {
    if (!result) return reject(result.error());
    return reply_null();
}

}  // namespace

// A dictation's start and stop are needed at once: they never queue behind page commands that wait, and a page gets
// them answered however many of its calls wait.
void add_dictation_commands(CommandTable& all) {
    CommandTable table = all.urgent();
    table.add_async("start_dictation", with_args<CoordState>({"coord"}, [](Call&, const CoordPtr& c) -> Reply {
        return answer(c->start_dictation());
    }), AsyncLane::Blocking);
    table.add_async("stop_dictation", with_args<CoordState>({"coord"}, [](Call&, const CoordPtr& c) -> Reply {
        return answer(c->stop_dictation());
    }), AsyncLane::Blocking);
    table.add_async("stop_dictation_with_translation", with_args<CoordState, State<hotkeys::HotkeyService>>(
        {"coord", "coordinator"},
        [](Call&, const CoordPtr& c, const std::shared_ptr<hotkeys::HotkeyService>& service) -> Reply {
            service->note_translation_modifier();
            return answer(c->stop_dictation());
        }), AsyncLane::Blocking);
}

}  // namespace qm::commands
