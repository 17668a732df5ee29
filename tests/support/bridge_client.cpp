#include "support/bridge_client.hpp"

#include <utility>  // before asio on g++ 12

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include "core/utf.hpp"

namespace qm::testsupport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

std::string HttpAnswer::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (beast::iequals(k, name)) return v;
    return {};
}

std::string token_of(const std::string& url) {
    auto pos = url.find("#qm-token=");
    return pos == std::string::npos ? std::string() : url.substr(pos + 10);
}

std::string chinese_text(int seed, std::size_t chars) {
    std::string out;
    out.reserve(chars * 3);
    for (std::size_t k = 0; k < chars; ++k)
        utf::append_utf8(out, U'\u4e00' + static_cast<char32_t>((static_cast<std::size_t>(seed) * 131 + k) % 20'000));
    return out;
}

namespace {

HttpAnswer get(uint16_t port, const std::string& target, std::optional<std::string> host,
               std::optional<std::string> origin, std::optional<std::string> accept_encoding) {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(5));
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host.value_or("127.0.0.1:" + std::to_string(port)));
    if (origin && !origin->empty()) req.set(http::field::origin, *origin);
    if (accept_encoding) req.set(http::field::accept_encoding, *accept_encoding);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(stream, buffer, res, ec);
    HttpAnswer answer;
    if (ec) return answer;
    answer.status = static_cast<int>(res.result_int());
    answer.body = res.body();
    for (const auto& field : res)
        answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return answer;
}

}  // namespace

HttpAnswer http_get(uint16_t port, const std::string& target, std::optional<std::string> host,
                    std::optional<std::string> origin) {
    return get(port, target, std::move(host), std::move(origin), std::nullopt);
}

HttpAnswer http_get_encoded(uint16_t port, const std::string& target, const std::string& accept_encoding) {
    return get(port, target, std::nullopt, std::nullopt, accept_encoding);
}

HttpAnswer http_request(uint16_t port, const std::string& method, const std::string& target, const std::string& body) {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.body() = body;
    req.prepare_payload();
    beast::error_code ec;
    http::write(stream, req, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res, ec);
    HttpAnswer answer;
    if (ec) return answer;
    answer.status = static_cast<int>(res.result_int());
    answer.body = res.body();
    return answer;
}

struct BridgeClient::Impl {
    net::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};

    // One frame, read asynchronously so that the deadline holds (a timed-out stream is closed afterwards).
    std::optional<std::string> read(std::chrono::steady_clock::time_point deadline, beast::error_code& ec) {
        beast::flat_buffer buffer;
        beast::get_lowest_layer(ws).expires_at(deadline);
        ws.async_read(buffer, [&](beast::error_code e, std::size_t) { ec = e; });
        ioc.restart();
        ioc.run();
        if (ec) return std::nullopt;
        return beast::buffers_to_string(buffer.data());
    }
};

BridgeClient::BridgeClient() : impl_(std::make_unique<Impl>()) {}
BridgeClient::~BridgeClient() {
    beast::error_code ec;
    impl_->ws.next_layer().socket().close(ec);
}

std::unique_ptr<BridgeClient> BridgeClient::connect(uint16_t port, const std::string& token,
                                                    std::optional<std::string> host,
                                                    std::optional<std::string> origin, UpgradeRefusal* refusal) {
    std::unique_ptr<BridgeClient> client(new BridgeClient());
    auto& ws = client->impl_->ws;
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(5));
    beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    std::string own = "127.0.0.1:" + std::to_string(port);
    std::string host_value = host.value_or(own);
    std::string origin_value = origin.value_or("http://" + own);
    ws.set_option(websocket::stream_base::decorator([origin_value](websocket::request_type& req) {
        if (!origin_value.empty()) req.set(http::field::origin, origin_value);
    }));
    websocket::response_type res;
    beast::error_code ec;
    std::string target = token.empty() ? std::string("/ipc") : "/ipc?token=" + token;
    ws.handshake(res, host_value, target, ec);
    if (ec) {
        if (refusal) {
            // Ask once more with a plain upgrade request to read the server's refusal.
            net::io_context ioc;
            beast::tcp_stream stream(ioc);
            stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
            http::request<http::empty_body> req{http::verb::get, target, 11};
            req.set(http::field::host, host_value);
            if (!origin_value.empty()) req.set(http::field::origin, origin_value);
            req.set(http::field::connection, "Upgrade");
            req.set(http::field::upgrade, "websocket");
            req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
            req.set(http::field::sec_websocket_version, "13");
            http::write(stream, req);
            beast::flat_buffer buffer;
            http::response<http::string_body> answer;
            beast::error_code read_ec;
            http::read(stream, buffer, answer, read_ec);
            if (!read_ec) {
                refusal->status = static_cast<int>(answer.result_int());
                refusal->body = answer.body();
            }
        }
        return nullptr;
    }
    beast::get_lowest_layer(ws).expires_never();
    ws.read_message_max(64 * 1024 * 1024);
    return client;
}

