// Child processes: an argument list that never passes through a shell, the streams, the working folder and the
// environment, a kill that reaches the child's own children, and a closed input that fails a write instead of
// ending the program; a child holds only the streams it was given, whatever else this program has open. A stop
// ends every call that blocks on a child, with the child's whole group.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <stop_token>
#include <thread>

#include "core/process_end.hpp"

#include "core/program_owners.hpp"
#include "platform/child_process.hpp"
#include "support/eventually.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

class ChildProcessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ignore_sigpipe_process_wide(); }
    testsupport::TempDir dir;
};

TEST_F(ChildProcessTest, ArgumentsReachTheProgramUnchanged) {
    ChildCommand command;
    command.program = "printf";
    command.args = {"%s|", "a b", "; touch " + (dir / "pwned").string(), "$(id)", "*", ""};
    auto child = ChildProcess::spawn(command);
    ASSERT_TRUE(child.has_value()) << child.error();
    EXPECT_EQ((*child)->read_stdout_line(), "a b|; touch " + (dir / "pwned").string() + "|$(id)|*||");
    EXPECT_EQ((*child)->read_stdout_line(), std::nullopt);
    EXPECT_TRUE((*child)->wait().success());
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST_F(ChildProcessTest, StreamsFolderAndEnvironment) {
    ChildCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", "cat; printf 'two\\r\\nthree'; pwd >&2; printf '%s' \"$QM_CHILD_VALUE\" >&2; exit 7"};
    command.working_dir = dir.path();
    command.set_env("QM_CHILD_VALUE", "值 with space");
    auto child = ChildProcess::spawn(command);
    ASSERT_TRUE(child.has_value()) << child.error();
    ASSERT_TRUE((*child)->write_stdin_and_close("one\n").has_value());
    EXPECT_EQ((*child)->read_stdout_line(), "one");
    EXPECT_EQ((*child)->read_stdout_line(), "two");
    EXPECT_EQ((*child)->read_stdout_line(), "three");
    EXPECT_EQ((*child)->read_stdout_line(), std::nullopt);
    EXPECT_EQ((*child)->read_stderr_to_end(), dir.path().string() + "\n值 with space");
    EXPECT_EQ((*child)->wait(), (ChildExit{7, std::nullopt}));
}

TEST_F(ChildProcessTest, ProgramsAreLookedUpInTheChildsPath) {
    ChildCommand command;
    command.program = "no-such-program-here";
    EXPECT_EQ(ChildProcess::spawn(command).error(), "program not found: no-such-program-here");
    // A PATH given to the child is the one searched.
    std::filesystem::create_directories(dir / "bin");
    {
        std::FILE* f = std::fopen((dir / "bin" / "only-here").c_str(), "w");
        std::fputs("#!/bin/sh\necho found\n", f);
        std::fclose(f);
        ::chmod((dir / "bin" / "only-here").c_str(), 0755);
    }
    command.program = "only-here";
    command.set_env("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    auto child = ChildProcess::spawn(command);
    ASSERT_TRUE(child.has_value()) << child.error();
    EXPECT_EQ((*child)->read_stdout_line(), "found");
}

TEST_F(ChildProcessTest, KillEndsTheChildsChildren) {
    ChildCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", "sleep 600 & echo $!; wait"};
    auto child = ChildProcess::spawn(command);
    ASSERT_TRUE(child.has_value()) << child.error();
    const pid_t grandchild = std::stoi((*child)->read_stdout_line().value());
    ASSERT_EQ(::kill(grandchild, 0), 0);
    (*child)->kill();
    EXPECT_EQ((*child)->wait().signal, SIGKILL);
    EXPECT_TRUE(testsupport::eventually([&] { return testsupport::process_ended(grandchild); }, 10s));
}

TEST_F(ChildProcessTest, AClosedInputFailsTheWriteAndTheProgramLivesOn) {
    ChildCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", "exec 0<&-; sleep 0.2"};
    auto child = ChildProcess::spawn(command);
    ASSERT_TRUE(child.has_value()) << child.error();
    // Written once the program has closed its input.
    const std::string input = "/proc/" + std::to_string((*child)->pid()) + "/fd/0";
    std::error_code ec;
    EXPECT_TRUE(testsupport::eventually([&] { return !std::filesystem::exists(input, ec); }, 10s));
    auto written = (*child)->write_stdin_and_close(std::string(1 << 20, 'x'));
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().starts_with("write to standard input failed: ")) << written.error();
    EXPECT_TRUE((*child)->wait().success());
    // The child of a program that ignores SIGPIPE gets the default action back.
    command.args = {"-c", "trap - PIPE; yes | head -c 1 >/dev/null; echo ${PIPESTATUS:-ok}"};
    auto second = ChildProcess::spawn(command);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE((*second)->wait().success());
}

