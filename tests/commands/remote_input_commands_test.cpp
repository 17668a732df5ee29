// The phone server's life as the pages and the settings drive it: a restart with the switch on starts the server
// on a port the system chooses and announces it with the PIN and the page addresses; the status command says the
// same; the switch off stops it; a taken port is reported; a new PIN is made, saved and returned; the page's
// language takes only the five codes and is kept in the settings.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "commands/remote_input_commands.hpp"
#include "coordinator/remote_input/remote_input.hpp"
#include "commands_fixture.hpp"
#include "support/eventually.hpp"

namespace qm::commands::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::eventually;

class RemoteInputCommandsTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        start(services());
        remote::RemoteInputServices settings = coord::remote_input_services(*coord);
        settings.interfaces = [] {
            std::vector<platform::Ipv4> all;
            for (const char* a : {"192.168.1.20", "127.0.0.1", "10.0.0.5", "8.8.4.4"})
                all.push_back(*platform::parse_ipv4(a));
            return std::optional<std::vector<platform::Ipv4>>(all);
        };
        settings.bind_addresses = std::vector<std::string>{"127.0.0.1"};
        data = dir.path() / "remote-data";
        settings.data_dir = [this] { return std::optional<fs::path>(data); };
        phones = coord::install_remote_input(*coord, std::move(settings));
        add_remote_input_commands(table);
        for (std::string name : {"remote-input:running", "remote-input:error"})
            app->app.listen(name, [this, name](const std::string&, const std::string& payload) {
                std::lock_guard lock(events_mutex);
                events.emplace_back(name, payload);
            });
    }
    void TearDown() override {
        if (phones) phones->stop();
        CommandsTest::TearDown();
    }

    void set_switch(bool enabled, std::uint16_t port) {
        ASSERT_TRUE(coord->preferences->update([&](prefs::Preferences& p) {
            p.remoteInputEnabled = enabled;
            p.remoteInputPort = port;
        }));
    }
    // The next event after the first `seen` ones.
    std::optional<std::pair<std::string, json>> event_after(std::size_t seen) {
        std::optional<std::pair<std::string, json>> out;
        eventually([&] {
            std::lock_guard lock(events_mutex);
            std::size_t n = 0;
            for (const auto& [name, payload] : events) {
                if (!name.starts_with("remote-input:")) continue;
                if (n++ == seen) {
                    out.emplace(name, json::parse(payload));
                    return true;
                }
            }
            return false;
        }, 10s);
        return out;
    }

    fs::path data;
    std::shared_ptr<remote::RemoteInput> phones;
};

TEST_F(RemoteInputCommandsTest, SwitchOnStartsTheServerAndSwitchOffStopsIt) {
    set_switch(true, 0);
    phones->restart();
    auto running = event_after(0);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->first, "remote-input:running");
    const json& e = running->second;
    ASSERT_TRUE(e["port"].is_number_unsigned()) << e.dump();
    const auto port = e["port"].get<std::uint16_t>();
    EXPECT_NE(port, 0);
    const std::string p = std::to_string(port);
    // The machine has the two private addresses, but the server listens on loopback only: no page address.
    EXPECT_EQ(e["urls"], json::array());
    EXPECT_EQ(e["running"], true);
    const std::string pin = e["pin"];
    EXPECT_EQ(testsupport::read_text(data / "remote-input-pin.txt"), pin);
    EXPECT_EQ(testsupport::read_text(data / "remote-cert-sans-v4.txt"), "localhost\n127.0.0.1\n10.0.0.5\n192.168.1.20");
    // The keys in ascending order, as the pages receive them.
    EXPECT_EQ(e.dump(), json({{"pin", pin}, {"port", port}, {"running", true}, {"urls", e["urls"]}}).dump());

    EXPECT_EQ(call("get_remote_input_status", json::object()),
              ok(R"({"running":true,"port":)" + p + R"(,"pin":")" + pin + R"(","urls":[]})"));
    EXPECT_EQ(call("list_local_ips", json::object()), ok(R"(["10.0.0.5","192.168.1.20"])"));

    // Something listens there now.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_FALSE(ec) << ec.message();
    socket.close();

    set_switch(false, 8443);
    phones->restart();
    auto stopped = event_after(1);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->second.dump(), R"({"running":false})");
    EXPECT_EQ(call("get_remote_input_status", json::object()),
              ok(R"({"running":false,"port":8443,"pin":")" + pin + R"(","urls":[]})"));
    boost::asio::ip::tcp::socket again(io);
    again.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_TRUE(ec) << "the port is still served after the switch went off";
}

