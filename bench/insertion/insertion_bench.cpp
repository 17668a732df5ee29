// Submit-pipe round trips against the real host, and Unicode typing into an X client on Xvfb.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/uuid.hpp"
#include "insertion/unicode_typing.hpp"
#include "insertion/windows_ime_ipc.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

#include <X11/Xlib.h>
#undef Status

using namespace qm;

namespace {

void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_PipeRoundTrip1KB(benchmark::State& state) {
    testsupport::TempDir runtime;
    testsupport::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
    testsupport::ChildProcess host({QM_IME_HOST});
    auto first = host.read_line(std::chrono::seconds(10));
    if (!first) {
        state.SkipWithError("wordlark-ime-host did not start");
        return;
    }
    const auto pid = static_cast<std::uint32_t>(std::stoul(*first));
    std::atomic<bool> stop{false};
    std::thread drain([&] {  // the host prints every commit; keep its output flowing
        while (!stop) host.read_line(std::chrono::milliseconds(50));
    });
    std::string text;
    while (text.size() < 1024) text += "语音输入 text ";
    text.resize(1024);
    auto pipes = platform::default_named_pipes();
    std::vector<double> micros;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto r = insertion::submit_text_to_ime(*pipes, uuid_v4(), text, "2026-12-17T00:00:00+00:00",
                                               insertion::ImeTarget{pid, 0});
        auto took = std::chrono::steady_clock::now() - start;
        if (!r || *r != insertion::ImeSubmitStatus::Committed) {
            state.SkipWithError("submission failed");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    }
    report_percentiles(state, micros);
    stop = true;
    drain.join();
}
BENCHMARK(BM_PipeRoundTrip1KB)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_TypingOnXvfb(benchmark::State& state) {
    testsupport::XvfbDisplay display;
    if (!display.ok()) {
        state.SkipWithError("Xvfb could not be started");
        return;
    }
    Display* d = XOpenDisplay(nullptr);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(d, w, KeyPressMask | StructureNotifyMask);
    XMapRaised(d, w);
    for (XEvent e;;) {
        XNextEvent(d, &e);
        if (e.type == MapNotify) break;
    }
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    std::atomic<long> presses{0};
    std::atomic<bool> stop{false};
    std::thread client([&] {
        while (!stop) {
            while (XPending(d) > 0) {
                XEvent e;
                XNextEvent(d, &e);
                if (e.type == KeyPress) ++presses;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    auto keys = platform::open_x11_key_injector();
    const char* pieces[] = {"语", "a", "😀", "音", "Z", "é", "输", " "};
    std::string text;
    for (int i = 0; i < 1000; ++i) text += pieces[i % 8];
    std::size_t typed = 0;
    for (auto _ : state) {
        auto r = insertion::type_unicode_text(*keys, text, prefs::SendInputNewlineMode::Enter);
        if (!r) {
            state.SkipWithError("typing failed");
            break;
        }
        typed += *r;
    }
    state.counters["chars_per_s"] = benchmark::Counter(static_cast<double>(typed), benchmark::Counter::kIsRate);
    keys.reset();
    stop = true;
    client.join();
    XCloseDisplay(d);
}
BENCHMARK(BM_TypingOnXvfb)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