TEST_F(ChildProcessTest, ADetachedProgramRunsOnItsOwnAndIsReaped) {
    // The parent ignores SIGPIPE (SetUpTestSuite); the detached program must not inherit that.
    const std::string out = (dir / "out").string();
    const std::string script = "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); "
                               "group=$(ps -o pgid= -p $$ | tr -d ' '); ignored=$(grep '^SigIgn' /proc/$$/status); "
                               "printf '%s|%s\\n%s\\n%s\\n' \"$1\" \"$streams\" \"$group\" \"$ignored\" > '" + out +
                               ".tmp'; mv '" + out + ".tmp' '" + out + "'";
    auto started = spawn_detached({"sh", "-c", script, "sh", "a b; $(id) *"});
    ASSERT_TRUE(started.has_value()) << started.error().code;
    const pid_t pid = *started;
    ASSERT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(dir / "out"); }, 10s));
    const std::string seen = testsupport::read_text(dir / "out");
    const std::string expected =
        "a b; $(id) *|/dev/null\n/dev/null\n/dev/null\n" + std::to_string(pid) + "\nSigIgn:\t";
    ASSERT_TRUE(seen.starts_with(expected)) << seen;
    const unsigned long long ignored = std::stoull(seen.substr(expected.size()), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << seen;
    // Reaped by the launcher: no zombie is left behind once the program ended.
    EXPECT_TRUE(testsupport::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 10s));

    auto missing = spawn_detached({"no-such-program-here", "x"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_EQ(spawn_detached({}).error().code, ENOENT);
}

// A launched program that runs on past the end of this one: the end stops its reaper at once and waits for it,
// and the program itself goes on.
TEST_F(ChildProcessTest, TheEndStopsTheReaperOfALaunchedProgramThatRunsOn) {
    const std::size_t reapers_before = testsupport::threads_named("qm-reaper");
    pid_t pid = -1;
    {
        Owners owners;
        auto started = spawn_detached({"sleep", "600"}, owners);
        ASSERT_TRUE(started.has_value()) << started.error().code;
        pid = *started;
        ASSERT_TRUE(testsupport::eventually([&] { return owners.names().size() == 1; }, 10s));
        EXPECT_TRUE(owners.end(std::chrono::steady_clock::now() + 2s).empty()) << "the reaper did not end";
        EXPECT_TRUE(testsupport::eventually(
            [&] { return testsupport::threads_named("qm-reaper") == reapers_before; }, 10s));
        EXPECT_FALSE(testsupport::process_ended(pid)) << "the launched program was ended with this one";
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    (void)::waitpid(pid, &status, 0);
}

// The system call the thread `tid` of this process waits in, none while it runs.
std::optional<long> waiting_in_syscall(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(in >> number)) return std::nullopt;  // "running"
    return number;
}

// The calls that block on a child, each with the answer it gives once stopped and the system calls it waits in.
struct BlockingCall {
    const char* name;
    std::function<std::string(ChildProcess&, std::stop_token)> call;
    std::string stopped_answer;
    std::set<long> waits_in;
};

const std::set<long> kPollCalls = {
#ifdef SYS_poll
    SYS_poll,
#endif
    SYS_ppoll};

std::vector<BlockingCall> blocking_calls() {
    return {
        {"wait",
         [](ChildProcess& child, std::stop_token stop) {
             const ChildExit end = child.wait(stop);
             return end.signal ? "signal " + std::to_string(*end.signal) : "code " + std::to_string(end.code.value_or(-1));
         },
         "signal " + std::to_string(SIGKILL), {SYS_wait4, SYS_waitid}},
        {"read_stdout_line",
         [](ChildProcess& child, std::stop_token stop) { return child.read_stdout_line(stop).value_or("(end)"); },
         "(end)", kPollCalls},
        {"read_stderr_to_end",
         [](ChildProcess& child, std::stop_token stop) { return "[" + child.read_stderr_to_end(stop) + "]"; }, "[]",
         kPollCalls},
        {"write_stdin_and_close",
         [](ChildProcess& child, std::stop_token stop) {
             auto written = child.write_stdin_and_close(std::string(1 << 20, 'x'), stop);  // far past a pipe's room
             return written ? std::string("written") : written.error();
         },
         "write to standard input stopped", [] {
             std::set<long> calls = kPollCalls;
             calls.insert(SYS_write);
             return calls;
         }()},
    };
}

// A child that reads nothing, writes its own child's id and waits for it (60 s): every call above blocks on it. A
// stop from another thread, while the call waits or before it began, ends the call with the child's group.
TEST_F(ChildProcessTest, AStopEndsEachBlockingCallAndTheChildsGroup) {
    for (const BlockingCall& blocking : blocking_calls()) {
        for (bool stopped_before : {false, true}) {
            SCOPED_TRACE(std::string(blocking.name) + (stopped_before ? ", stopped before the call" : ", stopped during"));
            ChildCommand command;
            command.program = "/bin/sh";
            command.args = {"-c", "sleep 60 & echo $!; wait"};
            auto spawned = ChildProcess::spawn(command);
            ASSERT_TRUE(spawned.has_value()) << spawned.error();
            ChildProcess& child = **spawned;
            const pid_t grandchild = std::stoi(child.read_stdout_line().value());

            std::stop_source stop;
            if (stopped_before) stop.request_stop();
            std::atomic<pid_t> tid{0};
            std::atomic<bool> returned{false};
            std::string answer;
            std::jthread caller([&] {
                tid = static_cast<pid_t>(::syscall(SYS_gettid));
                answer = blocking.call(child, stop.get_token());
                returned = true;
            });
            if (!stopped_before) {
                // Stopped once the call waits in the system call it blocks in.
                EXPECT_TRUE(testsupport::eventually([&] {
                    const auto in = tid ? waiting_in_syscall(tid) : std::nullopt;
                    return in && blocking.waits_in.contains(*in);
                }, 30s)) << "the call never blocked";
                EXPECT_FALSE(returned) << "returned without a stop: " << answer;
                stop.request_stop();
            }
            const bool ended = testsupport::eventually([&] { return returned.load(); }, 30s);
            if (!ended) {
                // The stop did not reach the call: end it the old way, so that the test fails instead of hanging.
                child.kill();
                child.stop_reading();
            }
            caller.join();
            EXPECT_TRUE(ended) << "the stop did not end the call";
            EXPECT_EQ(answer, blocking.stopped_answer);
            EXPECT_EQ(child.wait().signal, SIGKILL) << "the child was not killed";
            EXPECT_TRUE(testsupport::eventually([&] { return testsupport::process_ended(grandchild); }, 30s))
                << "the child's own child still runs";
        }
    }
}

// In a child process of the test's own (the end is never undone): a wait given no stop, ended by the program's end;
// the exit code tells which step failed.
[[noreturn]] void end_the_program_during_a_wait() {
    ChildCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", "sleep 60 & echo $!; wait"};
    auto spawned = ChildProcess::spawn(command);
    if (!spawned) std::_Exit(2);
    ChildProcess& child = **spawned;
    const pid_t grandchild = std::stoi(child.read_stdout_line().value_or("0"));
    std::atomic<bool> returned{false};
    std::jthread waiter([&] {
        if (child.wait().signal == SIGKILL) returned = true;
    });
    begin_process_end();
    if (!testsupport::eventually([&] { return returned.load(); }, 30s)) {
        child.kill();
        std::_Exit(3);
    }
    if (!testsupport::eventually([&] { return testsupport::process_ended(grandchild); }, 30s)) std::_Exit(4);
    std::_Exit(0);
}

// The program's end is a stop for every call on a child: a wait that was given no stop ends with it.
TEST_F(ChildProcessTest, TheProgramsEndEndsAWaitGivenNoStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(end_the_program_during_a_wait(), ::testing::ExitedWithCode(0), "");
}

// Descriptors opened the way libraries open them, without close-on-exec: a listening TCP socket on 127.0.0.1,
// a connection to it, the accepted end and a file. Closed when the object goes.
class InheritableDescriptors {
public:
    explicit InheritableDescriptors(const std::filesystem::path& file) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        client_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        accepted_ = ::accept(listener_, nullptr, nullptr);
        file_ = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    }
    ~InheritableDescriptors() {
        for (int fd : {listener_, client_, accepted_, file_})
            if (fd >= 0) ::close(fd);
    }
    bool opened() const { return listener_ >= 0 && client_ >= 0 && accepted_ >= 0 && file_ >= 0; }

private:
    int listener_ = -1, client_ = -1, accepted_ = -1, file_ = -1;
};

