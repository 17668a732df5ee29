// The phone server's pieces without the network: the PIN and its lock-out, the certificate files, the phone
// messages, the routes and the bounded lines peers cause in the log. The network itself is tested against the
// running server (phone_server_test.py), and here where the owner of remote input is what is tested: a guesser
// from many addresses on the program's clock, against the real server.
#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/worker_lane.hpp"
#include "framework/event_names.hpp"
#include "logging/logger.hpp"
#include "platform/network_addresses.hpp"
#include "remote_server/certificate.hpp"
#include "remote_server/peer_log.hpp"
#include "remote_server/phone_messages.hpp"
#include "remote_server/pin.hpp"
#include "remote_server/remote_input.hpp"
#include "remote_server/routes.hpp"
#include "support/eventually.hpp"
#include "support/phone_ws_client.hpp"
#include "support/temp_dir.hpp"

namespace qm::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPin = "042917";
const std::string kRight = R"({"type":"hello","pin":"042917","prefer":"hold"})";
const std::string kWrong = R"({"type":"hello","pin":"111111"})";

std::string read(const fs::path& p) { return read_file_bytes(p).value_or(""); }
void write(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// ---- PIN ------------------------------------------------------------------------------------------------------

TEST(RemotePin, FileContentIsValidOnlyAsSixAsciiDigits) {
    struct Row { std::string content; std::optional<std::string> pin; };
    const Row rows[] = {
        {" 012345\n", "012345"}, {"\xE3\x80\x80" "987654\r\n", "987654"}, {"12345", std::nullopt},
        {"1234567", std::nullopt}, {"12a456", std::nullopt}, {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96", std::nullopt},
        {"", std::nullopt}, {"12 456", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(valid_pin_text(r.content), r.pin) << r.content;
}

TEST(RemotePin, GeneratedPinsAreSixDigitsAndVary) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto pin = generate_pin();
        ASSERT_TRUE(pin);
        ASSERT_TRUE(valid_pin_text(*pin)) << *pin;
        seen.insert(*pin);
    }
    EXPECT_GT(seen.size(), 190u);
}

TEST(RemotePin, ValidFileIsReadAsItIsAndInvalidOneGivesNone) {
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "remote-input-pin.txt";
    write(file, " 012345\n");
    EXPECT_EQ(load_pin(dir.path()), "012345");
    EXPECT_EQ(read(file), " 012345\n");  // a valid file is never rewritten
    write(file, "\xff\xfe" "123456");
    EXPECT_EQ(load_pin(dir.path()), std::nullopt);
    save_pin(dir.path(), "654321");
    EXPECT_EQ(read(file), "654321");
    EXPECT_EQ(load_pin(std::nullopt), std::nullopt);
}

TEST(RemotePin, HelloIsJudgedWhole) {
    const std::pair<std::string, bool> rows[] = {
        {kRight, true},
        {R"({"pin":"042917","type":"hello"})", true},
        {R"({"type":"hello","pin":"042917 "})", false},
        {R"({"type":"hello","pin":42917})", false},
        {R"({"type":"Hello","pin":"042917"})", false},
        {R"({"type":"start"})", false},
        {"not json", false},
        {R"(["hello","042917"])", false},
    };
    for (const auto& [text, ok] : rows) EXPECT_EQ(hello_carries_pin(text, kPin), ok) << text;
}

// ---- lock-out -------------------------------------------------------------------------------------------------

TEST(RemoteLockout, FiveWrongPinsLockTheAddressForAMinute) {
    const auto t0 = Clock::now();
    PinLockout lockout(t0, nullptr);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(lockout.check(kWrong, kPin, "10.0.0.9", t0 + 1s), RemotePinVerdict::WrongPin);
    EXPECT_EQ(lockout.check(kRight, kPin, "10.0.0.9", t0 + 30s), RemotePinVerdict::Locked);
    // Another address is not affected.
    EXPECT_EQ(lockout.check(kRight, kPin, "10.0.0.10", t0 + 30s), RemotePinVerdict::Accepted);
    // 60 s after the fifth failure the entry goes and the check is made afresh.
    EXPECT_EQ(lockout.check(kWrong, kPin, "10.0.0.9", t0 + 61s), RemotePinVerdict::WrongPin);
    EXPECT_EQ(lockout.check(kRight, kPin, "10.0.0.9", t0 + 62s), RemotePinVerdict::Accepted);
    EXPECT_EQ(lockout.address_entries(), 0u);
}

TEST(RemoteLockout, RightPinAfterFourWrongOnesClearsTheCount) {
    const auto t0 = Clock::now();
    PinLockout lockout(t0, nullptr);
    for (int i = 0; i < 4; ++i) lockout.check(kWrong, kPin, "192.168.1.5", t0);
    EXPECT_EQ(lockout.check(kRight, kPin, "192.168.1.5", t0), RemotePinVerdict::Accepted);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(lockout.check(kWrong, kPin, "192.168.1.5", t0), RemotePinVerdict::WrongPin);
}

TEST(RemoteLockout, TwentyFailuresInAWindowLockEveryUnknownAddress) {
    const auto t0 = Clock::now();
    PinLockout lockout(t0, nullptr);
    for (int i = 0; i < 19; ++i)
        EXPECT_EQ(lockout.check(kWrong, kPin, "10.1.0." + std::to_string(i), t0 + 1s), RemotePinVerdict::WrongPin);
    EXPECT_EQ(lockout.check(kWrong, kPin, "10.1.0.99", t0 + 2s), RemotePinVerdict::Locked);  // the twentieth
    EXPECT_EQ(lockout.check(kRight, kPin, "10.1.0.200", t0 + 59s), RemotePinVerdict::Locked);
    // The window renews once it is 60 s old.
    EXPECT_EQ(lockout.check(kRight, kPin, "10.1.0.200", t0 + 60s), RemotePinVerdict::Accepted);
}

TEST(RemoteLockout, NineteenFailuresThenARightPinResetTheGlobalCount) {
    const auto t0 = Clock::now();
    PinLockout lockout(t0, nullptr);
    for (int i = 0; i < 19; ++i) lockout.check(kWrong, kPin, "10.2.0." + std::to_string(i), t0);
    EXPECT_EQ(lockout.check(kRight, kPin, "10.2.1.1", t0), RemotePinVerdict::Accepted);
    EXPECT_EQ(lockout.global_failures(), 0u);
}

TEST(RemoteLockout, AnAddressThatPairedBeforeIsNotLockedOutByOthers) {
    const auto t0 = Clock::now();
    auto trusted = std::make_shared<TrustedAddresses>();
    PinLockout lockout(t0, trusted);
    ASSERT_EQ(lockout.check(kRight, kPin, "192.168.1.20", t0), RemotePinVerdict::Accepted);
    for (int i = 0; i < 30; ++i) lockout.check(kWrong, kPin, "192.168.1." + std::to_string(100 + i), t0 + 1s);
    EXPECT_EQ(lockout.check(kRight, kPin, "192.168.1.77", t0 + 2s), RemotePinVerdict::Locked);
    EXPECT_EQ(lockout.check(kRight, kPin, "192.168.1.20", t0 + 2s), RemotePinVerdict::Accepted);
    // Its own limit still holds.
    for (int i = 0; i < 5; ++i) lockout.check(kWrong, kPin, "192.168.1.20", t0 + 3s);
    EXPECT_EQ(lockout.check(kRight, kPin, "192.168.1.20", t0 + 4s), RemotePinVerdict::Locked);
}

TEST(RemoteLockout, AFullTableIsPurgedOfUnlockedEntries) {
    const auto t0 = Clock::now();
    PinLockout lockout(t0, nullptr);
    // One failure each from 256 addresses, spread over windows so that the global limit does not interfere.
    for (int i = 0; i < 256; ++i)
        lockout.check(kWrong, kPin, "10.3." + std::to_string(i / 200) + "." + std::to_string(i % 200),
                      t0 + std::chrono::seconds(61 * (i / 19)));
    EXPECT_EQ(lockout.address_entries(), 256u);
    lockout.check(kWrong, kPin, "10.4.0.1", t0 + 61s * 20);
    EXPECT_EQ(lockout.address_entries(), 1u);
}

// ---- the day's wrong PINs ---------------------------------------------------------------------------------------

// A guesser that keeps under both layers by the minute: four guesses from each of its addresses, sixteen a minute.
struct Guesser {
    Guesser(PinLockout& l, Clock::time_point start) : lockout(l), now(start) {}
    PinLockout& lockout;
    Clock::time_point now;
    int sent = 0;
    std::string last_address;
    RemotePinVerdict guess(const std::string& message = kWrong) {
        if (sent > 0 && sent % 16 == 0) now += 61s;
        last_address = "10.5." + std::to_string(sent / 4 / 200) + "." + std::to_string(sent / 4 % 200);
        ++sent;
        return lockout.check(message, kPin, last_address, now);
    }
};

TEST(RemoteLockout, TwentyFourWrongPinsADayStopEveryPairingUntilANewPin) {
    const auto t0 = Clock::now();
    std::vector<std::string> told;
    auto budget = std::make_shared<DailyPinBudget>([&](const std::string& address) { told.push_back(address); });
    auto trusted = std::make_shared<TrustedAddresses>();
    PinLockout lockout(t0, trusted, budget);
    ASSERT_EQ(lockout.check(kRight, kPin, "192.168.1.20", t0), RemotePinVerdict::Accepted);  // the owner's phone
    Guesser guesser(lockout, t0);
    for (int i = 0; i < 24; ++i) ASSERT_EQ(guesser.guess(), RemotePinVerdict::WrongPin) << "guess " << i + 1;
    EXPECT_EQ(told, std::vector<std::string>{guesser.last_address});
    // Nobody pairs now: not the guesser with the right PIN, not the owner's phone, not a day later.
    EXPECT_EQ(guesser.guess(kRight), RemotePinVerdict::Locked);
    EXPECT_EQ(lockout.check(kRight, kPin, "192.168.1.20", guesser.now), RemotePinVerdict::Locked);
    EXPECT_EQ(lockout.check(kRight, kPin, "192.168.1.20", guesser.now + 25h), RemotePinVerdict::Locked);
    for (int i = 0; i < 30; ++i) guesser.guess();
    EXPECT_EQ(told.size(), 1u) << "the user is told once";
    EXPECT_TRUE(lockout.day_used_up());
    // A new PIN starts the count afresh.
    budget->renew();
    EXPECT_EQ(lockout.check(kRight, kPin, "192.168.1.20", guesser.now + 25h), RemotePinVerdict::Accepted);
    for (int i = 0; i < 23; ++i)
        lockout.check(kWrong, kPin, "10.6.0." + std::to_string(i / 4), guesser.now + 26h + 61s * i);
    EXPECT_EQ(lockout.check(kRight, kPin, "10.6.1.1", guesser.now + 27h), RemotePinVerdict::Accepted);
}

TEST(RemoteLockout, TheDaysWrongPinsAreThoseOfTheLast24Hours) {
    const auto t0 = Clock::now();
    auto wall = std::make_shared<ManualClock>();  // the day is counted on the wall clock
    auto budget = std::make_shared<DailyPinBudget>(nullptr, wall);
    PinLockout lockout(t0, nullptr, budget);
    Guesser guesser(lockout, t0);
    for (int i = 0; i < 23; ++i) ASSERT_EQ(guesser.guess(), RemotePinVerdict::WrongPin);
    // A day after the first of them, they no longer count: 23 more are still judged.
    guesser.now = t0 + 24h + 2min;
    wall->advance(24h + 2min);
    for (int i = 0; i < 23; ++i) ASSERT_EQ(guesser.guess(), RemotePinVerdict::WrongPin) << "guess " << i + 1;
    EXPECT_FALSE(lockout.day_used_up());
    EXPECT_EQ(guesser.guess(kRight), RemotePinVerdict::Accepted);
}

// ---- the log lines of peers -----------------------------------------------------------------------------------

struct LoggedLines {
    std::vector<std::string> lines;
    std::size_t bytes = 0;  // as the log file has them
    PeerLog::Sink sink() {
        return [this](log::Level level, const std::string& line) {
            lines.push_back(line);
            bytes += log::format_line(std::chrono::system_clock::now(), level, line).size();
        };
    }
    std::size_t count(std::string_view part) const {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
    }
};

std::string connected(const std::string& address) { return "[remote-input] 收到 TCP 连接，来自 " + address + ":50000"; }

TEST(PeerLog, AnAddressGetsOneLineOfAKindAMinuteAndTheCountOfTheRest) {
    auto clock = std::make_shared<ManualClock>();
    LoggedLines out;
    PeerLog peers(clock, out.sink());
    for (int i = 0; i < 3000; ++i) {
        peers.note(PeerLog::Kind::Connected, "127.0.0.1", log::Level::Info, connected("127.0.0.1"));
        peers.note(PeerLog::Kind::HandshakeFailed, "127.0.0.1", log::Level::Warn,
                   "[remote-input] 来自 127.0.0.1 的 TLS 握手失败");
    }
    EXPECT_EQ(out.lines, (std::vector<std::string>{connected("127.0.0.1"), "[remote-input] 来自 127.0.0.1 的 TLS 握手失败"}));
    // Another address is written at once; the first one's next line, a minute on, carries the count.
    peers.note(PeerLog::Kind::Connected, "127.0.0.2", log::Level::Info, connected("127.0.0.2"));
    clock->advance(60s);
    peers.note(PeerLog::Kind::Connected, "127.0.0.1", log::Level::Info, connected("127.0.0.1"));
    ASSERT_EQ(out.lines.size(), 4u);
    EXPECT_EQ(out.lines[2], connected("127.0.0.2"));
    EXPECT_EQ(out.lines[3], connected("127.0.0.1") + "（此前一分钟另有 2999 次未逐条记录）");
    // What is still counted when the server stops is said then.
    peers.note(PeerLog::Kind::Connected, "127.0.0.1", log::Level::Info, connected("127.0.0.1"));
    peers.flush();
    EXPECT_EQ(out.lines.back(), "[remote-input] 另有 3000 条连接与配对的记录未逐条写入");
}

TEST(PeerLog, AFloodFromManyAddressesCostsAFewLinesAMinute) {
    // 100,000 connections from as many addresses, each refused at the handshake, 100 a second for 17 minutes.
    auto clock = std::make_shared<ManualClock>();
    LoggedLines out;
    PeerLog peers(clock, out.sink());
    for (int i = 0; i < 100000; ++i) {
        const std::string address = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                                    std::to_string(i % 256);
        peers.note(PeerLog::Kind::Connected, address, log::Level::Info, connected(address));
        peers.note(PeerLog::Kind::HandshakeFailed, address, log::Level::Warn,
                   "[remote-input] 来自 " + address + ":50000 的 TLS 握手失败（证书没被接受）：stream truncated");
        if (i % 100 == 99) clock->advance(1s);
    }
    peers.flush();
    EXPECT_LE(out.bytes, 1024u * 1024u);
    // The lines of each minute it ran, one summary of each minute's rest, and what was left at the end.
    EXPECT_LE(out.lines.size(), 18 * (PeerLog::kLinesPerMinute + 1) + 1);
    EXPECT_GE(out.count("记录已达每分钟 20 条的上限"), 16u);
    std::uint64_t said = 0;
    for (const auto& line : out.lines) {
        if (auto at = line.find("另有 "); at != std::string::npos) said += std::stoull(line.substr(at + 7));
        if (line.find("未写入") == std::string::npos && line.find("未逐条写入") == std::string::npos) ++said;
    }
    EXPECT_EQ(said, 200000u) << "every line is written or counted";
}

// ---- the owner on the network: a guesser from many addresses --------------------------------------------------

// The desktop's dictation as far as pairing needs it.
class IdleDictation final : public PhoneDictation {
public:
    TextStatus begin(PhoneId) override { return {}; }
    void stop() override {}
    void cancel() override {}
    bool takes_audio() const override { return false; }
    std::uint64_t listen(std::string_view, PhoneLink::Listener) override { return 1; }
    void unlisten(std::uint64_t) override {}
};

class RemoteInputOnTheNetwork : public ::testing::Test {
protected:
    void SetUp() override { input = RemoteInput::create(services()); }
    RemoteInputServices services() {
        RemoteInputServices s;
        s.dictation = std::make_shared<IdleDictation>();
        s.server_switch = [] { return PhoneServerSwitch{true, 0}; };
        s.emit = [this](std::string_view event, const nlohmann::json& payload) {
            std::lock_guard lock(mutex);
            events.emplace_back(std::string(event), payload);
        };
        s.data_dir = [this] { return std::optional<fs::path>(folder); };
        s.spawn_blocking = [this](std::function<void()> run) { lane.post(std::move(run)); };
        s.interfaces = [] { return std::optional<std::vector<platform::Ipv4>>(std::vector<platform::Ipv4>{}); };
        s.bind_addresses = std::vector<std::string>{"127.0.0.1"};
        s.clock = clock;
        return s;
    }
    // The program ends and starts again on the same folder: a new owner of remote input, nothing kept in memory.
    void restart_program() {
        input->stop();
        input = RemoteInput::create(services());
    }
    void TearDown() override {
        input->stop();
        lane.join();
    }
    // The PIN and port of the server once it has started for the `n`th time.
    std::pair<std::string, std::uint16_t> started(std::size_t n) {
        std::pair<std::string, std::uint16_t> out;
        EXPECT_TRUE(testsupport::eventually([&] {
            std::lock_guard lock(mutex);
            std::size_t seen = 0;
            for (const auto& [name, payload] : events)
                if (name == event::kRemoteInputRunning && payload.value("running", false) && ++seen == n) {
                    out = {payload["pin"], payload["port"]};
                    return true;
                }
            return false;
        }));
        return out;
    }
    std::vector<nlohmann::json> told() {
        std::lock_guard lock(mutex);
        std::vector<nlohmann::json> out;
        for (const auto& [name, payload] : events)
            if (name == event::kRemoteInputPairingStopped) out.push_back(payload);
        return out;
    }
    static std::string hello(const std::string& pin) { return nlohmann::json{{"type", "hello"}, {"pin", pin}}.dump(); }

    // The PIN and port of the next start of a server (each restart(), regenerate_pin() starts one).
    std::pair<std::string, std::uint16_t> started_next() { return started(++starts_); }
    // `n` wrong PINs (never `pin`) from addresses that change every four, sixteen a minute on the program's clock:
    // under both layers by the minute. The address of the last.
    std::string guess_wrong(std::uint16_t port, const std::string& pin, int n) {
        const std::string wrong = pin == "000000" ? "000001" : "000000";
        std::string source;
        for (int i = 0; i < n; ++i) {
            if (i > 0 && i % 16 == 0) clock->advance(61s);
            source = "127.0." + std::to_string(10 + guessers_ / 200) + "." + std::to_string(guessers_ % 200 + 1);
            if (i % 4 == 3) ++guessers_;
            EXPECT_EQ(testsupport::phone_first_answer(port, source, hello(wrong)), kBadPin) << "guess " << i + 1;
        }
        ++guessers_;
        clock->advance(61s);
        return source;
    }
    static constexpr std::string_view kBadPin = R"({"ok":false,"reason":"bad-pin","type":"auth"})";
    static constexpr std::string_view kLocked = R"({"ok":false,"reason":"locked","type":"auth"})";
    static constexpr std::string_view kPaired = R"({"ok":true,"type":"auth"})";

    testsupport::TempDir dir;
    fs::path folder = dir.path();  // where the PIN and its files are kept
    std::size_t starts_ = 0;
    int guessers_ = 0;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    WorkerLane lane{[] {
        WorkerLane::Options o;
        o.name = "qm-test-blocking";
        o.max = 8;
        return o;
    }()};
    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::shared_ptr<RemoteInput> input;
};

TEST_F(RemoteInputOnTheNetwork, AGuesserFromManyAddressesIsStoppedForTheDayAndTheUserIsTold) {
    log::Capture logged;
    input->restart();
    auto [pin, port] = started(1);
    const std::string wrong = pin == "000000" ? "000001" : "000000";
    const std::string bad_pin = R"({"ok":false,"reason":"bad-pin","type":"auth"})";
    const std::string locked = R"({"ok":false,"reason":"locked","type":"auth"})";
    const std::string paired = R"({"ok":true,"type":"auth"})";
    ASSERT_EQ(testsupport::phone_first_answer(port, "127.0.0.9", hello(pin)), paired);  // the owner's phone

    // Four guesses from each address, sixteen a minute on the program's clock: under both layers by the minute.
    std::string source;
    for (int i = 0; i < 24; ++i) {
        if (i > 0 && i % 16 == 0) clock->advance(61s);
        source = "127.0.3." + std::to_string(i / 4 + 1);
        ASSERT_EQ(testsupport::phone_first_answer(port, source, hello(wrong)), bad_pin) << "guess " << i + 1;
    }
    // Past 24 wrong PINs in a day nobody pairs, the right PIN and the owner's phone included, a day later too, and
    // after a restart of the server (the switch, a port change).
    EXPECT_EQ(testsupport::phone_first_answer(port, "127.0.4.1", hello(pin)), locked);
    clock->advance(25h);
    EXPECT_EQ(testsupport::phone_first_answer(port, "127.0.0.9", hello(pin)), locked);
    input->restart();
    std::tie(pin, port) = started(2);
    EXPECT_EQ(testsupport::phone_first_answer(port, "127.0.4.2", hello(pin)), locked);

    // The user is told once, in the pages' words, and the log names the addresses.
    ASSERT_EQ(told().size(), 1u);
    EXPECT_EQ(told()[0], (nlohmann::json{{"message", kPairingStoppedNotice}}));
    EXPECT_TRUE(logged.contains("已达 24 次（最后一次来自 " + source + "）")) << source;
    EXPECT_TRUE(logged.contains("[remote-input] 配对码错误，已拒绝：来自 127.0.3.1:"));
    EXPECT_TRUE(logged.contains("已拒绝：来自 127.0.4.2:"));

    // A new PIN made on the desktop lets phones pair again, and the count starts afresh.
    const std::optional<std::string> renewed = input->regenerate_pin();
    ASSERT_TRUE(renewed);
    std::tie(pin, port) = started(3);
    EXPECT_EQ(pin, *renewed);
    EXPECT_EQ(testsupport::phone_first_answer(port, "127.0.4.3", hello(pin)), paired);
    EXPECT_EQ(testsupport::phone_first_answer(port, "127.0.4.4", hello(wrong == pin ? "999999" : wrong)), bad_pin);
    EXPECT_EQ(told().size(), 1u);
}

// A crash, a reboot or a quit each morning gives a guesser no fresh day: the wrong PINs and the stop they made
// are kept beside the PIN (owner only) and read at the next start; only a new PIN clears them.
TEST_F(RemoteInputOnTheNetwork, TheDaysWrongPinsOutliveARestartOfTheProgram) {
    input->restart();
    auto [pin, port] = started_next();
    guess_wrong(port, pin, 24);
    ASSERT_EQ(testsupport::phone_first_answer(port, "127.0.4.1", hello(pin)), kLocked);

    restart_program();
    input->restart();
    std::tie(pin, port) = started_next();
    EXPECT_EQ(testsupport::phone_first_answer(port, "127.0.4.2", hello(pin)), kLocked) << "a fresh day after a restart";
    const fs::path kept = folder / std::string(kWrongPinsFileName);
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A new PIN lets phones pair, in this run and in the next: the stop is cleared in the file too.
    const std::optional<std::string> renewed = input->regenerate_pin();
    ASSERT_TRUE(renewed);
    std::tie(pin, port) = started_next();
    EXPECT_EQ(testsupport::phone_first_answer(port, "127.0.4.3", hello(*renewed)), kPaired);
    restart_program();
    input->restart();
    std::tie(pin, port) = started_next();
    EXPECT_EQ(pin, *renewed);
    EXPECT_EQ(testsupport::phone_first_answer(port, "127.0.4.4", hello(pin)), kPaired);
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// 23 wrong PINs, then the clock moves (or not), the program restarts, and more wrong PINs come: those of the last 24
// hours count on, and a clock set back makes no earlier wrong PIN older (a time ahead of the clock counts as now).
TEST_F(RemoteInputOnTheNetwork, TheDaysWrongPinsCountOnThroughARestartWhateverTheClockDoes) {
    struct Row {
        std::string what;
        std::function<void(ManualClock&)> move;  // between the first 23 and the restart
        int more;                                // wrong PINs after the restart
        bool pairs;                              // the right PIN pairs after them
    };
    const Row rows[] = {
        {"no time passes", [](ManualClock&) {}, 1, false},
        {"the clock is set back a month, then a day passes but an hour",
         [](ManualClock& c) { c.set_now(c.now() - 30 * 24h); c.advance(23h); }, 1, false},
        {"the clock is set back a month, then a day and more passes (the earlier wrong PINs count as made at the "
         "restart)",
         [](ManualClock& c) { c.set_now(c.now() - 30 * 24h); c.advance(25h); }, 1, false},
        {"a day and more passes", [](ManualClock& c) { c.advance(25h); }, 23, true},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        folder = dir.path() / std::to_string(++n);
        restart_program();
        input->restart();
        auto [pin, port] = started_next();
        guess_wrong(port, pin, 23);
        row.move(*clock);
        restart_program();
        input->restart();
        std::tie(pin, port) = started_next();
        guess_wrong(port, pin, row.more);
        EXPECT_EQ(testsupport::phone_first_answer(port, "127.0.5." + std::to_string(n), hello(pin)),
                  row.pairs ? kPaired : kLocked);
    }
}

// A kept file that cannot be parsed stops pairing (it must not hand a guesser a fresh day), with a warning in the
// log, until a new PIN clears it; a time in it that makes no sense still counts, as a wrong PIN made now.
TEST_F(RemoteInputOnTheNetwork, ADamagedFileOfWrongPinsStopsPairingUntilANewPin) {
    std::string nonsense_times = R"({"usedUp":false,"wrong":["x",1.5,-3,null,99999999999999999)";
    for (int i = 0; i < 18; ++i) nonsense_times += ",true";
    nonsense_times += "]}";
    struct Row {
        std::string content;
        bool pairs;  // the right PIN pairs at first
    };
    const Row rows[] = {
        {"", false},
        {R"({"usedUp":false,"wrong":[17)", false},
        {"\x89PNG\r\n", false},
        {"[]", false},
        {R"({"usedUp":"no","wrong":[]})", false},
        {R"({"wrong":[]})", false},
        {R"({"usedUp":false})", false},
        {nonsense_times, true},  // 23 wrong PINs now: one more stops pairing
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.content);
        log::Capture logged;
        folder = dir.path() / ("damaged-" + std::to_string(++n));
        fs::create_directories(folder);
        write(folder / std::string(kWrongPinsFileName), row.content);
        restart_program();
        input->restart();
        auto [pin, port] = started_next();
        const std::string phone = "127.0.6." + std::to_string(n);
        if (row.pairs) {
            EXPECT_EQ(testsupport::phone_first_answer(port, phone, hello(pin)), kPaired);
            guess_wrong(port, pin, 1);
        } else {
            EXPECT_TRUE(logged.contains("is damaged"));
        }
        EXPECT_EQ(testsupport::phone_first_answer(port, phone, hello(pin)), kLocked);

        const std::optional<std::string> renewed = input->regenerate_pin();
        ASSERT_TRUE(renewed);
        std::tie(pin, port) = started_next();
        EXPECT_EQ(testsupport::phone_first_answer(port, phone, hello(pin)), kPaired);
        restart_program();
        input->restart();
        std::tie(pin, port) = started_next();
        EXPECT_EQ(testsupport::phone_first_answer(port, phone, hello(pin)), kPaired);
    }
}

// ---- certificate ----------------------------------------------------------------------------------------------

std::vector<std::string> san_entries(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    std::vector<std::string> out;
    if (!cert) return out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        if (gn->type == GEN_DNS) {
            out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                                               ASN1_STRING_length(gn->d.dNSName)));
        } else if (gn->type == GEN_IPADD && ASN1_STRING_length(gn->d.iPAddress) == 4) {
            const unsigned char* b = ASN1_STRING_get0_data(gn->d.iPAddress);
            out.push_back("IP:" + platform::Ipv4{{b[0], b[1], b[2], b[3]}}.text());
        }
    }
    GENERAL_NAMES_free(names);
    X509_free(cert);
    return out;
}

