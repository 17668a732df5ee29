// Key event -> handler entry latency of the global hotkeys: from the moment a key event is injected to the moment
// the dictation press/release handler is entered, through the hook thread and the dictation bridge (the trigger
// key) and through the registered-hotkey dispatcher, forward thread and combination bridge (a Ctrl+D chord).
//
//   hotkey_latency_bench            10,000 events per path on the in-process keyboard
//   hotkey_latency_bench --x11 N    N events per path on the X display in DISPLAY, sent through XTEST (the way
//                                   xdotool sends them); run it under tests/hotkeys/x11/run_with_xvfb.sh
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "hotkeys/hotkey_service.hpp"
#include "platform/keyboard_stand_in.hpp"
#include "xtest_keys.hpp"

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

class BenchConsumers : public qm::hotkeys::HotkeyConsumers {
public:
    void handle_hotkey_pressed() override { entered(); }
    void handle_hotkey_released() override { entered(); }
    void entered() {
        std::lock_guard lock(mutex);
        entries.push_back(Steady::now());
        cv.notify_all();
    }
    // Waits for the n-th entry; its time.
    std::optional<Steady::time_point> wait(std::size_t n) {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, 5s, [&] { return entries.size() >= n; })) return std::nullopt;
        return entries[n - 1];
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Steady::time_point> entries;
};

class BenchHost : public qm::hotkeys::HotkeyHost {
public:
    qm::prefs::Preferences preferences_snapshot() const override {
        std::lock_guard lock(mutex);
        return prefs;
    }
    qm::Result<qm::prefs::Preferences> update_preferences(
        const std::function<void(qm::prefs::Preferences&)>& change) override {
        std::lock_guard lock(mutex);
        change(prefs);
        return prefs;
    }
    std::vector<qm::stylepacks::StylePack> style_packs_snapshot() const override { return {}; }
    qm::framework::AppHandle app_handle() const override { return app; }
    void write_listener_status(const qm::hotkeys::ListenerStatusUpdate&) override {}
    std::string listener_status_json() const override { return "{}"; }
    qm::hotkeys::HotkeyFlags flags() override { return {a, b, ai_task, d, g1}; }
    qm::Clock& clock() override { return *qm::system_clock(); }
    qm::hotkeys::HotkeyConsumers& consumers() override { return consumers_; }

    mutable std::mutex mutex;
    qm::prefs::Preferences prefs = qm::prefs::default_preferences();
    qm::framework::AppHandle app;
    std::atomic<bool> a{false}, b{false}, d{false};
    qm::AiTask ai_task;
    std::atomic<std::uint64_t> g1{0};
    BenchConsumers consumers_;
};

struct Figures {
    double p50_ms = 0, p99_ms = 0, max_ms = 0;
    std::size_t samples = 0;
};

Figures figures(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    Figures f;
    f.samples = us.size();
    if (us.empty()) return f;
    f.p50_ms = us[us.size() / 2] / 1000.0;
    f.p99_ms = us[std::min(us.size() - 1, us.size() * 99 / 100)] / 1000.0;
    f.max_ms = us.back() / 1000.0;
    return f;
}

void print(const char* path, const Figures& f) {
    std::printf("%-44s n=%-6zu p50=%.3f ms  p99=%.3f ms  max=%.3f ms\n", path, f.samples, f.p50_ms, f.p99_ms,
                f.max_ms);
}

// Sends `events` key events (press, release alternating) with `send`, timing each to the handler's entry.
template <class Send>
Figures measure(BenchHost& host, int events, Send send) {
    std::vector<double> us;
    for (int i = 0; i < events; ++i) {
        std::size_t before;
        {
            std::lock_guard lock(host.consumers_.mutex);
            before = host.consumers_.entries.size();
        }
        auto t0 = Steady::now();
        send(i % 2 == 0);
        auto entry = host.consumers_.wait(before + 1);
        if (!entry) {
            std::fprintf(stderr, "event %d never reached its handler\n", i);
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(*entry - t0).count());
    }
    return figures(std::move(us));
}

}  // namespace

int main(int argc, char** argv) {
    const bool x11 = argc > 1 && std::strcmp(argv[1], "--x11") == 0;
    const int events = x11 ? (argc > 2 ? std::atoi(argv[2]) : 1000) : 10000;

    std::shared_ptr<qm::platform::KeyboardInput> input;
    std::shared_ptr<qm::platform::StandInKeyboard> stand_in;
    if (x11) {
        auto opened = qm::platform::open_x11_keyboard_input();
        if (!opened) {
            std::fprintf(stderr, "no X display: %s\n", opened.error().c_str());
            return 1;
        }
        input = *opened;
        setenv("WORDLARK_ACCEPT_SYNTHETIC_HOTKEY_EVENTS", "1", 1);
    } else {
        stand_in = qm::platform::StandInKeyboard::create();
        input = stand_in;
    }
    qm::platform::set_keyboard_input(input);

    // The application loop stands for the main thread that makes the registrations.
    qm::framework::AppConfig config;
    config.product_name = "bench";
    config.identifier = "com.example.quillmate-bench";
    qm::framework::Builder builder(config);
    auto app = builder.build();
    if (!app) return 1;
    std::thread loop([&] { (void)app->run([](qm::framework::AppHandle&, qm::framework::RunEvent&) {}); });

    BenchHost host;
    host.app = app->handle();
    host.prefs.dictationHotkey = {"RightControl", {}};
    host.prefs.hotkey.trigger = qm::prefs::HotkeyTrigger::RightControl;
    auto service = qm::hotkeys::HotkeyService::create(host, input);
    service->spawn_hotkey_bridge();
    while (!service->hook_handle()) std::this_thread::sleep_for(1ms);

    qm::bench::XTestKeys xtest;
    namespace vk = qm::platform::vk;
    auto key = [&](std::uint32_t code, bool down) {
        if (stand_in) stand_in->inject({code, down, false, false});
        else xtest.send(code, down);
    };
    std::this_thread::sleep_for(100ms);
    auto hook = measure(host, events, [&](bool down) { key(vk::RControl, down); });

    // The dictation chord Ctrl+D: registered on the main thread, served by the forward thread and the combo bridge.
    host.prefs.dictationHotkey = {"D", {"ctrl"}};
    host.prefs.hotkey.trigger = qm::prefs::HotkeyTrigger::Custom;
    service->spawn_hotkey_bridge();
    while (!service->registered_combination(qm::hotkeys::BridgeKind::Combo)) std::this_thread::sleep_for(1ms);
    key(vk::LControl, true);
    auto combo = measure(host, events, [&](bool down) { key(vk::KeyA + ('D' - 'A'), down); });
    key(vk::LControl, false);

    std::printf("key event -> handler entry (%s)\n", x11 ? "X display, XTEST events" : "in-process keyboard");
    print("trigger key: hook -> dictation bridge", hook);
    print("chord Ctrl+D: dispatcher -> forward -> bridge", combo);

    service->stop_supervisors();
    app->handle().run_on_main_thread([&] { service->release_all_on_exit(); });
    std::this_thread::sleep_for(100ms);
    app->handle().exit(0);
    loop.join();
    std::fflush(stdout);
    std::_Exit(0);
}
