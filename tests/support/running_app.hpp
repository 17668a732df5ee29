#pragma once
// An application with the declared windows `main` and `capsule`, its loop running on a thread of its own (the
// "main thread" of the test), stopped and joined when the object goes away.
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/app.hpp"

namespace qm::testsupport {

struct RecordedEvent {
    framework::RunEvent::Kind kind;
    std::string label;
    framework::WindowEventKind window_event;
    int exit_code;
};

framework::AppConfig test_app_config();

class RunningApp {
public:
    // Builds and starts the app; `prepare` may install plugins, commands and state on the builder first.
    explicit RunningApp(framework::AppConfig config = test_app_config(),
                        std::function<void(framework::Builder&)> prepare = {});
    ~RunningApp();

    framework::AppHandle& handle() { return handle_; }
    // Waits for the loop to end and returns run()'s result.
    Result<int> wait();
    // Whether the loop has ended (run() returned).
    bool ended() const;
    std::vector<RecordedEvent> events() const;
    // Decides whether a close request of `label` is refused.
    void refuse_close_of(std::string label);
    // Runs f on the main thread and waits.
    void on_main(std::function<void()> f);

private:
    framework::AppHandle handle_;
    std::thread thread_;
    std::promise<Result<int>> result_promise_;
    std::shared_future<Result<int>> result_;
    mutable std::mutex mutex_;
    std::vector<RecordedEvent> events_;
    std::vector<std::string> refuse_;
};

}  // namespace qm::testsupport
