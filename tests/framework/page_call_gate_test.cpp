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
        gate->arrive(page, "", {}).admit({.urgent = false, .main_thread = true}, [&ran, name] { ran.push_back(name); });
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

// An answer counts from the moment its call starts, as the largest answer its command gave before, until its real
// size is known: the calls of two pages against budgets of 50 MiB a page and of `all_mib` for all pages. Each case is a row of steps; the calls are numbered in the order they are made.
namespace {

constexpr std::size_t MiB = 1024 * 1024;

struct Step {
    enum Kind { Call, Urgent, Answer, Drop, Write, Ran, MayRead } kind;
    int page = 0;               // Call, Urgent, Write, MayRead: page 0 or 1
    std::string command;        // Call, Urgent
    int call = 0;               // Answer, Drop: the call's number
    std::size_t mib = 0;        // Answer, Write
    std::vector<int> ran = {};  // Ran: the calls whose bodies ran so far
    bool may = false;           // MayRead
};

Step call(int page, std::string command) { return {Step::Call, page, std::move(command)}; }
Step urgent(int page, std::string command) { return {Step::Urgent, page, std::move(command)}; }
Step answer(int call, std::size_t mib) { return {Step::Answer, 0, {}, call, mib}; }
Step drop(int call) { return {Step::Drop, 0, {}, call}; }
Step write(int page, std::size_t mib) { return {Step::Write, page, {}, 0, mib}; }
Step ran(std::vector<int> calls) { return {Step::Ran, 0, {}, 0, 0, std::move(calls)}; }
Step may_read(int page, bool may) { return {Step::MayRead, page, {}, 0, 0, {}, may}; }

struct EstimateCase {
    const char* name;
    std::size_t all_mib;
    std::vector<Step> steps;
};

const EstimateCase kEstimateCases[] = {
    {"an earlier answer of the command holds the next call back while it would pass the page's budget", 1000,
     {call(0, "list"), answer(0, 30), call(0, "list"), ran({0}), write(0, 30), ran({0, 1})}},
    {"a command that gave no answer yet is let in", 1000,
     {call(0, "list"), answer(0, 30), call(0, "status"), ran({0, 1})}},
    {"the answer's real size replaces its estimate", 1000,
     {call(0, "list"), answer(0, 30), write(0, 30), call(0, "list"), call(0, "list"), ran({0, 1}), answer(1, 10),
      ran({0, 1, 2})}},
    {"a dropped call gives its estimate back", 1000,
     {call(0, "list"), answer(0, 30), write(0, 30), call(0, "list"), call(0, "list"), ran({0, 1}), drop(1),
      ran({0, 1, 2})}},
    {"the first answer becomes the estimate of the calls started before it", 1000,
     {call(0, "list"), call(0, "list"), answer(0, 30), write(0, 30), call(0, "list"), ran({0, 1}), answer(1, 30),
      write(0, 30), ran({0, 1, 2})}},
    {"an estimate holds a call back while it would pass all pages' budget", 55,
     {call(0, "list"), answer(0, 20), call(1, "list"), answer(1, 20), call(1, "status"), call(1, "list"),
      ran({0, 1, 2}), write(0, 20), ran({0, 1, 2, 3})}},
    {"a page with no answer under way is let in whatever the estimate", 20,
     {call(0, "list"), answer(0, 30), write(0, 30), call(0, "list"), ran({0, 1})}},
    {"a page whose answer being built fills its budget reads no further calls", 1000,
     {call(0, "list"), answer(0, 60), write(0, 60), may_read(0, true), call(0, "list"), may_read(0, false),
      answer(1, 10), may_read(0, true)}},
    {"urgent calls pass", 1000, {call(0, "list"), answer(0, 30), urgent(0, "list"), ran({0, 1})}},
};

}  // namespace

TEST(PageCallGateEstimates, AnAnswerBeingBuiltCountsAsTheLargestItsCommandGave) {
    for (const auto& row : kEstimateCases) {
        SCOPED_TRACE(row.name);
        auto gate = PageCallGate::create({.page_answer_bytes = 50 * MiB, .all_answer_bytes = row.all_mib * MiB});
        const std::shared_ptr<PageCallGate::Page> pages[] = {gate->open_page("a", {}), gate->open_page("b", {})};
        std::vector<PageCallTicket> calls;
        std::vector<int> bodies_ran;
        for (const auto& step : row.steps) {
            switch (step.kind) {
                case Step::Call:
                case Step::Urgent: {
                    const int number = static_cast<int>(calls.size());
                    calls.push_back(gate->arrive(pages[step.page], step.command, {}));
                    calls.back().admit({.urgent = step.kind == Step::Urgent, .main_thread = false},
                                       [&bodies_ran, number] { bodies_ran.push_back(number); });
                    break;
                }
                case Step::Answer: gate->answered(calls.at(step.call), step.mib * MiB); break;
                case Step::Drop: gate->dropped(calls.at(step.call)); break;
                case Step::Write: gate->written(*pages[step.page], step.mib * MiB); break;
                case Step::Ran: EXPECT_EQ(bodies_ran, step.ran); break;
                case Step::MayRead: EXPECT_EQ(gate->may_read(pages[step.page]), step.may); break;
            }
        }
        for (const auto& page : pages) gate->close_page(*page);
    }
}
