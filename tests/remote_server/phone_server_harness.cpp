// A phone server for the network tests and the benchmark: the real server (certificate, TLS, routes, sessions)
// with a scripted dictation in place of the desktop's. It prints "PORT <n>" once listening, then one line per
// dictation step ("begin <phone>" as it begins, "stop" and "cancel" once done, "insert <0|1>", "ended <phone>"), and
// answers commands on standard input: "fds" (open descriptors), "stats" (connections and paired phones), "quit".
//
// The scripted dictation: "begin" succeeds unless --busy is given, and hands the phone's audio over to the server
// at once (as the desktop's dictation takes it at its start); --hold-begin before: the begin waits until "release"
// on standard input (as the capture of the focus before a start), then starts the dictation and prints
// "begun <phone>"; --hold-begin after: the begin starts the dictation and takes the audio, then waits until
// "release" (as a begin whose account check waits on the network), printing "holding <phone>" as it begins to wait,
// and fails with the network sentence, printing "begin <phone> over" at its end; with --late-begin-end it goes on only once main has reached its end (after
// "STOPPED"), as a network answer that comes just as the program ends. Audio is counted while the phone that began
// the dictation runs it; "stop" emits
// the capsule states transcribing and done and the result "heard <n> bytes" (n: the audio received;
// --result-bytes: a result of that many letters instead) to the listeners, as the desktop does. "dictation" prints
// "DICTATION <running 0|1> <owner>"; "restart" stops the server and starts another with the same options (so the
// phone ids go on), printing "PORT <n>" again. "quit" releases a held begin first.
// --latency: every audio message starts with the sender's monotonic clock in nanoseconds (8 bytes, little
// endian); "latency" prints the delivery delays' count, p50, p99 and maximum in microseconds.
// The dictation steps run on a lane of the harness, as the program's run on its blocking lane. "end" ends as the
// program does: the lane takes no more work, the server stops, and what still runs on the lane gets 2 s; it prints
// "ENDED <1|0>" (1: nothing ran any more). The harness's own end (after "quit") waits for the step still under way.
// --hold-steps: the lane runs no step until "release-steps" (as a busy
// machine that reads a phone's messages before its first step gets a thread). --hold-hand-over: the first connection that upgrades to a phone
// WebSocket prints "HANDING OVER" just before it gives its stream to the phone session, and waits there until a
// stop has closed every connection in the server's tables (a race a stop rarely meets, widened).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <algorithm>
#include <vector>
#include <time.h>

#include "core/worker_lane.hpp"
#include "remote_server/certificate.hpp"
#include "remote_server/server.hpp"

namespace {

using namespace qm::remote;

class ScriptedDictation final : public PhoneLink {
public:
    enum class Hold { None, BeforeTheStart, AfterTheStart };
    bool busy = false;
    Hold hold = Hold::None;
    bool late_end = false;  // --late-begin-end
    std::size_t result_bytes = 0;

