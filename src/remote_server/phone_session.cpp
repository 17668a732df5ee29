#include "remote_server/server_impl.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <functional>

#include "framework/event_names.hpp"
#include "logging/logger.hpp"
#include "remote_server/phone_messages.hpp"
#include "remote_server/phone_steps.hpp"

namespace qm::remote {

namespace websocket = beast::websocket;

namespace {

// Queues a text to a session from outside its context (a listener, a command step), unless the server stopped.
template <class Session>
void send_unless_stopped(const std::weak_ptr<Session>& weak, ListenerGate& gate, std::string text) {
    std::shared_lock open(gate.mutex);
    if (gate.closed) return;
    if (auto self = weak.lock()) self->post_send(std::move(text));
}

// A phone's starts under way, shared by its session with the steps that run their begins. Until a begin's
// dictation takes the phone's audio (its first steps: the focus, the dictation's state), the audio read after its
// start waits here, and so does a stop or a cancel, so that the dictation gets every frame the phone sent before
// them; then the begin hands both over, the audio first. From then on the audio goes straight to the dictation
// (which keeps it while the rest of its start waits on the network), and a stop or a cancel goes past the begin at
// once. A stop or a cancel also ends the starts that wait for their turn behind the one that runs: they never
// begin, whatever the phone read before them.
class StartsUnderWay {
public:
    explicit StartsUnderWay(std::shared_ptr<PhoneSteps> endings) : endings_(std::move(endings)) {}

    // A start was read; its number.
    std::uint64_t open() {
        std::lock_guard lock(mutex_);
        starts_.emplace_back().number = ++last_;
        return last_;
    }
    // The turn of start `start` has come: false when a stop or a cancel read since has ended it (it waited behind
    // another start).
    bool wanted(std::uint64_t start) {
        std::lock_guard lock(mutex_);
        return find(start) != starts_.end();
    }
    // Audio read from the phone: kept for the latest start while its dictation does not take it yet, else handed
    // on at once (under the lock, so that it follows what a hand-over hands on).
    void audio(PhoneLink& to, PhoneId phone, std::span<const std::uint8_t> pcm) {
        std::lock_guard lock(mutex_);
        if (starts_.empty() || starts_.back().taken) return to.push_audio(phone, pcm);
        keep(starts_.back(), pcm);
    }
    // A stop or a cancel read from the phone. It belongs to the oldest start, the one that runs (or runs next):
    // the starts read after that one end here (what they kept goes to it). The ending is kept while that start's
    // dictation does not take the audio yet, and run at once (past the begin) once it does; false when there is no
    // start (it then runs in the session's order).
    bool hold_or_pass(std::function<void()>& step, PhoneLink& to, PhoneId phone) {
        std::lock_guard lock(mutex_);
        if (starts_.empty()) return false;
        std::vector<std::uint8_t> left;
        for (auto later = std::next(starts_.begin()); later != starts_.end(); ++later)
            left.insert(left.end(), later->audio.begin(), later->audio.end());
        starts_.erase(std::next(starts_.begin()), starts_.end());
        Start& running = starts_.front();
        if (running.taken) {
            push(to, phone, left);
            endings_->post(std::move(step));
        } else {
            keep(running, left);
            running.endings.push_back(std::move(step));
        }
        return true;
    }
    // The dictation of start `start` takes the audio now (`to`), or its begin took none (none: what waited is
    // dropped): what waited for it goes on, the audio first, then the stops and cancels in their order.
    void hand_over(std::uint64_t start, PhoneLink* to, PhoneId phone) {
        std::lock_guard lock(mutex_);
        hand_over_locked(start, to, phone);
    }
    // The begin of start `start` has returned.
    void ended(std::uint64_t start) {
        std::lock_guard lock(mutex_);
        hand_over_locked(start, nullptr, 0);
        if (auto found = find(start); found != starts_.end()) starts_.erase(found);
    }

private:
    static constexpr std::size_t kMaxEarlyAudio = 320000;  // 10 s of 16 kHz 16-bit mono
    struct Start {
        std::uint64_t number = 0;
        bool taken = false;  // its dictation took the audio, or its begin returned
        std::vector<std::uint8_t> audio;
        std::vector<std::function<void()>> endings;
    };

