#pragma once
// The to-do reminder: eight seconds after start and then ten minutes after each poll, the daily to-dos that are
// due and not yet announced today are marked with today's date, saved, and announced in the capsule with one line
// ("今日提醒：A、B"); the pages are told that the workspace changed.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "framework/app.hpp"
#include "medical/memos_todos.hpp"
#include "medical/workspace.hpp"

namespace qm::shell {

inline constexpr std::chrono::seconds kReminderFirstDelay{8};
inline constexpr std::chrono::seconds kReminderInterval{600};

// "今日提醒：" and the first three titles joined by "、", then "等 N 条" when more than three are due.
std::string todo_reminder_text(const std::vector<std::string>& titles);

// Whether a to-do is due on `today` ("%Y-%m-%d"): open, dated no later than today (text order), not announced today.
bool todo_is_due(const medical::MedicalTodoItem& todo, const std::string& today);

// One poll: marks, saves and announces the due to-dos. Gives the announcement, or none when nothing was due or the
// to-dos could not be read or saved (a warning then).
std::optional<std::string> poll_due_todos(const framework::AppHandle& app, const medical::Workspace& workspace,
                                          const Clock& clock);

// Runs the reminder on a thread of its own for the life of the process (or until `stop`).
void spawn_todo_due_reminder_loop(framework::AppHandle app, std::shared_ptr<medical::Workspace> workspace,
                                  std::shared_ptr<Clock> clock, std::stop_token stop = {});

}  // namespace qm::shell
