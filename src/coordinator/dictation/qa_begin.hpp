#pragma once
// The dictation hotkey while the QA panel is shown: a press starts a spoken question, the next one ends it and
// asks for the answer.
#include <expected>
#include <string>

#include "core/error.hpp"

namespace qm::coord {

class Coordinator;

// The press edge's road while the QA panel is armed and no dictation runs.
void qa_option_edge(Coordinator& c);
// Starts a spoken question for the QA panel; every failure is reported through the Coordinator's QA error.
void run_qa_begin(Coordinator& c);

// Ends the spoken question's recording: the QA recorder stopped, its speech session closed, the QA phase Idle.
void end_qa_recording(Coordinator& c);
// The QA panel was hidden or dismissed: a question being recorded is abandoned (a begin still under way sees the
// QA cancel flag and aborts) and the hotkey drives dictation again.
void dismiss_qa_session(Coordinator& c);

inline constexpr std::string_view kQaAnswerUnavailable = "问答功能暂不可用";
// The finish of a build without the question-answering subsystem: stops the recording, closes its speech session,
// returns the QA phase to Idle and answers with the text above.
TextStatus finish_qa_session_without_panel(Coordinator& c);

}  // namespace qm::coord