    std::deque<Start>::iterator find(std::uint64_t start) {
        return std::find_if(starts_.begin(), starts_.end(), [&](const Start& s) { return s.number == start; });
    }
    static void keep(Start& start, std::span<const std::uint8_t> pcm) {
        if (start.audio.size() + pcm.size() <= kMaxEarlyAudio)
            start.audio.insert(start.audio.end(), pcm.begin(), pcm.end());
    }
    static void push(PhoneLink& to, PhoneId phone, std::span<const std::uint8_t> audio) {
        for (std::size_t at = 0; at < audio.size(); at += kMaxAudioMessage) {
            const std::size_t n = std::min(kMaxAudioMessage, audio.size() - at);
            to.push_audio(phone, audio.subspan(at, n));
        }
    }
    void hand_over_locked(std::uint64_t start, PhoneLink* to, PhoneId phone) {
        auto found = find(start);
        if (found == starts_.end() || found->taken) return;
        if (to) push(*to, phone, found->audio);
        for (auto& step : found->endings) endings_->post(std::move(step));
        found->audio.clear();
        found->endings.clear();
        found->taken = true;
    }

    std::mutex mutex_;  // what follows
    std::uint64_t last_ = 0;
    std::deque<Start> starts_;  // read and not returned, oldest first: the one that runs (or runs next) comes first
    const std::shared_ptr<PhoneSteps> endings_;  // the stops and cancels that go past a begin, in the phone's order
};

// A paired (or pairing) phone on the WebSocket.

class PhoneSession : public Closable, public std::enable_shared_from_this<PhoneSession> {
public:
    PhoneSession(ImplPtr server, TlsStream&& stream, tcp::endpoint peer, std::uint64_t key)
        : server_(std::move(server)),
          strand_(stream.get_executor()),
          ws_(std::move(stream)),
          peer_(std::move(peer)),
          key_(key),
          timer_(strand_),
          ping_timer_(strand_),
          steps_(std::make_shared<PhoneSteps>(server_->options.run_step, server_->stopping.get_token())),
          starts_(std::make_shared<StartsUnderWay>(
              std::make_shared<PhoneSteps>(server_->options.run_step, server_->stopping.get_token()))) {
        server_->open_connections++;
    }
    ~PhoneSession() override { server_->open_connections--; }

    void close_now() override {
        net::dispatch(strand_, [self = shared_from_this()] { self->end(false); });
    }