TEST(RemoteCertificate, FilesAreWrittenOnceAndReusedByteForByte) {
    testsupport::TempDir dir;
    const std::vector<std::string> names{"localhost", "127.0.0.1", "10.0.0.5", "192.168.1.20"};
    auto first = load_or_create_remote_cert(dir.path(), names);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(read(dir.path() / "remote-cert-sans-v4.txt"), "localhost\n127.0.0.1\n10.0.0.5\n192.168.1.20");
    EXPECT_EQ(san_entries(first->cert_der),
              (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:10.0.0.5", "IP:192.168.1.20"}));
    EXPECT_EQ(read(dir.path() / "remote-cert-v4.der"), first->cert_der);
    EXPECT_EQ(read(dir.path() / "remote-key-v4.der"), first->key_der);

    // Same names, a lost address, a list saved with CRLF: reused unchanged.
    auto again = load_or_create_remote_cert(dir.path(), {"localhost", "127.0.0.1", "192.168.1.20"});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->cert_der, first->cert_der);
    write(dir.path() / "remote-cert-sans-v4.txt", "localhost\r\n127.0.0.1\r\n10.0.0.5\r\n192.168.1.20\r\n");
    again = load_or_create_remote_cert(dir.path(), names);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->key_der, first->key_der);

    // A new address makes a new pair and rewrites all three files.
    auto grown = load_or_create_remote_cert(dir.path(), {"localhost", "127.0.0.1", "172.16.0.9"});
    ASSERT_TRUE(grown);
    EXPECT_NE(grown->cert_der, first->cert_der);
    EXPECT_EQ(read(dir.path() / "remote-cert-sans-v4.txt"), "localhost\n127.0.0.1\n172.16.0.9");
    EXPECT_TRUE(certificate_matches_key(*grown));
}

