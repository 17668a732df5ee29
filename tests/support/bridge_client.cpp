#include "support/bridge_client.hpp"

#include <utility>  // before asio on g++ 12

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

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
    for (const auto& field : res) answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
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

}  // namespace qm::testsupport
