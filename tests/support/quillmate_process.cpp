#include "support/quillmate_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"

extern char** environ;

namespace qm::testsupport {

using namespace std::chrono_literals;

std::filesystem::path program() {
    const char* dir = std::getenv("QM_BINARY_DIR");
    return std::filesystem::path(dir ? dir : QM_BINARY_DIR) / "quillmate";
}

Process::Process(const std::vector<std::string>& args, const std::vector<std::string>& env, bool capture_stdout) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (capture_stdout) {
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (::posix_spawn(&pid_, program().c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        throw std::runtime_error("spawn failed");
    posix_spawn_file_actions_destroy(&actions);
    if (capture_stdout) {
        ::close(fds[1]);
        out_ = fds[0];
    }
}
Process::~Process() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
}
// Reads stdout until a line matches; the match.
std::optional<std::smatch> Process::read_until(const std::regex& pattern, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::size_t nl;
        while ((nl = buffer_.find('\n')) != std::string::npos) {
            line_ = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            std::smatch m;
            if (std::regex_search(line_, m, pattern)) return m;
        }
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buf[4096];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }
    return std::nullopt;
}
// The exit status when the process ends within the limit.
std::optional<int> Process::wait_exit(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// Sends one command call over the page bridge's WebSocket, as the page of the token's window.
bool invoke_over_bridge(int port, const std::string& token, const std::string& command) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    std::string host = "127.0.0.1:" + std::to_string(port);
    std::string upgrade = "GET /ipc?token=" + token + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                          "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
        ::close(fd);
        return false;
    }
    std::string payload = R"({"type":"invoke","id":1,"cmd":")" + command + R"(","args":{}})";
    std::string frame;
    frame.push_back(static_cast<char>(0x81));
    frame.push_back(static_cast<char>(0x80 | payload.size()));  // short text frame, masked
    const unsigned char mask[4] = {1, 2, 3, 4};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    bool sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    // The page stays until the program has taken the call: until its answer comes, or the program closes the
    // connection (a quit may end it first); 30 s at most.
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::string received;
    while (sent && received.find(R"("type":"response")") == std::string::npos) {
        using std::chrono::steady_clock;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;  // closed by the program
        received.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return sent;
}

std::size_t log_count(const std::filesystem::path& log, const std::string& fragment) {
    const std::string text = testsupport::read_text(log);
    std::size_t n = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
}

bool wait_for_log(const std::filesystem::path& log, const std::string& fragment, std::chrono::seconds limit,
                  std::size_t times) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (log_count(log, fragment) >= times) return true;
        std::this_thread::sleep_for(20ms);
    }
    return log_count(log, fragment) >= times;
}

}  // namespace qm::testsupport
