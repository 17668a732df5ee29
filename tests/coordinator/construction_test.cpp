#include "coordinator/capsule_focus/capsule_focus.hpp"
#include "coordinator/case_image_paste.hpp"
#include "coordinator/hotkey_status.hpp"
#include "support/coordinator_fixture.hpp"
#include "persistence/dictionary/dictionary_store.hpp"
#include "persistence/history/history_store.hpp"
#include "platform/known_folders.hpp"
#include "remote_server/remote_input.hpp"

namespace qm::coord::testing {
namespace {

TEST_F(CoordinatorTest, UnavailableDataFolderFallsBackToTempFilesInStoreOrder) {
    qm::testsupport::ScopedEnv no_appdata{"APPDATA", std::nullopt};
    qm::testsupport::ScopedEnv no_xdg{"XDG_CONFIG_HOME", std::nullopt};
    qm::testsupport::ScopedEnv no_home{"HOME", std::nullopt};
    log::Capture capture;
    make_coordinator();

    std::vector<std::string> errors;
    for (const auto& r : capture.records())
        if (r.level == log::Level::Error) errors.push_back(r.message);
    const std::string reason = "APPDATA not set";
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "[coord] HistoryStore init failed: " + reason + "; 降级为空历史记录",
                          "[coord] PreferencesStore init failed: " + reason + "; 降级为默认偏好设置",
                          "[coord] StylePackStore init failed: " + reason + "; 降级为空样式包列表",
                          "[coord] DictionaryStore init failed: " + reason + "; 降级为空词库",
                          "[coord] CorrectionRuleStore init failed: " + reason + "; 降级为空纠错规则",
                      }));
    const auto tmp = dir.path() / "tmp";
    EXPECT_EQ(coord->history->path(), tmp / "wordlark_history_fallback.json");
    EXPECT_EQ(coord->preferences->path(), tmp / "wordlark_prefs_fallback.json");
    EXPECT_EQ(coord->style_packs->file_path(), tmp / "wordlark_style_packs_fallback.json");
    EXPECT_EQ(coord->style_packs->assets_dir(), tmp / "wordlark_style_pack_assets_fallback");
    EXPECT_EQ(coord->dictionary->path(), tmp / "wordlark_vocab_fallback.json");
    EXPECT_EQ(coord->correction_rules->path(), tmp / "wordlark_correction_rules_fallback.json");
    EXPECT_EQ(coord->preferences_snapshot(), prefs::default_preferences());
    {
        std::lock_guard lock(coord->style_packs->mutex());
        EXPECT_TRUE(coord->style_packs->packs_locked().empty());
    }
    // The fallback stores work on their files.
    ASSERT_TRUE(vocab::add_vocab(*coord->dictionary, "青禾", std::nullopt).has_value());
    EXPECT_TRUE(std::filesystem::exists(tmp / "wordlark_vocab_fallback.json"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "roaming" / "Quillmate"));
}

TEST_F(CoordinatorTest, WorkingDataFolderOpensTheRealStores) {
    log::Capture capture;
    make_coordinator();
    for (const auto& r : capture.records()) EXPECT_NE(r.level, log::Level::Error) << r.message;
    const auto data = dir.path() / "roaming" / "Quillmate";
    EXPECT_EQ(coord->history->path(), data / "history.json");
    EXPECT_EQ(coord->preferences->path(), data / "preferences.json");
    EXPECT_EQ(coord->dictionary->path(), data / "dictionary.json");
    EXPECT_EQ(coord->correction_rules->path(), data / "correction-rules.json");
    EXPECT_TRUE(coord->resolve_style_pack("builtin.light").has_value());
}

TEST_F(CoordinatorTest, InitialState) {
    make_coordinator();
    const auto s = coord->state.copy();
    EXPECT_EQ(s.phase, DictationPhase::Idle);
    EXPECT_EQ(s.session_id, kNilSessionId);
    EXPECT_FALSE(s.pending_stop || s.cancel_requested || s.operating);
    EXPECT_EQ(coord->remote_input()->locale(), "zh-CN");
    EXPECT_EQ(coord->listener_status.copy(), initial_hotkey_status());
    EXPECT_EQ(coord->capsule_generation.load(), 0u);
    EXPECT_FALSE(coord->app_handle());
    EXPECT_EQ(dictation_phase_name(DictationPhase::Processing), "Processing");
}

