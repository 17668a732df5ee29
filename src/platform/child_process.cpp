#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <system_error>
#include <stop_token>
#include <thread>

#include "core/error.hpp"
#include "core/owned_thread.hpp"
#include "core/process_end.hpp"

extern char** environ;

namespace qm::platform {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// A read of `fd` that gives 0 (the end) once `stopped` is readable; -1 with errno EINTR to be tried again.
ssize_t read_unless_stopped(int fd, int stopped, char* buffer, std::size_t size) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {stopped, POLLIN, 0}};
    if (::poll(watched, stopped >= 0 ? 2 : 1, -1) < 0) return errno == EINTR ? -1 : 0;
    if (stopped >= 0 && (watched[1].revents & POLLIN)) return 0;
    return ::read(fd, buffer, size);
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it names a path, else the first executable entry of the child's PATH.
std::optional<std::string> resolve_program(const ChildCommand& command) {
    if (command.program.empty()) return std::nullopt;
    if (command.program.find('/') != std::string::npos) return command.program;
    const std::string path = command.env_value("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + command.program;
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// The child's environment: the parent's, with the command's variables set.
std::vector<std::string> child_environment(const ChildCommand& command) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(entry.substr(0, eq));
        if (!vars.contains(name)) order.push_back(name);
        vars[name] = std::string(entry.substr(eq + 1));
    }
    for (const auto& [name, value] : command.env) {
        if (!vars.contains(name)) order.push_back(name);
        vars[name] = value;
    }
    std::vector<std::string> out;
    out.reserve(order.size());
    for (const auto& name : order) out.push_back(name + "=" + vars[name]);
    return out;
}

ChildExit exit_of(pid_t reaped, pid_t pid, int status) {
    ChildExit result;
    if (reaped == pid) {
        if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    }
    return result;
}

// The last step before the new program runs: every descriptor above the standard streams is closed in the child,
// whether or not it was marked close-on-exec (a library's socket, a file a thread opened meanwhile), so that a
// started program holds exactly the three streams it was given.
void give_only_standard_streams(posix_spawn_file_actions_t& actions) {
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
}

struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        close_fd(read);
        close_fd(write);
    }
};

// A child in a process group of its own (so a kill reaches its children, and a terminal's signals to this program
// do not reach it), with default signal handling and no blocked signals (an ignored SIGPIPE would otherwise carry
// over into the new program).
class ChildAttributes {
public:
    ChildAttributes() {
        posix_spawnattr_init(&attr_);
        sigset_t defaults, empty;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGCHLD);
        sigemptyset(&empty);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        posix_spawnattr_setsigmask(&attr_, &empty);
        posix_spawnattr_setpgroup(&attr_, 0);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~ChildAttributes() { posix_spawnattr_destroy(&attr_); }
    ChildAttributes(const ChildAttributes&) = delete;
    ChildAttributes& operator=(const ChildAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

}  // namespace

ChildCommand& ChildCommand::set_env(std::string name, std::string value) {
    for (auto& [n, v] : env) {
        if (n == name) {
            v = std::move(value);
            return *this;
        }
    }
    env.emplace_back(std::move(name), std::move(value));
    return *this;
}

std::optional<std::string> ChildCommand::env_value(std::string_view name) const {
    for (const auto& [n, v] : env)
        if (n == name) return v;
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str())) return std::string(value);
    return std::nullopt;
}