TEST_F(RemoteInputCommandsTest, AStopEndsTheRestartsAskedForBeforeIt) {
    // The restart's run is held until after the stop (as when the program quits just after a settings change):
    // it then starts no server.
    set_switch(true, 0);
    std::vector<std::function<void()>> held;
    remote::RemoteInputServices settings = coord::remote_input_services(*coord);
    settings.spawn_blocking = [&held](std::function<void()> run) { held.push_back(std::move(run)); };
    settings.bind_addresses = std::vector<std::string>{"127.0.0.1"};
    settings.data_dir = [this] { return std::optional<fs::path>(data); };
    auto input = remote::RemoteInput::create(std::move(settings));
    input->restart();
    input->stop();
    ASSERT_EQ(held.size(), 1u);
    held.front()();
    EXPECT_EQ(input->status()["running"], false);
    std::lock_guard lock(events_mutex);
    for (const auto& [name, payload] : events) EXPECT_FALSE(name.starts_with("remote-input:")) << name << payload;
}

TEST_F(RemoteInputCommandsTest, ATakenPortIsReported) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = taken.local_endpoint().port();
    set_switch(true, port);
    phones->restart();
    auto failed = event_after(0);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->first, "remote-input:error");
    EXPECT_EQ(failed->second.dump(), R"({"port":)" + std::to_string(port) + R"(,"reason":"port-in-use"})");
    EXPECT_EQ(json::parse(call("get_remote_input_status", json::object()).text)["running"], false);
}

TEST_F(RemoteInputCommandsTest, ANewPinIsSavedAndReturnedWhileTheServerIsOff) {
    set_switch(false, 8443);
    const Answer answer = call("regenerate_remote_pin", json::object());
    ASSERT_TRUE(answer.ok) << answer;
    const std::string pin = json::parse(answer.text);
    EXPECT_EQ(pin.size(), 6u);
    EXPECT_EQ(testsupport::read_text(data / "remote-input-pin.txt"), pin);
    auto event = event_after(0);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->second.dump(), R"({"running":false})");
    EXPECT_EQ(json::parse(call("get_remote_input_status", json::object()).text)["pin"], pin);
}

TEST_F(RemoteInputCommandsTest, ThePageLanguageTakesOnlyTheFiveCodes) {
    const std::pair<const char*, const char*> rows[] = {
        {"ja", "ja"}, {"zh-cn", "ja"}, {"fr", "ja"}, {"EN", "ja"}, {"zh-TW", "zh-TW"}, {" ko", "zh-TW"}, {"ko", "ko"}};
    EXPECT_EQ(phones->locale(), "zh-CN");
    for (const auto& [code, now] : rows) {
        EXPECT_EQ(call("set_remote_locale", {{"locale", code}}), ok("null"));
        EXPECT_EQ(phones->locale(), now) << code;
    }
    EXPECT_FALSE(call("set_remote_locale", json::object()).ok);
    // The language is kept in the settings, where the phone server of the next start reads it.
    EXPECT_EQ(coord->preferences_snapshot().remoteInputLocale, "ko");
    EXPECT_EQ(coord::install_remote_input(*coord)->locale(), "ko");
}

}  // namespace
}  // namespace qm::commands::testing
