#pragma once
// Sound servers for the tests, each on a Unix socket of its own: a private PulseAudio server with a null sink (whose
// monitor is a source to record from), and one that takes every connection and never answers, as a hung server or a
// stale PULSE_SERVER does.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace qm::recording::testing {

// Whether a server listens on the Unix socket at `path`.
inline bool accepts_connections(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
}

class PrivateSoundServer {
public:
    // Returns once the server takes connections on its socket, or has ended, or 20 s have passed.
    explicit PrivateSoundServer(const std::filesystem::path& dir) : socket_(dir / "native") {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("HOME", dir.c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
            const std::string proto = "module-native-protocol-unix socket=" + socket_.string() + " auth-anonymous=1";
            ::execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                     "--disable-shm=yes", "--log-target=stderr", "--log-level=error", "-L",
                     "module-null-sink sink_name=quillmate_test", "-L", proto.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        testsupport::eventually([&] {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {  // it ended: it will never take a connection
                pid_ = -1;
                return true;
            }
            return running();
        }, std::chrono::seconds(20));
    }
    ~PrivateSoundServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return accepts_connections(socket_); }
    std::string address() const { return "unix:" + socket_.string(); }

private:
    std::filesystem::path socket_;
    pid_t pid_ = -1;
};

// Takes every connection on its socket and reads what comes, but never answers; release() (or the end of the
// server) closes the connections and the socket, after which a client's connect fails at once.
class SilentSoundServer {
public:
    explicit SilentSoundServer(const std::filesystem::path& socket) : socket_(socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
        (void)::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        (void)::listen(fd_, 16);
        if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentSoundServer() { release(); }
    std::string address() const { return "unix:" + socket_.string(); }
    std::size_t connections() const { return connections_.load(); }
    void release() {
        if (!thread_.joinable()) return;
        const char one = 1;
        (void)!::write(wake_[1], &one, 1);
        thread_.join();
        for (int& fd : wake_)
            if (fd >= 0) ::close(fd);
        std::filesystem::remove(socket_);
    }

private:
    void serve() {
        std::vector<int> open;
        for (;;) {
            std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
            for (int c : open) watched.push_back({c, POLLIN, 0});
            if (::poll(watched.data(), watched.size(), -1) < 0) continue;
            if (watched[0].revents) break;
            if (watched[1].revents & POLLIN) {
                if (const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) {
                    open.push_back(c);
                    ++connections_;
                }
            }
            for (std::size_t i = 2; i < watched.size(); ++i) {
                if (!watched[i].revents) continue;
                char buf[4096];
                if (::recv(watched[i].fd, buf, sizeof buf, 0) <= 0) {
                    ::close(watched[i].fd);
                    open.erase(std::find(open.begin(), open.end(), watched[i].fd));
                }
            }
        }
        for (int c : open) ::close(c);
        ::close(fd_);
    }

    std::filesystem::path socket_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<std::size_t> connections_{0};
    std::thread thread_;
};

}  // namespace qm::recording::testing
