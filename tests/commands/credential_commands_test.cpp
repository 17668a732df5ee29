// The credential commands as the pages call them: argument decoding, the main-window rule, the vault round trip,
// the provider switches and one call through the real page bridge.
#include <gmock/gmock.h>

#include "support/bridge_client.hpp"
#include "support/running_app.hpp"
#include "commands_fixture.hpp"
#include "persistence/credentials/credential_accessors.hpp"

namespace qm::commands::testing {
namespace {

class CredentialCommandsTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        start(services());
    }
    Answer read(const std::string& account) { return call("read_credential", {{"account", account}}); }
};

TEST_F(CredentialCommandsTest, ArgumentErrorsRejectTheCallBeforeAnythingRuns) {
    ASSERT_EQ(call("set_credential", {{"account", "ark.api_key"}, {"value", "kept"}}), ok("null"));
    events.clear();
    struct Case {
        std::string command;
        nlohmann::json args;
        std::string label;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"set_credential", nlohmann::json::object(), "main",
         "invalid args `account` for command `set_credential`: command set_credential missing required key account"},
        {"set_credential", {{"account", "ark.api_key"}}, "main",
         "invalid args `value` for command `set_credential`: command set_credential missing required key value"},
        {"set_credential", {{"account", "ark.api_key"}, {"value", 5}}, "main",
         "invalid args `value` for command `set_credential`: invalid type: integer `5`, expected a string"},
        // Decoding comes before the window check.
        {"set_credential", {{"account", true}, {"value", "x"}}, "capsule",
         "invalid args `account` for command `set_credential`: invalid type: boolean `true`, expected a string"},
        // Keys are camelCase and exact.
        {"read_credential", {{"Account", "ark.api_key"}}, "main",
         "invalid args `account` for command `read_credential`: command read_credential missing required key account"},
        {"read_credential", {{"account", nullptr}}, "main",
         "invalid args `account` for command `read_credential`: invalid type: null, expected a string"},
        {"set_active_llm_provider", {{"provider", nlohmann::json::array({"ark"})}}, "main",
         "invalid args `provider` for command `set_active_llm_provider`: invalid type: sequence, expected a string"},
        {"set_active_asr_provider", {{"providerId", "bailian"}}, "main",
         "invalid args `provider` for command `set_active_asr_provider`: command set_active_asr_provider missing "
         "required key provider"},
    };
    for (const auto& k : cases) EXPECT_EQ(call(k.command, k.args, k.label), rejected(k.error)) << k.command;
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(read("ark.api_key"), ok(R"("kept")"));
    EXPECT_EQ(speech->foundry_releases.load() + speech->sherpa_releases.load(), 0);
}

