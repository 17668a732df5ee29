// The application stand-in: start-up order, the main-thread queue, run events, exit, shared state, plugins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "framework/app.hpp"
#include "framework/plugins.hpp"
#include "logging/logger.hpp"
#include "support/running_app.hpp"

using namespace qm::framework;
using qm::testsupport::RunningApp;
using qm::testsupport::test_app_config;
using ::testing::ElementsAre;

namespace {

struct Coordinator {
    int id = 7;
};
struct WechatBridgeState {};

class OrderPlugin : public Plugin {
public:
    OrderPlugin(std::string name, std::vector<std::string>& log, bool fails = false)
        : name_(std::move(name)), log_(log), fails_(fails) {}
    std::string_view name() const override { return name_; }
    qm::Status initialize(AppHandle&) override {
        log_.push_back("init " + name_);
        if (fails_) return qm::fail("cannot start");
        return {};
    }
    void on_exit(AppHandle&) override { log_.push_back("exit " + name_); }

private:
    std::string name_;
    std::vector<std::string>& log_;
    bool fails_;
};

TEST(App, StartUpCreatesHiddenWindowsThenRunsSetupThenReady) {
    Builder builder(test_app_config());
    std::vector<std::string> trace;
    builder.setup([&](AppHandle& app) -> qm::Status {
        auto windows = app.windows();
        std::string labels;
        for (auto& w : windows) labels += w.label() + (w.is_visible().value() ? "+" : "-") + " ";
        trace.push_back("setup sees " + labels);
        EXPECT_TRUE(app.is_main_thread());
        return {};
    });
    auto app = builder.build();
    ASSERT_TRUE(app);
    auto handle = app->handle();
    auto code = app->run([&](AppHandle& h, RunEvent& e) {
        switch (e.kind) {
            case RunEvent::Kind::Ready:
                trace.push_back("ready");
                h.exit(3);
                break;
            case RunEvent::Kind::ExitRequested: trace.push_back("exit requested " + std::to_string(e.exit_code)); break;
            case RunEvent::Kind::Exit:
                trace.push_back("exit " + std::to_string(e.exit_code));
                // Windows still exist while the exit event runs.
                trace.push_back(h.get_window("main") ? "main alive" : "main gone");
                break;
            default: break;
        }
    });
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 3);
    EXPECT_THAT(trace, ElementsAre("setup sees main- capsule- ", "ready", "exit requested 3", "exit 3", "main alive"));
    // After the loop: windows destroyed, no more main-thread work.
    EXPECT_FALSE(handle.get_window("main"));
    EXPECT_FALSE(handle.run_on_main_thread([] {}));
}

TEST(App, SetupErrorStopsStartUpWithoutReady) {
    Builder builder(test_app_config());
    builder.setup([](AppHandle&) -> qm::Status { return qm::fail("tray: no menu"); });
    auto app = builder.build();
    ASSERT_TRUE(app);
    bool ready = false;
    auto code = app->run([&](AppHandle&, RunEvent& e) { ready |= e.kind == RunEvent::Kind::Ready; });
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().full_text(), "setup failed: tray: no menu");
    EXPECT_FALSE(ready);
}

TEST(App, MainThreadJobsRunInOrderOnTheLoopThread) {
    RunningApp app;
    std::vector<int> order;
    std::thread::id job_thread;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(app.handle().run_on_main_thread([&, i] {
            order.push_back(i);
            job_thread = std::this_thread::get_id();
        }));
    app.on_main([] {});
    EXPECT_THAT(order, ElementsAre(0, 1, 2, 3, 4));
    EXPECT_NE(job_thread, std::this_thread::get_id());
    EXPECT_FALSE(app.handle().is_main_thread());
}

TEST(App, ExitFromAnotherThreadEndsTheLoopWithThatCodeAndFirstCodeWins) {
    RunningApp app;
    app.handle().exit(5);
    app.handle().exit(9);
    auto code = app.wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 5);
    auto events = app.events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 2].kind, RunEvent::Kind::ExitRequested);
    EXPECT_EQ(events.back().kind, RunEvent::Kind::Exit);
    EXPECT_EQ(events.back().exit_code, 5);
}

TEST(App, RefusedCloseKeepsTheWindowAndOtherClosesDestroyIt) {
    RunningApp app;
    app.refuse_close_of("main");
    auto main = app.handle().get_window("main");
    auto capsule = app.handle().get_window("capsule");
    ASSERT_TRUE(main && capsule);
    ASSERT_TRUE(main->show());
    ASSERT_TRUE(main->close());
    ASSERT_TRUE(capsule->close());
    app.on_main([] {});
    EXPECT_TRUE(app.handle().get_window("main"));
    EXPECT_FALSE(main->is_destroyed());
    EXPECT_FALSE(app.handle().get_window("capsule"));
    EXPECT_EQ(capsule->show().error().message(), "window not found");
    app.on_main([] {});  // the Destroyed event is delivered by a later job
    bool saw_destroyed = false;
    for (const auto& e : app.events())
        saw_destroyed |= e.label == "capsule" && e.window_event == WindowEventKind::Destroyed;
    EXPECT_TRUE(saw_destroyed);
}

