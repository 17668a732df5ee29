#include "linux/unix_submit_server.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/pipe_names.hpp"

namespace wordlark {

namespace {

void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// Waits until `fd` is ready for `events` or the stop descriptor fires; false on time-out, stop or failure.
bool WaitReady(int fd, short events, int wakeFd, std::chrono::milliseconds limit) {
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        int n = ::poll(fds, 2, static_cast<int>(limit.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (fds[1].revents) return false;
        return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

}  // namespace

std::optional<std::string> PrivatePipeFolder(std::string* error) {
    std::string folder;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime)
        folder = std::string(runtime) + "/quillmate-pipes";
    else
        folder = "/tmp/quillmate-pipes-" + std::to_string(::getuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        SetError(error, "cannot create pipe folder " + folder + ": " + std::strerror(errno));
        return std::nullopt;
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 0077) != 0) {
        SetError(error, "pipe folder " + folder + " is not a private folder of this user");
        return std::nullopt;
    }
    return folder;
}

std::optional<std::string> SocketPathForPipe(const std::string& pipeName, std::string* error) {
    std::string prefix = kPipeNamespace;
    if (pipeName.rfind(prefix, 0) != 0 || pipeName.size() == prefix.size() ||
        pipeName.find_first_of("/\\", prefix.size()) != std::string::npos) {
        SetError(error, "not a pipe name: " + pipeName);
        return std::nullopt;
    }
    auto folder = PrivatePipeFolder(error);
    if (!folder) return std::nullopt;
    std::string path = *folder + "/" + pipeName.substr(prefix.size());
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        SetError(error, "pipe path too long: " + path);
        return std::nullopt;
    }
    return path;
}

UnixSubmitServer::UnixSubmitServer(SubmitTextFn submit) : submit_(std::move(submit)) {}

UnixSubmitServer::~UnixSubmitServer() { Stop(); }

bool UnixSubmitServer::Start(const std::string& pipeName, std::string* error) {
    if (worker_.joinable()) return true;
    auto path = SocketPathForPipe(pipeName, error);
    if (!path) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path->c_str(), path->size() + 1);

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetError(error, std::string("socket: ") + std::strerror(errno));
        return false;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EADDRINUSE) {
            SetError(error, std::string("bind: ") + std::strerror(errno));
            ::close(fd);
            return false;
        }
        // Only the first instance of a name may serve it: a live server keeps it, a stale socket file is replaced.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0) ::close(probe);
        if (live) {
            ::close(fd);
            SetError(error, "pipe " + pipeName + " is already served");
            return false;
        }
        ::unlink(path->c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            SetError(error, std::string("bind: ") + std::strerror(errno));
            ::close(fd);
            return false;
        }
    }
    ::chmod(path->c_str(), 0600);
    if (::listen(fd, 4) != 0) {
        SetError(error, std::string("listen: ") + std::strerror(errno));
        ::close(fd);
        ::unlink(path->c_str());
        return false;
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    listenFd_ = fd;
    socketPath_ = *path;
    stop_ = false;
    worker_ = std::thread([this] { Loop(); });
    return true;
}

void UnixSubmitServer::Stop() {
    if (!worker_.joinable()) return;
    stop_ = true;
    std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    worker_.join();
    ::close(listenFd_);
    ::close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
    ::unlink(socketPath_.c_str());
}

void UnixSubmitServer::Loop() {
    while (!stop_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents || stop_) break;
        int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid())
            Serve(client);
        ::close(client);
    }
}

void UnixSubmitServer::Serve(int client) {
    auto deadline = std::chrono::steady_clock::now() + kServerIoLimit;
    auto left = [&] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    ReadFn read = [&](char* buffer, std::size_t capacity) -> ReadChunk {
        if (!WaitReady(client, POLLIN, wakeFd_, left())) return {ReadOutcome::Failed, 0};
        ssize_t n = ::recv(client, buffer, capacity, 0);
        if (n < 0) return {ReadOutcome::Failed, 0};
        return {n == 0 ? ReadOutcome::End : ReadOutcome::Data, static_cast<std::size_t>(n)};
    };
    std::string line;
    if (!ReadRequestLine(read, [&] { return stop_.load(); }, line)) return;
    auto response = HandleSubmitRequest(line, &submit_);
    if (!response) return;
    auto writeDeadline = std::chrono::steady_clock::now() + kServerIoLimit;
    std::size_t sent = 0;
    while (sent < response->size()) {
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(writeDeadline -
                                                                               std::chrono::steady_clock::now());
        if (remaining.count() <= 0 || !WaitReady(client, POLLOUT, wakeFd_, remaining)) return;
        ssize_t n = ::send(client, response->data() + sent, response->size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
}

}  // namespace wordlark
