#include "support/phone_ws_client.hpp"

#include <utility>  // before asio on g++ 12

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <future>
#include <stdexcept>
#include <thread>

namespace qm::testsupport {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// The context of one exchange on a thread of its own; stopped (and joined) before the objects of the exchange go.
class Runner {
public:
    Runner() : work_(net::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~Runner() { stop(); }
    void stop() {
        if (!thread_.joinable()) return;
        work_.reset();
        io_.stop();
        thread_.join();
    }
    net::io_context& io() { return io_; }

private:
    net::io_context io_;
    net::executor_work_guard<net::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace

std::optional<std::string> phone_first_answer(std::uint16_t port, const std::string& source, const std::string& first,
                                              std::chrono::milliseconds limit) {
    Runner runner;
    ssl::context context(ssl::context::tls_client);
    context.set_verify_mode(ssl::verify_none);
    websocket::stream<beast::ssl_stream<tcp::socket>> ws(runner.io(), context);
    std::optional<std::string> answer;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto wait = [&](auto future) {
        if (future.wait_until(deadline) != std::future_status::ready) throw std::runtime_error("no answer in time");
        return future.get();
    };
    try {
        auto& socket = beast::get_lowest_layer(ws);
        socket.open(tcp::v4());
        socket.bind(tcp::endpoint(net::ip::make_address_v4(source), 0));
        wait(socket.async_connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), net::use_future));
        SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
        wait(ws.next_layer().async_handshake(ssl::stream_base::client, net::use_future));
        wait(ws.async_handshake("localhost:" + std::to_string(port), "/ws", net::use_future));
        ws.text(true);
        wait(ws.async_write(net::buffer(first), net::use_future));
        beast::flat_buffer buffer;
        wait(ws.async_read(buffer, net::use_future));
        answer = beast::buffers_to_string(buffer.data());
    } catch (const std::exception&) {
    }
    // Nothing of the exchange runs any more once the context has stopped; then the stream goes.
    runner.stop();
    return answer;
}

}  // namespace qm::testsupport
