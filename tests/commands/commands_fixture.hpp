#pragma once
// A command table with the credential and Coordinator commands, over a Coordinator with test services, an
// in-memory credential vault and a running application whose events are recorded. Calls go through the table the
// way the bridge hands them over: name, arguments, the caller's window label and a responder.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/coordinator_commands.hpp"
#include "commands/credential_command_table.hpp"
#include "commands/dispatcher.hpp"
#include "commands/foundry_asr_commands.hpp"
#include "commands/ui_commands.hpp"
#include "support/coordinator_fixture.hpp"

namespace qm::commands::testing {

using namespace std::chrono_literals;

struct Answer {
    bool ok = false;
    std::string text;  // the JSON text of a success, the error text of a rejection
    bool operator==(const Answer&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
    return os << (a.ok ? "ok " : "rejected ") << a.text;
}
inline Answer ok(std::string json) { return {true, std::move(json)}; }
inline Answer rejected(std::string text) { return {false, std::move(text)}; }

class CommandsTest : public coord::testing::CoordinatorTest {
protected:
    std::unique_ptr<coord::testing::CoordinatorApp> app;
    CommandTable table;
    std::filesystem::path recordings;

    mutable std::mutex events_mutex;
    std::vector<std::pair<std::string, std::string>> events;  // (name, payload)

    // Builds the Coordinator with `s`, starts the application, binds it and registers the commands; `manage`
    // false leaves the Coordinator out of the shared state.
    void start(coord::CoordinatorServices s, bool manage = true) {
        make_coordinator(std::move(s));
        app = std::make_unique<coord::testing::CoordinatorApp>();
        coord->set_app_handle(app->app);
        if (manage) app->app.manage(coord);
        for (std::string name : {"credentials:changed", "local-asr:engine-changed"}) {
            app->app.listen(name, [this, name](const std::string&, const std::string& payload) {
                std::lock_guard lock(events_mutex);
                events.emplace_back(name, payload);
            });
        }
        recordings = dir.path() / "recordings";
        add_credential_commands(table);
        add_ui_commands(table);
        add_foundry_asr_commands(table);
        add_coordinator_commands(table, [this](std::string_view id) -> Result<std::filesystem::path> {
            std::filesystem::create_directories(recordings);
            return recordings / (std::string(id) + ".wav");
        });
    }
    void TearDown() override {
        app.reset();
        CoordinatorTest::TearDown();
    }

    Answer call(const std::string& name, nlohmann::json args, std::string label = "main") {
        auto future = call_later(name, std::move(args), std::move(label));
        if (future.wait_for(30s) != std::future_status::ready) return rejected("<no answer>");
        return future.get();
    }
    // Hands the call over as the bridge does and returns at once; the answer comes through the future.
    std::future<Answer> call_later(const std::string& name, nlohmann::json args, std::string label = "main") {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        framework::Invoke invoke{name, std::move(args), std::move(label), app->app.state(),
                                 framework::Responder([promise](bool ok, std::string text) {
                                     promise->set_value({ok, std::move(text)});
                                 })};
        EXPECT_TRUE(table.dispatch(std::move(invoke))) << name;
        return future;
    }

    // Two calls made at the same moment from two threads, as two controls of a page can; the answers in order.
    std::pair<Answer, Answer> call_together(const std::string& first, nlohmann::json first_args,
                                            const std::string& second, nlohmann::json second_args) {
        std::atomic<int> ready{0};
        auto together = [&ready] {
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
        };
        std::promise<Answer> other;
        std::thread thread([&] {
            together();
            other.set_value(call(second, std::move(second_args)));
        });
        together();
        Answer answer = call(first, std::move(first_args));
        thread.join();
        return {std::move(answer), other.get_future().get()};
    }

    std::vector<std::pair<std::string, std::string>> seen() const {
        std::lock_guard lock(events_mutex);
        return events;
    }
    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& e : seen()) n += e.first == name;
        return n;
    }
};

}  // namespace qm::commands::testing