    void run(http::request<http::string_body> req) {
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout opt{};
        opt.handshake_timeout = server_->options.limits.handshake_timeout;
        opt.idle_timeout = websocket::stream_base::none();
        opt.keep_alive_pings = false;
        ws_.set_option(opt);
        ws_.read_message_max(server_->options.limits.max_hello_bytes);
        ws_.auto_fragment(false);
        ws_.control_callback([weak = weak_from_this()](websocket::frame_type, beast::string_view) {
            if (auto self = weak.lock()) self->last_frame_ = Clock::now();
        });
        server_->peer_log.note(PeerLog::Kind::Upgraded, peer_.address().to_string(), log::Level::Info,
                               "[remote-input] WS 已升级：手机已通过 wss 接入（TLS/证书 OK）");
        ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->drop();
            self->await_hello();
        });
    }

private:
    // -- pairing
    void await_hello() {
        timer_.expires_after(server_->options.limits.pairing_timeout);
        timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock(); self && !self->paired_) self->drop();
        });
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_hello(ec);
        });
    }

    void on_hello(beast::error_code ec) {
        timer_.cancel();
        if (ec || closed_ || !ws_.got_text()) return drop();
        std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        const std::string address = peer_.address().to_string();
        const RemotePinVerdict verdict =
            server_->lockout->check(text, server_->options.pin, address, server_->options.clock->steady_now());
        if (verdict != RemotePinVerdict::Accepted) {
            const std::string from = endpoint_text(peer_);
            if (verdict == RemotePinVerdict::WrongPin)
                server_->peer_log.note(PeerLog::Kind::WrongPin, address, log::Level::Warn,
                                       fmt::format("[remote-input] 配对码错误，已拒绝：来自 {}", from));
            else if (server_->lockout->day_used_up())
                server_->peer_log.note(
                    PeerLog::Kind::Stopped, address, log::Level::Warn,
                    fmt::format("[remote-input] 配对已停用（错误的配对码过多，需在电脑上重新生成配对码），已拒绝：来自 {}",
                                from));
            else
                server_->peer_log.note(PeerLog::Kind::Locked, address, log::Level::Warn,
                                       fmt::format("[remote-input] 配对已锁定（连续错误过多），已拒绝：来自 {}", from));
            auto reply = std::make_shared<std::string>(auth_refused_message(verdict == RemotePinVerdict::Locked));
            // A peer that does not take the answer is dropped all the same.
            timer_.expires_after(server_->options.limits.write_timeout);
            timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
                if (ec) return;
                if (auto self = weak.lock()) self->drop();
            });
            ws_.text(true);
            ws_.async_write(net::buffer(*reply), [self = shared_from_this(), reply](beast::error_code, std::size_t) {
                self->drop();
            });
            return;
        }
        if (!server_->connections.promote(key_, weak_from_this())) {
            log::warn("[remote-input] too many paired phones; refusing one more");
            return drop();
        }
        paired_ = true;
        phone_ = server_->options.phone_ids->next();
        server_->unended_phones->add(phone_);
        log::info("[remote-input] 配对成功，进入录音会话");
        ws_.read_message_max(server_->options.limits.max_message_bytes);
        send(auth_accepted_message());
        auto dictation = server_->options.dictation;
        if (dictation) {
            std::weak_ptr<PhoneSession> weak = shared_from_this();
            const PhoneId phone = phone_;
            auto gate = server_->listener_gate;
            capsule_listener_ =
                dictation->listen(event::kCapsuleState, [weak, phone, dictation, gate](std::string_view payload) {
                    if (!dictation->owns_dictation(phone)) return;
                    for (auto& text : capsule_state_to_phone_messages(payload))
                        send_unless_stopped(weak, *gate, std::move(text));
                });
            result_listener_ =
                dictation->listen(event::kRemoteResult, [weak, phone, dictation, gate](std::string_view payload) {
                    if (!dictation->owns_dictation(phone)) return;
                    if (auto text = remote_result_to_phone_message(payload))
                        send_unless_stopped(weak, *gate, std::move(*text));
                });
        }
        last_frame_ = Clock::now();
        tick();  // the first ping goes out at once
        read_next();
    }

    // -- the paired loop
    void read_next() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        // An ending session reads no more: nothing the phone sends now may reach the dictation after its end step.
        if (closed_ || ending_) return;
        last_frame_ = Clock::now();
        if (ec) return end(false);
        auto data = buffer_.data();
        if (!ws_.got_text()) {
            if (audio_message_taken(data.size()) && server_->options.dictation) {
                std::span<const std::uint8_t> pcm(static_cast<const std::uint8_t*>(data.data()), data.size());
                starts_->audio(*server_->options.dictation, phone_, pcm);
            }
            buffer_.consume(buffer_.size());
            return read_next();
        }
        std::string text = beast::buffers_to_string(data);
        buffer_.consume(buffer_.size());
        handle_command(read_phone_command(text));
        read_next();
    }

    void handle_command(const PhoneCommand& command) {
        auto dictation = server_->options.dictation;
        if (!dictation) return;
        // The dictation steps wait (network, model, typing): they run in this session's order on the owner's lane,
        // while the session keeps reading audio and answering pings.
        std::weak_ptr<PhoneSession> weak = shared_from_this();
        const PhoneId phone = phone_;
        auto gate = server_->listener_gate;
        switch (command.kind) {
            case PhoneCommand::Kind::Start:
                log::info("[remote-input] 收到「开始录音」");
                // The begin may wait on the network past a stop of the server: it holds nothing of the server and
                // reaches the session only through the gate.
                steps_->post([dictation, weak, gate, phone, starts = starts_, start = starts_->open(),
                              unended = server_->unended_phones] {
                    // A stop or a cancel read while this start waited for its turn has ended it.
                    if (!starts->wanted(start)) return;
                    auto begun = dictation->begin(phone, [dictation, phone, starts, start] {
                        starts->hand_over(start, dictation.get(), phone);
                    });
                    if (!begun) log::warn("[remote-input] 开始录音被拒：{}", begun.error());
                    starts->ended(start);
                    if (!begun) return send_unless_stopped(weak, *gate, busy_message(begun.error()));
                    // The end of this phone may have reached the dictation while the begin ran (a stop of the
                    // server ends its phones without waiting for their steps): a dictation begun after it
                    // has nobody left to end it but this step.
                    if (!unended->holds(phone)) {
                        log::info("[remote-input] phone {} ended while its start ran; its dictation is cancelled",
                                  phone);
                        dictation->session_ended(phone);
                    }
                });
                return;
            case PhoneCommand::Kind::Stop:
                log::info("[remote-input] 收到「结束录音」");
                post_ending([dictation] { dictation->stop(); });
                return;
            case PhoneCommand::Kind::Cancel:
                post_ending([dictation] { dictation->cancel(); });
                return;
            case PhoneCommand::Kind::SetInsert:
                (void)dictation->set_insert(command.insert);
                log::info("[remote-input] 电脑落字开关 = {}", command.insert ? "true" : "false");
                return;
            case PhoneCommand::Kind::Ignored:
                return;
        }
    }

    // A stop or a cancel runs in this session's order, except while a begin is still running (waiting on the
    // network, say): then it goes past the begin, which it ends, as soon as the begin's dictation has the audio
    // read before it, and the starts read after that begin never run.
    void post_ending(std::function<void()> step) {
        if (!starts_->hold_or_pass(step, *server_->options.dictation, phone_)) steps_->post(std::move(step));
    }

    void tick() {
        if (closed_) return;
        const auto& l = server_->options.limits;
        if (Clock::now() - last_frame_ > l.silence_limit) {
            log::info("[remote-input] 连接 {}s 无上行（含 Pong），按半开死链断开",
                      std::chrono::duration_cast<std::chrono::seconds>(l.silence_limit).count());
            return end(true);
        }
        if (!ping_in_flight_) {
            ping_in_flight_ = true;
            ws_.async_ping({}, [self = shared_from_this()](beast::error_code ec) {
                self->ping_in_flight_ = false;
                if (ec) self->end(false);
            });
        }
        ping_timer_.expires_after(l.ping_period);
        ping_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->tick();
        });
    }

    // -- the outgoing queue