class RecordingInsertion final : public InsertionServices {
public:
    void restore_saved_ime_profile(ImeProfileSnapshot s) override { restored.push_back(s.profile); }
    bool insert_via_unicode_sendinput(std::string_view, prefs::SendInputNewlineMode) override { return false; }
    bool copy_text_to_clipboard(std::string_view) override { return true; }
    Status send_paste_shortcut(prefs::PasteShortcut) override {
        if (paste_failure) return fail(*paste_failure);
        ++pastes;
        return {};
    }
    bool write_case_image_to_clipboard(const std::filesystem::path& p) override {
        images.push_back(p);
        return image_ok;
    }
    std::vector<std::string> restored;
    std::vector<std::filesystem::path> images;
    std::optional<std::string> paste_failure;
    bool image_ok = true;
    int pastes = 0;
};

TEST_F(CoordinatorTest, ImeProfileIsRestoredOnceAndOnlyForTheCurrentSession) {
    auto insertion = std::make_shared<RecordingInsertion>();
    auto s = services();
    s.insertion = insertion;
    make_coordinator(s);
    coord->ime_snapshots->set({{ImeProfileSnapshot{"old"}, "s1"}, {ImeProfileSnapshot{"cur"}, "s2"},
                               {ImeProfileSnapshot{"other"}, "s3"}});
    coord->state.with([](DictationSessionState& st) { st.session_id = "s2"; });
    coord->restore_ime_profile_for_session("s1");  // no longer current: removed, not restored
    coord->restore_ime_profile_for_session("s2");
    coord->restore_ime_profile_for_session("s2");  // nothing left
    EXPECT_EQ(insertion->restored, std::vector<std::string>{"cur"});
    const auto left = coord->ime_snapshots->copy();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].session_id, "s3");
}

TEST_F(CoordinatorTest, InsertionTargetCaptureAndRestore) {
    make_coordinator();
    log::Capture capture;
    EXPECT_FALSE(capture_windows_target(*coord).captured());
    EXPECT_EQ(capture_insertion_target(*coord), std::nullopt);

    // Our own window in front: no target, the title is still read.
    const auto own = desktop->add_own_window(u"青禾智语输入法");
    desktop->set_foreground(own);
    EXPECT_FALSE(capture_windows_target(*coord).captured());
    EXPECT_TRUE(
        capture.contains("[coord] Windows focus target belongs to this app; refusing to insert into the capsule"));
    EXPECT_EQ(capture_insertion_target(*coord), std::optional<std::string>("青禾智语输入法"));

    platform::StandInDesktop::NativeWindowState editor;
    editor.title = u"文档 - Word";
    editor.process_id = desktop->current_process_id() + 9;
    editor.thread_id = 41;
    const auto word = desktop->add_window(editor);
    platform::StandInDesktop::NativeWindowState child;
    child.process_id = editor.process_id;
    child.thread_id = 41;
    const auto edit_box = desktop->add_window(child);
    editor.focus_child = edit_box;
    desktop->add_window(editor, word);
    desktop->set_foreground(word);
    const InsertionTarget target = capture_windows_target(*coord);
    ASSERT_TRUE(target.captured());
    EXPECT_EQ(*target.window, word);
    EXPECT_EQ(current_focus_window(*coord), (std::optional<FocusWindow>(FocusWindow{editor.process_id, 41})));

    // Minimised and behind: restored, brought forward after the 60 ms settle.
    editor.iconic = true;
    desktop->add_window(editor, word);
    desktop->set_foreground(own);
    auto restored = std::async(std::launch::async, [&] { return restore_insertion_target(*coord, target); });
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(60ms);
    EXPECT_TRUE(restored.get());
    EXPECT_FALSE(desktop->window(word)->iconic);

    // Refused foreground switch.
    desktop->set_foreground(own);
    desktop->refuse_foreground_switch(true);
    auto refused = std::async(std::launch::async, [&] { return restore_insertion_target(*coord, target); });
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(60ms);
    EXPECT_FALSE(refused.get());
    EXPECT_TRUE(capture.contains("[coord] failed to restore original Windows insertion target before paste"));

    desktop->remove_window(word);
    EXPECT_FALSE(restore_insertion_target(*coord, target));
    EXPECT_TRUE(capture.contains("[coord] original Windows insertion target is no longer a valid window"));
    EXPECT_FALSE(restore_insertion_target(*coord, InsertionTarget{}));
    EXPECT_TRUE(capture.contains("[coord] no original Windows insertion target captured"));
}

