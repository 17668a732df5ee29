// How the program takes a page's calls over the bridge when some of them wait: a page's quick calls are read
// whatever its slow ones do, a crowd of waiting calls is refused at once except for the urgent commands, a window's
// calls queued for the main thread are bounded, and the queued work of pages that have gone is dropped unrun.
#include <gtest/gtest.h>

#include <atomic>

#include "commands/dispatcher.hpp"
#include "framework/app_state.hpp"
#include "support/answer_gate.hpp"
#include "support/bridge_client.hpp"
#include "support/eventually.hpp"
#include "support/running_app.hpp"

using namespace qm::framework;
using namespace qm::commands;
using qm::testsupport::BridgeClient;
using qm::testsupport::eventually;
using qm::testsupport::RunningApp;
using qm::testsupport::token_of;

namespace {

class PageCalls : public ::testing::Test {
protected:
    void start(BridgeLimits limits) {
        gate.stall();
        auto config = qm::testsupport::test_app_config();
        config.bridge_limits = limits;
        app = std::make_unique<RunningApp>(config, [this](Builder& b) { b.invoke_handler(table.invoke_handler()); });
        const std::string origin = app->handle().bridge_origin();
        port = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
        main_token = token_of(app->handle().get_window("main")->url());
    }

    // The commands waiting at the gate let go before the app goes, also when an assertion ended the test early.
    void TearDown() override {
        gate.release();
        app.reset();
    }

    std::unique_ptr<BridgeClient> page() { return BridgeClient::connect(port, main_token); }

    std::size_t sessions() {
        auto state = app->handle().state();
        std::lock_guard lock(state->mutex);
        return state->bridge ? state->bridge->session_count() : 0;
    }

