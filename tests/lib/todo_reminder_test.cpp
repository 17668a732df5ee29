// The to-do reminder on a manual clock: the first poll after eight seconds, then every ten minutes; a to-do is
// announced once a day while it stays open and due.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "lib/reminder/todo_reminder.hpp"
#include "support/coordinator_fixture.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace qm::shell {
namespace {

using namespace std::chrono_literals;
using medical::MedicalTodoItem;

MedicalTodoItem todo(std::string title, std::optional<std::string> due, bool completed = false,
                     std::optional<std::string> notified = std::nullopt) {
    MedicalTodoItem t;
    t.id = "id-" + title;
    t.title = std::move(title);
    t.due_date = std::move(due);
    t.completed = completed;
    t.last_notified_date = std::move(notified);
    t.source_text = "提醒我" + t.title;
    t.created_at = t.updated_at = "2025-12-30T09:00:00+00:00";
    return t;
}

TEST(TodoReminderText, ThreeTitlesThenACount) {
    EXPECT_EQ(todo_reminder_text({"A", "B"}), "今日提醒：A、B");
    EXPECT_EQ(todo_reminder_text({"A", "B", "C"}), "今日提醒：A、B、C");
    EXPECT_EQ(todo_reminder_text({"A", "B", "C", "D"}), "今日提醒：A、B、C等 4 条");
    EXPECT_EQ(todo_reminder_text({"A", "B", "C", "D", "E"}), "今日提醒：A、B、C等 5 条");
}

class TodoReminderTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    testsupport::ScopedEnv tz{"TZ", "UTC"};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();  // 2026-01-01 00:00 UTC
    std::shared_ptr<medical::Workspace> workspace;
    coord::testing::CoordinatorApp running;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;  // (name, payload)
    std::stop_source stop;

    void SetUp() override {
        ::tzset();
        medical::WorkspaceServices options;
        options.app_data_dir = [this]() -> medical::Result<std::filesystem::path> { return dir.path(); };
        options.account_id = [] { return std::optional<std::string>(); };
        options.clock = clock;
        workspace = std::make_shared<medical::Workspace>(options);
        for (std::string name : {"capsule:state", "medical-workspace:changed"}) {
            running.app.listen(name, [this, name](const std::string&, const std::string& payload) {
                std::lock_guard lock(mutex);
                events.emplace_back(name, payload);
            });
        }
    }
    void TearDown() override { stop.request_stop(); }

    std::vector<std::pair<std::string, std::string>> seen() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::vector<MedicalTodoItem> stored() { return *medical::load_medical_todos(*workspace); }
};

TEST_F(TodoReminderTest, DueTodosAreAnnouncedOnceADay) {
    ASSERT_TRUE(medical::save_medical_todos(
        *workspace, {todo("回访王女士", "2025-12-31"), todo("补水针复诊", "2026-01-01"), todo("明天的事", "2026-01-02"),
                     todo("已完成", "2025-12-30", true), todo("没有日期", std::nullopt),
                     todo("今天已提醒", "2025-12-31", false, "2026-01-01")}));
    spawn_todo_due_reminder_loop(running.app, workspace, clock, stop.get_token());

    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(7s);
    // The loop is asleep with time still to go: a poll it made meanwhile would have come before that sleep.
    ASSERT_TRUE(clock->wait_for_sleeper_with(1s));
    EXPECT_TRUE(seen().empty());  // not before eight seconds
    clock->advance(1s);
    ASSERT_TRUE(testsupport::eventually([&] { return seen().size() == 2; }));
    auto first = seen();
    EXPECT_EQ(first[0].first, "capsule:state");
    EXPECT_EQ(first[0].second,
              R"({"state":"done","level":null,"elapsedMs":0,"message":"今日提醒：回访王女士、补水针复诊","insertedChars":null,"translation":false,"operating":false})");
    EXPECT_EQ(first[1], (std::pair<std::string, std::string>{"medical-workspace:changed", "null"}));
    for (const auto& t : stored()) {
        const bool announced = t.title == "回访王女士" || t.title == "补水针复诊";
        if (announced) {
            EXPECT_EQ(t.last_notified_date, "2026-01-01") << t.title;
            EXPECT_EQ(t.updated_at, "2026-01-01T00:00:08+00:00") << t.title;
        } else if (t.title != "今天已提醒") {
            EXPECT_FALSE(t.last_notified_date.has_value()) << t.title;
            EXPECT_EQ(t.updated_at, "2025-12-30T09:00:00+00:00") << t.title;
        }
    }

    // Later polls the same day announce nothing and send nothing.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(600s);
    // Asleep again with a new deadline: the poll is over.
    ASSERT_TRUE(clock->wait_for_sleeper_with(1s));
    EXPECT_EQ(seen().size(), 2u);

    // The next day the open ones come again, with tomorrow's to-do now due.
    clock->advance(24h);
    ASSERT_TRUE(testsupport::eventually([&] { return seen().size() == 4; }));
    EXPECT_NE(seen()[2].second.find("今日提醒：回访王女士、今天已提醒、补水针复诊等 4 条"), std::string::npos)
        << seen()[2].second;
}

TEST_F(TodoReminderTest, AnUnreadableFileIsOnlyAWarning) {
    const auto path = medical::todos_file_path(*workspace);
    ASSERT_TRUE(path.has_value());
    std::ofstream(*path) << "{ not json";
    EXPECT_FALSE(poll_due_todos(running.app, *workspace, *clock).has_value());
    EXPECT_TRUE(seen().empty());
}

}  // namespace
}  // namespace qm::shell

#include "lib/tray/tray.hpp"

namespace qm::shell {
namespace {

// After a settings save the tray's microphone entries check the saved device, and only it.
TEST(TrayAfterSettings, TheSavedMicrophoneIsChecked) {
    coord::testing::CoordinatorApp running;
    auto list = std::make_shared<TrayMicrophoneList>();
    list->items = {{"mic-0", "内置麦克风", true}, {"mic-1", "USB 麦克风", false}, {"mic-2", "USB 麦克风 2", false}};
    running.app.manage(list);
    ASSERT_TRUE(running.app.run_on_main_thread_and_wait([&] { refresh_tray_after_settings(running.app, "USB 麦克风"); }));
    std::lock_guard lock(list->mutex);
    EXPECT_FALSE(list->items[0].checked);
    EXPECT_TRUE(list->items[1].checked);
    EXPECT_FALSE(list->items[2].checked);
}

}  // namespace
}  // namespace qm::shell
