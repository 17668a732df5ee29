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
    polish::PolishOutcome polish_with_timeout(const polish::PolishRequest& request) override;
    polish::TranslationOutcome polish_and_translate(const polish::PolishRequest& request,
                                                    std::string_view target) override;
    polish::StreamingPolishOutcome streaming_polish(const std::shared_ptr<polish::DeltaChannel>& deltas,
                                                    const polish::PolishRequest& request,
                                                    const std::function<bool()>& cancel) override;

private:
    polish::UnavailablePolishServices fallback_;
};

class ScriptedPolish final : public polish::PolishServices {
public:
    ScriptedPolish();
    ~ScriptedPolish() override;

    polish::PolishOutcome polish_answer;            // "polished text" until a test sets it
    polish::TranslationOutcome translation_answer;  // "translated text" of "polished source"
    std::atomic<int> polishes{0};
    std::atomic<int> translations{0};
    std::atomic<bool> waiting{false};
    std::vector<polish::PolishRequest> requests;

    void hold();
    void release();

    // The pack's prompt followed by "\n\n[reply settings]".
    std::string build_reply_settings_block(const prefs::Preferences&, std::string_view pack_prompt) override;
    std::expected<std::string, std::string> polish_with_style_pack(const polish::PolishRequest& request) override;
    polish::PolishOutcome polish_with_timeout(const polish::PolishRequest& request) override;
    polish::TranslationOutcome polish_and_translate(const polish::PolishRequest& request, std::string_view) override;
    // Closes the channel and answers Unsupported.
    polish::StreamingPolishOutcome streaming_polish(const std::shared_ptr<polish::DeltaChannel>& deltas,
                                                    const polish::PolishRequest&,
                                                    const std::function<bool()>&) override;

private:
    void record(const polish::PolishRequest& request);
    void wait_while_held();
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
};

}  // namespace qm::testsupport
