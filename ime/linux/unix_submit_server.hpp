#pragma once
// The submit pipe served over a Unix socket. A pipe name "\\.\pipe\<name>" is the socket "<name>" in the user's
// private pipe folder ($XDG_RUNTIME_DIR/quillmate-pipes, else /tmp/quillmate-pipes-<uid>; mode 0700, owned by the
// user). One connection at a time, one request line and one response line each; clients of another user are
// refused by their peer credentials; every read and write has a time limit.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "core/submit_protocol.hpp"

namespace wordlark {

// The private pipe folder, created when missing; none when it cannot be made private to this user.
std::optional<std::string> PrivatePipeFolder(std::string* error = nullptr);
// The socket path of a pipe name ("\\.\pipe\X" -> "<folder>/X").
std::optional<std::string> SocketPathForPipe(const std::string& pipeName, std::string* error = nullptr);

inline constexpr std::chrono::milliseconds kServerIoLimit{2000};

class UnixSubmitServer {
public:
    explicit UnixSubmitServer(SubmitTextFn submit);
    ~UnixSubmitServer();
    UnixSubmitServer(const UnixSubmitServer&) = delete;
    UnixSubmitServer& operator=(const UnixSubmitServer&) = delete;

    // Binds the pipe and starts the worker. Refuses a name that another live server already holds.
    bool Start(const std::string& pipeName, std::string* error = nullptr);
    // Stops the worker and removes the socket; returns once the worker has ended.
    void Stop();
    const std::string& SocketPath() const { return socketPath_; }

private:
    void Loop();
    void Serve(int client);

    SubmitTextFn submit_;
    std::atomic<bool> stop_{false};
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::string socketPath_;
    std::thread worker_;
};

}  // namespace wordlark
