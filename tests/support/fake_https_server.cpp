#include "support/fake_https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/fake_http_server.hpp"
#include "support/fake_ws_server.hpp"

namespace qm::testsupport {

struct FakeHttpsServer::Impl {
    Handler handler;
    SSL_CTX* ctx = nullptr;
    int listener = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<std::string> targets;

    void serve(int fd) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            const auto first = head.find(' ');
            const auto second = head.find(' ', first + 1);
            std::string target = first == std::string::npos ? "" : head.substr(first + 1, second - first - 1);
            {
                std::lock_guard lock(mutex);
                targets.push_back(target);
            }
            HttpsReply reply = handler(target);
            // The delay is the server's own pace, in real time however busy the machine; the server's end cuts it.
            const auto answer_at = std::chrono::steady_clock::now() + reply.delay;
            while (std::chrono::steady_clock::now() < answer_at && !stopping)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " + reply.content_type +
                              "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                              "\r\nConnection: close\r\n\r\n";
            out += reply.cut_after == std::string::npos ? reply.body : reply.body.substr(0, reply.cut_after);
            std::size_t done = 0;
            while (done < out.size()) {
                int n = SSL_write(ssl, out.data() + done,
                                  static_cast<int>(std::min<std::size_t>(out.size() - done, 1 << 16)));
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            if (reply.cut_after == std::string::npos) SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(fd);
    }
};

FakeHttpsServer::FakeHttpsServer(Handler handler) : impl_(std::make_unique<Impl>()) {
    const auto& cert = test_certificate();
    ::signal(SIGPIPE, SIG_IGN);  // a client that gave up must not end the test process
    impl_->handler = std::move(handler);
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(impl_->ctx, cert.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(impl_->ctx, cert.key.c_str(), SSL_FILETYPE_PEM);
    impl_->listener = listen_on_loopback(impl_->port);
    impl_->thread = std::thread([impl = impl_.get()] {
        while (!impl->stopping) {
            pollfd p{impl->listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept(impl->listener, nullptr, nullptr);
            if (fd < 0) continue;
            impl->serve(fd);
        }
    });
}

FakeHttpsServer::~FakeHttpsServer() {
    impl_->stopping = true;
    impl_->thread.join();
    ::close(impl_->listener);
    SSL_CTX_free(impl_->ctx);
}

std::string FakeHttpsServer::host_port() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> FakeHttpsServer::targets() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->targets;
}

}  // namespace qm::testsupport
