// 1. The chat-message bridge reader follows a file while a writer thread appends 100 MB of JSON lines: the rate
//    at which it delivers them (goal: at least 100 MB/s) and the growth of the process's peak memory (bounded by
//    the per-read limit, not by the 100 MB); once with ASCII messages, once with messages of Chinese text.
// 2. Copy → pasted draft: a reply to copied chat against a local account service that answers at once, from the
//    command to the paste (goal: under 50 ms of our own time). Prints the median and the worst of the rounds.
//
//   chat_reply_bench [rounds (20)]
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "account/session_store.hpp"
#include "chat_bridge/wechat_bridge.hpp"
#include "coordinator/clipboard_reply.hpp"
#include "coordinator/coordinator.hpp"
#include "framework/runtime.hpp"
#include "support/fake_http_server.hpp"

namespace {
namespace fs = std::filesystem;
using namespace qm;
using Clock_ = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// CPU time of the calling thread: the reader's own cost, whatever else the machine runs.
double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// `filler` is the body of each message: ASCII, or Chinese text as most chats hold.
void bench_bridge_reader(const fs::path& dir, const std::string& filler, const char* label) {
    std::printf("-- messages of %s\n", label);
    const fs::path file = dir / "bridge.jsonl";
    std::ofstream(file).close();
    constexpr std::size_t kTotal = 100u * 1000u * 1000u;
    std::atomic<bool> written{false};
    std::size_t lines_written = 0;
    std::size_t bytes_written = 0;

    auto state = std::make_shared<chat_bridge::WechatBridgeState>();
    std::size_t delivered = 0;
    chat_bridge::BridgeEmitter emit = [&](std::string_view name, std::string_view) {
        if (name == "wechat-bridge:message") ++delivered;
    };
    chat_bridge::BridgeCursor cursor = chat_bridge::bridge_start_cursor(file);
    chat_bridge::BridgeReadBuffers buffers;
    const long rss_before = peak_rss_kb();

    const auto start = Clock_::now();
    const double cpu_start = thread_cpu_seconds();
    std::thread writer([&] {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        std::string batch;
        while (bytes_written < kTotal) {
            batch.clear();
            for (int i = 0; i < 1000 && bytes_written + batch.size() < kTotal; ++i) {
                batch += R"({"id":"m)" + std::to_string(lines_written++) +
                         R"(","conversationId":"c1","senderName":"张姐","content":"您好)" + filler +
                         R"(","timestamp":1700000000})" + "\n";
            }
            out.write(batch.data(), static_cast<std::streamsize>(batch.size()));
            out.flush();
            bytes_written += batch.size();
        }
        written = true;
    });
    while (true) {
        const auto poll = chat_bridge::poll_bridge_once(*state, emit, file, cursor, buffers);
        if (written.load() && delivered >= lines_written) break;
        if (!poll.more) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double seconds = std::chrono::duration<double>(Clock_::now() - start).count();
    const double cpu = thread_cpu_seconds() - cpu_start;
    writer.join();
    const double mb = static_cast<double>(bytes_written) / 1e6;
    std::printf("bridge reader: %.1f MB (%zu lines) delivered in %.2f s while written: %.0f MB/s (goal >= 100); "
                "%.0f MB per CPU second of the reader\n",
                mb, delivered, seconds, mb / seconds, mb / cpu);
    // The same file read again from its start by a fresh reader, with no writer beside it.
    {
        auto fresh = std::make_shared<chat_bridge::WechatBridgeState>();
        std::size_t again = 0;
        chat_bridge::BridgeEmitter count = [&](std::string_view name, std::string_view) {
            if (name == "wechat-bridge:message") ++again;
        };
        chat_bridge::BridgeCursor from_start;
        const auto begin = Clock_::now();
        const double cpu_begin = thread_cpu_seconds();
        chat_bridge::BridgeReadBuffers fresh_buffers;
        while (again < lines_written)
            (void)chat_bridge::poll_bridge_once(*fresh, count, file, from_start, fresh_buffers);
        const double alone = std::chrono::duration<double>(Clock_::now() - begin).count();
        std::printf("bridge reader: the whole file again without a writer: %.0f MB/s; %.0f MB per CPU second\n",
                    mb / alone, mb / (thread_cpu_seconds() - cpu_begin));
    }
    std::printf("bridge reader: peak memory grew by %.1f MB (per-read limit %.1f MB)\n",
                static_cast<double>(peak_rss_kb() - rss_before) / 1024.0,
                static_cast<double>(chat_bridge::kBridgeReadChunkBytes) / (1024.0 * 1024.0));
}

// Records the time of each paste.
class TimedPaste final : public insertion::InsertionServices {
public:
    void restore_saved_ime_profile(insertion::ImeProfileSnapshot) override {}
    bool insert_via_unicode_sendinput(std::string_view, prefs::SendInputNewlineMode) override { return false; }
    bool copy_text_to_clipboard(std::string_view) override { return true; }
    Status send_paste_shortcut(prefs::PasteShortcut) override { return {}; }
    bool write_case_image_to_clipboard(const fs::path&) override { return false; }
    history::InsertStatus insert_via_paste(std::string_view, bool, prefs::PasteShortcut) override {
        std::lock_guard lock(mutex);
        pasted_at = Clock_::now();
        ++pastes;
        changed.notify_all();
        return history::InsertStatus::PasteSent;
    }
    std::mutex mutex;
    std::condition_variable changed;
    Clock_::time_point pasted_at;
    int pastes = 0;
};

void bench_copy_to_paste(const fs::path& dir, int rounds) {
    testsupport::FakeHttpServer service(
        200,
        R"({"response":{"draftText":"您好，本周水光针有活动，欢迎来店。","references":[{"title":"价目表"}],"customerProfileMatched":true}})");
    ::setenv("FERNCAST_API_BASE", service.base().c_str(), 1);
    fs::create_directories(dir / "roaming" / "Quillmate");
    if (!account::save_commercial_session({.token = "tok", .device_id = "dev"})) {
        std::printf("copy to paste: the session could not be stored\n");
        return;
    }
    auto clipboard = std::make_shared<platform::StandInClipboard>();
    auto paste = std::make_shared<TimedPaste>();
    coord::CoordinatorServices services;
    services.clipboard = clipboard;
    services.insertion = paste;
    auto c = coord::init_coordinator(nullptr, nullptr, services);
    (void)clipboard->write_text("客户：请问水光针多少钱？这周有活动吗？");

    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        while (c->ai_task.running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int before = paste->pastes;
        const auto start = Clock_::now();
        coord::start_clipboard_reply(*c, coord::ClipboardReplyMode::Text);
        std::unique_lock lock(paste->mutex);
        paste->changed.wait_for(lock, std::chrono::seconds(10), [&] { return paste->pastes > before; });
        times.push_back(Ms(paste->pasted_at - start).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("copy to paste: median %.2f ms, worst %.2f ms over %d rounds, loopback request included (goal < 50)\n",
                times[times.size() / 2], times.back(), rounds);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    std::string pattern = (fs::temp_directory_path() / "qm-chat-reply-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path dir = pattern;
    ::setenv("APPDATA", (dir / "roaming").c_str(), 1);
    ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
    ::unsetenv("DISPLAY");
    bench_bridge_reader(dir, std::string(120, 'x'), "ASCII text");
    std::string chinese;
    for (int i = 0; i < 8; ++i) chinese += "您好，请问水光针";
    bench_bridge_reader(dir, chinese, "Chinese text");
    bench_copy_to_paste(dir, rounds);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
