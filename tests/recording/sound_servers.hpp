#pragma once
// A private PulseAudio server with a null sink (whose monitor is a source to record from) on a Unix socket of its own,
// for the tests. One that takes every connection and never answers, as a hung server or a stale PULSE_SERVER does,
// is the silent peer of support/fake_http_server.hpp on a Unix socket.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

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

}  // namespace qm::recording::testing
