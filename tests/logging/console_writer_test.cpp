// Console output must never hold up the program, even when the console is a pipe nobody reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "logging/console_writer.hpp"
#include "logging/logger.hpp"
#include "support/temp_dir.hpp"

using namespace qm;
using qm::testsupport::ScopedEnv;
using qm::testsupport::TempDir;

namespace {

struct Pipe {
    int read_end = -1, write_end = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        close_read();
        if (write_end >= 0) ::close(write_end);
    }
    void close_read() {
        if (read_end >= 0) ::close(read_end);
        read_end = -1;
    }
    // Everything written so far, reading until nothing comes for a while.
    std::string read_available() {
        std::string all;
        ::fcntl(read_end, F_SETFL, O_NONBLOCK);
        char buf[65536];
        auto quiet_since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - quiet_since < std::chrono::milliseconds(300)) {
            ssize_t n = ::read(read_end, buf, sizeof buf);
            if (n > 0) {
                all.append(buf, static_cast<std::size_t>(n));
                quiet_since = std::chrono::steady_clock::now();
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        return all;
    }
};

TEST(ConsoleWriter, AConsoleNobodyReadsDropsAndCountsLinesInsteadOfBlocking) {
    Pipe pipe;
    log::ConsoleWriter::Options options;
    options.max_lines = 64;
    options.drop_note = [](std::uint64_t n) { return "dropped " + std::to_string(n) + "\n"; };
    log::ConsoleWriter writer(pipe.write_end, pipe.write_end, options);
    const std::string line = std::string(1000, 'x') + "\n";
    const int posted = 5000;  // 5 MB into a pipe that holds 64 KB
    auto done = std::async(std::launch::async, [&] {
        int accepted = 0;
        for (int i = 0; i < posted; ++i) accepted += writer.post(i % 7 == 0, line) ? 1 : 0;
        return accepted;
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "posting blocked";
    int accepted = done.get();
    EXPECT_LT(accepted, posted);
    EXPECT_EQ(writer.dropped(), static_cast<std::uint64_t>(posted - accepted));

    // Once somebody reads, every accepted line arrives whole; each time the writer catches up it notes how many
    // were dropped since its last note, and the notes add up to all the dropped lines.
    std::string out = pipe.read_available();
    ASSERT_TRUE(writer.drain(std::chrono::seconds(5)));
    out += pipe.read_available();
    std::size_t whole = 0, pos = 0;
    std::uint64_t noted = 0;
    while (pos < out.size()) {
        if (out.compare(pos, line.size(), line) == 0) {
            ++whole;
            pos += line.size();
            continue;
        }
        const std::size_t end = out.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        const std::string note = out.substr(pos, end - pos);
        ASSERT_EQ(note.rfind("dropped ", 0), 0u) << note.substr(0, 80);
        noted += std::stoull(note.substr(8));
        pos = end + 1;
    }
    EXPECT_EQ(whole, static_cast<std::size_t>(accepted));
    EXPECT_EQ(noted, static_cast<std::uint64_t>(posted - accepted));
    EXPECT_TRUE(out.ends_with("\n") && out.rfind("dropped ") != std::string::npos);
}

TEST(ConsoleWriter, AConsoleWhoseReaderLeftDoesNotEndTheProcess) {
    Pipe pipe;
    log::ConsoleWriter writer(pipe.write_end, pipe.write_end);
    pipe.close_read();
    for (int i = 0; i < 100; ++i) writer.post(false, "line\n");
    EXPECT_TRUE(writer.drain(std::chrono::seconds(5)));
}

// The logger itself, with the process's standard output a pipe that nobody reads.
TEST(ConsoleWriter, LoggingGoesOnWhileStandardOutputIsNotRead) {
    TempDir dir;
    ScopedEnv local{"LOCALAPPDATA", dir.path().string()};
    log::testing::reset_logger();
    Pipe pipe;
    std::fflush(stdout);
    int saved_stdout = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved_stdout, 0);
    ASSERT_EQ(::dup2(pipe.write_end, STDOUT_FILENO), STDOUT_FILENO);
    log::init_logger();
    auto logging = std::async(std::launch::async, [] {
        for (int i = 0; i < 3000; ++i) log::info("[test] record {} {}", i, std::string(1000, 'y'));
    });
    auto status = logging.wait_for(std::chrono::seconds(20));
    if (status != std::future_status::ready) pipe.read_available();  // let the stuck logger finish
    logging.wait();
    {  // let what is queued go into the pipe, not onto the test's own output
        auto reader = std::async(std::launch::async, [&] { pipe.read_available(); });
        log::process_console().drain(std::chrono::seconds(10));
    }
    ::dup2(saved_stdout, STDOUT_FILENO);
    ::close(saved_stdout);
    log::testing::reset_logger();
    EXPECT_EQ(status, std::future_status::ready) << "logging blocked on a full standard output";
    // The file got every record regardless.
    std::string file = testsupport::read_text(log::log_dir() / "quillmate.log");
    EXPECT_NE(file.find("[test] record 2999 "), std::string::npos);
}

}  // namespace
