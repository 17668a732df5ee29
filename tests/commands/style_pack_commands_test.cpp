// The style-pack commands through the dispatcher: each call's answer, what it leaves in the store and the
// preferences, and whether it tells the pages ("prefs:changed").
#include <gtest/gtest.h>

#include <regex>

#include "commands/commands_fixture.hpp"
#include "commands/style_pack_commands.hpp"
#include "persistence/style_packs/style_pack_archive.hpp"
#include "support/bridge_client.hpp"
#include "support/running_app.hpp"

namespace qm::commands::testing {
namespace {
using coord::testing::eventually;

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
        add_style_pack_commands(table, [](std::string_view pack_prompt, const std::vector<std::string>& hotwords,
                                          const PreviewPremise& premise, bool multi_turn) {
            PromptPreviewParts parts;
            parts.context_premise = premise.working_languages.empty() ? "" : "前提";
            parts.includes_context_premise = !parts.context_premise.empty();
            parts.hotword_block = hotwords.empty() ? "内置热词" : "- " + hotwords.front();
            parts.includes_hotword_block = true;
            parts.history_instruction = multi_turn ? "多轮" : "";
            parts.includes_history_instruction = multi_turn;
            parts.system_prompt = std::string(pack_prompt) + (multi_turn ? "|multi" : "|single");
            return parts;
        });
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
        {"set_style_enabled", {{"mode", "Light"}, {"enabled", false}},
         "invalid args `mode` for command `set_style_enabled`: " + variants},
        {"set_style_enabled", {{"mode", "light"}, {"enabled", "no"}},
         "invalid args `enabled` for command `set_style_enabled`: invalid type: string \"no\", expected a boolean"},
        {"set_style_pack_enabled", {{"enabled", true}},
         "invalid args `id` for command `set_style_pack_enabled`: command set_style_pack_enabled missing required key id"},
        {"set_default_polish_mode", {{"mode", 3}},
         "invalid args `mode` for command `set_default_polish_mode`: invalid type: integer `3`, expected string or map"},
        {"save_style_pack", {{"stylePack", {{"id", "builtin.light"}, {"kind", 1}}}},
         "invalid args `stylePack` for command `save_style_pack`: invalid type: integer `1`, expected string or map"},
        {"create_style_pack_from_template", {{"template", "x"}},
         "invalid args `template` for command `create_style_pack_from_template`: invalid type: string \"x\", expected struct StylePack"},
        {"export_style_pack_to_zip", {{"id", "builtin.light"}},
         "invalid args `targetPath` for command `export_style_pack_to_zip`: command export_style_pack_to_zip missing required key targetPath"},
        {"import_style_pack_from_zip", {{"zipPath", nullptr}},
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
        {"set_style_pack_enabled", {{"id", "nope"}, {"enabled", true}}, "!style pack nope not found", 0, "builtin.light"},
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
        EXPECT_TRUE(eventually([&] { return prefs_event_count() == before + s.events; })) << prefs_event_count() - before;
        EXPECT_EQ(prefs().activeStylePackId, s.active);
        if (s.events) EXPECT_NE(last_prefs_event().find("\"activeStylePackId\":\"" + s.active + "\""), std::string::npos);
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
    EXPECT_EQ(nlohmann::json::parse(answer.text), list.is_array() ? nlohmann::json::parse(call("list_style_packs", nlohmann::json::object()).text) : list);
    EXPECT_EQ(prefs().enabledModes, (std::vector<prefs::PolishMode>{prefs::PolishMode::Light, prefs::PolishMode::Formal}));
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
    EXPECT_EQ(call("save_style_pack", {{"stylePack", {{"id", "gone"}, {"name", "x"}}}}), rejected("style pack gone not found"));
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
    auto exported = call("export_style_pack_to_zip", {{"id", "builtin.light"}, {"targetPath", target}});
    EXPECT_EQ(exported, ok(nlohmann::json(target).dump()));
    EXPECT_EQ(call("export_style_pack_to_zip", {{"id", "nope"}, {"targetPath", target}}), rejected("style pack nope not found"));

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

TEST_F(StylePackCommandsTest, PreviewCountsCharactersOfEveryPiece) {
    change_prefs([](prefs::Preferences& p) {
        p.workingLanguages = {"zh-CN", "en"};
        p.polishContextWindowMinutes = 9999;
    });
    ASSERT_TRUE(call("add_vocab", {{"phrase", "玻尿酸"}}).ok);
    auto preview = call("preview_style_pack_runtime",
                        {{"stylePack", {{"id", "unsaved"}, {"name", "新包"}, {"prompt", "医美"}, {"baseMode", "raw"}}}});
    ASSERT_TRUE(preview.ok) << preview.text;
    // Without the polishing subsystem the reply-settings block adds only the two line feeds.
    const std::string expected =
        R"({"packId":"unsaved","packName":"新包","packPrompt":"医美\n\n","packPromptChars":4,)"
        R"("contextPremise":"前提","contextPremiseChars":2,"hotwordBlock":"- 玻尿酸","hotwordBlockChars":5,)"
        R"("historyInstruction":"多轮","historyInstructionChars":2,)"
        R"("singleTurnPrompt":"医美\n\n|single","singleTurnPromptChars":11,)"
        R"("multiTurnPrompt":"医美\n\n|multi","multiTurnPromptChars":10,)"
        R"("workingLanguages":["zh-CN","en"],"hotwords":["玻尿酸")";
    EXPECT_EQ(preview.text.substr(0, expected.size()), expected) << preview.text;
    const std::string tail = R"(],"contextWindowMinutes":9999,"includesContextPremise":true,"includesHotwordBlock":true,)"
                             R"("includesHistoryInstruction":true,"previewOmitsFrontApp":true})";
    EXPECT_EQ(preview.text.substr(preview.text.size() - tail.size()), tail) << preview.text;
    EXPECT_EQ(prefs_event_count(), 0u);
}

// The same commands through the real page bridge: answers, refusals and the events each window hears.
using StylePackBridgeTest = coord::testing::CoordinatorTest;

TEST_F(StylePackBridgeTest, StylePackCommandsThroughThePageBridge) {
    make_coordinator();
    CommandTable table;
    add_style_pack_commands(table);
    testsupport::RunningApp running(testsupport::test_app_config(), [&](framework::Builder& b) {
        b.manage(coord);
        b.invoke_handler(table.invoke_handler());
    });
    coord->set_app_handle(running.handle());
    const std::string origin = running.handle().bridge_origin();
    const auto port = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
    auto main = testsupport::BridgeClient::connect(port, testsupport::token_of(running.handle().get_window("main")->url()));
    auto capsule = testsupport::BridgeClient::connect(port, testsupport::token_of(running.handle().get_window("capsule")->url()));
    ASSERT_TRUE(main && capsule);

    auto refused = main->call("set_style_enabled", {{"mode", "formal"}, {"enabled", "false"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["ok"], false);
    EXPECT_EQ((*refused)["error"],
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

    const std::string target = (dir.path() / "bridge.zip").string();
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
