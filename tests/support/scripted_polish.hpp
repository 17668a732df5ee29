#pragma once
// Polishing whose answers the test chooses: immediate answers by default; `hold()` makes the next polish or
// translation wait until `release()`, so that a test can move a clock or cancel while the model "thinks".
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "polish/polish_services.hpp"

namespace qm::testsupport {

// A double for tests that only ask for the plain polish: the timed, translating and streaming polish answer as a
// build without polishing does.
class PlainPolishDouble : public polish::PolishServices {
public:
    polish::PolishOutcome polish_with_timeout(const polish::PolishRequest& request) override {
        return fallback_.polish_with_timeout(request);
    }
    polish::TranslationOutcome polish_and_translate(const polish::PolishRequest& request,
                                                    std::string_view target) override {
        return fallback_.polish_and_translate(request, target);
    }
    polish::StreamingPolishOutcome streaming_polish(const std::shared_ptr<polish::DeltaChannel>& deltas,
                                                    const polish::PolishRequest& request,
                                                    const std::function<bool()>& cancel) override {
        return fallback_.streaming_polish(deltas, request, cancel);
    }

private:
    polish::UnavailablePolishServices fallback_;
};

class ScriptedPolish final : public polish::PolishServices {
public:
    polish::PolishOutcome polish_answer{"polished text", std::nullopt};
    polish::TranslationOutcome translation_answer{"translated text", std::string("polished source"), std::nullopt};
    std::atomic<int> polishes{0};
    std::atomic<int> translations{0};
    std::atomic<bool> waiting{false};
    std::vector<polish::PolishRequest> requests;

    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }

    std::string build_reply_settings_block(const prefs::Preferences&, std::string_view pack_prompt) override {
        return std::string(pack_prompt) + "\n\n[reply settings]";
    }
    std::expected<std::string, std::string> polish_with_style_pack(const polish::PolishRequest& request) override {
        auto outcome = polish_with_timeout(request);
        if (outcome.error) return std::unexpected(*outcome.error);
        return outcome.text;
    }
    polish::PolishOutcome polish_with_timeout(const polish::PolishRequest& request) override {
        record(request);
        ++polishes;
        wait_while_held();
        return polish_answer;
    }
    polish::TranslationOutcome polish_and_translate(const polish::PolishRequest& request, std::string_view) override {
        record(request);
        ++translations;
        wait_while_held();
        return translation_answer;
    }
    polish::StreamingPolishOutcome streaming_polish(const std::shared_ptr<polish::DeltaChannel>& deltas,
                                                    const polish::PolishRequest&,
                                                    const std::function<bool()>&) override {
        if (deltas) deltas->close();
        return {polish::StreamingPolishOutcome::Kind::Unsupported, {}};
    }

private:
    void record(const polish::PolishRequest& request) {
        std::lock_guard lock(mutex_);
        requests.push_back(request);
    }
    void wait_while_held() {
        std::unique_lock lock(mutex_);
        waiting = held_;
        changed_.wait(lock, [&] { return !held_; });
        waiting = false;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
};

}  // namespace qm::testsupport
