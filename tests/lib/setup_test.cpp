#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "asr/model_downloads/model_downloads.hpp"
#include "framework/plugins.hpp"
#include "support/eventually.hpp"
#include "support/minisign_fixture.hpp"
#include "support/scripted_http_server.hpp"
#include "updater/updater.hpp"
#include "core/text.hpp"
#include "lib/app/program_end.hpp"
#include "lib/app/setup.hpp"
#include "lib/capsule/capsule_window.hpp"
#include "lib/cli/cli_delivery.hpp"
#include "lib/shell_harness.hpp"
#include "lib/tray/tray.hpp"

namespace qm::shell {
namespace {
using testsupport::RecordingCoordinator;
using testsupport::ScopedEnv;
using testsupport::ShellHarness;
using Kind = framework::RunEvent::Kind;

bool visible(const framework::AppHandle& app, std::string_view label) {
    auto w = app.get_window(label);
    if (!w) return false;
    auto v = w->is_visible();
    return v && *v;
}

std::vector<std::string> checked(const framework::AppHandle& app) {
    auto tray = app.tray_by_id(kTrayId);
    if (!tray || !tray->menu()) return {};
    return tray->menu()->checked_ids();
}

TEST(StartRule, StartMinimizedAndTheEnvironmentSwitch) {
    struct Case {
        bool start_minimized;
        std::optional<std::string> env;
        bool main_visible;
        int shows;  // how often the main window was brought forward
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    } cases[] = {
        {false, std::nullopt, true, 2, {"[main] setup found main webview window", "[main] Ready: showing main window"},
         {"start_minimized=true"}},
        {true, std::nullopt, false, 0,
         {"[main] start_minimized=true → 跳过初始 show，等用户点托盘",
          "[main] Ready: start_minimized=true → keeping main hidden"},
         {"[main] Ready: showing main window"}},
        {true, "1", true, 3, {"[main] Ready: showing main window"}, {"start_minimized=true"}},
        {false, "1", true, 3, {"[main] Ready: showing main window"}, {}},
        {true, "true", false, 0, {"[main] Ready: start_minimized=true → keeping main hidden"}, {}},
        {true, "1 ", false, 0, {"[main] Ready: start_minimized=true → keeping main hidden"}, {}},
        {true, "", false, 0, {"[main] Ready: start_minimized=true → keeping main hidden"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "startMinimized=" << c.start_minimized << " env=" << c.env.value_or("<unset>"));
        ScopedEnv env("WORDLARK_SHOW_MAIN_ON_START", c.env);
        log::Capture capture;
        ShellHarness h;
        auto coordinator = std::make_shared<RecordingCoordinator>();
        coordinator->set_prefs([&](prefs::Preferences& p) { p.startMinimized = c.start_minimized; });
        h.coordinator = coordinator->coord;
        ASSERT_TRUE(h.start());
        h.flush();
        EXPECT_EQ(visible(h.app, "main"), c.main_visible);
        EXPECT_EQ(h.app.get_window("main")->counters().show, c.shows);
        EXPECT_TRUE(visible(h.app, "capsule"));  // showCapsule defaults to true
        EXPECT_TRUE(h.app.tray_by_id(kTrayId).has_value());
        for (const auto& line : c.lines) EXPECT_TRUE(capture.contains(line)) << line;
        for (const auto& line : c.absent) EXPECT_FALSE(capture.contains(line)) << line;
    }
}

TEST(Setup, BannerIsTheFirstLineOfTheRunAndStepsRunInOrder) {
    ShellHarness h;
    auto log_file = h.dir.path() / "local" / "Quillmate" / "Logs" / "quillmate.log";
    testsupport::write_text(log_file, "2026-01-01T00:00:00Z [INFO] an older run\n");
    auto coordinator = std::make_shared<RecordingCoordinator>();
    h.coordinator = coordinator->coord;
    log::Capture capture;
    ASSERT_TRUE(h.start());
    auto text = testsupport::read_text(log_file);
    auto lines = qm::text::split(text, '\n');
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "2026-01-01T00:00:00Z [INFO] an older run");
    EXPECT_TRUE(lines[1].ends_with(" [INFO] === 青禾智语输入法启动 ===")) << lines[1];

    // Order of the setup records: banner, keyboard list, main window, tray.
    auto messages = capture.messages();
    auto index = [&](std::string_view fragment) {
        for (std::size_t i = 0; i < messages.size(); ++i)
            if (messages[i].find(fragment) != std::string::npos) return static_cast<int>(i);
        return -1;
    };
    int banner = index("=== 青禾智语输入法启动 ===");
    int main_found = index("[main] setup found main webview window");
    int mica = index("[main] mica failed: ");
    int tray = index("[tray] microphone tray watcher disabled on startup");
    int ready = index("[main] Ready: showing main window");
    EXPECT_GE(banner, 0);
    EXPECT_LT(banner, main_found);
    // The default choices (input method hidden, keystroke insertion) are applied without a refusal: this system
    // has no keyboard list to hide it from.
    EXPECT_EQ(index("[windows-ime] apply keyboard list visibility pref on startup failed"), -1);
    EXPECT_LT(main_found, mica);
    EXPECT_LT(mica, tray);
    EXPECT_LT(tray, ready);

    // The dictation supervisor after the handle is bound; the other seven on Ready, in order.
    auto calls = coordinator->calls();
    std::vector<std::string> expected = {
        "app_handle_bound",
        "spawn:wordlark-hotkey-supervisor",
        "spawn:wordlark-qa-hotkey-supervisor",
        "spawn:wordlark-combo-hotkey-supervisor",
        "spawn:wordlark-translation-hotkey-supervisor",
        "spawn:wordlark-switch-style-hotkey-supervisor",
        "spawn:wordlark-open-app-hotkey-supervisor",
        "spawn:medical-clipboard-reply-hotkey-supervisor",
        "spawn:medical-case-hotkey-supervisor",
    };
    EXPECT_EQ(calls, expected);
}

TEST(Setup, HiddenCapsuleIsStillPlaced) {
    ShellHarness h;
    auto coordinator = std::make_shared<RecordingCoordinator>();
    coordinator->set_prefs([](prefs::Preferences& p) { p.showCapsule = false; });
    h.coordinator = coordinator->coord;
    log::Capture capture;
    ASSERT_TRUE(h.start());
    auto capsule = h.app.get_window("capsule");
    EXPECT_FALSE(visible(h.app, "capsule"));
    EXPECT_EQ(*capsule->outer_position(), (framework::PhysicalPosition{710, 924}));
    EXPECT_EQ(*capsule->outer_size(), (framework::PhysicalSize{500, 108}));
    EXPECT_FALSE(capture.contains("[capsule]"));
}

TEST(RunEvents, ClosingMainOnlyHidesIt) {
    ShellHarness h;
    h.coordinator = RecordingCoordinator().coord;
    ASSERT_TRUE(h.start());
    auto main = h.app.get_window("main");
    ASSERT_TRUE(visible(h.app, "main"));
    ASSERT_TRUE(main->close());
    h.flush();
    EXPECT_FALSE(main->is_destroyed());
    EXPECT_FALSE(visible(h.app, "main"));
    // A close request of another window is left to the framework.
    ASSERT_TRUE(h.app.get_window("capsule")->close());
    h.flush();
    EXPECT_FALSE(h.app.get_window("capsule").has_value());
}

TEST(Quit, TrayQuitAndQuitCommandEndWithZeroAfterReleasingTheHotkeys) {
    const std::vector<std::string> releases = {"shutdown_hotkey_listener", "release_hotkey_manager", "refresh_combo",
                                               "refresh_translation",      "refresh_action:0",       "refresh_action:1",
                                               "refresh_action:2",         "refresh_action:3"};
    for (bool via_tray : {true, false}) {
        SCOPED_TRACE(via_tray ? "tray" : "command");
        ShellHarness h;
        auto coordinator = std::make_shared<RecordingCoordinator>();
        h.coordinator = coordinator->coord;
        ASSERT_TRUE(h.start());
        if (via_tray) {
            ASSERT_TRUE(h.app.tray_by_id(kTrayId)->trigger_menu_event("quit"));
        } else {
            auto [ok, text] = h.invoke("quit_application");
            EXPECT_TRUE(ok);
            EXPECT_EQ(text, "null");
        }
        auto code = h.wait_end();
        ASSERT_TRUE(code) << code.error().full_text();
        EXPECT_EQ(*code, 0);
        auto calls = coordinator->calls();
        ASSERT_GE(calls.size(), releases.size());
        EXPECT_EQ(std::vector<std::string>(calls.end() - releases.size(), calls.end()), releases);
        auto events = h.events();
        EXPECT_EQ(events.back(), Kind::Exit);
    }
}

// Quit ends what waits on the network: an update download that a feed holds half done is answered with its cancel
// and its file removed before the program ends, and the listings the pages ask for are stopped.
// A class of its own: the test runs the end of the program, which is the process's.
TEST(QuitAndEnd, QuitCancelsTheUpdateDownloadAndTheListingsThatWaitAndTheEndWaitsForTheDownload) {
    std::atomic<bool> done_serving{false};
    testsupport::ScriptedHttpServer feed([&](const testsupport::RecordedRequest&, testsupport::ScriptedConnection& c) {
        if (!c.head(200, "application/octet-stream", "Content-Length: 1000000\r\n")) return;
        if (!c.write(std::string(500000, 'n'))) return;
        for (int i = 0; i < 1200 && !done_serving && c.pause(std::chrono::milliseconds(50)); ++i) {  // a minute
        }
    });
    ShellHarness h;
    ScopedEnv target{"QUILLMATE_UPDATE_TARGET", (h.dir.path() / "quillmate").string()};
    const std::filesystem::path keys = h.dir.path() / "update-keys";
    std::filesystem::create_directories(keys);
    ScopedEnv key{"QUILLMATE_UPDATE_PUBLIC_KEY", testsupport::MinisignSigner(keys).public_key_b64};
    auto download_files = [&] {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(h.dir.path()))
            n += entry.path().filename().string().starts_with("quillmate.update-") ? 1 : 0;
        return n;
    };
    h.coordinator = RecordingCoordinator().coord;
    ASSERT_TRUE(h.start());
    auto updates = h.app.try_state<updater::UpdateRegistry>();
    auto qwen = h.app.try_state<asr::DownloadManager>();
    auto sherpa = h.app.try_state<asr::SherpaDownloadManager>();
    ASSERT_TRUE(updates && qwen && sherpa);
    updater::FoundUpdate update;
    update.version = "9.9.9";
    update.url = feed.base() + "/quillmate";
    const std::uint32_t rid = updates->add("main", update);
    auto answered = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto answer = answered->get_future();
    ASSERT_TRUE(h.app.plugin<framework::UpdaterPlugin>()->run_operation(
        h.app, "main", "download_and_install", {{"rid", rid}},
        [answered](bool ok, std::string text) { answered->set_value({ok, std::move(text)}); }));
    ASSERT_TRUE(testsupport::eventually([&] { return feed.request_count() == 1; }, std::chrono::seconds(30)));
    ASSERT_TRUE(testsupport::eventually([&] { return download_files() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // the feed holds it

    EXPECT_TRUE(h.invoke("quit_application").first);
    auto code = h.wait_end();
    ASSERT_TRUE(code) << code.error().full_text();
    EXPECT_EQ(*code, 0);
    // The end of the process, its exit injected: the download ends within the end's bound, before the exit
    // handlers, and its file with it.
    std::optional<bool> with_handlers;
    end_program(0, ProgramEnd{.owners = &program_owners(),
                              .deadline = std::chrono::steady_clock::now() + kEndOfWorkWait,
                              .exit = [&](int) { with_handlers = true; },
                              .quick_exit = [&](int) { with_handlers = false; }});
    EXPECT_EQ(with_handlers, std::optional<bool>(true)) << "the end did not wait for every owner";
    EXPECT_EQ(download_files(), 0) << "the download's file outlived the program";
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(answer.get(), std::make_pair(false, std::string("下载更新已取消。")));
    EXPECT_TRUE(qwen->listing_cancel().stop_requested());
    EXPECT_TRUE(sherpa->listing_cancel().stop_requested());
    done_serving = true;
}

TEST(Tray, MenuLayoutAndOneCheckMark) {
    ShellHarness h;
    auto coordinator = std::make_shared<RecordingCoordinator>();
    h.coordinator = coordinator->coord;
    ASSERT_TRUE(h.start());
    auto tray = h.app.tray_by_id(kTrayId);
    ASSERT_TRUE(tray);
    EXPECT_FALSE(tray->show_menu_on_left_click());
    EXPECT_FALSE(tray->tooltip().has_value());
    auto menu = *tray->menu();
    ASSERT_EQ(menu.items.size(), 3u);
    const auto& style = std::get<framework::Submenu>(menu.items[0]);
    EXPECT_EQ(style.id, "style");
    EXPECT_EQ(style.text, "输出风格");
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& e : style.items) {
        const auto& item = std::get<framework::CheckMenuItem>(e);
        entries.emplace_back(item.id, item.text);
    }
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"style-raw", "原文"},
                                                                          {"style-light", "轻度润色"},
                                                                          {"style-structured", "清晰结构"},
                                                                          {"style-formal", "正式表达"}}));
    EXPECT_EQ(std::get<framework::MenuItem>(menu.items[1]).text, "显示主窗口");
    EXPECT_EQ(std::get<framework::MenuItem>(menu.items[2]).text, "退出青禾智语输入法");
    EXPECT_EQ(checked(h.app), std::vector<std::string>{"style-light"});

    log::Capture capture;
    ASSERT_TRUE(tray->trigger_menu_event("style-formal"));
    h.flush();
    EXPECT_EQ(checked(h.app), std::vector<std::string>{"style-formal"});
    EXPECT_EQ(coordinator->coord->preferences_snapshot().activeStylePackId, "builtin.formal");
    EXPECT_TRUE(capture.contains("[style-pack] activate builtin mode helper mode=Formal pack_id=builtin.formal"));

    // Hovering rebuilds the menu each time.
    int before = tray->menu_set_count();
    framework::TrayIconEvent enter;
    enter.kind = framework::TrayIconEvent::Kind::Enter;
    ASSERT_TRUE(tray->trigger_icon_event(enter));
    ASSERT_TRUE(tray->trigger_icon_event(enter));
    EXPECT_EQ(tray->menu_set_count(), before + 2);
}

