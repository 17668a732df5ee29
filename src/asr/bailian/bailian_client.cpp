#include "asr/bailian/bailian_client.hpp"

#include <limits>

#include "asr/stream_handlers.hpp"
#include "asr/ws_connection.hpp"
#include "net/http_client.hpp"
#include "core/text.hpp"
#include "logging/logger.hpp"

namespace qm::asr {
using namespace qm::text;

using namespace std::chrono;

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }
}  // namespace

std::string bailian_default_url(const creds::BailianAsrConfig& config) {
    std::string url(trim(config.url));
    return url.empty() ? std::string(creds::kDashScopeRealtimeUrl) : url;
}

std::shared_ptr<BailianClient> BailianClient::create(creds::BailianAsrConfig config, std::shared_ptr<Clock> clock) {
    return std::shared_ptr<BailianClient>(new BailianClient(std::move(config), clock ? clock : system_clock()));
}

BailianClient::BailianClient(creds::BailianAsrConfig config, std::shared_ptr<Clock> clock)
    : config_(std::move(config)), clock_(std::move(clock)) {}

BailianClient::~BailianClient() {
    std::shared_ptr<WsConnection> writer;
    {
        std::lock_guard lock(mutex_);
        writer = std::move(writer_);
    }
    if (writer) writer->abort();
}

std::expected<void, AsrError> BailianClient::connect(std::stop_token stop) {
    const std::string key(trim(config_.api_key));
    if (key.empty()) return std::unexpected(AsrError::not_configured());
    const std::string task_id = bailian::new_task_id();
    auto url = parse_ws_url(bailian_default_url(config_));
    if (!url) return std::unexpected(AsrError::connect(url.error()));
    const std::string auth = "bearer " + key;
    if (!net::is_valid_header_value(auth)) return std::unexpected(AsrError::connect("failed to parse header value"));

    auto closed = std::make_shared<Event>();
    {
        std::lock_guard lock(mutex_);
        closed_ = closed;
    }
    // The session's stop ends this connect (the socket's steps and the wait for the task's start) wherever it
    // stands, a stop that came before it began included.
    std::stop_callback end_on_stop(stop, [closed] { closed->set(); });
    auto opened = ws_connect(*url, {{"Authorization", auth}}, kMaxServerMessage, closed->token());
    if (!opened) return std::unexpected(AsrError::connect(opened.error().text));
    auto conn = *opened;

    auto outcome = std::make_shared<Outcome>();
    std::shared_ptr<Outcome> old_sender;
    std::shared_ptr<WsConnection> old_writer;
    {
        std::lock_guard lock(mutex_);
        old_writer = std::exchange(writer_, conn);
        old_sender = std::exchange(sender_, outcome);
        pre_buffer_.clear();
        pending_.clear();
        sentences_ = {};
        audio_bytes_ = 0;
        started_ = done_ = reading_done_ = false;
        start_ = std::make_shared<Event>();
        connected_at_ = clock_->steady_now();
        task_id_ = task_id;
        audio_open_ = true;
    }
    if (old_sender) old_sender->drop();
    if (old_writer) old_writer->abort();
    receiver_.reset(outcome);

    std::string model(trim(config_.model));
    if (model.empty()) model = bailian::kDefaultModel;
    StreamCallbacks<BailianClient> reading{
        weak_from_this(),
        "[bailian-asr]",
        [](BailianClient& self, bool binary, std::string data) {
            if (binary) return;
            {
                std::lock_guard lock(self.mutex_);
                if (self.reading_done_) return;
            }
            if (!self.handle_event(data)) {
                std::lock_guard lock(self.mutex_);
                self.reading_done_ = true;
            }
        },
        [](BailianClient& self, const AsrError& failure) { self.on_stream_end(failure); },
        // A connection that ends without a closing frame (the network or the server dropped it) ends the session
        // at once, like a read error: what was recognised so far is kept.
        [mine = std::weak_ptr<Outcome>(outcome)](BailianClient& self) {
            std::lock_guard lock(self.mutex_);
            return !self.done_ && self.sender_ == mine.lock();
        }};
    const auto opening = open_stream(*conn, *clock_, false,
                                     bytes_of(bailian::run_task_message(task_id, model, config_.vocabulary_id)),
                                     *closed, std::move(reading));
    if (!opening.left) return std::unexpected(AsrError::connect("websocket writer not available"));
    if (opening.error) return std::unexpected(AsrError::send(*opening.error));
    return {};
}

void BailianClient::queue_audio_locked(std::vector<std::vector<std::uint8_t>> frames) {
    // Called with the state lock held: frames are queued in the order they were cut.
    if (!audio_open_ || !writer_) return;
    for (auto& f : frames) {
        writer_->send(true, std::move(f), [](std::optional<std::string> error) {
            if (error)
                log::error("[bailian-asr] audio frame send failed: {}", asr_error_message(AsrError::send(*error)));
        });
    }
}

void BailianClient::push(std::span<const std::uint8_t> pcm) {
    if (pcm.empty()) return;
    std::lock_guard lock(mutex_);
    audio_bytes_ = pcm.size() > std::numeric_limits<std::uint64_t>::max() - audio_bytes_
                       ? std::numeric_limits<std::uint64_t>::max()
                       : audio_bytes_ + pcm.size();
    if (!started_) {
        pre_buffer_.insert(pre_buffer_.end(), pcm.begin(), pcm.end());
        return;
    }
    pending_.insert(pending_.end(), pcm.begin(), pcm.end());
    queue_audio_locked(bailian::split_pcm_chunks(pending_));
}