    std::expected<void, std::string> begin(PhoneId phone, std::function<void()> taking_audio) override {
        say("begin " + std::to_string(phone));
        if (busy) return std::unexpected(std::string("语音识别未配置"));
        if (hold == Hold::BeforeTheStart) wait_for_release();
        {
            std::lock_guard lock(mutex_);
            if (running_) return {};
            running_ = true;
            owner_ = phone;
            bytes_ = 0;
            emit_locked("capsule:state", R"({"state":"recording","level":0.25,"elapsedMs":0,"message":null,)"
                                         R"("insertedChars":null,"translation":false,"operating":false})");
        }
        if (hold == Hold::BeforeTheStart) say("begun " + std::to_string(phone));
        taking_audio();
        if (hold == Hold::AfterTheStart) {
            // The dictation runs now: a stop from here on finds it to cancel.
            say("holding " + std::to_string(phone));
            wait_for_release();
            if (late_end) wait_for_main_end();
            say("begin " + std::to_string(phone) + " over");
            std::lock_guard lock(mutex_);
            running_ = false;
            return std::unexpected(std::string("账号服务暂时连不上，请检查网络后再试。"));
        }
        return {};
    }
    // main has reached its end: a begin held until then (--late-begin-end) goes on.
    void main_ended() {
        {
            std::lock_guard lock(hold_mutex_);
            main_ended_ = true;
        }
        released_cv_.notify_all();
    }
    // Ends the hold of every begin, now and later.
    void release() {
        {
            std::lock_guard lock(hold_mutex_);
            released_ = true;
        }
        released_cv_.notify_all();
    }
    // "stop" and "cancel" are printed once the step is done: a test that reads them finds the dictation over (and
    // a start from another phone, say, begins a new one).
    void stop() override {
        {
            std::lock_guard lock(mutex_);
            if (running_) {
                running_ = false;
                emit_locked("capsule:state", R"({"state":"transcribing","level":null,"elapsedMs":10,"message":null,"insertedChars":null,"translation":false,"operating":false})");
                const std::string text =
                    result_bytes ? std::string(result_bytes, 'x') : "heard " + std::to_string(bytes_) + " bytes";
                emit_locked("remote:result", "\"" + text + "\"");
                emit_locked("capsule:state", R"({"state":"done","level":null,"elapsedMs":20,"message":"已填入草稿，请检查后发送。","insertedChars":)" +
                                                  std::to_string(text.size()) + R"(,"translation":false,"operating":false})");
            }
        }
        say("stop");
    }
    void cancel() override {
        {
            std::lock_guard lock(mutex_);
            if (running_) {
                running_ = false;
                emit_locked("capsule:state", R"({"state":"cancelled","level":null,"elapsedMs":10,"message":"已取消","insertedChars":null,"translation":false,"operating":false})");
            }
        }
        say("cancel");
    }
    void session_ended(PhoneId phone) override {
        say("ended " + std::to_string(phone));
        bool mine = false;
        {
            std::lock_guard lock(mutex_);
            mine = owner_ == phone && running_;
        }
        if (mine) cancel();
    }
    void push_audio(PhoneId phone, std::span<const std::uint8_t> pcm) override {
        if (measure_latency && pcm.size() >= 8) {
            std::int64_t sent = 0;
            for (int i = 7; i >= 0; --i) sent = (sent << 8) | pcm[static_cast<std::size_t>(i)];
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const std::int64_t delay = std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec - sent;
            std::lock_guard lock(latency_mutex_);
            latencies_.push_back(delay / 1000);
        }
        std::lock_guard lock(mutex_);
        if (running_ && owner_ == phone) bytes_ += pcm.size();
        audio_messages_++;
    }
    bool set_insert(bool insert) override {
        say(std::string("insert ") + (insert ? "1" : "0"));
        return !insert_disabled_.exchange(!insert);
    }
    bool owns_dictation(PhoneId phone) const override { return owner_.load() == phone; }
    std::string locale() const override { return "zh-CN"; }
    std::uint64_t listen(std::string_view event, Listener listener) override {
        std::lock_guard lock(listeners_mutex_);
        listeners_[++next_] = {std::string(event), std::move(listener)};
        return next_;
    }
    void unlisten(std::uint64_t id) override {
        std::lock_guard lock(listeners_mutex_);
        listeners_.erase(id);
    }
    std::uint64_t audio_messages() const { return audio_messages_.load(); }
    std::string state() {
        std::lock_guard lock(mutex_);
        return std::string(running_ ? "1 " : "0 ") + std::to_string(owner_.load());
    }
    bool measure_latency = false;
    std::string latency_report() {
        std::lock_guard lock(latency_mutex_);
        if (latencies_.empty()) return "0 0 0 0";
        auto sorted = latencies_;
        std::sort(sorted.begin(), sorted.end());
        auto at = [&](double q) { return sorted[std::min(sorted.size() - 1, std::size_t(q * double(sorted.size())))]; };
        return std::to_string(sorted.size()) + " " + std::to_string(at(0.5)) + " " + std::to_string(at(0.99)) + " " +
               std::to_string(sorted.back());
    }

