// The waits of a dictation's start-up against peers that never answer: the account check (a service that takes the
// connection and stays silent) and the speech service's connect (a host that never answers the TLS handshake).
// Each ends at its limit with the capsule's sentence, and a stop or a cancel from the page, the hotkey or a phone
// ends it at once, long before the wait's own limit (12 s for the connect, 15 s for the account check).
#include <future>

#include "account/cloud_account_services.hpp"
#include "account/session_store.hpp"
#include "account/verification.hpp"
#include "asr/cloud_speech_backends.hpp"
#include "asr/volcengine/volcengine_client.hpp"
#include "asr/ws_connection.hpp"
#include "coordinator/dictation/dictation.hpp"
#include "coordinator/remote_input/remote_input.hpp"
#include "support/coordinator_fixture.hpp"
#include "support/fake_http_server.hpp"

namespace qm::coord::testing {
namespace {

using creds::CredentialKey;
using testsupport::SilentPeer;
using Steady = std::chrono::steady_clock;

const std::string kBootstrapTarget = "/v1/client/bootstrap?platform=windows&appVersion=1.0.54";

std::string capsule_payload(std::string_view state, std::string_view message) {
    return R"({"state":")" + std::string(state) + R"(","level":0.0,"elapsedMs":0,"message":")" + std::string(message) +
           R"(","insertedChars":null,"translation":false,"operating":false})";
}

// What the capsule was last told, once it has been told something after `before` payloads.
std::string last_capsule_after(const CoordinatorApp& app, std::size_t before) {
    EXPECT_TRUE(eventually([&] { return app.payloads_to("capsule").size() > before; }));
    const auto payloads = app.payloads_to("capsule");
    return payloads.empty() ? std::string() : payloads.back();
}

class StartWaits : public CoordinatorTest {
protected:
    SilentPeer peer;
    // An account service that binds and confirms the account, for the start-ups that wait on the speech service.
    testsupport::FakeHttpServer account_service{[](const testsupport::RecordedRequest& r) {
        if (r.target() == kBootstrapTarget)
            return testsupport::CannedResponse{200, R"({"account":{"status":"active","id":"acc-7"}})"};
        return testsupport::CannedResponse{200, "{}"};
    }};
    std::optional<testsupport::ScopedEnv> account_base;
    std::optional<testsupport::ScopedEnv> speech_host;
    std::optional<testsupport::ScopedEnv> limit;

    void SetUp() override {
        CoordinatorTest::SetUp();
        auto s = services();
        s.account = std::make_shared<account::CloudAccountServices>(
            account::AccountContext{nullptr, nullptr, std::make_shared<account::VerifiedSessionCache>()});
        s.speech = std::make_shared<asr::CloudSpeechBackends>();
        make_coordinator(s);
        change_prefs([](prefs::Preferences& p) { p.hotkey.mode = prefs::HotkeyMode::Toggle; });
        set_credentials(std::string("volcengine"),
                        {{CredentialKey::VolcengineAppKey, "1234567890"}, {CredentialKey::VolcengineAccessKey, "ak"}});
        account::CommercialSession session;
        session.token = "tok";
        session.device_id = "dev";
        ASSERT_TRUE(account::save_commercial_session(session));
    }

    // How a waiting start-up is ended: by its own limit (no act), or by a stop or a cancel from one of the routes.
    struct Ending {
        const char* name;
        std::function<void()> act;
        bool stop = false;
    };
    std::vector<Ending> endings() {
        return {
            {"its limit", nullptr},
            {"the page's stop", [this] { EXPECT_TRUE(coord->stop_dictation().has_value()); }, true},
            {"the hotkey's stop", [this] { handle_hotkey_pressed(*coord); }, true},
            {"a phone's stop", [this] { remote_input_services(*coord).dictation->stop(); }, true},
            {"the page's cancel", [this] { coord->cancel_dictation(); }},
            {"a phone's cancel", [this] { remote_input_services(*coord).dictation->cancel(); }},
        };
    }

