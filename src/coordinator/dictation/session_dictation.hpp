#pragma once
// The dictation as the Coordinator's entry points reach it: the command line's toggle and cancel, the pages'
// start / stop / cancel commands.
#include <expected>
#include <string>
#include <string_view>

#include "coordinator/dictation_control.hpp"
#include "core/error.hpp"

namespace qm::coord {

inline constexpr std::string_view kCancelStillEnding = "上一次听写正在取消，请稍后再试。";

class Coordinator;

// Begins a dictation; success also when one already runs. Error: the begin step's text.
TextStatus start_dictation_session(Coordinator& c);
// In Starting queues the stop ("manual stop"); otherwise runs the end pipeline. Error: the pipeline's text.
TextStatus stop_dictation_session(Coordinator& c);
// Shows the capsule cancelled with "已取消 AI 处理" and sends it back to idle after 1200 ms.
void show_ai_task_cancelled(Coordinator& c);
// Stops a running AI task, then cancels the dictation.
void cancel_dictation_and_ai_task(Coordinator& c);

class SessionDictation final : public DictationControl {
public:
    void attach(Coordinator& c) override { c_ = &c; }
    TextStatus start() override;
    TextStatus stop() override;
    void cancel() override;

private:
    Coordinator* c_ = nullptr;  // the Coordinator holds this control, so it outlives it
};

}  // namespace qm::coord
