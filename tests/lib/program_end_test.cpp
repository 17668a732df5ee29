// The end of the program with its exit injected: the lanes are closed (queued work dropped, work handed in later
// refused), a task still running is waited for before the exit handlers run, and one that runs past the bound ends
// the process without them, the log naming the lane that did not end.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "coordinator/asr_wiring/provider_wiring.hpp"
#include "core/program_owners.hpp"
#include "framework/runtime.hpp"
#include "lib/app/program_end.hpp"
#include "logging/logger.hpp"
#include "support/coordinator_fixture.hpp"
#include "support/eventually.hpp"
#include "support/session_slots.hpp"

namespace qm::shell {
namespace {

using namespace std::chrono_literals;

// A task that runs until the test lets it end.
class HeldTask {
public:
    void run() {
        {
            std::lock_guard lock(mutex_);
            running_ = true;
        }
        changed_.notify_all();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return released_; });
    }
    bool wait_running() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return running_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool running_ = false;
    bool released_ = false;
};

// How the injected end ended the process: the code and whether the exit handlers would have run.
struct Ending {
    std::promise<std::pair<int, bool>> promise;
    std::future<std::pair<int, bool>> future = promise.get_future();
    ProgramEnd end(Owners& owners, std::chrono::milliseconds bound) {
        ProgramEnd e;
        e.owners = &owners;
        e.deadline = std::chrono::steady_clock::now() + bound;
        e.exit = [this](int code) { promise.set_value({code, true}); };
        e.quick_exit = [this](int code) { promise.set_value({code, false}); };
        return e;
    }
};

framework::AsyncRuntime::Options one_blocking_thread(Owners& owners) {
    framework::AsyncRuntime::Options options;
    options.blocking_threads = 1;
    options.max_blocking_threads = 1;
    options.owners = &owners;
    return options;
}

TEST(ProgramEnd, TheLanesCloseTheRunningTaskIsWaitedForAndThenTheExitHandlersRun) {
    HeldTask held;
    Owners owners;
    framework::AsyncRuntime runtime(one_blocking_thread(owners));
    std::atomic<bool> queued_ran{false}, later_ran{false}, handed_on_ran{false};
    std::atomic<bool> ended_before_release{false};
    Ending ending;
    runtime.spawn_blocking([&] {
        held.run();
        // Work the running task hands on as it ends finds its lane closed.
        runtime.spawn_blocking([&] { handed_on_ran = true; });
        ended_before_release = ending.future.wait_for(0s) == std::future_status::ready;
    });
    ASSERT_TRUE(held.wait_running());
    runtime.spawn_blocking([&] { queued_ran = true; });  // waits for the lane's one thread

    std::thread ender([&] { end_program(0, ending.end(owners, 30s)); });
    ASSERT_TRUE(testsupport::eventually([&] { return owners.ending(); }, 30s));
    // The end waits for the running task: the process does not end meanwhile.
    EXPECT_NE(ending.future.wait_for(100ms), std::future_status::ready) << "the end did not wait for the running task";
    ASSERT_TRUE(testsupport::eventually([&] { return runtime.blocking_tasks_running() == 1; }, 30s));
    held.release();
    ender.join();
    ASSERT_EQ(ending.future.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(ending.future.get(), (std::pair<int, bool>{0, true})) << "the end did not run the exit handlers";
    EXPECT_FALSE(ended_before_release) << "the process ended while the task still ran";
    runtime.spawn_blocking([&] { later_ran = true; });
    runtime.shutdown();
    EXPECT_FALSE(queued_ran) << "the task queued behind the running one still ran";
    EXPECT_FALSE(handed_on_ran) << "the work the running task handed on still ran";
    EXPECT_FALSE(later_ran) << "work handed in after the end still ran";
}

TEST(ProgramEnd, ATaskRunningPastTheBoundEndsTheProcessWithoutTheExitHandlersAndIsNamed) {
    HeldTask held;
    Owners owners;
    framework::AsyncRuntime runtime(one_blocking_thread(owners));
    runtime.spawn_blocking([&] { held.run(); });
    ASSERT_TRUE(held.wait_running());

    log::Capture capture;
    Ending ending;
    const auto before = std::chrono::steady_clock::now();
    end_program(0, ending.end(owners, 300ms));
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_EQ(ending.future.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(ending.future.get(), (std::pair<int, bool>{0, false})) << "the exit handlers would have met the task";
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 30s);
    EXPECT_TRUE(capture.contains("ending without the exit handlers")) << "the log says nothing of the forced end";
    EXPECT_TRUE(capture.contains("qm-blocking lane")) << "the log does not name the lane that did not end";
    EXPECT_FALSE(capture.contains("qm-command lane")) << "an idle lane was named";
    held.release();
    runtime.shutdown();
}

// The shell's owners at the end: a dictation whose microphone still listens is cancelled (recorder stopped,
// recognizer connection closed); one already past listening is left to the end's bound.
class ShellOwnersAtTheEnd : public coord::testing::CoordinatorTest {
protected:
    std::shared_ptr<coord::testing::FakeRecorder> recorder = std::make_shared<coord::testing::FakeRecorder>();
    void SetUp() override {
        CoordinatorTest::SetUp();
        make_coordinator();
    }
    void start_session(coord::DictationPhase phase) {
        coord->state.with([&](coord::DictationSessionState& s) {
            s.phase = phase;
            s.session_id = "s1";
            s.cancel_requested = false;
        });
        testsupport::place_in_slot(coord->session_recorder, "s1", recorder);
        coord::VolcengineProvider provider;
        provider.client = speech->volcengine;
        testsupport::place_in_slot(coord->speech_session, "s1", provider);
    }
};

TEST_F(ShellOwnersAtTheEnd, AMicrophoneStillListeningIsCancelledAndALaterPhaseIsLeftAlone) {
    for (const auto phase : {coord::DictationPhase::Listening, coord::DictationPhase::Processing}) {
        SCOPED_TRACE(std::string(coord::dictation_phase_name(phase)));
        recorder = std::make_shared<coord::testing::FakeRecorder>();
        speech->volcengine = std::make_shared<coord::testing::ScriptedStreamingClient>();
        start_session(phase);
        const bool listening = phase == coord::DictationPhase::Listening;
        Owners owners;
        auto shell = register_shell_owners(owners, coord, nullptr);
        EXPECT_TRUE(owners.end(std::chrono::steady_clock::now() + 30s).empty());
        EXPECT_EQ(recorder->stops.load(), listening ? 1 : 0);
        EXPECT_EQ(speech->volcengine->closes.load(), listening ? 1 : 0);
        EXPECT_EQ(coord->dictation_phase(), listening ? coord::DictationPhase::Idle : phase);
        coord->state.with([](coord::DictationSessionState& s) { s.phase = coord::DictationPhase::Idle; });
        shell.reset();
    }
}

}  // namespace
}  // namespace qm::shell
