#pragma once
// The stages of the end pipeline as they hand over to each other: final recognition (end_pipeline.cpp), text
// processing (text_stage.cpp) and insertion with the history entry (insertion_stage.cpp). All of them run in the
// caller's thread and block.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "coordinator/dictation/dictation.hpp"
#include "core/error.hpp"
#include "persistence/style_packs/style_pack.hpp"

namespace qm::coord {

inline constexpr auto kFinalRecognitionLimit = std::chrono::seconds(30);
inline constexpr auto kTextAiLimit = std::chrono::seconds(75);
inline constexpr auto kGenerationLimit = std::chrono::seconds(45);
inline constexpr auto kCustomerLookupLimit = std::chrono::seconds(3);
inline constexpr std::uint64_t kOutcomeIdleDelayMs = 2000;

inline constexpr std::string_view kRecognitionTimeoutText = "识别超时";
inline constexpr std::string_view kEmptyTranscriptCapsule = "没有识别到语音";
inline constexpr std::string_view kEmptyTranscriptResult = "这段没听清，请靠近麦克风再说一次。";
inline constexpr std::string_view kTextAiTimedOut = "AI 处理超过 75 秒，已自动停止。请检查网络后重试。";
inline constexpr std::string_view kGenerationTimedOut = "AI 处理超时，请稍后重试。";
inline constexpr std::string_view kTsfRequiredMessage = "TSF 未上屏，已禁止非 TSF 兜底";

// The outcome of the first stage that goes on to the text stage.
struct RecognizedDictation {
    SessionId session;
    std::uint64_t elapsed_ms = 0;
    asr::FinalTranscript transcript;
    std::optional<TyperOutcome> live;
};

// What the text stage hands to the insertion stage.
struct TextForInsertion {
    SessionId session;
    std::uint64_t elapsed_ms = 0;
    std::string text;
    std::optional<std::string> message;  // the language-model step's failure, when the raw text stands in
    bool already_inserted = false;
    std::optional<std::string> polished_source;
    std::string transcript;  // after the correction rules
    std::uint64_t duration_ms = 0;
    AiTaskKind kind = AiTaskKind::None;
    std::string style_pack_id;
    prefs::PolishMode base_mode = prefs::PolishMode::Raw;
    bool translation_active = false;
};

// Text stage, then insertion stage.
TextStatus run_text_stage(Coordinator& c, RecognizedDictation input);
TextStatus run_insertion_stage(Coordinator& c, TextForInsertion input);

// The failure ending of the recognition: history entry "transcribeFailed", capsule error, phase Idle.
TextStatus record_transcription_failure(Coordinator& c, const SessionId& session, std::uint64_t elapsed_ms,
                                        std::string capsule_text, std::string result_text);

// The limit of a Whisper-compatible final recognition: max(30, ceil(0.5 x audio seconds) + 20) seconds.
std::uint64_t whisper_limit_seconds(double audio_seconds);

// The five roads of the text stage, in the order they are tried.
enum class TextRoad { Generation, Translation, Streaming, Polish, AsSpoken };
// Live typing that typed something makes the dictation a spoken one: nothing may be written over it.
TextRoad choose_text_road(AiTaskKind kind, bool translation_active, bool streaming_eligible,
                          prefs::PolishMode base_mode, bool live_typed);

// The history error code of a finished dictation.
std::optional<std::string> insertion_error_code(history::InsertStatus status, bool target_restored,
                                                bool fallback_allowed, prefs::WindowsInsertionMode mode,
                                                bool has_message);


// The common ending of a dictation that stops with an error in the capsule: profile restored, phase Idle, idle
// capsule later; returns the text as the failure.
TextStatus end_with_capsule_error(Coordinator& c, const SessionId& session, std::uint64_t elapsed_ms, std::string text);

}  // namespace qm::coord

namespace qm::coord {

// The user's action keywords; the built-in ones without an application or when the workspace cannot be read.
ActionKeywords load_dictation_action_keywords(Coordinator& c);
// Whether the new-media industry pack is active (false without an application).
bool dictation_industry_pack_is_new_media(Coordinator& c);

}  // namespace qm::coord