TEST(App, SharedStateIsLookedUpByTypeOnceEachInRegistrationOrder) {
    Builder builder(test_app_config());
    auto coord = std::make_shared<Coordinator>();
    builder.manage(coord).manage(std::make_shared<WechatBridgeState>());
    auto handle = builder.handle();
    EXPECT_FALSE(handle.manage(std::make_shared<Coordinator>()));  // one object per type
    EXPECT_EQ(handle.try_state<Coordinator>(), coord);
    EXPECT_EQ(handle.try_state<int>(), nullptr);
    auto names = handle.managed_type_names();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_NE(names[0].find("Coordinator"), std::string::npos);
    EXPECT_NE(names[1].find("WechatBridgeState"), std::string::npos);
}

TEST(App, PluginsInitialiseInOrderAndExitInReverse) {
    std::vector<std::string> log;
    {
        Builder builder(test_app_config());
        builder.plugin(std::make_unique<OrderPlugin>("a", log)).plugin(std::make_unique<OrderPlugin>("b", log));
        auto app = builder.build();
        ASSERT_TRUE(app);
        EXPECT_NE(app->handle().plugin<OrderPlugin>(), nullptr);
        auto code = app->run([](AppHandle& h, RunEvent& e) {
            if (e.kind == RunEvent::Kind::Ready) h.exit(0);
        });
        ASSERT_TRUE(code);
    }
    EXPECT_THAT(log, ElementsAre("init a", "init b", "exit b", "exit a"));

    log.clear();
    Builder failing(test_app_config());
    failing.plugin(std::make_unique<OrderPlugin>("a", log, true)).plugin(std::make_unique<OrderPlugin>("b", log));
    auto app = failing.build();
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().full_text(), "plugin a failed: cannot start");
    EXPECT_THAT(log, ElementsAre("init a"));
}

TEST(App, EmitChecksTheNameAndReachesNativeListenersWithTarget) {
    RunningApp app;
    std::vector<std::pair<std::string, std::string>> got;
    std::mutex m;
    auto id = app.handle().listen("capsule:state", [&](const std::string& target, const std::string& payload) {
        std::lock_guard lock(m);
        got.emplace_back(target, payload);
    });
    EXPECT_TRUE(app.handle().emit_text("capsule:state", R"({"state":"idle"})"));
    EXPECT_TRUE(app.handle().emit_text_to("main", "capsule:state", "null"));
    EXPECT_TRUE(app.handle().emit_text("other-event", "1"));
    for (const char* bad : {"has space", "dot.name", "", "中文"}) {
        auto r = app.handle().emit_text(bad, "null");
        ASSERT_FALSE(r) << bad;
        EXPECT_THAT(r.error().message(), ::testing::HasSubstr("invalid event name"));
    }
    EXPECT_FALSE(app.handle().emit_text("ok-name", "{not json"));
    app.handle().unlisten(id);
    EXPECT_TRUE(app.handle().emit_text("capsule:state", "null"));
    std::lock_guard lock(m);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair(std::string(), std::string(R"({"state":"idle"})")));
    EXPECT_EQ(got[1], std::make_pair(std::string("main"), std::string("null")));
}

TEST(App, RunTimeWindowsAreCreatedOncePerLabel) {
    RunningApp app;
    WindowConfig qa;
    qa.label = "qa";
    qa.url = "index.html?window=qa";
    auto w = app.handle().create_window(qa);
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->is_visible().value());
    auto again = app.handle().create_window(qa);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "a window with label `qa` already exists");
    std::vector<std::string> labels;
    for (auto& x : app.handle().windows()) labels.push_back(x.label());
    EXPECT_THAT(labels, ElementsAre("main", "capsule", "qa"));
    EXPECT_NE(w->url().find("/index.html?window=qa#qm-token="), std::string::npos);
}

TEST(App, WaitingForTheMainThreadFailsOnceTheLoopHasEnded) {
    RunningApp app;
    app.handle().exit(0);
    ASSERT_TRUE(app.wait());
    EXPECT_FALSE(app.handle().run_on_main_thread_and_wait([] {}));
}

TEST(App, HeadlessStartLogsWhereThePagesAreWithoutTheWindowToken) {
    qm::log::Capture capture;
    RunningApp app;
    auto url = app.handle().get_window("main")->url();
    auto token = url.substr(url.find("#qm-token=") + 10);
    ASSERT_EQ(token.size(), 48u);
    EXPECT_TRUE(capture.contains("[framework] headless: main window page served at " + app.handle().bridge_origin()));
    for (const auto& line : capture.messages()) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

}  // namespace

#include "framework/runtime.hpp"

namespace {

TEST(AsyncRuntime, RunsTasksOnItsThreadsAndShutdownWaitsForQueuedWork) {
    AsyncRuntime runtime(AsyncRuntime::Options{2, 2});
    auto answer = runtime.submit_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(answer.get(), std::this_thread::get_id());
    std::atomic<int> done{0};
    for (int i = 0; i < 20; ++i) {
        runtime.spawn([&] { done++; });
        runtime.spawn_blocking([&] { done++; });
    }
    runtime.spawn([] { throw std::runtime_error("a failing task does not take the runtime down"); });
    runtime.shutdown();
    EXPECT_EQ(done.load(), 40);
}

}  // namespace