TEST_F(CredentialCommandsTest, SetReadAndOverviewRoundTrip) {
    EXPECT_EQ(read("ark.api_key"), ok("null"));
    const std::string fresh = call("get_credentials", nlohmann::json::object(), "capsule").text;
    EXPECT_EQ(fresh, R"({"activeAsrProvider":"volcengine","activeLlmProvider":"ark","asrConfigured":false,)"
                     R"("llmConfigured":false,"volcengineConfigured":false,"arkConfigured":false})");

    for (auto [account, value] : std::vector<std::pair<std::string, std::string>>{
             {"ark.api_key", "sk-青禾 1"}, {"ark.model_id", "model-x"}, {"ark.endpoint", "https://proxy.test/v1"},
             {"volcengine.access_key", "ak"}, {"volcengine.app_key", "1234567890"}}) {
        EXPECT_EQ(call("set_credential", {{"account", account}, {"value", value}}), ok("null")) << account;
    }
    EXPECT_EQ(count("credentials:changed"), 5u);
    EXPECT_EQ(seen().front().second, "null");
    EXPECT_EQ(read("ark.api_key"), ok(R"("sk-青禾 1")"));
    EXPECT_EQ(read("ark.endpoint"), ok(R"("https://proxy.test/v1")"));
    // Any window may ask for the overview; it holds no secret.
    EXPECT_EQ(call("get_credentials", nlohmann::json::object(), "capsule"),
              ok(R"({"activeAsrProvider":"volcengine","activeLlmProvider":"ark","asrConfigured":true,)"
                 R"("llmConfigured":true,"volcengineConfigured":true,"arkConfigured":true})"));

    // An empty value removes the member again.
    EXPECT_EQ(call("set_credential", {{"account", "ark.api_key"}, {"value", ""}}), ok("null"));
    EXPECT_EQ(read("ark.api_key"), ok("null"));
    EXPECT_EQ(count("credentials:changed"), 6u);

    // The extra headers of the active language-model entry: trimmed names, values as sent, sorted on reading.
    EXPECT_EQ(read("ark.extra_headers"), ok(R"("{}")"));
    EXPECT_EQ(call("set_credential", {{"account", "ark.extra_headers"},
                                      {"value", R"( {" x-trace ":"a b ","Accept-Language":"zh"} )"}}),
              ok("null"));
    auto headers = read("ark.extra_headers");
    ASSERT_TRUE(headers.ok);
    EXPECT_EQ(nlohmann::json::parse(headers.text), R"({"Accept-Language":"zh","x-trace":"a b "})");

    // The provider switch of the language model is stored as given; an id without an entry is not effective.
    EXPECT_EQ(call("set_active_llm_provider", {{"provider", "openai"}}, "capsule"), ok("null"));
    EXPECT_EQ(vault->load_credentials().active.llm, "openai");
    EXPECT_THAT(call("get_credentials", nlohmann::json::object()).text,
                ::testing::HasSubstr(R"("activeLlmProvider":"ark")"));
    EXPECT_EQ(count("credentials:changed"), 7u);  // the provider switch sends no event
}

TEST_F(CredentialCommandsTest, RefusalsChangeNothingAndSendNoEvent) {
    ASSERT_EQ(call("set_credential", {{"account", "ark.api_key"}, {"value", "kept"}}), ok("null"));
    events.clear();
    struct Case {
        std::string label;
        std::string account;
        std::string value;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"capsule", "ark.api_key", "other", "credential access is only allowed from the main window"},
        {"qa", "ark.extra_headers", "{}", "credential access is only allowed from the main window"},
        {"Main", "ark.api_key", "other", "credential access is only allowed from the main window"},
        {"main", "ark.apikey", "x", "unknown account: ark.apikey"},
        // A secret that travels in a request header may hold no control character.
        {"main", "ark.api_key", "sk-1\n", "ark.api_key 的值不能包含换行符或其他控制字符，请删除后重新填写"},
        {"main", "ark.api_key", "sk\x7f", "ark.api_key 的值不能包含换行符或其他控制字符，请删除后重新填写"},
        {"main", "ark.extra_headers", "[1]", "extra headers must be a JSON object"},
        {"main", "ark.extra_headers", R"({"a":"b"} x)", "extra headers must be a JSON object"},
        {"main", "ark.extra_headers", R"({" AUTHORIZATION ":"x"})",
         "reserved extra header name cannot be overridden: AUTHORIZATION"},
        {"main", "ark.extra_headers", R"({"X-A":"1\n2"})", "extra header value for X-A cannot contain line breaks"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(call("set_credential", {{"account", k.account}, {"value", k.value}}, k.label), rejected(k.error))
            << k.label << " " << k.account << " " << k.value;
    }
    EXPECT_EQ(call("read_credential", {{"account", "ark.api_key"}}, "capsule"),
              rejected("credential access is only allowed from the main window"));
    EXPECT_EQ(read("nope"), rejected("unknown account: nope"));
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(read("ark.api_key"), ok(R"("kept")"));
    EXPECT_EQ(read("ark.extra_headers"), ok(R"("{}")"));
}

TEST_F(CredentialCommandsTest, AsrProviderSwitchReleasesTheRuntimesTheNewProviderDoesNotUse) {
    struct Case {
        std::string provider;
        std::size_t engine_events;
        int foundry_releases;
        int sherpa_releases;
    };
    const std::vector<Case> cases = {
        {"sherpa-onnx-local", 1, 1, 0},
        {"foundry-local-whisper", 1, 0, 1},
        {"local-qwen3", 0, 1, 1},
        {"bailian", 1, 1, 1},
        {"bailian", 1, 1, 1},  // already active: nothing written, the event and releases still happen
    };
    for (const auto& k : cases) {
        events.clear();
        speech->foundry_releases = 0;
        speech->sherpa_releases = 0;
        EXPECT_EQ(call("set_active_asr_provider", {{"provider", k.provider}}, "capsule"), ok("null")) << k.provider;
        EXPECT_EQ(creds::stored_active_asr_provider_id(), k.provider);
        EXPECT_EQ(count("local-asr:engine-changed"), k.engine_events) << k.provider;
        EXPECT_EQ(speech->foundry_releases.load(), k.foundry_releases) << k.provider;
        EXPECT_EQ(speech->sherpa_releases.load(), k.sherpa_releases) << k.provider;
    }
    ASSERT_FALSE(seen().empty());
    EXPECT_EQ(seen().back().second, R"({"loaded":false,"modelId":null,"keepLoadedSecs":)" +
                                        std::to_string(coord->preferences_snapshot().localAsrKeepLoadedSecs) + "}");

    events.clear();
    speech->foundry_releases = 0;
    speech->sherpa_releases = 0;
    EXPECT_EQ(call("set_active_asr_provider", {{"provider", "apple-speech"}}),
              rejected("Apple Speech recognition is only available on macOS"));
    EXPECT_EQ(creds::stored_active_asr_provider_id(), "bailian");
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(speech->foundry_releases.load() + speech->sherpa_releases.load(), 0);
}

class UnmanagedCoordinatorTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        start(services(), /*manage=*/false);
    }
};

