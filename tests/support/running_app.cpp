#include "support/running_app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace qm::testsupport {

using namespace qm::framework;

AppConfig test_app_config() {
    AppConfig config;
    config.product_name = "青禾智语输入法";
    config.version = "1.0.54";
    config.identifier = "com.example.quillmate-test";
    WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.title = "青禾智语输入法";
    main.size = {1240, 800};
    WindowConfig capsule;
    capsule.label = "capsule";
    capsule.url = "index.html?window=capsule";
    capsule.size = {220, 110};
    capsule.decorations = false;
    capsule.always_on_top = true;
    capsule.skip_taskbar = true;
    capsule.focus = false;
    config.windows = {main, capsule};
    config.permissions = {PermissionSet{"default", {"main", "capsule", "qa"},
                                        {PermissionGroup::Application, PermissionGroup::Events,
                                         PermissionGroup::Windows, PermissionGroup::Shell,
                                         PermissionGroup::Dialogs, PermissionGroup::Autostart}}};
    config.csp = standard_csp(CspHosts{"accounts.example.test", "fonts.example.test", "fontfiles.example.test"});
    return config;
}

RunningApp::RunningApp(AppConfig config, std::function<void(Builder&)> prepare) {
    result_ = result_promise_.get_future().share();
    Builder builder(std::move(config));
    if (prepare) prepare(builder);
    auto app = builder.build();
    if (!app) throw std::runtime_error(app.error().full_text());
    handle_ = app->handle();
    std::promise<void> ready;
    auto ready_future = ready.get_future();
    thread_ = std::thread([this, app = std::move(*app), &ready]() mutable {
        bool signalled = false;
        auto result = app.run([&](AppHandle& h, RunEvent& e) {
            {
                std::lock_guard lock(mutex_);
                events_.push_back({e.kind, e.label, e.window_event, e.exit_code});
                if (e.kind == RunEvent::Kind::WindowEvent && e.window_event == WindowEventKind::CloseRequested &&
                    std::find(refuse_.begin(), refuse_.end(), e.label) != refuse_.end())
                    e.prevent_close();
            }
            if (e.kind == RunEvent::Kind::Ready && !signalled) {
                signalled = true;
                ready.set_value();
            }
        });
        if (!signalled) ready.set_value();
        result_promise_.set_value(std::move(result));
    });
    ready_future.wait();
}

RunningApp::~RunningApp() {
    handle_.exit(0);
    if (thread_.joinable()) thread_.join();
}

Result<int> RunningApp::wait() {
    if (thread_.joinable()) thread_.join();
    return result_.get();
}

bool RunningApp::ended() const { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

std::vector<RecordedEvent> RunningApp::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

void RunningApp::refuse_close_of(std::string label) {
    std::lock_guard lock(mutex_);
    refuse_.push_back(std::move(label));
}

void RunningApp::on_main(std::function<void()> f) {
    auto status = handle_.run_on_main_thread_and_wait(std::move(f));
    ASSERT_TRUE(status.has_value());
}

}  // namespace qm::testsupport
