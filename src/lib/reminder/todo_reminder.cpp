#include "lib/reminder/todo_reminder.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include <pthread.h>

#include "commands/events.hpp"
#include "core/joined_stop.hpp"
#include "core/owned_thread.hpp"
#include "core/time_format.hpp"
#include "logging/logger.hpp"
#include "persistence/store_json/stamp.hpp"

namespace qm::shell {

std::string todo_reminder_text(const std::vector<std::string>& titles) {
    std::string text = "今日提醒：";
    for (std::size_t i = 0; i < titles.size() && i < 3; ++i) {
        if (i != 0) text += "、";
        text += titles[i];
    }
    if (titles.size() > 3) text += "等 " + std::to_string(titles.size()) + " 条";
    return text;
}

bool todo_is_due(const medical::MedicalTodoItem& todo, const std::string& today) {
    if (todo.completed || !todo.due_date) return false;
    if (todo.last_notified_date && *todo.last_notified_date == today) return false;
    return *todo.due_date <= today;
}

std::optional<std::string> poll_due_todos(const framework::AppHandle& app, const medical::Workspace& workspace,
                                          const Clock& clock) {
    auto warn = [](const std::string& error) {
        log::warn("[medical-todo] due reminder poll failed: {}", error);
        return std::nullopt;
    };
    // The load and the save run under the file's lock, so that a to-do another command saves meanwhile is kept.
    auto path = medical::todos_file_path(workspace);
    if (!path) return warn(path.error());
    std::vector<std::string> titles;
    {
        std::lock_guard lock(workspace.file_lock(*path));
        auto todos = medical::load_medical_todos(workspace);
        if (!todos) return warn(todos.error());
        const auto now = clock.now();
        const std::string today = timefmt::local_date(now);
        const std::string stamp = store_json::utc_stamp(now);
        for (auto& todo : *todos) {
            if (!todo_is_due(todo, today)) continue;
            todo.last_notified_date = today;
            todo.updated_at = stamp;
            titles.push_back(todo.title);
        }
        if (titles.empty()) return std::nullopt;
        if (auto saved = medical::save_medical_todos(workspace, *todos); !saved) return warn(saved.error());
    }
    const std::string text = todo_reminder_text(titles);
    coord::CapsulePayload payload;
    payload.state = coord::CapsuleState::Done;
    payload.level = std::numeric_limits<float>::quiet_NaN();  // written as null
    payload.message = text;
    (void)app.emit_text(event::kCapsuleState, coord::serialize_capsule_payload(payload));
    (void)app.emit_text(event::kMedicalWorkspaceChanged, "null");
    return text;
}

void spawn_todo_due_reminder_loop(framework::AppHandle app, std::shared_ptr<medical::Workspace> workspace,
                                  std::shared_ptr<Clock> clock, std::stop_token stop) {
    // A thread of its own: it sleeps on the injected clock for the life of the process, and a pool thread held
    // that long would keep the runtime from shutting down. The program's end stops its sleep and waits for it.
    const bool started = start_owned_thread(
        "to-do reminder", "todo-reminder", std::stop_source(),
        [app, workspace, clock, stop](std::stop_token ended) {
            JoinedStop either({stop, ended});
            if (!clock->sleep_for(kReminderFirstDelay, either.token())) return;
            while (!either.stop_requested()) {
                poll_due_todos(app, *workspace, *clock);
                if (!clock->sleep_for(kReminderInterval, either.token())) return;
            }
        },
        EndStage::Work);
    if (!started) log::warn("[todo-reminder] no thread for the reminders of due to-dos");
}

}  // namespace qm::shell