TEST(RemoteCertificate, UnusablePersistedFilesAreReplaced) {
    const std::vector<std::string> names{"localhost", "127.0.0.1"};
    struct Damage { const char* name; std::function<void(const fs::path&)> apply; };
    const Damage damages[] = {
        {"corrupt certificate", [](const fs::path& d) { write(d / "remote-cert-v4.der", "garbage"); }},
        {"truncated key", [](const fs::path& d) { write(d / "remote-key-v4.der", read(d / "remote-key-v4.der").substr(0, 20)); }},
        {"key of another pair", [&](const fs::path& d) {
             auto other = make_remote_cert(names);
             write(d / "remote-key-v4.der", other->key_der);
         }},
        {"missing name list", [](const fs::path& d) { fs::remove(d / "remote-cert-sans-v4.txt"); }},
    };
    for (const auto& damage : damages) {
        testsupport::TempDir dir;
        auto first = load_or_create_remote_cert(dir.path(), names);
        ASSERT_TRUE(first);
        damage.apply(dir.path());
        auto next = load_or_create_remote_cert(dir.path(), names);
        ASSERT_TRUE(next) << damage.name;
        EXPECT_NE(next->cert_der, first->cert_der) << damage.name;
        EXPECT_TRUE(certificate_matches_key(*next)) << damage.name;
        EXPECT_EQ(read(dir.path() / "remote-cert-v4.der"), next->cert_der) << damage.name;
        EXPECT_TRUE(build_remote_tls_config(*next)) << damage.name;
    }
}

