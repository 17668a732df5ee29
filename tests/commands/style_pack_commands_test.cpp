// The style-pack commands through the dispatcher: each call's answer, what it leaves in the store and the
// preferences, and whether it tells the pages ("prefs:changed").
#include <gtest/gtest.h>

#include <regex>

#include "commands/commands_fixture.hpp"
#include "commands/save_dialog_target.hpp"
#include "commands/style_pack_commands.hpp"
#include "framework/plugins.hpp"
#include "persistence/style_packs/style_pack_archive.hpp"
#include "support/bridge_client.hpp"
#include "support/running_app.hpp"
#include "support/temp_dir.hpp"

namespace qm::commands::testing {
namespace {
using coord::testing::eventually;
using testsupport::read_text;
using testsupport::write_text;
namespace fs = std::filesystem;

class StylePackCommandsTest : public CommandsTest {
protected:
    std::vector<std::string> prefs_events;  // payloads of "prefs:changed", every target

    void SetUp() override {
        CommandsTest::SetUp();
        start(services());
        app->app.listen("prefs:changed", [this](const std::string&, const std::string& payload) {
            std::lock_guard lock(events_mutex);
            prefs_events.push_back(payload);
        });
        add_style_pack_commands(table);
    }
    std::size_t prefs_event_count() {
        std::lock_guard lock(events_mutex);
        return prefs_events.size();
    }
    std::string last_prefs_event() {
        std::lock_guard lock(events_mutex);
        return prefs_events.empty() ? "" : prefs_events.back();
    }
    prefs::Preferences prefs() const { return coord->preferences_snapshot(); }
    std::vector<stylepacks::StylePack> packs() {
        std::lock_guard lock(coord->style_packs->mutex());
        return coord->style_packs->packs_locked();
    }
    const stylepacks::StylePack* pack(const std::string& id) {
        static thread_local std::vector<stylepacks::StylePack> copy;
        copy = packs();
        for (auto& p : copy) {
            if (p.id == id) return &p;
        }
        return nullptr;
    }
    nlohmann::json template_pack(const std::string& id, const std::string& mode = "formal") {
        return {{"id", id}, {"name", "我的"}, {"baseMode", mode}, {"prompt", "提示"}};
    }
    // "prefs:changed" goes to every window and once more to "main".
    static constexpr std::size_t kPerChange = 2;
};

TEST_F(StylePackCommandsTest, ArgumentsOfTheWrongFormAreRefusedBeforeAnythingChanges) {
    const std::string variants = "unknown variant `Light`, expected one of `raw`, `light`, `structured`, `formal`";
    struct Case {
        const char* command;
        nlohmann::json args;
        std::string refused;
    } cases[] = {
        {"set_style_enabled",
         {{"mode", "Light"}, {"enabled", false}},
         "invalid args `mode` for command `set_style_enabled`: " + variants},
        {"set_style_enabled",
         {{"mode", "light"}, {"enabled", "no"}},
         "invalid args `enabled` for command `set_style_enabled`: invalid type: string \"no\", expected a boolean"},
        {"set_style_pack_enabled",
         {{"enabled", true}},
         "invalid args `id` for command `set_style_pack_enabled`: command set_style_pack_enabled missing required key id"},
        {"set_default_polish_mode",
         {{"mode", 3}},
         "invalid args `mode` for command `set_default_polish_mode`: invalid type: integer `3`, expected string or map"},
        {"save_style_pack",
         {{"stylePack", {{"id", "builtin.light"}, {"kind", 1}}}},
         "invalid args `stylePack` for command `save_style_pack`: invalid type: integer `1`, expected string or map"},
        {"create_style_pack_from_template",
         {{"template", "x"}},
         "invalid args `template` for command `create_style_pack_from_template`: invalid type: string \"x\", expected struct StylePack"},
        {"export_style_pack_to_zip",
         {{"id", "builtin.light"}},
         "invalid args `targetPath` for command `export_style_pack_to_zip`: command export_style_pack_to_zip missing required key targetPath"},
        {"import_style_pack_from_zip",
         {{"zipPath", nullptr}},
         "invalid args `zipPath` for command `import_style_pack_from_zip`: invalid type: null, expected a string"},
        {"preview_style_pack_runtime", nlohmann::json::object(),
         "invalid args `stylePack` for command `preview_style_pack_runtime`: command preview_style_pack_runtime missing required key stylePack"},
    };
    const auto before = packs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(call(c.command, c.args), rejected(c.refused));
    }
    EXPECT_EQ(packs(), before);
    EXPECT_EQ(prefs_event_count(), 0u);
}

TEST_F(StylePackCommandsTest, EnablingActivatingAndTheActivePackRule) {
    struct Step {
        const char* command;
        nlohmann::json args;
        std::string answer;      // exact answer, or "" to skip; a rejection is written "!text"
        std::size_t events;      // "prefs:changed" sent by this step
        std::string active;      // activeStylePackId afterwards
    } steps[] = {
        {"set_style_enabled", {{"mode", "formal"}, {"enabled", false}}, "null", kPerChange, "builtin.light"},
        {"set_style_pack_enabled",
         {{"id", "nope"}, {"enabled", true}},
         "!style pack nope not found",
         0,
         "builtin.light"},
        {"set_active_style_pack", {{"id", "builtin.formal"}}, "", kPerChange, "builtin.formal"},
        // Disabling the active pack hands the role to builtin.light.
        {"set_style_pack_enabled", {{"id", "builtin.formal"}, {"enabled", false}}, "", kPerChange, "builtin.light"},
        {"set_default_polish_mode", {{"mode", "structured"}}, "null", kPerChange, "builtin.structured"},
        {"set_style_enabled", {{"mode", "light"}, {"enabled", false}}, "null", kPerChange, "builtin.structured"},
        // builtin.light disabled: the sync picks the first enabled pack.
        {"set_style_enabled", {{"mode", "structured"}, {"enabled", false}}, "null", kPerChange, "builtin.raw"},
        // The only enabled pack cannot be disabled: builtin.light comes back.
        {"set_style_pack_enabled", {{"id", "builtin.raw"}, {"enabled", false}}, "", kPerChange, "builtin.light"},
        {"reset_builtin_style_pack", {{"id", "mine"}}, "!style pack mine is not a builtin pack", 0, "builtin.light"},
        {"delete_style_pack", {{"id", "builtin.light"}}, "!builtin style pack cannot be deleted", 0, "builtin.light"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.command) + " " + s.args.dump());
        const std::size_t before = prefs_event_count();
        auto answer = call(s.command, s.args);
        if (!s.answer.empty() && s.answer[0] == '!') {
            EXPECT_EQ(answer, rejected(s.answer.substr(1)));
        } else {
            ASSERT_TRUE(answer.ok) << answer.text;
            if (!s.answer.empty()) EXPECT_EQ(answer.text, s.answer);
        }
        EXPECT_TRUE(eventually([&] { return prefs_event_count() == before + s.events; }))
            << prefs_event_count() - before;
        EXPECT_EQ(prefs().activeStylePackId, s.active);
        if (s.events)
            EXPECT_NE(last_prefs_event().find("\"activeStylePackId\":\"" + s.active + "\""), std::string::npos);
    }
    // The list after the last step: exactly the active pack carries active true, builtin.light enabled again.
    auto listed = call("list_style_packs", nlohmann::json::object());
    ASSERT_TRUE(listed.ok);
    auto list = nlohmann::json::parse(listed.text);
    ASSERT_EQ(list.size(), 4u);
    for (auto& p : list) EXPECT_EQ(p["active"], p["id"] == "builtin.light") << p["id"];
    EXPECT_EQ(prefs().enabledModes, (std::vector<prefs::PolishMode>{prefs::PolishMode::Light}));

