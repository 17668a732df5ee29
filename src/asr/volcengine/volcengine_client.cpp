#include "asr/volcengine/volcengine_client.hpp"

#include <cstdlib>

#include "asr/volcengine/volcengine_protocol.hpp"
#include "asr/stream_handlers.hpp"
#include "asr/ws_connection.hpp"
#include "net/http_client.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "core/uuid.hpp"
#include "logging/logger.hpp"

namespace qm::asr {
using namespace qm::text;

using namespace std::chrono;

namespace {
constexpr std::string_view kDefaultResource = "volc.seedasr.sauc.duration";
}  // namespace

std::string volcengine_host() {
    const char* env = std::getenv(kVolcengineHostEnv);
    if (env && !trim(env).empty()) return std::string(trim(env));
    return std::string(kVolcengineDefaultHost);
}

std::string normalize_volcengine_resource_id(std::string_view id) {
    std::string t(trim(id));
    if (t.empty() || t.starts_with("Speech_Recognition_Seed_streaming")) return std::string(kDefaultResource);
    return t;
}

std::shared_ptr<VolcengineClient> VolcengineClient::create(creds::VolcengineAsrConfig config,
                                                           std::vector<vocab::HotwordEntry> hotwords,
                                                           VolcengineOptions options) {
    return std::shared_ptr<VolcengineClient>(
        new VolcengineClient(std::move(config), std::move(hotwords), std::move(options)));
}

VolcengineClient::VolcengineClient(creds::VolcengineAsrConfig config, std::vector<vocab::HotwordEntry> hotwords,
                                   VolcengineOptions options)
    : config_(std::move(config)),
      hotwords_(std::move(hotwords)),
      clock_(options.clock ? options.clock : system_clock()),
      host_(options.host ? *options.host : volcengine_host()) {}

VolcengineClient::~VolcengineClient() {
    std::shared_ptr<WsConnection> writer;
    {
        std::lock_guard lock(mutex_);
        writer = std::move(writer_);
    }
    if (writer) writer->abort();
}

void VolcengineClient::set_transcript_listener(Listener listener) {
    {
        std::lock_guard lock(mutex_);
        delivered_.clear();
    }
    std::lock_guard lock(listener_mutex_);
    listener_ = std::move(listener);
}

std::uint64_t VolcengineClient::since_connected_ms() const { return elapsed_ms(*clock_, connected_at_); }

std::expected<void, AsrError> VolcengineClient::connect(std::stop_token stop) {
    if (config_.app_key.empty() || config_.access_key.empty() || config_.resource_id.empty())
        return std::unexpected(AsrError::not_configured());
    const std::string connect_id = uuid_v4();
    auto url = parse_ws_url("wss://" + host_ + std::string(kVolcenginePath));
    if (!url) return std::unexpected(AsrError::connect(url.error()));
    std::vector<std::pair<std::string, std::string>> headers = {{"X-Api-App-Key", config_.app_key},
                                                                {"X-Api-Access-Key", config_.access_key},
                                                                {"X-Api-Resource-Id", config_.resource_id},
                                                                {"X-Api-Connect-Id", connect_id}};
    for (const auto& [n, v] : headers)
        if (!net::is_valid_header_value(v)) return std::unexpected(AsrError::connect("failed to parse header value"));

    std::shared_ptr<Event> closed = std::make_shared<Event>();
    {
        std::lock_guard lock(mutex_);
        closed_ = closed;
    }
    // The session's stop ends this connect (the socket's steps and the wait for the first answer) wherever it
    // stands, a stop that came before it began included.
    std::stop_callback end_on_stop(stop, [closed] { closed->set(); });
    auto opened = ws_connect(*url, headers, kMaxServerMessage, closed->token());
    if (!opened) {
        const auto& f = opened.error();
        if (f.http_status && (*f.http_status == 401 || *f.http_status == 403))
            return std::unexpected(AsrError::credentials_rejected(static_cast<std::uint16_t>(*f.http_status)));
        return std::unexpected(AsrError::connect(f.text));
    }
    auto conn = *opened;
    auto outcome = std::make_shared<Outcome>();
    std::shared_ptr<Outcome> old_sender;
    std::shared_ptr<WsConnection> old_writer;
    std::uint32_t sequence = 0;
    {
        std::lock_guard lock(mutex_);
        old_sender = std::exchange(sender_, outcome);
        buffer_.clear();
        partial_.clear();
        delivered_.clear();
        connected_at_ = clock_->steady_now();
        bytes_sent_ = frames_sent_ = 0;
        next_sequence_ = 1;
        active_ = true;
        old_writer = std::exchange(writer_, conn);
        queue_open_ = true;
        pending_ = 0;
        sequence = next_sequence_++;
    }
    if (old_sender) old_sender->drop();  // an earlier waiter gets no outcome
    if (old_writer) old_writer->close();
    receiver_.reset(outcome);

    const std::string body = volcengine::build_full_request(hotwords_, connect_id).dump();
    auto frame = volcengine::encode_frame(volcengine::kFullClientRequest, volcengine::kFlagsSequence,
                                          volcengine::kSerializationJson,
                                          std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                                          static_cast<std::int32_t>(sequence));
    StreamCallbacks<VolcengineClient> reading{
        weak_from_this(),
        "[asr]",
        [](VolcengineClient& self, bool binary, std::string data) {
            if (binary) self.on_binary(data);
        },
        [](VolcengineClient& self, const AsrError& failure) { self.end_without_final(failure); },
        // A connection that ends without a closing frame fails at once, keeping the partial text, like a read error.
        [mine = std::weak_ptr<WsConnection>(conn)](VolcengineClient& self) {
            std::lock_guard lock(self.mutex_);
            return self.active_ && self.writer_ == mine.lock();
        }};
    const auto opening = open_stream(*conn, *clock_, true, std::move(frame), *closed, std::move(reading));
    if (!opening.left) return std::unexpected(AsrError::connect("websocket not open"));
    if (opening.error) return std::unexpected(AsrError::connect(*opening.error));
    return {};
}

void VolcengineClient::queue_frame(std::shared_ptr<WsConnection> conn, std::uint32_t sequence,
                                   std::vector<std::uint8_t> bytes) {
    ++pending_;
    auto frame = volcengine::encode_frame(volcengine::kAudioOnlyRequest, volcengine::kFlagsSequence,
                                          volcengine::kSerializationNone, bytes, static_cast<std::int32_t>(sequence));
    std::weak_ptr<VolcengineClient> weak = weak_from_this();
    conn->send(true, std::move(frame), [weak, sequence](std::optional<std::string> error) {
        auto self = weak.lock();
        if (error)
            log::error("[asr] audio frame seq={} send 失败: {}", sequence,
                       asr_error_message(AsrError::connect(*error)));
        if (self) self->frame_done();
    });
}

void VolcengineClient::frame_done() {
    if (--pending_ == 0) {
        std::lock_guard lock(drained_mutex_);
        drained_->set();
    }
}

void VolcengineClient::push(std::span<const std::uint8_t> pcm) {
    // Frames are cut and queued under the state lock, so that they leave in sequence order.
    std::lock_guard lock(mutex_);
    if (!active_) return;
    buffer_.insert(buffer_.end(), pcm.begin(), pcm.end());
    std::size_t offset = 0;
    while (buffer_.size() - offset >= kVolcengineFrameBytes) {
        std::vector<std::uint8_t> piece(buffer_.begin() + static_cast<std::ptrdiff_t>(offset),
                                        buffer_.begin() + static_cast<std::ptrdiff_t>(offset + kVolcengineFrameBytes));
        offset += kVolcengineFrameBytes;
        const std::uint32_t sequence = next_sequence_++;
        bytes_sent_ += kVolcengineFrameBytes;
        ++frames_sent_;
        if (queue_open_ && writer_) queue_frame(writer_, sequence, std::move(piece));
    }
    if (offset) buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::expected<void, AsrError> VolcengineClient::finish() {
    const auto started = clock_->steady_now();
    const auto drain_deadline = started + kVolcengineDrainLimit;
    std::shared_ptr<Event> closed;
    {
        std::lock_guard lock(mutex_);
        closed = closed_;
        // The finish steps and the final wait share one limit.
        receiver_.finish_by(started + kVolcengineDrainLimit + kVolcengineFinalLimit);
    }
    while (pending_ > 0) {
        const auto now = clock_->steady_now();
        if (now >= drain_deadline) {
            log::warn("[asr] send_last_frame: pending {} 帧未发送完，超时强制继续", pending_.load());
            break;
        }
        std::shared_ptr<Event> drained;
        {
            std::lock_guard lock(drained_mutex_);
            if (drained_->is_set()) drained_ = std::make_shared<Event>();
            drained = drained_;
        }
        if (pending_ == 0) break;
        wait_any(*clock_, drain_deadline - now, {drained->token(), closed->token()});
        if (closed->is_set()) break;
    }

    std::shared_ptr<WsConnection> conn;
    std::shared_ptr<SentFrame> last_sent;
    auto rest_error = std::make_shared<std::optional<std::string>>();
    std::uint64_t frames = 0, bytes = 0;
    {
        // The remainder and the last packet go through the same ordered queue as the audio: nothing can follow
        // the last packet.
        std::lock_guard lock(mutex_);
        conn = writer_;
        if (!conn) return std::unexpected(AsrError::connect("websocket not open"));
        if (!buffer_.empty()) {
            const std::uint32_t sequence = next_sequence_++;
            bytes_sent_ += buffer_.size();
            ++frames_sent_;
            auto frame = volcengine::encode_frame(volcengine::kAudioOnlyRequest, volcengine::kFlagsSequence,
                                                  volcengine::kSerializationNone, buffer_,
                                                  static_cast<std::int32_t>(sequence));
            buffer_.clear();
            conn->send(true, std::move(frame), [rest_error](std::optional<std::string> e) { *rest_error = e; });
        }
        const std::uint32_t last = next_sequence_++;
        last_sent = send_frame(*conn, true, volcengine::last_packet(last));
        frames = frames_sent_;
        bytes = bytes_sent_;
    }
    const auto deadline = started + kVolcengineDrainLimit + kVolcengineFinalLimit;
    if (!wait_sent(*clock_, time_left(*clock_, deadline), *last_sent, *closed)) {
        if (closed->is_set()) return std::unexpected(AsrError::connect("websocket not open"));
        // A peer that takes no more data: give the write up.
        conn->abort();
        return std::unexpected(AsrError::timeout());
    }
    if (*rest_error) return std::unexpected(AsrError::connect(**rest_error));
    if (last_sent->error) return std::unexpected(AsrError::connect(*last_sent->error));
    log::info("[asr] 发送总结：{} audio frames, {} bytes (~{} ms)", frames, bytes, bytes / 32);
    return {};
}

void VolcengineClient::on_binary(const std::string& data) {
    {
        std::lock_guard lock(mutex_);
        if (!active_) return;
    }
    auto frame = volcengine::decode_server_frame(
        std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    if (auto* u = std::get_if<volcengine::Unreadable>(&frame)) {
        log::error("[asr] 帧解析失败 raw={}", volcengine::unreadable_log_hex(u->raw));
        return;
    }
    if (auto* e = std::get_if<volcengine::ErrorFrame>(&frame)) {
        log::error("[asr] error frame code={} body={}", e->code, std::string(utf::truncate_scalars(e->message, 200)));
        deliver(std::unexpected(AsrError::connect(fmt::format("ASR error {}: {}", e->code, e->message))));
        std::lock_guard lock(mutex_);
        active_ = false;
        queue_open_ = false;
        return;
    }
    auto* r = std::get_if<volcengine::Response>(&frame);
    if (!r) return;
    auto text = volcengine::result_text(r->payload);
    if (!text) return;
    std::string piece;
    {
        std::lock_guard lock(mutex_);
        if (!r->final && !text->empty()) partial_ = *text;
        if (!text->empty() && text->size() > delivered_.size() && text->starts_with(delivered_)) {
            piece = text->substr(delivered_.size());
        }
    }
    if (!piece.empty()) {
        Listener listener;
        {
            std::lock_guard lock(listener_mutex_);
            listener = listener_;
        }
        if (listener) {
            {
                std::lock_guard lock(mutex_);
                delivered_ = *text;
            }
            listener(piece);
        }
    }
    if (!r->final) return;
    std::string final_text = *text;
    if (trim(final_text).empty()) {
        if (auto cached = cached_partial()) {
            log::warn("[asr] final frame has no text; using cached partial fallback ({} 字)",
                      utf::count_scalars(cached->text));
            final_text = cached->text;
        }
    }
    std::uint64_t elapsed = 0;
    {
        std::lock_guard lock(mutex_);
        elapsed = since_connected_ms();
    }
    deliver(VolcengineFinal{final_text, elapsed});
    std::lock_guard lock(mutex_);
    active_ = false;
    queue_open_ = false;
}

std::optional<VolcengineFinal> VolcengineClient::cached_partial() {
    std::lock_guard lock(mutex_);
    if (trim(partial_).empty()) return std::nullopt;
    return VolcengineFinal{partial_, since_connected_ms()};
}

void VolcengineClient::deliver(std::expected<VolcengineFinal, AsrError> outcome) {
    std::shared_ptr<Outcome> sender;
    {
        std::lock_guard lock(mutex_);
        sender = std::move(sender_);
        sender_.reset();
    }
    if (sender) sender->deliver(std::move(outcome));
}

void VolcengineClient::end_without_final(const AsrError& error) {
    std::optional<VolcengineFinal> partial;
    {
        std::lock_guard lock(mutex_);
        if (!partial_.empty()) partial = VolcengineFinal{partial_, since_connected_ms()};
    }
    if (partial) {
        log::warn("[asr] {}; 使用 partial 兜底（{} 字）", asr_error_message(error), utf::count_scalars(partial->text));
        deliver(std::move(*partial));
    } else {
        deliver(std::unexpected(error));
    }
    std::lock_guard lock(mutex_);
    active_ = false;
    queue_open_ = false;
}

std::expected<VolcengineFinal, AsrError> VolcengineClient::await_final() {
    if (auto value = receiver_.wait(*clock_, kVolcengineFinalLimit)) {
        if (!*value) return std::unexpected(value->error());
        if (!trim((*value)->text).empty()) return std::move(**value);
        if (auto cached = cached_partial()) {
            log::warn("[asr] final result empty; using cached partial fallback ({} 字)",
                      utf::count_scalars(cached->text));
            return std::move(*cached);
        }
        return std::move(**value);
    }
    log::error("[asr] final result timed out after {} ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(kVolcengineFinalLimit).count());
    if (auto cached = cached_partial()) {
        log::warn("[asr] final timeout; using cached partial fallback ({} 字)", utf::count_scalars(cached->text));
        close_audio();
        return std::move(*cached);
    }
    close_audio();
    return std::unexpected(AsrError::timeout());
}

void VolcengineClient::close_audio() {
    std::shared_ptr<WsConnection> writer;
    std::shared_ptr<Event> closed;
    {
        std::lock_guard lock(mutex_);
        active_ = false;
        buffer_.clear();
        queue_open_ = false;
        writer = std::exchange(writer_, nullptr);
        closed = closed_;
    }
    closed->set();
    if (writer) writer->close();
    deliver(std::unexpected(AsrError::no_final_result()));
}

std::uint64_t VolcengineClient::frames_sent() const {
    std::lock_guard lock(mutex_);
    return frames_sent_;
}

std::uint64_t VolcengineClient::bytes_sent() const {
    std::lock_guard lock(mutex_);
    return bytes_sent_;
}

}  // namespace qm::asr