TEST(RemoteCertificate, TlsConfigurationRefusesAKeyThatDoesNotParse) {
    auto pair = make_remote_cert({"localhost"});
    ASSERT_TRUE(pair);
    pair->key_der = "not a key";
    auto config = build_remote_tls_config(*pair);
    ASSERT_FALSE(config);
    EXPECT_TRUE(config.error().starts_with("tls cert: ")) << config.error();
}

// ---- phone messages -------------------------------------------------------------------------------------------

TEST(PhoneMessages, CapsuleStatesBecomeStatusAndLevelMessages) {
    struct Row { std::string payload; std::vector<std::string> messages; };
    const Row rows[] = {
        {R"({"state":"recording","level":0.25,"elapsedMs":1200,"message":null,"insertedChars":null,"translation":false,"operating":false})",
         {R"({"insertedChars":null,"kind":"recording","message":null,"type":"status"})", R"({"type":"level","value":0.25})"}},
        {R"({"state":"recording","level":null})", {R"({"insertedChars":null,"kind":"recording","message":null,"type":"status"})"}},
        {R"({"state":"cancelled","message":"已取消","insertedChars":null})",
         {R"({"insertedChars":null,"kind":"done","message":"已取消","type":"status"})"}},
        {R"({"state":"DONE","insertedChars":12})", {R"({"insertedChars":12,"kind":"done","message":null,"type":"status"})"}},
        {R"({"state":"done","inserted_chars":7})", {R"({"insertedChars":7,"kind":"done","message":null,"type":"status"})"}},
        {R"({"state":"done","insertedChars":-1})", {R"({"insertedChars":null,"kind":"done","message":null,"type":"status"})"}},
        {R"({"state":"done","insertedChars":3.5})", {R"({"insertedChars":null,"kind":"done","message":null,"type":"status"})"}},
        {R"({"state":"error","message":"网络错误","level":0.5})", {R"({"insertedChars":null,"kind":"error","message":"网络错误","type":"status"})"}},
        {R"({"state":"idle"})", {}}, {R"({"state":"Starting"})", {}}, {R"({"level":0.5})", {}}, {"nope", {}},
    };
    for (const auto& r : rows) EXPECT_EQ(capsule_state_to_phone_messages(r.payload), r.messages) << r.payload;
}