bool BailianClient::handle_event(const std::string& text) {
    auto event = bailian::parse_event(text);
    if (auto* invalid = std::get_if<bailian::InvalidJson>(&event)) {
        log::warn("[bailian-asr] invalid json event: {}", invalid->error);
        return true;
    }
    if (auto* failed = std::get_if<bailian::TaskFailed>(&event)) {
        complete(AsrError::recognition(failed->message));
        return false;
    }
    if (std::holds_alternative<bailian::TaskFinished>(event)) {
        complete(std::nullopt);
        return false;
    }
    if (std::holds_alternative<bailian::TaskStarted>(event)) {
        std::shared_ptr<Event> start;
        {
            // The pre-buffered audio is queued before the lock is released, so no later push can overtake it.
            std::lock_guard lock(mutex_);
            started_ = true;
            pending_.insert(pending_.end(), pre_buffer_.begin(), pre_buffer_.end());
            pre_buffer_.clear();
            queue_audio_locked(bailian::split_pcm_chunks(pending_));
            start = start_;
        }
        start->set();
        return true;
    }
    if (auto* s = std::get_if<bailian::Sentence>(&event)) {
        std::lock_guard lock(mutex_);
        sentences_.apply(*s);
    }
    return true;
}

void BailianClient::on_stream_end(const AsrError& failure) {
    bool has_text;
    {
        std::lock_guard lock(mutex_);
        has_text = sentences_.has_text();
    }
    complete(has_text ? std::nullopt : std::optional<AsrError>(failure));
}

void BailianClient::complete(std::optional<AsrError> failure) {
    std::shared_ptr<Outcome> sender;
    std::shared_ptr<WsConnection> writer;
    std::expected<FinalTranscript, AsrError> outcome = std::unexpected(AsrError::no_final_result());
    {
        std::lock_guard lock(mutex_);
        if (done_) return;
        done_ = true;
        audio_open_ = false;
        if (failure) {
            outcome = std::unexpected(*failure);
        } else {
            FinalTranscript t;
            t.text = sentences_.transcript();
            t.duration_ms = audio_bytes_ != 0 ? audio_bytes_ / 32 : elapsed_ms(*clock_, connected_at_);
            outcome = std::move(t);
        }
        sender = std::move(sender_);
        sender_.reset();
        writer = std::move(writer_);
        writer_.reset();
    }
    if (sender) sender->deliver(std::move(outcome));
    if (writer) writer->close();
}

std::expected<void, AsrError> BailianClient::finish() {
    std::shared_ptr<Event> start, closed;
    bool started, done;
    {
        std::lock_guard lock(mutex_);
        start = start_;
        closed = closed_;
        started = started_;
        done = done_;
    }
    if (!started && !done) {
        // Only the task's start ends this wait (a failure before it leaves finish waiting the full time); a close
        // ends the session, after which finish has nothing to send.
        wait_any(*clock_, kBailianStartLimit, {start->token(), closed->token()});
        if (!start->is_set() && !closed->is_set()) return std::unexpected(AsrError::timeout());
    }
    std::shared_ptr<SentFrame> ack;
    Clock::SteadyTime deadline;
    {
        std::lock_guard lock(mutex_);
        if (!audio_open_ || !writer_) return {};
        pending_.insert(pending_.end(), pre_buffer_.begin(), pre_buffer_.end());
        pre_buffer_.clear();
        if (!pending_.empty()) {
            std::vector<std::vector<std::uint8_t>> last;
            last.push_back(std::move(pending_));
            pending_.clear();
            queue_audio_locked(std::move(last));
        }
        ack = send_frame(*writer_, false, bytes_of(bailian::finish_task_message(task_id_)));
        // The acknowledgement and the final wait share one limit.
        deadline = clock_->steady_now() + kBailianFinalLimit;
        receiver_.finish_by(deadline);
    }
    if (!wait_sent(*clock_, time_left(*clock_, deadline), *ack, *closed)) {
        if (closed->is_set()) return std::unexpected(AsrError::send("finish ack dropped"));
        return std::unexpected(AsrError::timeout());
    }
    if (ack->error) return std::unexpected(AsrError::send(asr_error_message(AsrError::send(*ack->error))));
    return {};
}

std::expected<FinalTranscript, AsrError> BailianClient::await_final() {
    auto outcome = receiver_.wait(*clock_, kBailianFinalLimit);
    if (!outcome) return std::unexpected(AsrError::timeout());
    return std::move(*outcome);
}

void BailianClient::close() {
    std::shared_ptr<Outcome> sender;
    std::shared_ptr<WsConnection> writer;
    std::shared_ptr<Event> closed;
    {
        std::lock_guard lock(mutex_);
        pre_buffer_.clear();
        pending_.clear();
        audio_open_ = false;
        done_ = true;
        sender = std::exchange(sender_, nullptr);
        writer = std::exchange(writer_, nullptr);
        closed = closed_;
    }
    closed->set();
    if (sender) sender->drop();
    if (writer) writer->close();
}

}  // namespace qm::asr
