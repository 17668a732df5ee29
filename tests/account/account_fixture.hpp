#pragma once
// A private roaming data folder, a hand-driven clock and an own verification cache for the account tests, plus a
// fake account service on 127.0.0.1 that answers by request target.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <optional>
#include <string>

#include "account/account_api.hpp"
#include "account/session_store.hpp"
#include "account/verification.hpp"
#include "logging/logger.hpp"
#include "support/clock_driver.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace qm::account::testing {

using testsupport::CannedResponse;
using testsupport::FakeHttpServer;
using testsupport::RecordedRequest;

inline CommercialSession session_with(std::string token, std::string device_id) {
    CommercialSession s;
    s.token = std::move(token);
    s.device_id = std::move(device_id);
    return s;
}

// Answers by exact request target; anything else is a 404 with an HTML body.
inline FakeHttpServer::Handler routes(std::map<std::string, CannedResponse> table) {
    return [table = std::move(table)](const RecordedRequest& r) {
        auto it = table.find(r.target());
        return it == table.end() ? CannedResponse{404, "<html>not here</html>"} : it->second;
    };
}

inline const std::string kBootstrapTarget = "/v1/client/bootstrap?platform=windows&appVersion=1.0.54";
inline const std::string kActiveAccount = R"({"account":{"status":"active","id":"acc-7","email":"u@example.test"}})";

// Number of retry warnings of the shared sender so far.
inline std::size_t retry_warnings(const log::Capture& capture) {
    std::size_t n = 0;
    for (const auto& m : capture.messages()) n += m.starts_with("[net] transient failure") ? 1 : 0;
    return n;
}

// Walks a sender that retries a refused connection through its waits up to warning number `last`: each time the
// n-th warning has been logged and its wait begun, the clock moves past that wait. Returns false when the sender
// did not get there.
inline bool drive_retry_waits(const log::Capture& capture, ManualClock& clock, std::size_t first, std::size_t last) {
    using namespace std::chrono_literals;
    for (std::size_t n = first; n <= last; ++n) {
        if (!testsupport::eventually([&] { return retry_warnings(capture) == n && clock.sleepers() == 1; }, 30s))
            return false;
        clock.advance(1s);
    }
    return true;
}

// Moves the clock on until the task has ended, so that a sender still asleep on it comes back however the test
// ends.
template <class T>
struct RunsOut {
    ManualClock& clock;
    std::future<T>& task;
    ~RunsOut() {
        if (task.valid()) (void)testsupport::drive_clock_until_ready(clock, task, std::chrono::minutes(1));
    }
};

class AccountTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    std::optional<testsupport::ScopedEnv> appdata;
    std::optional<testsupport::ScopedEnv> api_base;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    AccountContext ctx;

    void SetUp() override {
        appdata.emplace("APPDATA", dir.path().string());
        api_base.emplace("FERNCAST_API_BASE", std::nullopt);
        ctx = AccountContext{nullptr, clock, std::make_shared<VerifiedSessionCache>()};
    }
    std::filesystem::path session_path() const { return dir.path() / "Quillmate" / kSessionFileName; }
    void store(const CommercialSession& s) { ASSERT_TRUE(save_commercial_session(s)); }
    std::optional<CommercialSession> stored() {
        auto s = load_commercial_session();
        EXPECT_TRUE(s) << s.error().message();
        return s ? *s : std::nullopt;
    }
    void point_at(const FakeHttpServer& server) { api_base.emplace("FERNCAST_API_BASE", server.base()); }
};

}  // namespace qm::account::testing