class FakeCases final : public MedicalCases {
public:
    std::expected<std::vector<MedicalCaseItem>, std::string> load_medical_cases(const framework::AppHandle&) override {
        return std::vector<MedicalCaseItem>{
            {.id = "c1", .title = "病例一", .image_path = "images/c1.png", .enabled = true},
            {.id = "c2", .title = "病例二", .image_path = "images/c2.png", .enabled = false}};
    }
    std::expected<std::filesystem::path, std::string> resolve_case_image_path(const framework::AppHandle&,
                                                                              const std::string& p) override {
        return std::filesystem::path("/cases") / p;
    }
};

TEST_F(CoordinatorTest, CopyCaseImage) {
    auto insertion = std::make_shared<RecordingInsertion>();
    auto s = services();
    s.insertion = insertion;
    s.medical = std::make_shared<FakeCases>();
    make_coordinator(s);
    EXPECT_EQ(copy_case_image_to_clipboard(*coord, "c1").error(), "应用尚未完成初始化");
    CoordinatorApp app;
    coord->set_app_handle(app.app);
    EXPECT_EQ(copy_case_image_to_clipboard(*coord, "c2").error(), "案例不存在或已停用，请刷新后重试。");

    platform::StandInDesktop::NativeWindowState chat;
    chat.title = u"聊天";
    chat.process_id = desktop->current_process_id() + 3;
    desktop->set_foreground(desktop->add_window(chat));
    EXPECT_EQ(copy_case_image_to_clipboard(*coord, "c1"), (std::expected<std::string, std::string>("pasted")));
    EXPECT_EQ(insertion->images.back(), std::filesystem::path("/cases/images/c1.png"));
    insertion->paste_failure = "keys blocked";
    EXPECT_EQ(copy_case_image_to_clipboard(*coord, "c1"), (std::expected<std::string, std::string>("copied")));
    // Our own window in front: copied without a paste.
    desktop->set_foreground(desktop->add_own_window(u"main"));
    insertion->paste_failure.reset();
    EXPECT_EQ(copy_case_image_to_clipboard(*coord, "c1"), (std::expected<std::string, std::string>("copied")));
    EXPECT_EQ(insertion->pastes, 1);
    insertion->image_ok = false;
    EXPECT_EQ(copy_case_image_to_clipboard(*coord, "c1").error(), "案例图片复制失败，请检查图片后重试。");
}

TEST(HotkeyStatusTest, CapabilityAndStatusJson) {
    EXPECT_EQ(
        serialize_hotkey_capability(hotkey_capability()),
        R"({"adapter":"windowsLowLevel","availableTriggers":["rightControl","rightAlt","leftControl","rightCommand","leftCommand","leftShift","rightShift","mediaPlayPause","custom"],"requiresAccessibilityPermission":false,"supportsModifierOnlyTrigger":true,"supportsSideSpecificModifiers":true,"explicitFallbackAvailable":false,"statusHint":"默认建议使用“右Ctrl + 单击”；若更习惯按住说话，可在录音设置里切回“按住”。若无响应，可在权限页查看 hook 安装状态。"})");
    EXPECT_EQ(serialize_hotkey_status(initial_hotkey_status()),
              R"({"adapter":"windowsLowLevel","state":"starting","message":"正在安装全局快捷键监听","lastError":null})");
    HotkeyStatus failed;
    failed.state = HotkeyListenerState::Failed;
    EXPECT_EQ(serialize_hotkey_status(failed),
              R"({"adapter":"windowsLowLevel","state":"failed","message":null,"lastError":null})");
    failed.last_error = HotkeyLastError{"hook_install_failed", "SetWindowsHookExW failed"};
    EXPECT_EQ(
        serialize_hotkey_status(failed),
        R"({"adapter":"windowsLowLevel","state":"failed","message":null,"lastError":{"code":"hook_install_failed","message":"SetWindowsHookExW failed"}})");
}

}  // namespace
}  // namespace qm::coord::testing
