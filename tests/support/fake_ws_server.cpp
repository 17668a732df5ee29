#include "support/fake_ws_server.hpp"

#include <utility>  // before asio on g++ 12

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <sys/socket.h>

#include "support/temp_dir.hpp"

namespace qm::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

const TestCertificate& test_certificate() {
    static TestCertificate cert = [] {
        // Made once for the whole process, so not under the TMPDIR of whichever test asks first: that test's fixture
        // deletes its folder at its end, and the later servers of the process would find no certificate.
        std::string pattern = std::string(P_tmpdir) + "/qm-test-cert-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for the test certificate");
        static const struct Remove {
            std::filesystem::path dir;
            ~Remove() {
                std::error_code ec;
                std::filesystem::remove_all(dir, ec);
            }
        } made{pattern};
        TestCertificate c{made.dir / "cert.pem", made.dir / "key.pem"};
        const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                c.key.string() + "' -out '" + c.cert.string() + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make the test certificate");
        ::setenv("SSL_CERT_FILE", c.cert.c_str(), 1);
        return c;
    }();
    return cert;
}

struct FakeWsServer::Impl {
    bool tls;
    Script script;
    std::optional<int> refuse;
    asio::io_context io;
    asio::ssl::context ssl{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread accept_thread;
    std::mutex mutex;
    std::condition_variable stopping_cv;
    bool stopping = false;
    std::vector<std::shared_ptr<tcp::socket>> sockets;
    std::vector<std::thread> threads;
    std::atomic<int> count{0};

    void wait_stop() {
        std::unique_lock lock(mutex);
        stopping_cv.wait(lock, [&] { return stopping; });
    }
};

namespace {

template <class Stream>
class Peer final : public WsPeer {
public:
    Peer(Stream& ws, FakeWsServer::Impl& impl) : ws_(ws), impl_(impl) {}
    std::optional<WsMessage> read() override {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws_.read(buffer, ec);
        if (ec) return std::nullopt;
        return WsMessage{ws_.got_binary(), beast::buffers_to_string(buffer.data())};
    }
    void send_binary(const std::vector<std::uint8_t>& data) override {
        beast::error_code ec;
        ws_.binary(true);
        ws_.write(asio::buffer(data), ec);
    }
    void send_text(const std::string& text) override {
        beast::error_code ec;
        ws_.text(true);
        ws_.write(asio::buffer(text), ec);
    }
    void close() override {
        beast::error_code ec;
        ws_.close(websocket::close_code::normal, ec);
    }
    void drop() override {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    }
    void stall() override { impl_.wait_stop(); }

private:
    Stream& ws_;
    FakeWsServer::Impl& impl_;
};

template <class Stream, class Next>
void serve(FakeWsServer::Impl& impl, Next& next) {
    Stream ws(next);
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(ws.next_layer(), buffer, req, ec);
    if (ec) return;
    if (impl.refuse) {
        http::response<http::string_body> res{static_cast<http::status>(*impl.refuse), req.version()};
        res.body() = "refused";
        res.prepare_payload();
        http::write(ws.next_layer(), res, ec);
        return;
    }
    ws.accept(req, ec);
    if (ec) return;
    Peer<Stream> peer(ws, impl);
    peer.target = std::string(req.target());
    for (const auto& f : req) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        peer.headers[name] = std::string(f.value());
    }
    impl.script(peer);
}

}  // namespace

FakeWsServer::FakeWsServer(bool tls, Script script, std::optional<int> refuse_status)
    : impl_(std::make_unique<Impl>()) {
    impl_->tls = tls;
    impl_->script = std::move(script);
    impl_->refuse = refuse_status;
    if (tls) {
        const auto& c = test_certificate();
        impl_->ssl.use_certificate_chain_file(c.cert.string());
        impl_->ssl.use_private_key_file(c.key.string(), asio::ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->accept_thread = std::thread([impl = impl_.get()] {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(impl->io);
            beast::error_code ec;
            impl->acceptor.accept(*socket, ec);
            if (ec) return;
            std::lock_guard lock(impl->mutex);
            if (impl->stopping) return;
            ++impl->count;
            impl->sockets.push_back(socket);
            impl->threads.emplace_back([impl, socket] {
                if (impl->tls) {
                    beast::ssl_stream<tcp::socket&> tls_stream(*socket, impl->ssl);
                    beast::error_code ec;
                    tls_stream.handshake(asio::ssl::stream_base::server, ec);
                    if (ec) return;
                    serve<websocket::stream<beast::ssl_stream<tcp::socket&>&>>(*impl, tls_stream);
                } else {
                    serve<websocket::stream<tcp::socket&>>(*impl, *socket);
                }
            });
        }
    });
}

FakeWsServer::~FakeWsServer() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        beast::error_code ec;
        ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
        for (auto& s : impl_->sockets) {
            s->shutdown(tcp::socket::shutdown_both, ec);
        }
    }
    impl_->stopping_cv.notify_all();
    impl_->accept_thread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        threads.swap(impl_->threads);
    }
    for (auto& t : threads) t.join();
    beast::error_code ec;
    impl_->acceptor.close(ec);
}

std::string FakeWsServer::host_port() const {
    return "127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

int FakeWsServer::connections() const { return impl_->count; }

}  // namespace qm::testsupport
