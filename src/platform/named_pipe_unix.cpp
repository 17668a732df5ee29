#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/error.hpp"
#include "platform/named_pipe.hpp"

namespace qm::platform {

namespace {

constexpr std::string_view kNamespace = "\\\\.\\pipe\\";

std::string describe(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::expected<std::string, PipeOsError> socket_path(const std::string& pipe) {
    if (!pipe.starts_with(kNamespace) || pipe.size() == kNamespace.size() ||
        pipe.find_first_of("/\\", kNamespace.size()) != std::string::npos)
        return std::unexpected(PipeOsError{kErrorPathNotFound, "not a pipe name: " + pipe});
    auto folder = private_pipe_folder();
    if (!folder) return std::unexpected(PipeOsError{0, folder.error()});
    std::string path = *folder + "/" + pipe.substr(kNamespace.size());
    if (path.size() >= sizeof(sockaddr_un{}.sun_path))
        return std::unexpected(PipeOsError{kErrorPathNotFound, "pipe path too long: " + path});
    return path;
}

int wait_fd(int fd, short events, SteadyDeadline deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

class UnixPipeConnection final : public PipeConnection {
public:
    explicit UnixPipeConnection(int fd) : fd_(fd) {}
    ~UnixPipeConnection() override { ::close(fd_); }

    std::expected<void, PipeIoError> write_all(std::string_view bytes, SteadyDeadline deadline) override {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            int ready = wait_fd(fd_, POLLOUT, deadline);
            if (ready == 0) return std::unexpected(PipeIoError{true, "write timed out"});
            if (ready < 0) return std::unexpected(PipeIoError{false, describe(errno)});
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0)
                return std::unexpected(PipeIoError{false, n == 0 ? "write accepted no bytes" : describe(errno)});
            sent += static_cast<std::size_t>(n);
        }
        return {};
    }

    std::expected<std::size_t, PipeIoError> read_some(char* buffer, std::size_t capacity,
                                                      SteadyDeadline deadline) override {
        for (;;) {
            int ready = wait_fd(fd_, POLLIN, deadline);
            if (ready == 0) return std::unexpected(PipeIoError{true, "read timed out"});
            if (ready < 0) return std::unexpected(PipeIoError{false, describe(errno)});
            ssize_t n = ::recv(fd_, buffer, capacity, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n < 0) return std::unexpected(PipeIoError{false, describe(errno)});
            return static_cast<std::size_t>(n);
        }
    }

    std::optional<std::uint32_t> server_process_id() const override {
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return std::nullopt;
        if (peer.uid != ::getuid()) return std::nullopt;  // a peer of another user is no server of ours
        return static_cast<std::uint32_t>(peer.pid);
    }

private:
    int fd_;
};

class UnixNamedPipes final : public NamedPipes {
public:
    std::optional<std::vector<std::string>> list() override {
        auto folder = private_pipe_folder();
        if (!folder) return std::nullopt;
        DIR* dir = ::opendir(folder->c_str());
        if (!dir) return std::nullopt;
        std::vector<std::string> out;
        while (dirent* e = ::readdir(dir)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            out.push_back(std::string(kNamespace) + name);
        }
        ::closedir(dir);
        return out;
    }

    std::expected<PipeWait, PipeOsError> wait(const std::string& pipe, std::chrono::milliseconds) override {
        auto path = socket_path(pipe);
        if (!path) {
            if (path.error().code == kErrorPathNotFound) return PipeWait::NotReady;
            return std::unexpected(path.error());
        }
        struct stat st {};
        if (::stat(path->c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return PipeWait::NotReady;
        return PipeWait::Ready;
    }

    std::expected<std::unique_ptr<PipeConnection>, PipeOsError> open(const std::string& pipe) override {
        auto path = socket_path(pipe);
        if (!path) return std::unexpected(path.error());
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(PipeOsError{0, describe(errno)});
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path->c_str(), path->size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            int err = errno;
            ::close(fd);
            int code = 0;
            if (err == ENOENT || err == ECONNREFUSED) code = kErrorFileNotFound;
            else if (err == EAGAIN) code = kErrorPipeBusy;
            else if (err == EACCES || err == EPERM) code = kErrorAccessDenied;
            return std::unexpected(PipeOsError{code, describe(err)});
        }
        return std::make_unique<UnixPipeConnection>(fd);
    }
};

}  // namespace

TextOrError private_pipe_folder() {
    std::string folder;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime)
        folder = std::string(runtime) + "/quillmate-pipes";
    else
        folder = "/tmp/quillmate-pipes-" + std::to_string(::getuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected("cannot create pipe folder " + folder + ": " + describe(errno));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 0077) != 0)
        return std::unexpected("pipe folder " + folder + " is not a private folder of this user");
    return folder;
}

std::shared_ptr<NamedPipes> default_named_pipes() {
    static auto pipes = std::make_shared<UnixNamedPipes>();
    return pipes;
}

}  // namespace qm::platform
