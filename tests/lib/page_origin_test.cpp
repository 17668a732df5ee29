// The pages and the assembled program: every command the pages' command layer names is one the program offers,
// and the page bridge keeps one origin from run to run.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "lib/app/bridge_port.hpp"
#include "shell_harness.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

using testsupport::RecordingCoordinator;
using testsupport::ShellHarness;

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Names of `command('...')` / `checked('...')` in the command layer.
std::set<std::string> page_commands() {
    std::set<std::string> out;
    std::string text = read_all(QM_PAGE_COMMANDS_FILE);
    static const std::regex call(R"((?:command|checked)(?:<[^>]*>)?\('([a-z_:|]+)'\))");
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) out.insert((*it)[1]);
    return out;
}

TEST(PageCommands, EveryCommandThePagesCallIsRegistered) {
    ShellHarness h;
    auto coordinator = std::make_shared<RecordingCoordinator>();
    h.coordinator = coordinator->coord;
    ASSERT_TRUE(h.start());
    auto called = page_commands();
    ASSERT_GT(called.size(), 50u) << "the command layer was not read";
    for (const auto& name : called)
        EXPECT_TRUE(h.table->contains(name)) << "the pages call `" << name << "`, which the program does not register";
}

// The system's range for outgoing connections, as the test reads it.
std::pair<unsigned, unsigned> outgoing_range() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0, high = 0;
    in >> low >> high;
    return {low, high};
}

bool outside_outgoing_range(unsigned port) {
    auto [low, high] = outgoing_range();
    return port < low || port > high;
}

std::filesystem::path port_file(const ShellHarness& h) {
    return h.dir.path() / "roaming" / "Quillmate" / std::string(shell::kBridgePortFileName);
}

TEST(PageOrigin, ThePortOfTheFirstRunIsKeptAndUsedAgain) {
    uint16_t first = 0;
    testsupport::TempDir keep;
    {
        ShellHarness h;
        auto coordinator = std::make_shared<RecordingCoordinator>();
        h.coordinator = coordinator->coord;
        ASSERT_TRUE(h.start());
        first = shell::origin_port(h.app.bridge_origin()).value_or(0);
        ASSERT_NE(first, 0);
        auto [low, high] = outgoing_range();
        ASSERT_GT(high, 0u) << "the system's range for outgoing connections was not read";
        EXPECT_TRUE(outside_outgoing_range(first))
            << "the first run serves the pages on " << first << ", in the range " << low << "-" << high
            << " where an outgoing connection can hold it at the next start";
        EXPECT_EQ(shell::load_bridge_port(port_file(h)), first);
        std::filesystem::copy_file(port_file(h), keep.path() / "port.json");
    }
    ShellHarness again;
    std::filesystem::create_directories(port_file(again).parent_path());
    std::filesystem::copy_file(keep.path() / "port.json", port_file(again));
    again.config = ShellHarness::test_config();
    auto coordinator = std::make_shared<RecordingCoordinator>();
    again.coordinator = coordinator->coord;
    ASSERT_TRUE(again.start());
    EXPECT_EQ(again.app.bridge_origin(), "http://127.0.0.1:" + std::to_string(first));
}

TEST(PageOrigin, ATakenPortMovesThePagesAndIsLogged) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    const uint16_t taken = holder.local_endpoint().port();
    ShellHarness h;
    std::filesystem::create_directories(port_file(h).parent_path());
    ASSERT_TRUE(shell::store_bridge_port(port_file(h), taken));
    h.config = ShellHarness::test_config();
    ASSERT_EQ(h.config.bridge_port, taken);
    auto coordinator = std::make_shared<RecordingCoordinator>();
    h.coordinator = coordinator->coord;
    log::Capture capture;
    ASSERT_TRUE(h.start());
    auto moved = shell::origin_port(h.app.bridge_origin());
    ASSERT_TRUE(moved);
    EXPECT_NE(*moved, taken);
    EXPECT_TRUE(outside_outgoing_range(*moved)) << *moved;
    EXPECT_TRUE(capture.contains("[bridge] port " + std::to_string(taken) + " of the last run is not available"));
    EXPECT_EQ(shell::load_bridge_port(port_file(h)), moved);
}

TEST(PageOrigin, StoredPortFileIsReadOnlyWhenItNamesAUsablePort) {
    testsupport::TempDir dir;
    auto file = dir.path() / "p.json";
    const std::pair<std::string, std::optional<uint16_t>> cases[] = {
        {R"({"port": 43117})", 43117}, {R"({"port": 80})", std::nullopt}, {R"({"port": 70000})", std::nullopt},
        {R"({"port": "43117"})", std::nullopt}, {R"({"port": -1})", std::nullopt}, {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, port] : cases) {
        testsupport::write_text(file, text);
        EXPECT_EQ(shell::load_bridge_port(file), port) << text;
    }
    EXPECT_EQ(shell::origin_port("http://127.0.0.1:8123"), 8123);
    EXPECT_EQ(shell::origin_port("http://127.0.0.1:"), std::nullopt);
    EXPECT_EQ(shell::origin_port(""), std::nullopt);
}

}  // namespace
}  // namespace qm