    // Runs every ending against the wait that `variable` limits (`seconds` in the limit's case) and checks what
    // the page and the capsule were told: at the limit the failure and its sentence, after a stop the stop's
    // sentence, after a cancel "cancelled"; `also` checks the rest of each case (given the capsule's payloads
    // before it).
    void end_each_way(const CoordinatorApp& app, const char* variable, int seconds, const std::string& limit_failure,
                      const std::string& limit_sentence, const std::function<void(const Ending&, std::size_t)>& also) {
        for (const auto& ending : endings()) {
            SCOPED_TRACE(ending.name);
            // The limit's case is measured from the start; the others from the act, after which less than the
            // wait's own limit is allowed (the capsule's sentence then tells an act's ending from the limit's).
            limit.emplace(variable, ending.act ? std::nullopt : std::optional<std::string>(std::to_string(seconds)));
            const std::size_t before = app.payloads_to("capsule").size();
            const auto outcome = start_and_end(ending, ending.act ? std::chrono::seconds(8) : std::chrono::seconds(30));
            ASSERT_TRUE(outcome.has_value()) << "the start-up went on waiting";
            if (!ending.act) {
                EXPECT_GE(outcome->after_the_end, std::chrono::seconds(seconds) - std::chrono::milliseconds(100));
                EXPECT_EQ(outcome->result, std::unexpected(limit_failure));
                EXPECT_EQ(last_capsule_after(app, before), capsule_payload("error", limit_sentence));
            } else if (ending.stop) {
                EXPECT_TRUE(outcome->result.has_value());
                EXPECT_EQ(last_capsule_after(app, before), capsule_payload("error", "还没连上服务就停止了，这次没有转写。"));
            } else {
                EXPECT_TRUE(outcome->result.has_value());
                EXPECT_NE(last_capsule_after(app, before).find(R"("state":"cancelled")"), std::string::npos);
            }
            EXPECT_EQ(coord->dictation_phase(), DictationPhase::Idle);
            also(ending, before);
        }
    }

    struct Outcome {
        TextStatus result;
        Steady::duration after_the_end;  // from the act, or from the start for the limit
    };
    // Starts a dictation as the page does, waits until its wait has reached the silent peer, then ends it as
    // `ending` says (at three seconds). None when the start-up was still waiting `allowed` after that: the peer
    // then lets go of its connections, so that a start-up without a limit fails the test instead of hanging it.
    std::optional<Outcome> start_and_end(const Ending& ending, Steady::duration allowed) {
        const std::size_t talking = peer.talking();
        const auto began = Steady::now();
        auto started = std::async(std::launch::async, [this] { return coord->start_dictation(); });
        if (!peer.wait_for_talking(talking + 1, std::chrono::seconds(10)))
            ADD_FAILURE() << "the start-up never reached the peer";
        auto from = began;
        if (ending.act) {
            std::this_thread::sleep_until(began + std::chrono::seconds(3));  // the user gives up
            from = Steady::now();
            ending.act();
            if (ending.stop) advance(std::chrono::milliseconds(500));
        }
        const bool ended = started.wait_until(from + allowed) == std::future_status::ready;
        const auto after = Steady::now() - from;
        if (!ended) {
            peer.release();
            started.wait();
            return std::nullopt;
        }
        return Outcome{started.get(), after};
    }
};
using StartWaitsTest = WithRunningApp<StartWaits>;

TEST_F(StartWaitsTest, AnAccountCheckThatIsNeverAnsweredEndsAtItsLimitOrAtOnceOnAStopOrACancel) {
    account_base.emplace("FERNCAST_API_BASE", peer.base());
    // Five seconds: the capsule names the check once it has waited two (the sentence checked below).
    end_each_way(*app, account::kDictationCheckLimitVariable, 5, "账号服务暂时连不上，请检查网络后再试。",
                 "账号服务暂时连不上，请检查网络后再试。", [&](const Ending&, std::size_t before) {
                     // The capsule said what the start-up waited for; no microphone was opened.
                     const auto payloads = app->payloads_to("capsule");
                     EXPECT_NE(std::find(payloads.begin() + static_cast<long>(before), payloads.end(),
                                         capsule_payload("transcribing", "正在验证账号…")),
                               payloads.end());
                     EXPECT_EQ(recorders->count(), 0u);
                 });
}

TEST_F(StartWaitsTest, AConnectThatIsNeverAnsweredEndsAtItsLimitOrAtOnceOnAStopOrACancel) {
    account_base.emplace("FERNCAST_API_BASE", account_service.base());
    speech_host.emplace(asr::kVolcengineHostEnv, peer.host_port());
    std::size_t recorders_before = 0;
    end_each_way(*app, asr::kWsConnectLimitVariable, 2, "语音服务连接失败：connect timed out after 2 s",
                 "语音服务连接失败，请检查网络后再试。", [&](const Ending&, std::size_t) {
                     // The microphone opened for the start-up was closed again, and the recognizer let go.
                     ASSERT_EQ(recorders->count(), recorders_before + 1);
                     recorders_before = recorders->count();
                     EXPECT_EQ(recorders->last().recorder->stops.load(), 1);
                     EXPECT_FALSE(coord->speech_session.session().has_value());
                 });
}

}  // namespace
}  // namespace qm::coord::testing
