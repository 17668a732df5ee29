#include "remote_server/h2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <map>

namespace qm::remote {

namespace {

constexpr std::size_t kMaxRequestHeaderBytes = 8 * 1024;

struct Stream {
    std::string method;
    std::string path;
    std::size_t header_bytes = 0;
    std::string status;
    std::string length;
    RouteResponse response;
    std::size_t offset = 0;
};

}  // namespace

struct H2Session::Impl {
    RouteFn route;
    nghttp2_session* session = nullptr;
    std::map<std::int32_t, Stream> streams;
    bool failed = false;

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
            self->streams[frame->hd.stream_id];
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void* user) {
        auto* self = static_cast<Impl*>(user);
        auto it = self->streams.find(frame->hd.stream_id);
        if (it == self->streams.end()) return 0;
        it->second.header_bytes += namelen + valuelen;
        if (it->second.header_bytes > kMaxRequestHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":method") it->second.method = v;
        else if (n == ":path") it->second.path = v;
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source*, void* user) {
        auto* self = static_cast<Impl*>(user);
        auto it = self->streams.find(stream_id);
        if (it == self->streams.end()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        Stream& s = it->second;
        const std::size_t left = s.response.body.size() - s.offset;
        const std::size_t n = std::min(left, length);
        std::memcpy(buf, s.response.body.data() + s.offset, n);
        s.offset += n;
        if (s.offset == s.response.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    void respond(std::int32_t stream_id) {
        auto it = streams.find(stream_id);
        if (it == streams.end()) return;
        Stream& s = it->second;
        s.response = route(s.method, s.path);
        if (s.response.websocket) {
            // No WebSocket over HTTP/2 here: the phone page opens it over HTTP/1.1.
            s.response = RouteResponse{};
            s.response.status = 400;
        }
        const bool head = s.method == "HEAD";
        s.status = std::to_string(s.response.status);
        s.length = std::to_string(s.response.body.size());
        std::vector<nghttp2_nv> headers;
        auto add = [&](const char* name, const std::string& value) {
            headers.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                                         reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
                                         std::strlen(name), value.size(), NGHTTP2_NV_FLAG_NONE});
        };
        static const std::string allow = "GET, HEAD";
        add(":status", s.status);
        if (!s.response.content_type.empty()) add("content-type", s.response.content_type);
        if (s.response.allow_get_head) add("allow", allow);
        add("content-length", s.length);
        if (head || s.response.body.empty()) {
            nghttp2_submit_response(session, stream_id, headers.data(), headers.size(), nullptr);
            return;
        }
        nghttp2_data_provider provider{};
        provider.read_callback = &Impl::read_body;
        nghttp2_submit_response(session, stream_id, headers.data(), headers.size(), &provider);
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<Impl*>(user);
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
            self->respond(frame->hd.stream_id);
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*) {
        return 0;  // request bodies are not read (every route is GET or HEAD)
    }

    static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
        static_cast<Impl*>(user)->streams.erase(stream_id);
        return 0;
    }
};

H2Session::H2Session(RouteFn route) : impl_(std::make_unique<Impl>()) {
    impl_->route = std::move(route);
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Impl::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Impl::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Impl::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Impl::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Impl::on_stream_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_deflate_dynamic_table_size(option, 4096);
    if (nghttp2_session_server_new2(&impl_->session, callbacks, impl_.get(), option) != 0) impl_->failed = true;
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (impl_->session) {
        nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 32},
                                             {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxRequestHeaderBytes}};
        nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, settings, 2);
    }
}

H2Session::~H2Session() {
    if (impl_->session) nghttp2_session_del(impl_->session);
}

bool H2Session::receive(std::string_view bytes) {
    if (impl_->failed || !impl_->session) return false;
    const auto n = nghttp2_session_mem_recv(impl_->session, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (n < 0) impl_->failed = true;
    return !impl_->failed;
}

std::string H2Session::take_output() {
    std::string out;
    if (!impl_->session) return out;
    for (;;) {
        const uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(impl_->session, &data);
        if (n <= 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (out.size() > 1024 * 1024) break;
    }
    return out;
}

bool H2Session::alive() const {
    return impl_->session && !impl_->failed &&
           (nghttp2_session_want_read(impl_->session) || nghttp2_session_want_write(impl_->session));
}

}  // namespace qm::remote
