#pragma once
// The QA panel and its questions: the panel's show and dismissal, the "qa:state" and "qa:level" events, and the
// end of a spoken question (final recognition, usage reports, the streamed answer, the conversation and the
// history entry). A typed question from the panel takes the same road from the question on.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <chrono>
#include <vector>

#include "coordinator/coordinator.hpp"
#include "coordinator/session_state.hpp"
#include "recording/recorder.hpp"

namespace qm::coord {

// How long the final recognition of a question may take.
inline constexpr std::chrono::seconds kQaRecognitionLimit{30};

// The conversation as the panel's events carry it: one {"role", "content"} object per entry, in order.
nlohmann::json qa_messages_json(const std::vector<QaMessage>& messages);

// Shows the QA panel (built on first use, placed on its first show) with an empty conversation. A question still
// under way keeps its phase and its cancel flag: its own end clears them.
void show_qa_panel(Coordinator& c);
// Hides the panel and ends what it was doing: a question being recorded stops (no recorder keeps running), one
// being answered is told to stop and ends quietly.
void qa_window_dismiss(Coordinator& c);
void qa_window_pin(Coordinator& c, bool pinned);

// The question is over without an answer; the conversation stays.
void emit_qa_idle(Coordinator& c);
// The question failed: the recorder stopped, the speech session closed, the panel and the capsule told.
void emit_qa_error(Coordinator& c, std::string text);
// The recorder's level callback of one question: "qa:level" and the capsule at most once per 32 ms, only while
// the question records.
recording::LevelCallback qa_level_callback(Coordinator& c);

// The second press: recognition, usage report, "thinking", the streamed answer, the conversation and the history.
// Error: the failure's text (every user-visible effect has happened by then).
std::expected<void, std::string> finish_qa_session(Coordinator& c);

inline constexpr std::string_view kQaEmptyQuestion = "问题不能为空";
inline constexpr std::string_view kQaBusy = "正在处理上一个问题，请稍候";
inline constexpr std::string_view kQaPanelClosed = "问答面板未打开";
// A question typed into the open panel, answered like a spoken one (no recognition, no audio report).
std::expected<void, std::string> submit_qa_text(Coordinator& c, std::string_view text);

}  // namespace qm::coord