TextResult<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const ChildCommand& command) {
    const std::optional<std::string> program = resolve_program(command);
    if (!program) return std::unexpected("program not found: " + command.program);

    Pipe in, out, err;
    auto make_pipe = [](Pipe& p) { return ::pipe2(&p.read, O_CLOEXEC) == 0; };
    if ((command.stdin_mode == ChildStdio::Piped && !make_pipe(in)) ||
        (command.stdout_mode == ChildStdio::Piped && !make_pipe(out)) ||
        (command.stderr_mode == ChildStdio::Piped && !make_pipe(err)))
        return std::unexpected("spawn failed: " + command.program + ": " + errno_text(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto wire = [&](ChildStdio mode, int pipe_end, int target, int open_flags) {
        if (mode == ChildStdio::Piped)
            posix_spawn_file_actions_adddup2(&actions, pipe_end, target);
        else
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", open_flags, 0);
    };
    wire(command.stdin_mode, in.read, STDIN_FILENO, O_RDONLY);
    wire(command.stdout_mode, out.write, STDOUT_FILENO, O_WRONLY);
    wire(command.stderr_mode, err.write, STDERR_FILENO, O_WRONLY);
    if (command.working_dir)
        posix_spawn_file_actions_addchdir_np(&actions, command.working_dir->c_str());
    give_only_standard_streams(actions);

    const ChildAttributes attr;

    std::vector<std::string> arg_text{*program};
    arg_text.insert(arg_text.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = child_environment(command);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program->c_str(), &actions, attr.get(), argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected("spawn failed: " + command.program + ": " + errno_text(rc));

    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->pid_ = pid;
    std::swap(child->stdin_fd_, in.write);
    std::swap(child->stdout_fd_, out.read);
    std::swap(child->stderr_fd_, err.read);
    child->reads_stopped_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by its nature
    // The write end is this program's alone: a write waits in poll, where a stop reaches it.
    if (child->stdin_fd_ >= 0)
        (void)::fcntl(child->stdin_fd_, F_SETFL, ::fcntl(child->stdin_fd_, F_GETFL) | O_NONBLOCK);
    return child;
}

class ChildProcess::StopWatch {
public:
    StopWatch(ChildProcess& child, std::stop_token stop)
        : on_stop_(std::move(stop), Halt{&child}), on_end_(process_end_token(), Halt{&child}) {}

private:
    struct Halt {
        ChildProcess* child;
        void operator()() const { child->halt(); }
    };
    std::stop_callback<Halt> on_stop_;
    std::stop_callback<Halt> on_end_;
};

// The reads and a write are told first, then the group is killed: a write that meets the closed pipe of the killed
// child then finds the stop already told (write_stdin_and_close answers it as stopped, not as a broken pipe).
void ChildProcess::halt() {
    stop_reading();
    kill();
}

ChildProcess::~ChildProcess() {
    if (!try_wait()) {
        kill();
        (void)wait();
    }
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    close_fd(reads_stopped_fd_);
    close_fd(pidfd_);
}

TextStatus ChildProcess::write_stdin_and_close(std::string_view bytes, std::stop_token stop) {
    if (stdin_fd_ < 0) return std::unexpected(std::string("standard input is not open"));
    const StopWatch watch(*this, std::move(stop));
    std::size_t done = 0;
    while (done < bytes.size()) {
        pollfd watched[2] = {{stdin_fd_, POLLOUT, 0}, {reads_stopped_fd_, POLLIN, 0}};
        if (::poll(watched, reads_stopped_fd_ >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
            const int e = errno;
            close_stdin();
            return std::unexpected("write to standard input failed: " + errno_text(e));
        }
        if (reads_stopped_fd_ >= 0 && (watched[1].revents & POLLIN)) {
            close_stdin();
            return std::unexpected(std::string("write to standard input stopped"));
        }
        // MSG_NOSIGNAL is for sockets only; the program ignores SIGPIPE, so a closed pipe gives EPIPE here.
        const ssize_t n = ::write(stdin_fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            const int e = errno;
            close_stdin();
            // A stop that came between the poll and the write killed the child: the broken pipe is the stop's.
            pollfd told{reads_stopped_fd_, POLLIN, 0};
            if (reads_stopped_fd_ >= 0 && ::poll(&told, 1, 0) > 0 && (told.revents & POLLIN))
                return std::unexpected(std::string("write to standard input stopped"));
            return std::unexpected("write to standard input failed: " + errno_text(e));
        }
        done += static_cast<std::size_t>(n);
    }
    close_stdin();
    return {};
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

std::optional<std::string> ChildProcess::read_stdout_line(std::stop_token stop) {
    const StopWatch watch(*this, std::move(stop));
    for (;;) {
        const std::size_t nl = stdout_buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = stdout_buffer_.substr(0, nl);
            stdout_buffer_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (stdout_ended_ || stdout_fd_ < 0) {
            if (stdout_buffer_.empty()) return std::nullopt;
            std::string line = std::move(stdout_buffer_);
            stdout_buffer_.clear();
            return line;
        }
        char chunk[4096];
        const ssize_t n = read_unless_stopped(stdout_fd_, reads_stopped_fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            stdout_ended_ = true;
            continue;
        }
        stdout_buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string ChildProcess::read_stderr_to_end(std::stop_token stop) {
    std::string out;
    if (stderr_fd_ < 0) return out;
    const StopWatch watch(*this, std::move(stop));
    char chunk[4096];
    for (;;) {
        const ssize_t n = read_unless_stopped(stderr_fd_, reads_stopped_fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

void ChildProcess::stop_reading() {
    const std::uint64_t one = 1;
    if (reads_stopped_fd_ >= 0) (void)!::write(reads_stopped_fd_, &one, sizeof one);
}

void ChildProcess::kill() {
    if (pid_ <= 0) return;
    // The group outlives its leader while the leader's children run; a group that is gone answers ESRCH.
    if (::kill(-pid_, SIGKILL) == 0) return;
    // A leader that left its group: through its descriptor, which never names another process, so without the
    // lock a wait under way holds.
    if (pidfd_ >= 0) {
        (void)::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
        return;
    }
    std::lock_guard lock(wait_mutex_);
    if (!exit_) (void)::kill(pid_, SIGKILL);
}

ChildExit ChildProcess::wait(std::stop_token stop) {
    // Watched before the lock is taken: a stop requested already kills the group here, and the kill may take it.
    const StopWatch watch(*this, std::move(stop));
    std::lock_guard lock(wait_mutex_);
    if (exit_) return *exit_;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    exit_ = exit_of(r, pid_, status);
    return *exit_;
}

std::optional<ChildExit> ChildProcess::try_wait() {
    std::lock_guard lock(wait_mutex_);
    if (exit_) return exit_;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return std::nullopt;
    exit_ = exit_of(r, pid_, status);
    return exit_;
}

namespace {

// Waits for the child to end and reaps it, or returns at once on a stop (the child then goes on unreaped).
void reap_unless_stopped(pid_t pid, std::stop_token stop) {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by its nature
    {
        std::stop_callback on_stop(stop, [wake] {
            const std::uint64_t one = 1;
            if (wake >= 0) (void)!::write(wake, &one, sizeof one);
        });
        int status = 0;
        while (!stop.stop_requested()) {
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r != 0 && !(r < 0 && errno == EINTR)) break;  // reaped, or not ours to reap
            pollfd watched[2] = {{wake, POLLIN, 0}, {ended, POLLIN, 0}};
            // Without a process descriptor (an old kernel) the child is looked at again now and then.
            (void)::poll(watched, ended >= 0 ? 2 : 1, ended >= 0 ? -1 : 200);
        }
    }
    if (ended >= 0) ::close(ended);
    if (wake >= 0) ::close(wake);
}

}  // namespace

std::expected<pid_t, SpawnFailure> spawn_detached(const std::vector<std::string>& argv, Owners& owners) {
    if (argv.empty() || argv.front().empty()) return std::unexpected(SpawnFailure{ENOENT});
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    give_only_standard_streams(actions);
    const ChildAttributes attr;
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, attr.get(), args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(SpawnFailure{rc});
    // The reaper is an owner of the program: its end stops the wait and leaves the program running on its own (it
    // was started to outlive this one); otherwise the ended program is reaped as soon as it ends.
    if (!start_owned_thread("child reaper", "qm-reaper", std::stop_source(),
                            [pid](std::stop_token stop) { reap_unless_stopped(pid, stop); }, EndStage::Threads,
                            owners)) {
        // Without a reaper the ended program stays a zombie until this one exits; the launch itself worked.
    }
    return pid;
}

void ignore_sigpipe_process_wide() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace qm::platform