// The fake program's list: "<number> <what it is>" a line.
std::filesystem::path descriptor_lister() {
    return std::filesystem::path(QM_SOURCE_DIR) / "tests" / "support" / "list_descriptors.py";
}

TEST_F(ChildProcessTest, AChildHoldsOnlyTheStreamsItWasGiven) {
    const InheritableDescriptors open_here(dir / "held-open");
    ASSERT_TRUE(open_here.opened());

    // Piped standard output, null standard input and error.
    ChildCommand command;
    command.program = descriptor_lister().string();
    command.stdin_mode = ChildStdio::Null;
    command.stderr_mode = ChildStdio::Null;
    command.set_env("QM_TEST_DESCRIPTOR_LIST", "");
    auto child = ChildProcess::spawn(command);
    ASSERT_TRUE(child.has_value()) << child.error();
    std::string seen;
    while (auto line = (*child)->read_stdout_line()) {
        const bool pipe = line->find(" pipe:[") != std::string::npos;  // the pipe's number differs each run
        seen += (pipe ? line->substr(0, line->find(' ')) + " pipe" : *line) + "\n";
    }
    EXPECT_TRUE((*child)->wait().success());
    EXPECT_EQ(seen, "0 /dev/null\n1 pipe\n2 /dev/null\n");

    // A program this one does not wait for: its three streams on /dev/null and nothing else.
    const std::filesystem::path list = dir / "detached-descriptors";
    ASSERT_EQ(::setenv("QM_TEST_DESCRIPTOR_LIST", list.c_str(), 1), 0);
    auto started = spawn_detached({descriptor_lister().string()});
    ::unsetenv("QM_TEST_DESCRIPTOR_LIST");
    ASSERT_TRUE(started.has_value()) << started.error().code;
    ASSERT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(list); }, 20s));
    EXPECT_EQ(testsupport::read_text(list), "0 /dev/null\n1 /dev/null\n2 /dev/null\n");
}

}  // namespace
}  // namespace qm::platform