    // set_style_pack_enabled answers the list with the saved active pack marked.
    auto answer = call("set_style_pack_enabled", {{"id", "builtin.formal"}, {"enabled", true}});
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(nlohmann::json::parse(answer.text),
              list.is_array() ? nlohmann::json::parse(call("list_style_packs", nlohmann::json::object()).text) : list);
    EXPECT_EQ(prefs().enabledModes,
              (std::vector<prefs::PolishMode>{prefs::PolishMode::Light, prefs::PolishMode::Formal}));
}

TEST_F(StylePackCommandsTest, CreateSaveDeleteAndTheirEvents) {
    auto created = call("create_style_pack_from_template", {{"template", template_pack("builtin.light")}});
    ASSERT_TRUE(created.ok) << created.text;
    auto pack = nlohmann::json::parse(created.text);
    EXPECT_EQ(pack["id"], "imported.builtin.light");
    EXPECT_EQ(pack["kind"], "imported");
    EXPECT_TRUE(eventually([&] { return prefs_event_count() == kPerChange; }));
    EXPECT_EQ(prefs().enabledModes.size(), 4u);

    // Saving an imported pack tells nobody; saving a built-in one syncs its prompt into the preferences.
    pack["name"] = " 改名 ";
    pack["baseMode"] = "raw";  // not editable
    auto saved = call("save_style_pack", {{"stylePack", pack}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(nlohmann::json::parse(saved.text)["name"], "改名");
    EXPECT_EQ(nlohmann::json::parse(saved.text)["baseMode"], "formal");
    EXPECT_EQ(prefs_event_count(), kPerChange);
    auto light = nlohmann::json::parse(call("list_style_packs", nlohmann::json::object()).text);
    nlohmann::json builtin;
    for (auto& p : light) {
        if (p["id"] == "builtin.light") builtin = p;
    }
    builtin["prompt"] = "新的轻度提示";
    ASSERT_TRUE(call("save_style_pack", {{"stylePack", builtin}}).ok);
    EXPECT_TRUE(eventually([&] { return prefs_event_count() == 2 * kPerChange; }));
    EXPECT_EQ(prefs().styleSystemPrompts[prefs::PolishMode::Light], "新的轻度提示");
    EXPECT_EQ(call("save_style_pack", {{"stylePack", {{"id", "gone"}, {"name", "x"}}}}),
              rejected("style pack gone not found"));
    EXPECT_EQ(call("save_style_pack", {{"stylePack", {{"id", "imported.builtin.light"}, {"name", "  "}}}}),
              rejected("style pack name is empty"));

    // Deleting a pack that is not active refreshes the tray only; deleting the active one moves the role.
    ASSERT_TRUE(call("create_style_pack_from_template", {{"template", template_pack("other", "raw")}}).ok);
    const std::size_t before = prefs_event_count();
    EXPECT_EQ(call("delete_style_pack", {{"id", "other"}}), ok("null"));
    EXPECT_EQ(prefs_event_count(), before);
    ASSERT_TRUE(call("set_active_style_pack", {{"id", "imported.builtin.light"}}).ok);
    EXPECT_EQ(prefs().defaultMode, prefs::PolishMode::Formal);
    EXPECT_EQ(call("delete_style_pack", {{"id", "imported.builtin.light"}}), ok("null"));
    EXPECT_EQ(prefs().activeStylePackId, "builtin.light");
    EXPECT_EQ(prefs().defaultMode, prefs::PolishMode::Light);
    EXPECT_TRUE(eventually([&] { return prefs_event_count() == before + 2 * kPerChange; }));

    auto reset = call("reset_builtin_style_pack", {{"id", "builtin.light"}});
    ASSERT_TRUE(reset.ok);
    EXPECT_NE(nlohmann::json::parse(reset.text)["prompt"], "新的轻度提示");
}

TEST_F(StylePackCommandsTest, ExportAndImportRunOffThePageThreadAndSendNothing) {
    const std::string target = (dir.path() / "out" / "." / "light.zip").string();  // answered as sent
    app->choose_save_path(target);
    auto exported = call("export_style_pack_to_zip", {{"id", "builtin.light"}, {"targetPath", target}});
    EXPECT_EQ(exported, ok(nlohmann::json(target).dump()));
    app->choose_save_path(target);
    EXPECT_EQ(call("export_style_pack_to_zip", {{"id", "nope"}, {"targetPath", target}}),
              rejected("style pack nope not found"));

    auto imported = call("import_style_pack_from_zip", {{"zipPath", target}});
    ASSERT_TRUE(imported.ok) << imported.text;
    auto pack = nlohmann::json::parse(imported.text);
    EXPECT_EQ(pack["id"], "imported.builtin.light");
    EXPECT_EQ(pack["enabled"], true);
    EXPECT_EQ(pack["active"], false);
    auto listed = nlohmann::json::parse(call("list_style_packs", nlohmann::json::object()).text);
    EXPECT_EQ(listed[0]["id"], "imported.builtin.light");
    EXPECT_EQ(listed[0]["active"], false);
    EXPECT_EQ(prefs_event_count(), 0u);

    EXPECT_EQ(call("import_style_pack_from_zip", {{"zipPath", (dir.path() / "none.zip").string()}}),
              rejected("open style pack zip failed: " + (dir.path() / "none.zip").string()));
}

// Characters as the preview counts them: every byte that does not continue a UTF-8 sequence.
std::size_t characters(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// An archive is written only where this window's save dialog just pointed, once; any other path a page names is
// refused and the file there stays as it was.
TEST_F(StylePackCommandsTest, AnExportGoesOnlyWhereTheSaveDialogPointed) {
    const fs::path bystander = dir.path() / "bashrc";
    const fs::path chosen = dir.path() / "chosen.zip";
    write_text(bystander, "export PATH=/usr/bin\n");
    const auto export_to = [&](const fs::path& target, const std::string& label = "main") {
        return call("export_style_pack_to_zip", {{"id", "builtin.light"}, {"targetPath", target.string()}}, label);
    };
    const Answer refused = rejected(std::string(kNotTheChosenSavePath));

    EXPECT_EQ(export_to(bystander), refused);  // no dialog yet
    app->choose_save_path(chosen);
    EXPECT_EQ(export_to(bystander), refused);  // another path than the chosen one
    app->choose_save_path(bystander, "capsule");
    EXPECT_EQ(export_to(bystander), refused);  // chosen in another window
    EXPECT_EQ(read_text(bystander), "export PATH=/usr/bin\n");

    EXPECT_EQ(export_to(chosen), ok(nlohmann::json(chosen.string()).dump()));
    EXPECT_TRUE(fs::file_size(chosen) > 0);
    EXPECT_EQ(export_to(chosen), refused);  // once only
    app->choose_save_path(chosen);
    app->choose_save_path(std::nullopt);  // the next dialog closed without a choice
    EXPECT_EQ(export_to(chosen), refused);
}

TEST_F(StylePackCommandsTest, PreviewPiecesAndTheirCharacterCounts) {
    auto preview_of = [&](const nlohmann::json& pack) {
        auto answer = call("preview_style_pack_runtime", {{"stylePack", pack}});
        EXPECT_TRUE(answer.ok) << answer.text;
        return answer.ok ? nlohmann::ordered_json::parse(answer.text) : nlohmann::ordered_json();
    };
    change_prefs([](prefs::Preferences& p) {
        p.polishContextWindowMinutes = 9999;
        p.workingLanguages = {" ", ""};  // only blank ones
        p.chineseScriptPreference = prefs::ChineseScriptPreference::Auto;
        p.outputLanguagePreference = prefs::OutputLanguagePreference::Auto;
    });
    ASSERT_TRUE(call("add_vocab", {{"phrase", "玻尿酸"}}).ok);

    // A pack that is not in the store, without working languages or language preferences.
    auto p = preview_of({{"id", "unsaved"}, {"name", "新包"}, {"prompt", "医美"}, {"baseMode", "raw"}});
    std::vector<std::string> keys;
    for (auto& [key, value] : p.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "packId", "packName", "packPrompt", "packPromptChars", "contextPremise", "contextPremiseChars",
                        "hotwordBlock", "hotwordBlockChars", "historyInstruction", "historyInstructionChars",
                        "singleTurnPrompt", "singleTurnPromptChars", "multiTurnPrompt", "multiTurnPromptChars",
                        "workingLanguages", "hotwords", "contextWindowMinutes", "includesContextPremise",
                        "includesHotwordBlock", "includesHistoryInstruction", "previewOmitsFrontApp"}));
    EXPECT_EQ(p["packId"], "unsaved");
    EXPECT_EQ(p["packName"], "新包");
    const std::string pack_prompt = p["packPrompt"];
    EXPECT_EQ(pack_prompt.substr(0, 8), "医美\n\n");
    for (const char* text : {"packPrompt", "contextPremise", "hotwordBlock", "historyInstruction", "singleTurnPrompt",
                             "multiTurnPrompt"}) {
        EXPECT_EQ(p[std::string(text) + "Chars"], characters(p[text])) << text;
    }
    EXPECT_EQ(p["historyInstructionChars"], 175);
    EXPECT_EQ(p["historyInstruction"].get<std::string>().rfind("# 多轮上下文使用规则", 0), 0u);
    EXPECT_EQ(p["contextPremise"], "");
    EXPECT_EQ(p["includesContextPremise"], false);
    EXPECT_EQ(p["singleTurnPrompt"].get<std::string>().substr(0, pack_prompt.size()), pack_prompt);
    EXPECT_EQ(p["hotwords"][0], "玻尿酸");
    EXPECT_EQ(p["contextWindowMinutes"], 9999);
    EXPECT_EQ(p["includesHistoryInstruction"], true);
    EXPECT_EQ(p["previewOmitsFrontApp"], true);

    // The placeholder stays in the pack prompt and becomes the hot-word block in both system prompts; the base
    // mode and the examples change nothing.
    auto placeholder = preview_of({{"id", "x"}, {"prompt", "前{{HOTWORDS}}后"}, {"baseMode", "formal"}});
    auto same = preview_of({{"id", "x"}, {"prompt", "前{{HOTWORDS}}后"}, {"baseMode", "raw"},
                            {"examples", {{{"input", "a"}, {"output", "b"}}}}});
    EXPECT_EQ(placeholder, same);
    EXPECT_NE(placeholder["packPrompt"].get<std::string>().find("{{HOTWORDS}}"), std::string::npos);
    for (const char* prompt : {"singleTurnPrompt", "multiTurnPrompt"}) {
        const std::string text = placeholder[prompt];
        EXPECT_EQ(text.find("{{HOTWORDS}}"), std::string::npos) << prompt;
        EXPECT_NE(text.find(placeholder["hotwordBlock"].get<std::string>()), std::string::npos) << prompt;
    }

    // No enabled hot word: an empty list, yet the built-in block; a working language brings a premise first.
    write_text(coord->dictionary->path(), "[]");
    change_prefs([](prefs::Preferences& p) { p.workingLanguages = {"en"}; });
    auto bare = preview_of({{"id", "y"}, {"prompt", "提示"}});
    EXPECT_EQ(bare["hotwords"], nlohmann::ordered_json::array());
    EXPECT_EQ(bare["hotwordBlock"].get<std::string>().rfind("# 热词与纠错（系统内置）", 0), 0u);
    EXPECT_EQ(bare["includesHotwordBlock"], true);
    EXPECT_EQ(bare["workingLanguages"], nlohmann::ordered_json::array({"en"}));
    EXPECT_EQ(p["workingLanguages"], nlohmann::ordered_json::array({" ", ""}));
    EXPECT_EQ(bare["includesContextPremise"], true);
    const std::string premise = bare["contextPremise"];
    EXPECT_EQ(bare["singleTurnPrompt"].get<std::string>().rfind(premise + "\n\n", 0), 0u);
    EXPECT_EQ(prefs_event_count(), 0u);
}

// The same commands through the real page bridge: answers, refusals and the events each window hears.
using StylePackBridgeTest = coord::testing::CoordinatorTest;

TEST_F(StylePackBridgeTest, StylePackCommandsThroughThePageBridge) {
    make_coordinator();
    CommandTable table;
    add_style_pack_commands(table);
    auto dialogs = std::make_shared<framework::ScriptedDialogs>();
    testsupport::RunningApp running(testsupport::test_app_config(), [&](framework::Builder& b) {
        b.manage(coord);
        b.invoke_handler(table.invoke_handler());
        b.plugin(std::make_unique<framework::DialogPlugin>(dialogs));
    });
    coord->set_app_handle(running.handle());
    const std::string origin = running.handle().bridge_origin();
    const auto port = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
    auto main =
        testsupport::BridgeClient::connect(port, testsupport::token_of(running.handle().get_window("main")->url()));
    auto capsule =
        testsupport::BridgeClient::connect(port, testsupport::token_of(running.handle().get_window("capsule")->url()));
    ASSERT_TRUE(main && capsule);

    auto refused = main->call("set_style_enabled", {{"mode", "formal"}, {"enabled", "false"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["ok"], false);
    EXPECT_EQ(
        (*refused)["error"],
        "invalid args `enabled` for command `set_style_enabled`: invalid type: string \"false\", expected a boolean");

    auto disabled = main->call("set_style_enabled", {{"mode", "formal"}, {"enabled", false}});
    ASSERT_TRUE(disabled);
    EXPECT_EQ((*disabled)["ok"], true);
    EXPECT_EQ((*disabled)["result"], nullptr);
    // Every window hears "prefs:changed"; the main window once more.
    for (auto [client, times] : {std::pair{main.get(), 2}, std::pair{capsule.get(), 1}}) {
        for (int i = 0; i < times; ++i) {
            auto event = client->next_frame();
            ASSERT_TRUE(event);
            EXPECT_EQ((*event)["event"], "prefs:changed");
            EXPECT_EQ((*event)["payload"]["enabledModes"], nlohmann::json({"raw", "light", "structured"}));
        }
    }

    // The capsule's page asks its save dialog first, as the user does, then exports where it pointed.
    const std::string target = (dir.path() / "bridge.zip").string();
    dialogs->save_answer = target;
    auto saving = capsule->call("plugin:dialog|save", {{"defaultPath", "bridge.zip"}});
    ASSERT_TRUE(saving);
    EXPECT_EQ((*saving)["result"], target);
    auto exported = capsule->call("export_style_pack_to_zip", {{"id", "builtin.raw"}, {"targetPath", target}});
    ASSERT_TRUE(exported);
    EXPECT_EQ((*exported)["result"], target);
    auto imported = capsule->call("import_style_pack_from_zip", {{"zipPath", target}});
    ASSERT_TRUE(imported);
    EXPECT_EQ((*imported)["result"]["id"], "imported.builtin.raw");
    auto listed = main->call("list_style_packs");
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["result"].size(), 5u);
    EXPECT_FALSE(capsule->next_frame(200).has_value());  // the import told nobody
}

}  // namespace
}  // namespace qm::commands::testing
