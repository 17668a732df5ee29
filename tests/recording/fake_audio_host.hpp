#pragma once
// A scripted audio host for the recorder tests: its device calls back only when the test says so, and its steps
// can be made to fail.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/audio_capture.hpp"

namespace qm::recording::testing {

class FakeStream final : public platform::InputStream {
public:
    explicit FakeStream(platform::InputDataCallback cb, platform::StreamErrorCallback err,
                        platform::InputOverflowCallback overflow, std::mutex& m, FakeStream*& live)
        : cb_(std::move(cb)), err_(std::move(err)), overflow_(std::move(overflow)), m_(m), live_(live) {
        std::lock_guard lock(m_);
        live_ = this;
    }
    ~FakeStream() override {
        std::lock_guard lock(m_);
        live_ = nullptr;
    }
    Status play() override { return {}; }
    Status pause() override { return {}; }
    platform::InputDataCallback cb_;
    platform::StreamErrorCallback err_;
    platform::InputOverflowCallback overflow_;

private:
    std::mutex& m_;
    FakeStream*& live_;
};

class FakeDevice final : public platform::InputDevice {
public:
    FakeDevice(std::string name, platform::InputConfig config) : name_(std::move(name)), config_(config) {}
    Result<std::string> name() const override { return name_; }
    Result<platform::InputConfig> default_input_config() const override {
        if (config_error) return fail(*config_error);
        return config_;
    }
    Result<std::unique_ptr<platform::InputStream>> build_input_stream(
        const platform::InputConfig&, platform::InputDataCallback on_data, platform::StreamErrorCallback on_error,
        platform::InputOverflowCallback on_overflow) override {
        if (build_error) return fail(*build_error);
        return std::unique_ptr<platform::InputStream>(
            new FakeStream(std::move(on_data), std::move(on_error), std::move(on_overflow), mutex, live));
    }
    // Delivers one callback to the running stream; false when none runs.
    template <class T>
    bool deliver(const std::vector<T>& samples) {
        std::lock_guard lock(mutex);
        if (!live) return false;
        live->cb_(samples.data(), samples.size());
        return true;
    }
    bool report_error(const std::string& text) {
        std::lock_guard lock(mutex);
        if (!live) return false;
        live->err_(text);
        return true;
    }
    // The device reports that it overran its buffer, as a sound server does under load.
    bool report_overflow() {
        std::lock_guard lock(mutex);
        if (!live) return false;
        if (live->overflow_) live->overflow_();
        return true;
    }
    bool running() {
        std::lock_guard lock(mutex);
        return live != nullptr;
    }
    std::optional<std::string> config_error;
    std::optional<std::string> build_error;
    std::mutex mutex;
    FakeStream* live = nullptr;

private:
    std::string name_;
    platform::InputConfig config_;
};

class FakeHost final : public platform::AudioHost {
public:
    Result<std::vector<std::shared_ptr<platform::InputDevice>>> input_devices() override {
        std::vector<std::shared_ptr<platform::InputDevice>> out(devices.begin(), devices.end());
        return out;
    }
    std::shared_ptr<platform::InputDevice> default_input_device() override {
        if (default_index < 0 || default_index >= static_cast<int>(devices.size())) return nullptr;
        return devices[static_cast<std::size_t>(default_index)];
    }
    std::vector<std::shared_ptr<FakeDevice>> devices;
    int default_index = 0;
};

// A host whose sound system hangs until the test lets it go, as one held by a sound server that takes connections
// and never answers: each look for the default device waits at the gate. The gate opens when the host is dropped,
// so that a start still waiting on it ends with the test.
class HangingHost final : public platform::AudioHost {
public:
    explicit HangingHost(std::shared_ptr<FakeHost> inner) : inner_(std::move(inner)) {}
    ~HangingHost() override { open(); }
    Result<std::vector<std::shared_ptr<platform::InputDevice>>> input_devices() override {
        return inner_->input_devices();
    }
    std::shared_ptr<platform::InputDevice> default_input_device() override {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        lock.unlock();
        return inner_->default_input_device();
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Waits (in real time, at most 10 s) until `n` looks have reached the gate.
    bool wait_for_entered(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
    }

private:
    std::shared_ptr<FakeHost> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int entered_ = 0;
};

}  // namespace qm::recording::testing