TEST(Tray, CheckMarkFollowsTheResolvedPack) {
    struct Case {
        std::string active;
        std::optional<prefs::PolishMode> imported;
        std::optional<std::string> no_pack;
        prefs::PolishMode default_mode;
        std::string checked;
    } cases[] = {
        {"imported.x", prefs::PolishMode::Structured, {}, prefs::PolishMode::Raw, "style-structured"},
        {"missing.pack", {}, {}, prefs::PolishMode::Raw, "style-light"},
        {"builtin.raw", {}, "no enabled style pack available", prefs::PolishMode::Formal, "style-formal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.active);
        ShellHarness h;
        auto coordinator = std::make_shared<RecordingCoordinator>();
        if (c.imported) {
            stylepacks::StylePack pack = *stylepacks::get_style_pack(*coordinator->coord->style_packs, "builtin.light");
            pack.id = "imported.x";
            pack.kind = stylepacks::StylePackKind::Imported;
            pack.base_mode = *c.imported;
            std::lock_guard lock(coordinator->coord->style_packs->mutex());
            coordinator->coord->style_packs->packs_locked().push_back(pack);
        }
        if (c.no_pack) {
            std::lock_guard lock(coordinator->coord->style_packs->mutex());
            for (auto& pack : coordinator->coord->style_packs->packs_locked()) pack.enabled = false;
        }
        coordinator->set_prefs([&](prefs::Preferences& p) {
            p.activeStylePackId = c.active;
            p.defaultMode = c.default_mode;
        });
        h.coordinator = coordinator->coord;
        ASSERT_TRUE(h.start());
        EXPECT_EQ(checked(h.app), std::vector<std::string>{c.checked});
    }
}

TEST(Tray, LeftClickAndToggleShowTheHiddenMainWindow) {
    ShellHarness h;
    auto coordinator = std::make_shared<RecordingCoordinator>();
    coordinator->set_prefs([](prefs::Preferences& p) { p.startMinimized = true; });
    h.coordinator = coordinator->coord;
    ASSERT_TRUE(h.start());
    auto tray = h.app.tray_by_id(kTrayId);
    ASSERT_FALSE(visible(h.app, "main"));
    framework::TrayIconEvent right;
    right.button = framework::MouseButton::Right;
    ASSERT_TRUE(tray->trigger_icon_event(right));
    EXPECT_FALSE(visible(h.app, "main"));
    framework::TrayIconEvent left;
    ASSERT_TRUE(tray->trigger_icon_event(left));
    EXPECT_TRUE(visible(h.app, "main"));
    EXPECT_TRUE(*h.app.get_window("main")->is_focused());
    // "toggle" only shows, never hides.
    ASSERT_TRUE(tray->trigger_menu_event("toggle"));
    EXPECT_TRUE(visible(h.app, "main"));
}

TEST(Tray, MenuFailureStopsStartUpBeforeAnySupervisor) {
    ShellHarness h;
    auto coordinator = std::make_shared<RecordingCoordinator>();
    h.coordinator = coordinator->coord;
    h.before_build = [](const framework::AppHandle& app) { app.inject_failure("menu", "menu broke"); };
    EXPECT_FALSE(h.start());
    auto result = h.wait_end();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().full_text().find("menu broke"), std::string::npos);
    EXPECT_TRUE(coordinator->calls().empty());
    for (auto kind : h.events()) EXPECT_NE(kind, Kind::Ready);
}

