// The Coordinator's commands as the pages call them: repolish, retranscribe_recording and
// copy_case_image_to_clipboard over a Coordinator with scripted recognizers, polish, account and cases.
#include <gmock/gmock.h>

#include <fstream>

#include "commands_fixture.hpp"
#include "core/uuid.hpp"
#include "persistence/style_packs/builtin_style_packs.hpp"
#include "support/scripted_polish.hpp"

namespace qm::commands::testing {
namespace {

class ScriptedPolish final : public testsupport::PlainPolishDouble {
public:
    std::string build_reply_settings_block(const prefs::Preferences&, std::string_view prompt) override {
        return std::string(prompt);
    }
    std::expected<std::string, std::string> polish_with_style_pack(const polish::PolishRequest&) override {
        ++calls;
        return std::string("润色后");
    }
    std::atomic<int> calls{0};
};

class ScriptedAccount final : public account::AccountServices {
public:
    std::expected<void, std::string> verify_commercial_session(std::string_view) override { return {}; }
    std::expected<void, std::string> meter_text_usage(std::string_view, std::string_view, std::uint64_t,
                                                      std::uint64_t) override {
        if (meter_failure) return std::unexpected(*meter_failure);
        return {};
    }
    std::optional<std::string> meter_failure;
};

class RecordingInsertion final : public insertion::InsertionServices {
public:
    void restore_saved_ime_profile(insertion::ImeProfileSnapshot) override {}
    bool insert_via_unicode_sendinput(std::string_view, prefs::SendInputNewlineMode) override { return false; }
    bool copy_text_to_clipboard(std::string_view) override { return true; }
    Status send_paste_shortcut(prefs::PasteShortcut) override {
        ++pastes;
        return {};
    }
    bool write_case_image_to_clipboard(const std::filesystem::path& p) override {
        images.push_back(p);
        return true;
    }
    std::vector<std::filesystem::path> images;
    int pastes = 0;
};

class TwoCases final : public medical::MedicalCases {
public:
    std::expected<std::vector<medical::MedicalCaseItem>, std::string> load_medical_cases(
        const framework::AppHandle&) override {
        return std::vector<medical::MedicalCaseItem>{
            {.id = "c1", .title = "病例一", .image_path = "images/c1.png", .enabled = true},
            {.id = "c2", .title = "病例二", .image_path = "images/c2.png", .enabled = false}};
    }
    std::expected<std::filesystem::path, std::string> resolve_case_image_path(const framework::AppHandle&,
                                                                              const std::string& p) override {
        return std::filesystem::path("/cases") / p;
    }
};

class CoordinatorCommandsTest : public CommandsTest {
protected:
    std::shared_ptr<ScriptedPolish> polish = std::make_shared<ScriptedPolish>();
    std::shared_ptr<ScriptedAccount> account = std::make_shared<ScriptedAccount>();
    std::shared_ptr<RecordingInsertion> insertion = std::make_shared<RecordingInsertion>();

    void SetUp() override {
        CommandsTest::SetUp();
        auto s = services();
        s.polish = polish;
        s.account = account;
        s.insertion = insertion;
        s.medical = std::make_shared<TwoCases>();
        start(s);
    }