TEST(PhoneMessages, RepliesAndResultsAreCompactWithSortedKeys) {
    EXPECT_EQ(auth_accepted_message(), R"({"ok":true,"type":"auth"})");
    EXPECT_EQ(auth_accepted_message().size(), 25u);
    EXPECT_EQ(auth_refused_message(false), R"({"ok":false,"reason":"bad-pin","type":"auth"})");
    EXPECT_EQ(auth_refused_message(true), R"({"ok":false,"reason":"locked","type":"auth"})");
    EXPECT_EQ(busy_message("缺少语音识别密钥"), R"({"reason":"缺少语音识别密钥","type":"busy"})");
    EXPECT_EQ(remote_result_to_phone_message("\"你好 \\\"世界\\\"\"\n"), R"({"text":"你好 \"世界\"","type":"result"})");
    EXPECT_EQ(remote_result_to_phone_message(R"({"text":"x"})"), std::nullopt);
    EXPECT_EQ(remote_result_to_phone_message("12"), std::nullopt);
    EXPECT_EQ(remote_result_to_phone_message("hello"), std::nullopt);
    EXPECT_EQ(to_json_or_empty_object(nlohmann::json("\xff")), "{}");
}

TEST(PhoneMessages, CommandsAreReadExactly) {
    using K = PhoneCommand::Kind;
    struct Row { std::string text; K kind; bool insert; };
    const Row rows[] = {
        {R"({"type":"start"})", K::Start, true}, {R"({"type":"stop"})", K::Stop, true},
        {R"({"type":"cancel"})", K::Cancel, true}, {R"({"type":"Start"})", K::Ignored, true},
        {R"({"type":"start "})", K::Ignored, true}, {R"({"type":"hello","pin":"1"})", K::Ignored, true},
        {R"({"type":"set_insert","value":false})", K::SetInsert, false},
        {R"({"type":"set_insert"})", K::SetInsert, true}, {R"({"type":"set_insert","value":"false"})", K::SetInsert, true},
        {"[1]", K::Ignored, true}, {R"({"type":3})", K::Ignored, true},
    };
    for (const auto& r : rows) {
        auto c = read_phone_command(r.text);
        EXPECT_EQ(c.kind, r.kind) << r.text;
        if (r.kind == K::SetInsert) EXPECT_EQ(c.insert, r.insert) << r.text;
    }
    EXPECT_TRUE(audio_message_taken(65536));
    EXPECT_TRUE(audio_message_taken(2));
    for (std::size_t n : {0u, 1u, 3u, 65538u}) EXPECT_FALSE(audio_message_taken(n)) << n;
}