    qm::testsupport::AnswerGate gate;  // where the commands of a test wait until it opens
    // What the commands counted; kept by the fixture, since a command may still run when a test ends early.
    std::atomic<int> waiting{0}, blocking{0}, quick_runs{0}, heavy_runs{0};
    CommandTable table;
    std::unique_ptr<RunningApp> app;
    uint16_t port = 0;
    std::string main_token;
};

// Waits for the answer of `id` and gives its error text, or "" for a success; "<no answer>" when none came.
std::string outcome(BridgeClient& page, uint64_t id, int timeout_ms = 30000) {
    auto answer = page.response_to(id, timeout_ms);
    if (!answer) return "<no answer>";
    if ((*answer)["ok"] == true) return "";
    return (*answer)["error"].get<std::string>();
}

TEST_F(PageCalls, APageWithManyWaitingCallsGetsItsUrgentCallsAnsweredAndTheRestRefusedAtOnce) {
    table.add_async("wait_for_gate", [this](Call&) -> Reply {
        ++waiting;
        gate.wait(std::chrono::seconds(120));
        return reply_null();
    });
    table.add_sync("quick", [](Call&) { return reply_null(); });
    table.add_async("on_the_network", [](Call&) { return reply_null(); });
    CommandTable urgent = table.urgent();
    urgent.add_sync("urgent_on_main", [](Call&) { return reply_null(); });
    table.add_async("urgent_on_its_lane", [](Call&) { return reply_null(); }, AsyncLane::Blocking);
    BridgeLimits limits;
    limits.calls.max_waiting_calls = 6;
    start(limits);
    auto client = page();
    ASSERT_TRUE(client);

    std::vector<uint64_t> slow;
    for (int i = 0; i < 6; ++i) slow.push_back(client->send_invoke("wait_for_gate"));
    ASSERT_TRUE(eventually([&] { return waiting == 6; }, std::chrono::seconds(30)));
    // The seventh call onwards: the urgent ones run, the others are refused without waiting for anything.
    const std::pair<const char*, std::string> crowded[] = {
        {"quick", refusal_text(PageCallRefusal::TooManyWaiting)},
        {"on_the_network", refusal_text(PageCallRefusal::TooManyWaiting)},
        {"wait_for_gate", refusal_text(PageCallRefusal::TooManyWaiting)},
        {"plugin:app|version", refusal_text(PageCallRefusal::TooManyWaiting)},
        {"urgent_on_main", ""},
        {"urgent_on_its_lane", ""},
        {"no_such_command", "Command no_such_command not found"},
    };
    for (const auto& [command, expected] : crowded)
        EXPECT_EQ(outcome(*client, client->send_invoke(command)), expected) << command;
    EXPECT_EQ(waiting, 6);

    gate.release();
    for (uint64_t id : slow) EXPECT_EQ(outcome(*client, id), "");
    EXPECT_EQ(outcome(*client, client->send_invoke("quick")), "");
}

TEST_F(PageCalls, WhatAWindowQueuesForTheMainThreadIsBoundedAndTheRefusalsComeAtOnce) {
    table.add_sync("hold_main_thread", [this](Call&) -> Reply {
        ++blocking;
        gate.wait(std::chrono::seconds(120));
        return reply_null();
    });
    table.add_sync("quick", [this](Call&) {
        ++quick_runs;
        return reply_null();
    });
    table.urgent().add_sync("urgent_on_main", [](Call&) { return reply_null(); });
    BridgeLimits limits;
    limits.calls.max_main_thread_calls = 5;
    start(limits);
    auto holder = page();
    ASSERT_TRUE(holder);
    const uint64_t held = holder->send_invoke("hold_main_thread");
    ASSERT_TRUE(eventually([&] { return blocking == 1; }, std::chrono::seconds(30)));

    // While the main thread is busy, one page of the window queues five calls and its sixth is refused; then
    // another page of the same window finds the window full too. The refusals come while the main thread still is
    // busy; the urgent call is queued whatever the count.
    auto first = page();
    auto second = page();
    ASSERT_TRUE(first && second);
    std::vector<uint64_t> admitted;
    for (int i = 0; i < 5; ++i) admitted.push_back(first->send_invoke("quick"));
    EXPECT_EQ(outcome(*first, first->send_invoke("quick")), refusal_text(PageCallRefusal::WindowQueueFull));
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(outcome(*second, second->send_invoke("quick")), refusal_text(PageCallRefusal::WindowQueueFull)) << i;
    const uint64_t urgent = second->send_invoke("urgent_on_main");
    EXPECT_EQ(blocking, 1);
    EXPECT_EQ(quick_runs, 0) << "a refusal waited for the main thread";

    gate.release();
    EXPECT_EQ(outcome(*holder, held), "");
    for (uint64_t id : admitted) EXPECT_EQ(outcome(*first, id), "") << id;
    EXPECT_EQ(outcome(*second, urgent), "");
    EXPECT_EQ(quick_runs, 5);
}

// A page that floods the program with urgent calls that wait (a device that does not answer): beyond the few it may
// have waiting, they are refused at once, and the dictation's commands of another page still find room on the
// blocking lane and are answered while the first page's calls wait.
TEST_F(PageCalls, AFloodOfUrgentCallsIsRefusedPastItsCapAndAnotherPagesDictationIsAnswered) {
    CommandTable urgent = table.urgent();
    urgent.add_async("urgent_that_waits", [this](Call&) -> Reply {
        ++waiting;
        gate.wait(std::chrono::seconds(120));
        return reply_null();
    }, AsyncLane::Blocking);
    // As the dictation's commands are added: urgent, on the blocking lane.
    urgent.add_async("start_dictation", [](Call&) { return reply_null(); }, AsyncLane::Blocking);
    urgent.add_async("stop_dictation", [](Call&) { return reply_null(); }, AsyncLane::Blocking);
    start(BridgeLimits{});
    auto flooder = page();
    auto dictating = page();
    ASSERT_TRUE(flooder && dictating);

    const std::size_t cap = PageCallLimits{}.max_urgent_calls;
    std::vector<uint64_t> flood;
    for (int i = 0; i < 300; ++i) flood.push_back(flooder->send_invoke("urgent_that_waits"));
    for (std::size_t i = cap; i < flood.size(); ++i)
        ASSERT_EQ(outcome(*flooder, flood[i], 5000), refusal_text(PageCallRefusal::TooManyUrgent)) << i;
    ASSERT_TRUE(eventually([&] { return waiting == static_cast<int>(cap); }, std::chrono::seconds(30)));

    for (const char* command : {"start_dictation", "stop_dictation"})
        EXPECT_EQ(outcome(*dictating, dictating->send_invoke(command), 20000), "") << command;
    EXPECT_EQ(waiting, static_cast<int>(cap));

    gate.release();
    for (std::size_t i = 0; i < cap; ++i) EXPECT_EQ(outcome(*flooder, flood[i]), "") << i;
    EXPECT_EQ(outcome(*flooder, flooder->send_invoke("urgent_that_waits")), "");
}

// Twenty pages that each leave sixteen heavy calls behind them while the main thread is busy: none of that work
// runs once the main thread is free, so a new page's call and the quit are answered at once.
TEST_F(PageCalls, TheQueuedCallsOfPagesThatHaveGoneAreDroppedAndANewPagesCallsAnswered) {
    table.add_sync("heavy", [this](Call&) -> Reply {
        if (++heavy_runs == 1) gate.wait(std::chrono::seconds(120));
        return reply_json(nlohmann::json(std::string(6 * 1024 * 1024, 'h')));
    });
    table.add_sync("quick", [](Call&) { return reply_null(); });
    table.add_sync("quit", [](Call& call) {
        call.app().exit(0);
        return reply_null();
    });
    BridgeLimits limits;
    start(limits);
    auto holder = page();
    ASSERT_TRUE(holder);
    const uint64_t first_heavy = holder->send_invoke("heavy");
    ASSERT_TRUE(eventually([&] { return heavy_runs == 1; }, std::chrono::seconds(30)));

    {
        std::vector<std::unique_ptr<BridgeClient>> leaving;
        for (int p = 0; p < 20; ++p) {
            leaving.push_back(page());
            ASSERT_TRUE(leaving.back());
            for (int i = 0; i < 16; ++i) leaving.back()->send_invoke("heavy");
        }
        ASSERT_TRUE(eventually([&] { return sessions() == 21; }, std::chrono::seconds(30)));
    }
    ASSERT_TRUE(eventually([&] { return sessions() == 1; }, std::chrono::seconds(30)));

    gate.release();
    auto newcomer = page();
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(outcome(*newcomer, newcomer->send_invoke("quick"), 60000), "");
    EXPECT_EQ(outcome(*holder, first_heavy, 60000), "");
    EXPECT_EQ(heavy_runs, 1) << "work of pages that had gone ran";
    EXPECT_EQ(outcome(*newcomer, newcomer->send_invoke("quit"), 60000), "");
    auto code = app->wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
}

}  // namespace