std::unique_ptr<BridgeClient> BridgeClient::connect_page(const std::string& page_url) {
    // http://127.0.0.1:<port>/<path>
    const std::string prefix = "http://127.0.0.1:";
    if (!page_url.starts_with(prefix)) return nullptr;
    const auto port = static_cast<uint16_t>(std::stoi(page_url.substr(prefix.size())));
    return connect(port, token_of(page_url));
}

void BridgeClient::send_text(const std::string& text) {
    impl_->ws.text(true);
    beast::get_lowest_layer(impl_->ws).expires_after(std::chrono::seconds(5));
    beast::error_code ec;
    impl_->ws.write(net::buffer(text), ec);
}

uint64_t BridgeClient::send_invoke(const std::string& cmd, const nlohmann::json& args) {
    uint64_t id = next_id_++;
    send_text(nlohmann::json{{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    return id;
}

std::optional<nlohmann::json> BridgeClient::next_frame(int timeout_ms) {
    if (!kept_.empty()) {
        auto f = kept_.front();
        kept_.erase(kept_.begin());
        return f;
    }
    beast::error_code ec;
    auto text = impl_->read(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms), ec);
    if (!text) return std::nullopt;
    return nlohmann::json::parse(*text, nullptr, false);
}

std::optional<nlohmann::json> BridgeClient::response_to(uint64_t id, int timeout_ms) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if ((*it)["type"] == "response" && (*it)["id"] == id) {
            auto f = *it;
            kept_.erase(it);
            return f;
        }
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        beast::error_code ec;
        auto text = impl_->read(deadline, ec);
        if (!text) return std::nullopt;
        auto f = nlohmann::json::parse(*text, nullptr, false);
        if (f.is_object() && f["type"] == "response" && f["id"] == id) return f;
        kept_.push_back(f);
    }
    return std::nullopt;
}

std::optional<nlohmann::json> BridgeClient::call(const std::string& cmd, const nlohmann::json& args,
                                                 int timeout_ms) {
    return response_to(send_invoke(cmd, args), timeout_ms);
}

bool BridgeClient::closed_by_server(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        beast::error_code ec;
        auto text = impl_->read(deadline, ec);
        if (!text) return ec != beast::error::timeout;
    }
    return false;
}

// A page on a bare socket: the upgrade is written and read by hand.
struct RawPage::Impl {
    net::io_context ioc;
    tcp::socket socket{ioc};
};

RawPage::RawPage(uint16_t port, const std::string& token, int receive_buffer) : impl_(std::make_unique<Impl>()) {
    auto& socket = impl_->socket;
    socket.open(tcp::v4());
    if (receive_buffer > 0) socket.set_option(net::socket_base::receive_buffer_size(receive_buffer));
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    timeval limit{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string own = "127.0.0.1:" + std::to_string(port);
    send("GET /ipc?token=" + token + " HTTP/1.1\r\nHost: " + own + "\r\nOrigin: http://" + own +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: cXVpbGxtYXRlIHBhZ2Uh\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    char c;
    boost::system::error_code ec;
    while (!head.ends_with("\r\n\r\n") && net::read(socket, net::buffer(&c, 1), ec) == 1) head += c;
    upgraded_ = head.starts_with("HTTP/1.1 101");
}

RawPage::~RawPage() {
    boost::system::error_code ec;
    impl_->socket.close(ec);
}

bool RawPage::upgraded() const { return upgraded_; }

void RawPage::send(const std::string& bytes) { net::write(impl_->socket, net::buffer(bytes)); }

bool RawPage::take(std::size_t n) {
    std::string chunk(n, '\0');
    boost::system::error_code ec;
    const std::size_t got = impl_->socket.read_some(net::buffer(chunk), ec);
    if (ec == net::error::eof || ec == net::error::connection_reset) closed_ = true;
    if (ec || got == 0) return false;
    pending_.append(chunk, 0, got);
    collect();
    return true;
}

void RawPage::collect() {
    for (;;) {
        if (pending_.size() < 2) return;
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(pending_[i]); };
        std::size_t head = 2;
        std::uint64_t size = byte(1) & 0x7f;
        if (size == 126) {
            head = 4;
            if (pending_.size() < head) return;
            size = (std::uint64_t(byte(2)) << 8) | byte(3);
        } else if (size == 127) {
            head = 10;
            if (pending_.size() < head) return;
            size = 0;
            for (std::size_t i = 2; i < 10; ++i) size = (size << 8) | byte(i);
        }
        if (pending_.size() < head + size) return;
        if ((byte(0) & 0x0f) == 0x1) messages.push_back(pending_.substr(head, size));
        pending_.erase(0, head + size);
    }
}

std::string page_call_frame(uint64_t id, const std::string& cmd, const nlohmann::json& args) {
    const std::string payload = nlohmann::json{{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump();
    std::string frame(1, '\x81');
    if (payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xff);
    }
    const char mask[4] = {'\x1b', '\x5e', '\x7a', '\x33'};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

}  // namespace qm::testsupport