    static void say(const std::string& line) {
        static std::mutex out;
        std::lock_guard lock(out);
        std::cout << line << std::endl;
    }

private:
    void wait_for_release() {
        std::unique_lock lock(hold_mutex_);
        released_cv_.wait(lock, [&] { return released_; });
    }
    void emit_locked(const std::string& event, const std::string& payload) {
        std::lock_guard lock(listeners_mutex_);
        for (auto& [id, entry] : listeners_)
            if (entry.first == event) entry.second(payload);
    }

    void wait_for_main_end() {
        std::unique_lock lock(hold_mutex_);
        released_cv_.wait(lock, [&] { return main_ended_; });
    }

    std::mutex hold_mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    bool main_ended_ = false;
    std::mutex mutex_;
    bool running_ = false;
    std::uint64_t bytes_ = 0;
    std::atomic<PhoneId> owner_{0};
    std::atomic<bool> insert_disabled_{false};
    std::atomic<std::uint64_t> audio_messages_{0};
    std::mutex latency_mutex_;
    std::vector<std::int64_t> latencies_;
    std::mutex listeners_mutex_;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, std::pair<std::string, Listener>> listeners_;
};

// Holds the first hand-over of a stream to a phone session until a stop has closed the server's connections.
class HandOverHold {
public:
    void at_hand_over() {
        std::unique_lock lock(mutex_);
        if (std::exchange(held_once_, true)) return;
        ScriptedDictation::say("HANDING OVER");
        // Bounded, so that a harness whose stop never comes still ends.
        closed_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return closed_; });
    }
    void connections_closed() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        closed_cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable closed_cv_;
    bool held_once_ = false;
    bool closed_ = false;
};

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    std::string data_dir;
    std::uint16_t port = 0;
    std::string pin = "123456";
    std::vector<std::string> binds;
    ServerLimits limits;
    auto dictation = std::make_shared<ScriptedDictation>();
    auto hold = std::make_shared<HandOverHold>();
    bool hold_hand_over = false;
    bool hold_steps = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        auto ms = [&]() { return std::chrono::milliseconds(std::stoll(next())); };
        if (a == "--data-dir") data_dir = next();
        else if (a == "--port") port = static_cast<std::uint16_t>(std::stoi(next()));
        else if (a == "--pin") pin = next();
        else if (a == "--bind") binds.push_back(next());
        else if (a == "--busy") dictation->busy = true;
        else if (a == "--latency") dictation->measure_latency = true;
        else if (a == "--hold-begin") {
            const std::string when = next();
            if (when != "before" && when != "after") {
                std::cerr << "--hold-begin takes before or after\n";
                return 2;
            }
            dictation->hold = when == "before" ? ScriptedDictation::Hold::BeforeTheStart
                                               : ScriptedDictation::Hold::AfterTheStart;
        }
        else if (a == "--late-begin-end") dictation->late_end = true;
        else if (a == "--result-bytes") dictation->result_bytes = std::stoul(next());
        else if (a == "--hold-hand-over") hold_hand_over = true;
        else if (a == "--hold-steps") hold_steps = true;
        else if (a == "--max-queued-bytes") limits.max_queued_bytes = std::stoul(next());
        else if (a == "--pairing-ms") limits.pairing_timeout = ms();
        else if (a == "--ping-ms") limits.ping_period = ms();
        else if (a == "--silence-ms") limits.silence_limit = ms();
        else if (a == "--request-ms") limits.request_timeout = ms();
        else if (a == "--handshake-ms") limits.handshake_timeout = ms();
        else if (a == "--max-unpaired") limits.max_unpaired = std::stoul(next());
        else if (a == "--max-connections") limits.max_connections = std::stoul(next());
        else {
            std::cerr << "unknown option " << a << "\n";
            return 2;
        }
    }
    std::vector<std::string> names{"localhost", "127.0.0.1"};
    auto cert = load_or_create_remote_cert(data_dir.empty() ? std::nullopt : std::optional<std::filesystem::path>(data_dir), names);
    if (!cert) {
        std::cerr << cert.error() << "\n";
        return 1;
    }
    auto tls = build_remote_tls_config(*cert);
    if (!tls) {
        std::cerr << tls.error() << "\n";
        return 1;
    }
    ServerOptions options;
    options.bind_addresses = binds.empty() ? std::vector<std::string>{"127.0.0.1"} : binds;
    options.port = port;
    options.pin = pin;
    options.certificate = *cert;
    options.tls = *tls;
    options.host_names = names;
    options.trusted = std::make_shared<TrustedAddresses>();
    options.dictation = dictation;
    options.limits = limits;
    // Steps held back (--hold-steps) until "release-steps".
    struct HeldSteps {
        std::mutex mutex;
        bool holding = false;
        std::vector<std::function<void()>> steps;
    };
    HeldSteps held_steps;
    held_steps.holding = hold_steps;
    qm::WorkerLane::Options lane;
    lane.name = "qm-phone-steps";
    lane.max = 16;
    // The lane is main's alone and ends with it, after the server (below) has stopped: its join waits for the step
    // still under way. The server's run_step only refers to it: every phone's steps keep a copy of run_step, and the
    // last of them goes on a thread of the lane, where a lane that it kept alive would end joining itself.
    qm::WorkerLane steps(std::move(lane));
    options.run_step = [&steps, &held_steps](std::function<void()> step) {
        {
            std::lock_guard lock(held_steps.mutex);
            if (held_steps.holding) return held_steps.steps.push_back(std::move(step));
        }
        steps.post(std::move(step));
    };
    if (hold_hand_over) {
        options.test_hooks.before_hand_over = [hold] { hold->at_hand_over(); };
        options.test_hooks.connections_closed = [hold] { hold->connections_closed(); };
    }
    auto server = RemoteServer::start(options);
    if (!server) {
        std::cout << "FAILED " << server.error().reason << std::endl;
        return 1;
    }
    ScriptedDictation::say("PORT " + std::to_string((*server)->port()));
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "dictation") ScriptedDictation::say("DICTATION " + dictation->state());
        if (line == "restart") {
            (*server)->stop();
            server = RemoteServer::start(options);
            if (!server) {
                std::cout << "FAILED " << server.error().reason << std::endl;
                return 1;
            }
            ScriptedDictation::say("PORT " + std::to_string((*server)->port()));
        }
        if (line == "release") dictation->release();
        if (line == "release-steps") {
            std::lock_guard lock(held_steps.mutex);
            held_steps.holding = false;
            for (auto& step : held_steps.steps) steps.post(std::move(step));
            held_steps.steps.clear();
        }
        if (line == "fds") ScriptedDictation::say("FDS " + std::to_string(open_descriptors()));
        else if (line == "stats")
            ScriptedDictation::say("STATS " + std::to_string((*server)->connection_count()) + " " +
                                   std::to_string((*server)->paired_count()) + " " +
                                   std::to_string((*server)->lockout().global_failures()) + " " +
                                   std::to_string(dictation->audio_messages()));
        else if (line == "latency") ScriptedDictation::say("LATENCY " + dictation->latency_report());
        else if (line == "stop") {
            (*server)->stop();
            ScriptedDictation::say("SERVER STOPPED");
        } else if (line == "end") {
            (void)steps.close_and_drain(std::chrono::milliseconds(0));
            (*server)->stop();
            const bool quiet = steps.close_and_drain(std::chrono::seconds(2));
            ScriptedDictation::say(std::string("ENDED ") + (quiet ? "1" : "0"));
        } else if (line == "quit") break;
    }
    dictation->release();
    (*server)->stop();
    ScriptedDictation::say("STOPPED");
    dictation->main_ended();
    return 0;
}