TEST(Tray, NoIconMeansNoTrayButStartUpGoesOn) {
    ShellHarness h;
    h.config.default_window_icon.reset();
    h.coordinator = RecordingCoordinator().coord;
    log::Capture capture;
    ASSERT_TRUE(h.start());
    EXPECT_TRUE(capture.contains("[startup] default window icon missing; tray icon disabled"));
    EXPECT_FALSE(h.app.tray_by_id(kTrayId).has_value());
    Status refreshed;
    (void)h.app.run_on_main_thread_and_wait([&] { refreshed = refresh_tray_menu(h.app); });
    EXPECT_TRUE(refreshed);
}

TEST(CliIntents, ParseTable) {
    struct Case {
        std::vector<std::string> args;
        std::optional<CliIntent> intent;
    } cases[] = {
        {{"quillmate", "--verbose", "--toggle-qa", "--toggle-dictation"}, CliIntent::ToggleQa},
        {{"quillmate", "--toggle-dictation"}, CliIntent::ToggleDictation},
        {{"quillmate", "--cancel"}, CliIntent::CancelDictation},
        {{"quillmate", "--cancel-dictation"}, CliIntent::CancelDictation},
        {{"quillmate", "--TOGGLE-QA"}, std::nullopt},
        {{"quillmate", "--toggle-qa=1"}, std::nullopt},
        {{"quillmate", "-toggle-qa"}, std::nullopt},
        {{"--toggle-qa"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_cli_intent(c.args), c.intent) << ::testing::PrintToString(c.args);
}

TEST(CliIntents, ToggleDictationByPhase) {
    struct Case {
        coord::DictationPhase phase;
        std::vector<std::string> lines;
        std::vector<std::string> calls;
    } cases[] = {
        {coord::DictationPhase::Idle,
         {"[cli] toggle-dictation phase=Idle", "[cli] toggle-dictation: Idle → start_dictation",
          "[cli] start_dictation failed: no mic"},
         {"start_dictation"}},
        {coord::DictationPhase::Starting, {"[cli] toggle-dictation: Starting → stop_dictation (pending)"}, {"stop_dictation"}},
        {coord::DictationPhase::Listening, {"[cli] toggle-dictation: Listening → stop_dictation"}, {"stop_dictation"}},
        {coord::DictationPhase::Processing, {"[cli] toggle-dictation ignored (phase=Processing)"}, {}},
        {coord::DictationPhase::Inserting, {"[cli] toggle-dictation ignored (phase=Inserting)"}, {}},
    };
    for (const auto& c : cases) {
        ShellHarness h;
        RecordingCoordinator coordinator;
        coordinator.set_phase(c.phase);
        coordinator.dictation->start_result = std::unexpected(std::string("no mic"));
        log::Capture capture;
        cli_toggle_dictation(*coordinator.coord);
        for (const auto& line : c.lines) EXPECT_TRUE(capture.contains(line)) << line;
        EXPECT_EQ(coordinator.calls(), c.calls);
    }
}

TEST(CliIntents, WithoutCoordinatorTheIntentIsDropped) {
    framework::Builder builder(ShellHarness::test_config());
    log::Capture capture;
    deliver_cli_intent(builder.handle(), CliIntent::ToggleQa);
    EXPECT_TRUE(capture.contains("[cli] coordinator not yet managed; dropping intent=ToggleQa"));
}

TEST(SecondInstance, IntentsAreDispatchedAndPlainLaunchesFollowStartMinimized) {
    ShellHarness h;
    auto coordinator = std::make_shared<RecordingCoordinator>();
    coordinator->set_prefs([](prefs::Preferences& p) { p.startMinimized = true; });
    h.coordinator = coordinator->coord;
    ASSERT_TRUE(h.start());
    log::Capture capture;
    auto relaunch = [&](std::vector<std::string> args) {
        (void)h.app.run_on_main_thread_and_wait([&] { on_second_instance(h.app, args, "/"); });
    };

    relaunch({"quillmate"});
    EXPECT_TRUE(capture.contains("[single-instance] start_minimized=true → skipping show on relaunch"));
    EXPECT_FALSE(visible(h.app, "main"));

    relaunch({"quillmate", "--toggle-dictation"});
    EXPECT_TRUE(capture.contains("[single-instance] another instance launched with intent=ToggleDictation, dispatching"));
    EXPECT_TRUE(capture.contains("[cli] dispatch intent=ToggleDictation"));
    EXPECT_TRUE(coordinator->wait_for_call("start_dictation"));
    EXPECT_FALSE(visible(h.app, "main"));

    relaunch({"quillmate", "--cancel"});
    EXPECT_TRUE(capture.contains("[cli] cancel-dictation: invoking cancel"));
    EXPECT_TRUE(coordinator->wait_for_call("cancel_dictation"));

    relaunch({"quillmate", "--toggle-qa"});
    EXPECT_TRUE(testsupport::eventually([&] { return visible(h.app, "qa"); }, std::chrono::seconds(30)));
    EXPECT_TRUE(capture.contains("[cli] toggle-qa: dispatching to qa hotkey handler"));

    coordinator->set_prefs([](prefs::Preferences& p) { p.startMinimized = false; });
    relaunch({"quillmate", "--unknown"});
    EXPECT_TRUE(capture.contains("[single-instance] another instance launched, focusing existing main window"));
    EXPECT_TRUE(visible(h.app, "main"));
}

TEST(SecondInstance, FirstLaunchWithToggleQaOpensThePanelAfterSetup) {
    ShellHarness h;
    h.args = {"quillmate", "--toggle-qa"};
    auto coordinator = std::make_shared<RecordingCoordinator>();
    h.coordinator = coordinator->coord;
    log::Capture capture;
    ASSERT_TRUE(h.start());
    EXPECT_TRUE(capture.contains("[startup] first-run CLI intent=ToggleQa, dispatching"));
    EXPECT_TRUE(testsupport::eventually([&] { return visible(h.app, "qa"); }, std::chrono::seconds(30)));
    EXPECT_TRUE(capture.contains("[coord] QA hotkey edge (panel_visible=false)"));
}

}  // namespace
}  // namespace qm::shell
