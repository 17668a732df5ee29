// Stress of the page bridge: real WebSocket page sessions on 127.0.0.1 calling a read command and a write command
// through the whole path (bridge thread, main-thread dispatch, answer), at 1, 8 and 64 sessions at once; then the
// resident memory of the process before and after a million calls.
//
//   bridge_stress_bench [calls for the memory run, default 1000000] [calls per load run, default 60000]
//
// The read command answers a snapshot of a settings-like record; the write command changes it and broadcasts an
// event to every page, as a settings change does. The page sessions run in this process too, so the memory
// figures include them.
#include <utility>  // before asio on g++ 12

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "support/bridge_client.hpp"
#include "support/running_app.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

double resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// A page session: sends one call at a time and waits for its answer, passing over the events in between.
class Page {
public:
    Page(uint16_t port, const std::string& token) : ws_(ioc_) {
        auto& socket = beast::get_lowest_layer(ws_);
        socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        socket.socket().set_option(tcp::no_delay(true));
        std::string own = "127.0.0.1:" + std::to_string(port);
        ws_.set_option(websocket::stream_base::decorator(
            [own](websocket::request_type& req) { req.set(beast::http::field::origin, "http://" + own); }));
        ws_.handshake(own, "/ipc?token=" + token);
        ws_.text(true);
    }

    // Microseconds from sending the call to reading its answer; negative when the call failed.
    long call(const std::string& cmd, const std::string& args) {
        const uint64_t id = next_id_++;
        std::string frame = R"({"type":"invoke","id":)" + std::to_string(id) + R"(,"cmd":")" + cmd +
                            R"(","args":)" + args + "}";
        auto began = Clock::now();
        ws_.write(net::buffer(frame));
        const std::string want = R"("type":"response","id":)" + std::to_string(id) + ",";
        for (;;) {
            buffer_.clear();
            ws_.read(buffer_);
            std::string_view text(static_cast<const char*>(buffer_.data().data()), buffer_.size());
            if (text.find(want) == std::string_view::npos) continue;  // an event
            auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count();
            return text.find(R"("ok":true)") != std::string_view::npos ? took : -1;
        }
    }

private:
    net::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    uint64_t next_id_ = 1;
};

struct Figures {
    double calls_per_second = 0;
    double p50_ms = 0, p99_ms = 0;
    long failures = 0;
};

struct Target {
    uint16_t port;
    std::string tokens[2];  // main, capsule
};

// `sessions` new pages call `cmd` `total` times between them, all at once, then close.
Figures load(const Target& target, std::size_t sessions, const std::string& cmd, std::size_t total) {
    std::vector<std::unique_ptr<Page>> pages;
    for (std::size_t i = 0; i < sessions; ++i)
        pages.push_back(std::make_unique<Page>(target.port, target.tokens[i % 2]));
    for (auto& p : pages) p->call("bench_read", "{}");  // warm up
    std::vector<std::vector<long>> took(sessions);
    std::atomic<long> failures{0};
    std::vector<std::thread> threads;
    const std::size_t each = std::max<std::size_t>(1, total / sessions);
    auto began = Clock::now();
    for (std::size_t s = 0; s < sessions; ++s)
        threads.emplace_back([&, s] {
            took[s].reserve(each);
            try {
                for (std::size_t i = 0; i < each; ++i) {
                    std::string args = cmd == "bench_write" ? R"({"value":)" + std::to_string(i) + "}" : "{}";
                    long us = pages[s]->call(cmd, args);
                    if (us < 0) failures++;
                    else took[s].push_back(us);
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "session %zu ended: %s\n", s, e.what());
                failures += static_cast<long>(each - took[s].size());
            }
            pages[s].reset();  // a page done with its calls leaves, rather than stop reading the events
        });
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::vector<long> all;
    for (auto& v : took) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    Figures f;
    f.failures = failures;
    f.calls_per_second = static_cast<double>(each * sessions) / seconds;
    if (!all.empty()) {
        f.p50_ms = all[all.size() / 2] / 1000.0;
        f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t million = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
    const std::size_t per_run = argc > 2 ? std::stoul(argv[2]) : 60'000;

    // A settings-like record of about 1 KB.
    std::mutex mutex;
    nlohmann::json record = nlohmann::json::object();
    for (int i = 0; i < 30; ++i)
        record["setting" + std::to_string(i)] = std::string(24, static_cast<char>('a' + i % 26));
    record["value"] = 0;

    qm::commands::CommandTable table;
    table.add_sync("bench_read", [&](qm::commands::Call&) {
        std::lock_guard lock(mutex);
        return qm::commands::reply_json(record);
    });
    table.add_sync("bench_write", [&](qm::commands::Call& call) -> qm::commands::Reply {
        auto value = call.arg<int64_t>("value");
        if (!value) return qm::commands::reject(value.error());
        nlohmann::json changed;
        {
            std::lock_guard lock(mutex);
            record["value"] = *value;
            changed = record;
        }
        (void)call.app().emit("bench:changed", changed);
        return qm::commands::reply_null();
    });
    qm::testsupport::RunningApp app(qm::testsupport::test_app_config(),
                                    [&](qm::framework::Builder& b) { b.invoke_handler(table.invoke_handler()); });
    std::string origin = app.handle().bridge_origin();
    auto port = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
    std::string tokens[2] = {qm::testsupport::token_of(app.handle().get_window("main")->url()),
                             qm::testsupport::token_of(app.handle().get_window("capsule")->url())};

    const Target target{port, {tokens[0], tokens[1]}};
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("page bridge stress (%zu calls per run, %zu with one session)\n", per_run, per_run / 4);
    std::printf("%-12s %9s %14s %9s %9s %9s\n", "command", "sessions", "calls/s", "p50 ms", "p99 ms", "failed");
    for (const char* cmd : {"bench_read", "bench_write"}) {
        for (std::size_t sessions : {1, 8, 64}) {
            Figures f = load(target, sessions, cmd, sessions == 1 ? per_run / 4 : per_run);
            std::printf("%-12s %9zu %14.0f %9.3f %9.3f %9ld\n", cmd, sessions, f.calls_per_second, f.p50_ms, f.p99_ms,
                        f.failures);
        }
    }

    double before = resident_mib();
    Figures reads = load(target, 8, "bench_read", million / 2);
    double after_reads = resident_mib();
    Figures writes = load(target, 8, "bench_write", million / 2);
    double after = resident_mib();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last sessions' closes
    std::printf("memory: %.1f MiB before, %.1f MiB after %zu calls (8 sessions, half reads at %.0f/s, half writes at "
                "%.0f/s; %ld failed); %.1f MiB after the reads\n",
                before, after, million, reads.calls_per_second, writes.calls_per_second,
                reads.failures + writes.failures, after_reads);
    malloc_trim(0);
    std::printf("memory once the allocator hands freed blocks back: %.1f MiB\n", resident_mib());
    app.handle().exit(0);
    (void)app.wait();
    return 0;
}
