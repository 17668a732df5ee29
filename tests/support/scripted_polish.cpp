#include "support/scripted_polish.hpp"

namespace qm::testsupport {

polish::PolishOutcome PlainPolishDouble::polish_with_timeout(const polish::PolishRequest& request) {
    return fallback_.polish_with_timeout(request);
}

polish::TranslationOutcome PlainPolishDouble::polish_and_translate(const polish::PolishRequest& request,
                                                                   std::string_view target) {
    return fallback_.polish_and_translate(request, target);
}

polish::StreamingPolishOutcome PlainPolishDouble::streaming_polish(const std::shared_ptr<polish::DeltaChannel>& deltas,
                                                                   const polish::PolishRequest& request,
                                                                   const std::function<bool()>& cancel) {
    return fallback_.streaming_polish(deltas, request, cancel);
}

ScriptedPolish::ScriptedPolish()
    : polish_answer{"polished text", std::nullopt},
      translation_answer{"translated text", std::string("polished source"), std::nullopt} {}

ScriptedPolish::~ScriptedPolish() = default;

void ScriptedPolish::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void ScriptedPolish::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    changed_.notify_all();
}

std::string ScriptedPolish::build_reply_settings_block(const prefs::Preferences&, std::string_view pack_prompt) {
    return std::string(pack_prompt) + "\n\n[reply settings]";
}

std::expected<std::string, std::string> ScriptedPolish::polish_with_style_pack(const polish::PolishRequest& request) {
    auto outcome = polish_with_timeout(request);
    if (outcome.error) return std::unexpected(*outcome.error);
    return outcome.text;
}

polish::PolishOutcome ScriptedPolish::polish_with_timeout(const polish::PolishRequest& request) {
    record(request);
    ++polishes;
    wait_while_held();
    return polish_answer;
}

polish::TranslationOutcome ScriptedPolish::polish_and_translate(const polish::PolishRequest& request,
                                                                std::string_view) {
    record(request);
    ++translations;
    wait_while_held();
    return translation_answer;
}

polish::StreamingPolishOutcome ScriptedPolish::streaming_polish(const std::shared_ptr<polish::DeltaChannel>& deltas,
                                                                const polish::PolishRequest&,
                                                                const std::function<bool()>&) {
    if (deltas) deltas->close();
    return {polish::StreamingPolishOutcome::Kind::Unsupported, {}};
}

void ScriptedPolish::record(const polish::PolishRequest& request) {
    std::lock_guard lock(mutex_);
    requests.push_back(request);
}

void ScriptedPolish::wait_while_held() {
    std::unique_lock lock(mutex_);
    waiting = held_;
    changed_.wait(lock, [&] { return !held_; });
    waiting = false;
}

}  // namespace qm::testsupport
