// The gate's main-thread side as a loop that runs only the pages' calls uses it (the display's, while the toolkit
// holds the main thread): the windows take turns, each call runs once, and the job each call posted finds it gone.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/page_call_gate.hpp"

using namespace qm::framework;

TEST(PageCallGateTurns, AnotherLoopRunsTheWindowsCallsInTurnAndTheirJobsFindThemGone) {
    std::vector<std::function<void()>> posted;  // the application's queue, not run until the end
    auto gate = PageCallGate::create({}, [&](std::function<void()> job) {
        posted.push_back(std::move(job));
        return true;
    });
    auto main_page = gate->open_page("main", {});
    auto capsule_page = gate->open_page("capsule", {});
    std::vector<std::string> ran;
    const auto call = [&](const std::shared_ptr<PageCallGate::Page>& page, std::string name) {
        gate->arrive(page, {}).admit({.urgent = false, .main_thread = true}, [&ran, name] { ran.push_back(name); });
    };
    call(main_page, "main 1");
    call(main_page, "main 2");
    call(capsule_page, "capsule 1");
    EXPECT_EQ(gate->waiting_main_thread_calls(), 3u);

    std::string after;
    while (gate->run_next_main_thread_call(after)) {
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"capsule 1", "main 1", "main 2"}));
    EXPECT_EQ(gate->waiting_main_thread_calls(), 0u);
    for (auto& job : posted) job();
    EXPECT_EQ(ran.size(), 3u) << "a call ran twice";
}