public:
    // From any thread: queue a text for the phone (dropped once the session ended).
    void post_send(std::string text) {
        net::post(strand_, [self = shared_from_this(), text = std::move(text)]() mutable {
            self->send(std::move(text));
        });
    }
    void shutdown() override {
        net::dispatch(strand_, [self = shared_from_this()] {
            if (self->paired_ && !self->closed_) log::info("[remote-input] 服务关停，断开存量手机连接");
            self->end(true);
        });
    }
    void abandon() override { drop(); }

private:
    void send(std::string text) {
        if (closed_ || ending_) return;
        const auto& l = server_->options.limits;
        if (queue_.size() >= l.max_queued_messages || queued_bytes_ + text.size() > l.max_queued_bytes) {
            log::warn("[remote-input] a phone does not read its messages; closing its session");
            return end(false);
        }
        queued_bytes_ += text.size();
        queue_.push_back(std::move(text));
        if (!writing_) write_next();
    }

    void write_next() {
        if (queue_.empty() || closed_) return;
        // No deadline of its own: a phone that stops reading stops answering pings too, and the silence limit
        // ends its session (the queue cap ends it sooner when messages pile up).
        writing_ = true;
        ws_.text(true);
        ws_.async_write(net::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->writing_ = false;
            if (self->closed_) return;
            if (ec) return self->end(false);
            self->queued_bytes_ -= self->queue_.front().size();
            self->queue_.pop_front();
            if (!self->queue_.empty()) return self->write_next();
            if (self->ending_) self->finish();
        });
    }

    // Ends a paired session: the listeners go, a dictation this phone began is cancelled and, when the link
    // still works, what is queued (a result, say) goes out first.
    void end(bool flush) {
        if (closed_ || ending_) return;
        if (!paired_) return drop();
        ending_ = true;
        log::info("[remote-input] WS 连接已关闭");
        auto dictation = server_->options.dictation;
        if (dictation) {
            if (capsule_listener_) dictation->unlisten(capsule_listener_);
            if (result_listener_) dictation->unlisten(result_listener_);
            capsule_listener_ = result_listener_ = 0;
            const PhoneId phone = phone_;
            steps_->post([dictation, phone, unended = server_->unended_phones] {
                dictation->session_ended(phone);
                unended->remove(phone);
            });
        }
        ping_timer_.cancel();
        if (flush && !queue_.empty()) {
            timer_.expires_after(server_->options.limits.flush_timeout);
            timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
                if (ec) return;
                if (auto self = weak.lock()) self->finish();
            });
            if (!writing_) write_next();
            return;
        }
        finish();
    }

    void finish() {
        if (closed_) return;
        drop();
    }

    // Closes without a close handshake.
    void drop() {
        if (closed_) return;
        closed_ = true;
        timer_.cancel();
        ping_timer_.cancel();
        queue_.clear();
        queued_bytes_ = 0;
        beast::error_code ec;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
        server_->connections.forget(key_);
        if (server_->options.dictation && paired_ && (capsule_listener_ || result_listener_)) {
            server_->options.dictation->unlisten(capsule_listener_);
            server_->options.dictation->unlisten(result_listener_);
        }
    }

    ImplPtr server_;
    net::any_io_executor strand_;  // the socket's strand: everything that touches the stream runs on it
    websocket::stream<TlsStream> ws_;
    tcp::endpoint peer_;
    std::uint64_t key_;
    net::steady_timer timer_;
    net::steady_timer ping_timer_;
    const std::shared_ptr<PhoneSteps> steps_;  // this phone's dictation steps, in its order
    beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    const std::shared_ptr<StartsUnderWay> starts_;
    bool writing_ = false;
    bool ping_in_flight_ = false;
    bool paired_ = false;
    bool ending_ = false;
    bool closed_ = false;
    PhoneId phone_ = 0;
    std::uint64_t capsule_listener_ = 0;
    std::uint64_t result_listener_ = 0;
    Clock::time_point last_frame_ = Clock::now();
};

}  // namespace

std::shared_ptr<Closable> start_phone_session(ImplPtr server, TlsStream& stream, tcp::endpoint peer,
                                              std::uint64_t key, http::request<http::string_body> request) {
    std::shared_ptr<PhoneSession> session;
    server->connections.hand_over(key, [&]() -> std::shared_ptr<Closable> {
        session = std::make_shared<PhoneSession>(server, std::move(stream), std::move(peer), key);
        return session;
    });
    session->run(std::move(request));
    return session;
}

}  // namespace qm::remote
