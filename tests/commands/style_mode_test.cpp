// The tray's style switch through the Coordinator: the change is saved, announced to the pages, and the tray
// rebuild runs later on the main thread from a job that owns what it needs (run under the sanitizers, a job that
// still pointed into the caller's stack would be caught here).
#include <gtest/gtest.h>

#include <future>

#include "commands/commands_fixture.hpp"

namespace qm::commands::testing {
namespace {

class StyleModeTest : public CommandsTest {};

TEST_F(StyleModeTest, DefaultPolishModeSwitchRunsItsTrayJobAfterTheCallReturned) {
    start(services());
    std::vector<std::string> payloads;
    std::mutex mutex;
    app->app.listen("prefs:changed", [&](const std::string&, const std::string& payload) {
        std::lock_guard lock(mutex);
        payloads.push_back(payload);
    });
    // The main thread is held until the call has returned, so the tray job it queued runs only afterwards.
    std::promise<void> returned;
    auto released = returned.get_future().share();
    ASSERT_TRUE(app->app.run_on_main_thread([released] { released.wait(); }));
    ASSERT_TRUE(coord->set_default_polish_mode(app->app, prefs::PolishMode::Formal));
    returned.set_value();
    (void)app->app.run_on_main_thread_and_wait([] {});  // the queued tray job has run by now
    EXPECT_EQ(coord->preferences_snapshot().activeStylePackId, "builtin.formal");
    std::lock_guard lock(mutex);
    ASSERT_FALSE(payloads.empty());
    EXPECT_NE(payloads.front().find(R"("activeStylePackId":"builtin.formal")"), std::string::npos);
}

}  // namespace
}  // namespace qm::commands::testing