    void write_recording(const std::string& id, std::size_t bytes) {
        std::filesystem::create_directories(recordings);
        std::ofstream out(recordings / (id + ".wav"), std::ios::binary);
        out << std::string(bytes, '\x07');
    }
    history::DictationSession entry(const std::string& id) {
        history::DictationSession e;
        e.id = id;
        e.created_at = "2026-03-01T08:00:00Z";
        e.raw_transcript = "";
        e.final_text = "";
        e.mode = prefs::PolishMode::Light;
        e.insert_status = history::InsertStatus::Failed;
        e.error_code = std::string(history::kErrorTranscribeFailed);
        e.has_audio_recording = true;
        return e;
    }
};

TEST_F(CoordinatorCommandsTest, ArgumentErrorsUseTheDispatcherTexts) {
    struct Case {
        std::string command;
        nlohmann::json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"repolish", {{"mode", "light"}},
         "invalid args `rawText` for command `repolish`: command repolish missing required key rawText"},
        {"repolish", {{"raw_text", "x"}, {"mode", "light"}},
         "invalid args `rawText` for command `repolish`: command repolish missing required key rawText"},
        {"repolish", {{"rawText", "x"}},
         "invalid args `mode` for command `repolish`: command repolish missing required key mode"},
        {"repolish", {{"rawText", "x"}, {"mode", "Light"}},
         "invalid args `mode` for command `repolish`: unknown variant `Light`, expected one of `raw`, `light`, "
         "`structured`, `formal`"},
        {"repolish", {{"rawText", "x"}, {"mode", 1}},
         "invalid args `mode` for command `repolish`: invalid type: integer `1`, expected string or map"},
        {"retranscribe_recording", {{"sessionId", 7}},
         "invalid args `sessionId` for command `retranscribe_recording`: invalid type: integer `7`, expected a "
         "string"},
        {"copy_case_image_to_clipboard", {{"caseID", "c1"}},
         "invalid args `caseId` for command `copy_case_image_to_clipboard`: command copy_case_image_to_clipboard "
         "missing required key caseId"},
    };
    for (const auto& k : cases) EXPECT_EQ(call(k.command, k.args), rejected(k.error)) << k.command << k.args;
    EXPECT_EQ(polish->calls.load(), 0);
}

TEST_F(CoordinatorCommandsTest, RepolishRunsTheActiveStylePack) {
    log::Capture capture;
    change_prefs(
        [](prefs::Preferences& p) { p.activeStylePackId = stylepacks::builtin_pack_id(prefs::PolishMode::Raw); });
    // The raw pack hands the text back unchanged; the mode argument is only logged.
    EXPECT_EQ(call("repolish", {{"rawText", " 原文 a"}, {"mode", "formal"}}), ok(R"(" 原文 a")"));
    EXPECT_TRUE(capture.contains("[style-pack] command repolish requested legacy_mode=Formal raw_chars=5"));
    EXPECT_EQ(polish->calls.load(), 0);

    change_prefs(
        [](prefs::Preferences& p) { p.activeStylePackId = stylepacks::builtin_pack_id(prefs::PolishMode::Light); });
    EXPECT_EQ(call("repolish", {{"rawText", "原文"}, {"mode", "raw"}}), ok(R"("润色后")"));
    EXPECT_EQ(polish->calls.load(), 1);
    // A failed usage report drops the polished text.
    account->meter_failure = "额度不足";
    EXPECT_EQ(call("repolish", {{"rawText", "原文"}, {"mode", "structured"}}), rejected("额度不足"));
}

TEST_F(CoordinatorCommandsTest, RetranscribeRecordingFailures) {
    const std::string id = uuid_v4();
    std::string no_dash = id;
    no_dash[23] = 'a';
    write_recording(id, 44);
    speech->volcengine->final_result = asr::FinalTranscript{" \n ", 0};
    const std::string blank = uuid_v4();
    write_recording(blank, 46);
    const std::string orphan = uuid_v4();
    write_recording(orphan, 45);
    const std::string folder = uuid_v4();
    std::filesystem::create_directories(recordings / (folder + ".wav"));

    struct Case {
        std::string session_id;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", "invalid session id"},
        {id.substr(0, 35), "invalid session id"},
        {no_dash, "invalid session id"},
        {"../../" + id.substr(6), "invalid session id"},
        {uuid_v4(), "recording not found"},
        {folder, "read wav failed: Is a directory (os error 21)"},
        {id, "recording is empty or corrupt"},
        {blank, "重新转录仍未识别到语音"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(call("retranscribe_recording", {{"sessionId", k.session_id}}), rejected(k.error)) << k.session_id;

    // A recording whose history entry is gone: recognition runs (on the one audio byte), then the entry is missed.
    speech->volcengine->final_result = asr::FinalTranscript{"识别结果", 0};
    EXPECT_EQ(call("retranscribe_recording", {{"sessionId", orphan}}), rejected("history entry not found"));
    const auto chunks = speech->volcengine->recorded->all();
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.back().size(), 1u);
}

TEST_F(CoordinatorCommandsTest, RetranscribeRecordingUpdatesTheEntry) {
    std::string id = uuid_v4();
    for (auto& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));  // upper-case hex passes
    write_recording(id, 44 + 3200);
    ASSERT_TRUE(history::append_history_entry(*coord->history, entry(uuid_v4()), 0, std::nullopt).has_value());
    ASSERT_TRUE(history::append_history_entry(*coord->history, entry(id), 0, std::nullopt).has_value());
    speech->volcengine->final_result = asr::FinalTranscript{" 新的文字 ", 0};

    auto answer = call("retranscribe_recording", {{"sessionId", id}});
    ASSERT_TRUE(answer.ok) << answer.text;
    auto updated = entry(id);
    updated.raw_transcript = " 新的文字 ";
    updated.final_text = " 新的文字 ";
    updated.error_code.reset();
    EXPECT_EQ(answer.text, history::serialize_dictation_session(updated));
    auto stored = history::load_history(coord->history->path());
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ(stored->front(), updated);
    EXPECT_EQ(stored->back().error_code, std::optional<std::string>("transcribeFailed"));  // the other entry stays
}

TEST_F(CoordinatorCommandsTest, CopyCaseImageToClipboard) {
    EXPECT_EQ(call("copy_case_image_to_clipboard", {{"caseId", "c2"}}), rejected("案例不存在或已停用，请刷新后重试。"));
    EXPECT_EQ(call("copy_case_image_to_clipboard", {{"caseId", "C1"}}), rejected("案例不存在或已停用，请刷新后重试。"));

    platform::StandInDesktop::NativeWindowState chat;
    chat.title = u"聊天";
    chat.process_id = desktop->current_process_id() + 3;
    desktop->set_foreground(desktop->add_window(chat));
    EXPECT_EQ(call("copy_case_image_to_clipboard", {{"caseId", "c1"}}), ok(R"("pasted")"));
    EXPECT_EQ(insertion->pastes, 1);
    // Our own window in front: copied, not pasted.
    desktop->set_foreground(desktop->add_own_window(u"main"));
    EXPECT_EQ(call("copy_case_image_to_clipboard", {{"caseId", "c1"}}), ok(R"("copied")"));
    EXPECT_EQ(insertion->pastes, 1);
    EXPECT_EQ(insertion->images, (std::vector<std::filesystem::path>(2, "/cases/images/c1.png")));
}

}  // namespace
}  // namespace qm::commands::testing