TEST_F(UnmanagedCoordinatorTest, CommandsOnTheCoordinatorNeedItInTheSharedState) {
    const std::string stored = creds::stored_active_asr_provider_id();
    for (const char* command : {"set_active_asr_provider", "repolish", "retranscribe_recording",
                                "copy_case_image_to_clipboard"}) {
        EXPECT_EQ(call(command, nlohmann::json::object()),
                  rejected(fmt::format("state not managed for field `coord` on command `{}`. Register it with "
                                       "`framework::Builder::manage` when the application is assembled",
                                       command)));
    }
    EXPECT_EQ(creds::stored_active_asr_provider_id(), stored);
    EXPECT_EQ(speech->foundry_releases.load() + speech->sherpa_releases.load(), 0);
}

// The private folders and the in-memory vault of the Coordinator fixture, without a Coordinator.
using PageBridgeTest = coord::testing::CoordinatorTest;

// The real bridge: the window label comes from the page's token, whatever the arguments say.
TEST_F(PageBridgeTest, CredentialCommandsThroughThePageBridge) {
    CommandTable table;
    add_credential_commands(table);
    testsupport::RunningApp running(testsupport::test_app_config(),
                                    [&](framework::Builder& b) { b.invoke_handler(table.invoke_handler()); });
    const std::string origin = running.handle().bridge_origin();
    const auto port = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
    auto capsule =
        testsupport::BridgeClient::connect(port, testsupport::token_of(running.handle().get_window("capsule")->url()));
    auto main =
        testsupport::BridgeClient::connect(port, testsupport::token_of(running.handle().get_window("main")->url()));
    ASSERT_TRUE(capsule && main);

    auto refused =
        capsule->call("set_credential", {{"account", "ark.api_key"}, {"value", "k"}, {"windowLabel", "main"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["ok"], false);
    EXPECT_EQ((*refused)["error"], "credential access is only allowed from the main window");

    auto stored = main->call("set_credential", {{"account", "ark.api_key"}, {"value", "k"}});
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["ok"], true);
    EXPECT_EQ((*stored)["result"], nullptr);
    // Every window hears about the change.
    for (auto* client : {main.get(), capsule.get()}) {
        auto event = client->next_frame();
        ASSERT_TRUE(event);
        EXPECT_EQ((*event)["event"], "credentials:changed");
        EXPECT_EQ((*event)["payload"], nullptr);
    }
    auto value = main->call("read_credential", {{"account", "ark.api_key"}});
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["result"], "k");
}

}  // namespace
}  // namespace qm::commands::testing