// ---- routes ---------------------------------------------------------------------------------------------------

TEST(PhoneRoutes, Base64FollowsTheStandardAlphabetWithPadding) {
    const std::pair<std::string, std::string> rows[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\xbf", 3), "+/+/"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(base64_encode(in), out) << in;
}

TEST(PhoneRoutes, TableOfPathsAndMethods) {
    const std::string cert = "\x30\x82\x01\x02 certificate bytes";
    RouteContext context{"ja", cert};
    struct Row { std::string method, target; unsigned status; std::string type; };
    const Row rows[] = {
        {"GET", "/", 200, "text/html; charset=utf-8"},
        {"GET", "/?x=1", 200, "text/html; charset=utf-8"},
        {"GET", "/app.js", 200, "application/javascript; charset=utf-8"},
        {"HEAD", "/app.js", 200, "application/javascript; charset=utf-8"},
        {"GET", "/style.css", 200, "text/css; charset=utf-8"},
        {"GET", "/icon.png", 200, "image/png"}, {"GET", "/mic.png", 200, "image/png"}, {"GET", "/done.png", 200, "image/png"},
        {"GET", "/cert.cer", 200, "application/x-x509-ca-cert"},
        {"GET", "/cert.mobileconfig", 200, "application/x-apple-aspen-config"},
        {"GET", "/index.html", 404, ""}, {"GET", "/app.js/", 404, ""}, {"GET", "/ws/", 404, ""}, {"GET", "/cert", 404, ""},
        {"POST", "/", 405, ""}, {"DELETE", "/cert.cer", 405, ""}, {"POST", "/nowhere", 404, ""},
    };
    for (const auto& r : rows) {
        auto res = route_request(r.method, r.target, context);
        EXPECT_EQ(res.status, r.status) << r.method << " " << r.target;
        EXPECT_EQ(res.content_type, r.type) << r.method << " " << r.target;
        if (r.status != 200) EXPECT_TRUE(res.body.empty());
        EXPECT_EQ(res.allow_get_head, r.status == 405);
    }
    EXPECT_EQ(route_request("GET", "/cert.cer", context).body, cert);
    EXPECT_TRUE(route_request("GET", "/ws", context).websocket);
}

TEST(PhoneRoutes, PageCarriesTheLocaleAndKeepsCrlf) {
    const std::string page = route_request("GET", "/", RouteContext{"ja", ""}).body;
    EXPECT_NE(page.find("<html lang=\"ja\">\r\n"), std::string::npos);
    EXPECT_NE(page.find("window.__WL_LANG__ = \"ja\";"), std::string::npos);
    EXPECT_EQ(page.find("%%WL_LANG%%"), std::string::npos);
    std::size_t lf = 0, crlf = 0;
    for (std::size_t i = 0; i < page.size(); ++i)
        if (page[i] == '\n') {
            ++lf;
            if (i > 0 && page[i - 1] == '\r') ++crlf;
        }
    EXPECT_GT(lf, 10u);
    EXPECT_EQ(lf, crlf);
}

TEST(PhoneRoutes, ProfileCarriesTheCertificateInOneLine) {
    const std::string cert(301, '\x42');
    const std::string profile = mobileconfig_profile(cert);
    EXPECT_EQ(std::count(profile.begin(), profile.end(), '\n'), 2);
    EXPECT_TRUE(profile.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\""));
    EXPECT_TRUE(profile.ends_with("</dict></plist>"));
    const std::string data = "<data>" + base64_encode(cert) + "</data>";
    EXPECT_NE(profile.find(data), std::string::npos);
    EXPECT_EQ(base64_encode(cert).size(), 4u * ((301 + 2) / 3));
    EXPECT_NE(profile.find("<key>PayloadUUID</key><string>A1B2C3D4-0002-4000-8000-000000000002</string>"), std::string::npos);
}

// ---- local addresses ------------------------------------------------------------------------------------------

TEST(LocalAddresses, OnlyPrivateIpv4AscendingWithoutRepeats) {
    platform::InterfaceAddressLister lister = [] {
        std::vector<platform::Ipv4> all;
        for (const char* a : {"192.168.1.20", "10.0.0.5", "172.20.0.1", "172.32.0.1", "169.254.3.4", "127.0.0.1",
                              "8.8.8.8", "10.0.0.5"})
            all.push_back(*platform::parse_ipv4(a));
        return std::optional<std::vector<platform::Ipv4>>(all);
    };
    std::vector<std::string> got;
    for (const auto& a : platform::private_local_ips(lister)) got.push_back(a.text());
    EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.5", "172.20.0.1", "192.168.1.20"}));
    EXPECT_TRUE(platform::private_local_ips([] { return std::optional<std::vector<platform::Ipv4>>(); }).empty());
    for (const char* bad : {"1.2.3", "01.2.3.4", "256.1.1.1", "1.2.3.4 ", "a.b.c.d"})
        EXPECT_FALSE(platform::parse_ipv4(bad)) << bad;
}

}  // namespace
}  // namespace qm::remote
