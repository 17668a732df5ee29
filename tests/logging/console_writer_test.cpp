// Console output must never hold up the program, even when the console is a pipe nobody reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "core/program_owners.hpp"
#include "logging/console_writer.hpp"
#include "logging/logger.hpp"
#include "support/eventually.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"

using namespace qm;
using qm::testsupport::ScopedEnv;
using qm::testsupport::TempDir;

namespace {

// A pipe, and a reader of its other end that takes everything until the last writer has closed it.
struct Pipe {
    int read_end = -1, write_end = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        close_write();
        if (reader.joinable()) reader.join();
        close_read();
    }
    void close_read() {
        if (read_end >= 0) ::close(read_end);
        read_end = -1;
    }
    void close_write() {
        if (write_end >= 0) ::close(write_end);
        write_end = -1;
    }
    // From now on somebody reads.
    void start_reading() {
        reader = std::thread([this] {
            char buf[65536];
            for (ssize_t n; (n = ::read(read_end, buf, sizeof buf)) > 0;)
                received.append(buf, static_cast<std::size_t>(n));
        });
    }
    // Everything written, once every writer let go of the pipe (its write end closed here, and any copy of it).
    std::string read_to_end() {
        close_write();
        if (reader.joinable()) reader.join();
        return received;
    }

    std::thread reader;
    std::string received;
};

TEST(ConsoleWriter, AConsoleNobodyReadsDropsAndCountsLinesInsteadOfBlocking) {
    Pipe pipe;
    log::ConsoleWriter::Options options;
    options.max_lines = 64;
    options.drop_note = [](std::uint64_t n) { return "dropped " + std::to_string(n) + "\n"; };
    std::optional<log::ConsoleWriter> writer(std::in_place, pipe.write_end, pipe.write_end, options);
    const std::string line = std::string(1000, 'x') + "\n";
    const int posted = 5000;  // 5 MB into a pipe that holds 64 KB
    auto done = std::async(std::launch::async, [&] {
        int accepted = 0;
        for (int i = 0; i < posted; ++i) accepted += writer->post(i % 7 == 0, line) ? 1 : 0;
        return accepted;
    });
    const auto posting = done.wait_for(std::chrono::seconds(20));
    // Once somebody reads (here also a post that was stuck goes on), every accepted line arrives whole; each time
    // the writer catches up it notes how many were dropped since its last note, and the notes add up to all the
    // dropped lines.
    pipe.start_reading();
    ASSERT_EQ(posting, std::future_status::ready) << "posting blocked";
    int accepted = done.get();
    EXPECT_LT(accepted, posted);
    EXPECT_EQ(writer->dropped(), static_cast<std::uint64_t>(posted - accepted));
    ASSERT_TRUE(writer->drain(std::chrono::seconds(20)));
    writer.reset();
    const std::string out = pipe.read_to_end();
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

// A console nobody reads holds the writer in a write: its end (the object dropped, or the end of the program it is
// an owner of) gives the write up and waits for the thread, which no longer runs on blocked for good.
TEST(ConsoleWriter, AWriterStuckOnAConsoleNobodyReadsEndsWithItsOwner) {
    for (const bool by_the_end : {false, true}) {
        SCOPED_TRACE(by_the_end ? "the end of the program" : "the object dropped");
        Pipe pipe;  // never read
        const std::size_t before = testsupport::threads_named("qm-console");
        Owners owners;
        log::ConsoleWriter::Options options;
        if (by_the_end) options.owners = &owners;
        auto writer = std::make_unique<log::ConsoleWriter>(pipe.write_end, pipe.write_end, options);
        ASSERT_TRUE(writer->post(false, std::string(256 * 1024, 'x') + "\n"));  // four times what the pipe holds
        EXPECT_FALSE(writer->drain(std::chrono::milliseconds(50)));
        if (by_the_end) {
            EXPECT_TRUE(owners.end(std::chrono::steady_clock::now() + std::chrono::seconds(2)).empty());
            EXPECT_TRUE(testsupport::eventually(
                [&] { return testsupport::threads_named("qm-console") == before; }, std::chrono::seconds(10)))
                << "the writer still runs after the end";
        }
        writer.reset();
        EXPECT_EQ(testsupport::threads_named("qm-console"), before) << "the writer still runs after its object";
    }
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
    // Let a stuck logger finish, and what is queued go into the pipe, not onto the test's own output.
    pipe.start_reading();
    logging.wait();
    log::process_console().drain(std::chrono::seconds(20));
    ::dup2(saved_stdout, STDOUT_FILENO);
    ::close(saved_stdout);
    (void)pipe.read_to_end();
    log::testing::reset_logger();
    EXPECT_EQ(status, std::future_status::ready) << "logging blocked on a full standard output";
    // The file got every record regardless.
    std::string file = testsupport::read_text(log::log_dir() / "quillmate.log");
    EXPECT_NE(file.find("[test] record 2999 "), std::string::npos);
}

}  // namespace
