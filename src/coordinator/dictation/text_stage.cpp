// The end pipeline's text stage: correction rules, spoken intents, the style of this dictation, the material of a
// content request, one of five roads (generation, translation, streaming insertion, polish, as spoken), the final
// clean-up and the usage report.
#include <ctime>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "coordinator/capsule_state.hpp"
#include "coordinator/dictation/phone_source.hpp"
#include "coordinator/dictation/end_pipeline.hpp"
#include "coordinator/dictation/coding_agent_voice.hpp"
#include "coordinator/retranscribe.hpp"
#include "framework/event_names.hpp"
#include "logging/logger.hpp"
#include "persistence/dictionary/hotword_lists.hpp"
#include "persistence/store_json/polish_mode_text.hpp"
#include "persistence/style_packs/builtin_style_packs.hpp"
#include "polish/polish_context.hpp"
#include "polish/transcript_cleanup.hpp"
#include "core/deadline.hpp"

namespace qm::coord {

namespace {

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) {
        if (!out.empty()) out += ",";
        out += s;
    }
    return out;
}

// The intents that replace insertion; an ending when one was found, else the kind of a content request.
struct IntentSearch {
    std::optional<TextStatus> ended;
    AiTaskKind kind = AiTaskKind::None;
    bool new_media = false;
};

IntentSearch search_spoken_intents(Coordinator& c, const SessionId& session, std::uint64_t elapsed_ms,
                                   const std::string& transcript) {
    IntentSearch out;
    const ActionKeywords keywords = load_dictation_action_keywords(c);
    const framework::AppHandle app = c.app_handle();
    auto& medical = *c.services().medical;
    if (auto reminder = qm::medical::parse_reminder_date(transcript, keywords, qm::medical::local_today(c.clock()))) {
        if (!app) {
            out.ended = end_with_capsule_error(c, session, elapsed_ms, "missing app handle for todo recording");
            return out;
        }
        auto saved = medical.add_medical_todo(app, reminder->body, reminder->due_date, reminder->due_label, transcript);
        if (!saved) {
            out.ended = end_with_capsule_error(c, session, elapsed_ms, reminder_save_error(saved.error()));
            return out;
        }
        log::info("[coord] voice reminder saved: id={}", saved->id);
        finish_dictation_with_message(c, elapsed_ms, "已记录提醒：" + saved->title);
        out.ended = TextStatus{};
        return out;
    }
    if (auto memo = qm::medical::detect_memo_intent(transcript, keywords)) {
        if (!app) {
            out.ended = end_with_capsule_error(c, session, elapsed_ms, "missing app handle for memo recording");
            return out;
        }
        auto saved = medical.add_medical_memo(app, *memo, transcript);
        if (!saved) {
            out.ended = end_with_capsule_error(c, session, elapsed_ms, memo_save_error(saved.error()));
            return out;
        }
        log::info("[coord] voice memo saved: id={}", saved->id);
        finish_dictation_with_message(c, elapsed_ms, "已保存备忘：" + saved->content);
        out.ended = TextStatus{};
        return out;
    }
    out.kind = qm::medical::classify_generation_intent(transcript, keywords);
    if (out.kind == AiTaskKind::FaceAdvice && qm::medical::detect_face_advice_intent(transcript)) {
        if (app) (void)app.emit_to(window::kCapsule, event::kMedicalOpenFacePicker, nlohmann::json());
        log::info("[coord] face-advice setup command routed to template picker");
        finish_dictation_with_message(c, elapsed_ms, "请选择看脸模板");
        out.ended = TextStatus{};
        return out;
    }
    // The industry pack only matters to a content request (its labels and prompts): read it for those alone.
    if (out.kind != AiTaskKind::None) {
        out.new_media = dictation_industry_pack_is_new_media(c);
        log::info("[coord] help-generation intent detected: {}; routing through structured generation with industry "
                  "pack {}",
                  qm::medical::ai_task_kind_labels(out.kind, out.new_media), out.new_media);
    }
    return out;
}

// The image observation of a face-advice request, appended to the generation text.
std::string with_image_part(Coordinator& c, const SessionId& session, std::uint64_t elapsed_ms,
                            const std::string& transcript, bool new_media) {
    emit_capsule_state(c, CapsuleState::Polishing, 0.0F, elapsed_ms, std::string("正在读取剪贴板图片"), std::nullopt);
    auto observed = request_vision_analysis(c, transcript, session, new_media);
    const std::string t(text::trim(transcript));
    if (observed && *observed) {
        log::info("[coord] face advice clipboard image analyzed (chars={})", utf::count_scalars(**observed));
        return t + "\n\n# 剪贴板图片观察\n" + std::string(text::trim(**observed));
    }
    if (observed) {
        log::info("[coord] face advice requested but no clipboard image was available");
        return t + "\n\n# 剪贴板图片状态\n没有读取到剪贴板图片。只能按使用者口述和行业模板生成，不要假装看到了图片。";
    }
    log::warn("[coord] face advice vision analysis failed: {}", observed.error());
    const std::string cut(utf::truncate_bytes(observed.error(), 160));
    return t + "\n\n# 剪贴板图片状态\n图片分析失败：" + cut +
           "。如果使用者口述里没有图片细节，就输出更谨慎的初步方向，不要假装看到了图片。";
}

// The cancel of the session's text step (a token already stopped when the session is no longer the current one).
std::stop_token text_step_cancel(Coordinator& c, const SessionId& session) {
    return c.state.with([&](const DictationSessionState& s) {
        if (s.session_id == session) return s.cancel_stop.get_token();
        std::stop_source gone;
        gone.request_stop();
        return gone.get_token();
    });
}

std::string with_customer_profile(Coordinator& c, const SessionId& session, std::string generation_text) {
    using Lookup = TextResult<std::optional<std::string>>;
    auto account = c.services().account;
    auto found = run_with_deadline<Lookup>(
        c.clock(), kCustomerLookupLimit,
        [account, text = generation_text](std::stop_token) { return account->customer_profile_block(text); },
        text_step_cancel(c, session));
    if (!found) {
        log::warn("[customer-memory] dictation lookup timed out");
        return generation_text;
    }
    if (!*found) {
        log::warn("[customer-memory] dictation lookup skipped: {}", found->error());
        return generation_text;
    }
    if (!found->value()) return generation_text;
    return std::string(text::trim(generation_text)) + "\n\n" + *found->value();
}

struct RoadResult {
    RoadResult() = default;
    RoadResult(std::string t, std::optional<std::string> m, bool inserted = false,
               std::optional<std::string> source = std::nullopt)
        : text(std::move(t)), message(std::move(m)), already_inserted(inserted), polished_source(std::move(source)) {}
    std::string text;
    std::optional<std::string> message;
    bool already_inserted = false;
    std::optional<std::string> polished_source;
};

RoadResult generation_road(Coordinator& c, const SessionId& session, const std::string& transcript,
                           const std::string& generation_text) {
    const std::string user_text(text::trim(generation_text));
    if (user_text.empty()) return {transcript, std::string("没有识别到可生成的任务内容，请重试。")};
    using Generated = TextOrError;
    auto account = c.services().account;
    const std::stop_token cancelled = text_step_cancel(c, session);
    auto generated = run_with_deadline<Generated>(
        c.clock(), kGenerationLimit,
        [account, event = "voice-generate-" + session, user_text](std::stop_token) {
            return account->generate_voice_task(event, user_text);
        },
        cancelled);
    if (!generated && cancelled.stop_requested()) return {transcript, std::string(polish::kPolishCancelled)};
    if (!generated) return {transcript, std::string(kGenerationTimedOut)};
    if (!*generated) return {transcript, generated->error()};
    return {std::move(generated->value()), std::nullopt};
}

RoadResult translation_road(Coordinator& c, const polish::PolishRequest& request, const std::string& target) {
    log::info("[coord] translation mode → target=「{}」 working={} front_app={}", target,
              join(request.working_languages), request.front_app.value_or(""));
    auto polish = c.services().polish;
    auto translated = run_with_deadline<polish::TranslationOutcome>(
        c.clock(), kTextAiLimit,
        [polish, request, target](std::stop_token) { return polish->polish_and_translate(request, target); },
        request.cancel);
    if (!translated && request.cancel.stop_requested())
        return {request.raw_transcript, std::string(polish::kPolishCancelled)};
    if (!translated) {
        log::error("[coord] polish+translate timed out, falling back to raw");
        return {request.raw_transcript, std::string(kTextAiTimedOut)};
    }
    if (translated->error) return {request.raw_transcript, translated->error};
    return {std::move(translated->text), std::nullopt, false, std::move(translated->polished_source)};
}

RoadResult polish_road(Coordinator& c, const polish::PolishRequest& request) {
    auto polish = c.services().polish;
    auto polished = run_with_deadline<polish::PolishOutcome>(
        c.clock(), kTextAiLimit, [polish, request](std::stop_token) { return polish->polish_with_timeout(request); },
        request.cancel);
    if (!polished && request.cancel.stop_requested())
        return {request.raw_transcript, std::string(polish::kPolishCancelled)};
    if (!polished) {
        log::error("[coord] polish timed out, falling back to raw");
        return {request.raw_transcript, std::string(kTextAiTimedOut)};
    }
    return {std::move(polished->text), std::move(polished->error)};
}

RoadResult as_spoken_road(const std::string& transcript, const std::optional<TyperOutcome>& live) {
    log::info("[coord] direct insert mode: bypassing LLM polish and using ASR final text (chars={})",
              utf::count_scalars(transcript));
    std::optional<std::string> message = live ? live->failure : std::nullopt;
    if (live && !text::trim(live->typed).empty()) {
        log::info("[coord] direct insert mode: ASR live typing already produced {} chars",
                  utf::count_scalars(live->typed));
        return {live->typed, std::move(message), true};
    }
    return {transcript, std::move(message)};
}

}  // namespace

ActionKeywords load_dictation_action_keywords(Coordinator& c) {
    const framework::AppHandle app = c.app_handle();
    if (!app) return medical::default_action_keywords();
    auto loaded = c.services().medical->load_action_keywords(app);
    if (!loaded) return medical::default_action_keywords();
    return std::move(*loaded);
}

bool dictation_industry_pack_is_new_media(Coordinator& c) {
    const framework::AppHandle app = c.app_handle();
    return app && c.services().medical->load_active_industry_pack(app);
}

void finish_dictation_with_message(Coordinator& c, std::uint64_t elapsed_ms, std::string message) {
    emit_capsule_state(c, CapsuleState::Done, 0.0F, elapsed_ms, std::move(message), std::nullopt);
    c.state.with([](DictationSessionState& s) {
        s.phase = DictationPhase::Idle;
        s.insertion_target = {};
    });
    schedule_capsule_idle(c, kOutcomeIdleDelayMs);
}

TextRoad choose_text_road(AiTaskKind kind, bool translation_active, bool streaming_eligible,
                          prefs::PolishMode base_mode, bool live_typed) {
    if (live_typed) return TextRoad::AsSpoken;
    if (kind != AiTaskKind::None && !translation_active) return TextRoad::Generation;
    if (translation_active) return TextRoad::Translation;
    if (streaming_eligible) return TextRoad::Streaming;
    if (base_mode != prefs::PolishMode::Raw) return TextRoad::Polish;
    return TextRoad::AsSpoken;
}

namespace {

// The user's correction rules applied to the raw transcript; the rules stay for the final clean-up.
std::string apply_corrections(Coordinator& c, std::string transcript, std::vector<polish::CorrectionRule>& rules) {
    if (auto listed = polish::list_correction_rules(*c.correction_rules))
        rules = std::move(*listed);
    else
        log::warn("[coord] load correction rules failed: {}; continue without correction", listed.error().full_text());
    if (rules.empty()) return transcript;
    std::string corrected = polish::apply_correction_rules(transcript, rules);
    if (corrected == transcript) return transcript;
    log::info("[coord] correction rules adjusted raw transcript ({} → {} chars)", utf::count_scalars(transcript),
              utf::count_scalars(corrected));
    return corrected;
}

// The settings of this dictation's text: the style pack (the structured one for a content request), the hotwords
// and the translation target.
struct TextSettings {
    prefs::Preferences prefs;
    stylepacks::StylePack pack;
    std::vector<std::string> hotwords;
    std::string target;
    bool translation_active = false;
};

TextSettings text_settings(Coordinator& c, AiTaskKind kind) {
    TextSettings settings;
    settings.prefs = c.preferences_snapshot();
    if (kind != AiTaskKind::None) {
        settings.pack = stylepacks::builtin_style_pack(prefs::PolishMode::Structured);
    } else if (auto resolved = c.resolve_style_pack(settings.prefs.activeStylePackId)) {
        settings.pack = std::move(*resolved);
    } else {
        log::warn("[coord] active style pack unavailable, falling back to builtin light: {}",
                  resolved.error().full_text());
        settings.pack = stylepacks::builtin_style_pack(prefs::PolishMode::Light);
    }
    settings.hotwords = vocab::enabled_hotword_phrases(*c.dictionary);
    settings.target = std::string(text::trim(settings.prefs.translationTargetLanguage));
    settings.translation_active = c.translation.load() && !settings.target.empty();
    return settings;
}

// A cancel asked for while the material was gathered, or a newer session: the dictation ends here without its
// text step. True when it ended.
bool ended_before_text_ai(Coordinator& c, const SessionId& session) {
    const auto [cancelled, current] = c.state.with([&](DictationSessionState& s) {
        return std::pair{s.cancel_requested, s.session_id == session};
    });
    if (!cancelled && current) return false;
    log::info("[coord] cancel detected during face-image analysis — skipping text AI");
    c.restore_ime_profile_for_session(session);
    if (current)
        c.state.with([](DictationSessionState& s) {
            s.phase = DictationPhase::Idle;
            s.insertion_target = {};
        });
    return true;
}

// What the language model is given: the style's prompt block, the earlier dictations as context and the request.
struct TextDispatch {
    bool uses_model = false;
    bool streaming_eligible = false;
    polish::PolishRequest request;  // its pack prompt is the style's prompt block, its prior turns the context
};

TextDispatch prepare_dispatch(Coordinator& c, const SessionId& session, const TextSettings& settings,
                              AiTaskKind kind, const std::string& transcript,
                              const std::optional<std::string>& front_app) {
    const prefs::Preferences& prefs = settings.prefs;
    const prefs::PolishMode base_mode = settings.pack.base_mode;
    TextDispatch d;
    d.uses_model = settings.translation_active || base_mode != prefs::PolishMode::Raw;
    if (kind == AiTaskKind::None)
        d.request.pack_prompt = d.uses_model
                                    ? c.services().polish->build_reply_settings_block(prefs, settings.pack.prompt)
                                    : settings.pack.prompt;
    log::info(
        "[style-pack] runtime dispatch session_id={} active_pack={} kind={} mode={} raw_chars={} prompt_chars={} "
        "raw_uses_llm={} translation_active={} hotwords={} working_languages={}",
        session, settings.pack.id, stylepacks::style_pack_kind_label(settings.pack.kind),
        store_json::polish_mode_label(base_mode), utf::count_scalars(transcript),
        utf::count_scalars(d.request.pack_prompt), false, settings.translation_active, settings.hotwords.size(),
        join(prefs.workingLanguages));
    if (d.uses_model && prefs.polishContextWindowMinutes != 0) {
        if (auto recent = history::recent_history_entries(*c.history, prefs.polishContextWindowMinutes))
            d.request.prior_turns =
                polish::build_polish_context(std::move(*recent), settings.pack.id, settings.translation_active);
        else
            log::warn("[coord] fetch polish context failed: {}; fall back to single-turn", recent.error().full_text());
    }
    d.streaming_eligible = !settings.translation_active && prefs.streamingInsert && !phone_keeps_text(c) &&
                           prefs.chineseScriptPreference == prefs::ChineseScriptPreference::Auto &&
                           prefs.windowsInsertionMode == prefs::WindowsInsertionMode::SendInput &&
                           base_mode != prefs::PolishMode::Raw;
    log::info("[coord] polish dispatch: translation={} mode={} streaming_eligible={}", settings.translation_active,
              store_json::polish_mode_label(base_mode), d.streaming_eligible);

    polish::PolishRequest& request = d.request;
    request.front_app = front_app;
    request.raw_transcript = transcript;
    request.hotwords = settings.hotwords;
    request.working_languages = prefs.workingLanguages;
    request.output_language = prefs.outputLanguagePreference;
    request.mode = base_mode;
    request.chinese_script = prefs.chineseScriptPreference;
    request.thinking = prefs.llmThinkingEnabled;
    request.cancel = text_step_cancel(c, session);
    return d;
}

RoadResult run_road(Coordinator& c, TextRoad road, const SessionId& session, const std::string& transcript,
                    const std::string& generation_text, const TextDispatch& dispatch, const std::string& target,
                    const std::optional<TyperOutcome>& live) {
    switch (road) {
        case TextRoad::Generation:
            return generation_road(c, session, transcript, generation_text);
        case TextRoad::Translation:
            return translation_road(c, dispatch.request, target);
        case TextRoad::Streaming: {
            StreamingInsertOutcome streamed = streaming_insert(c, dispatch.request, transcript);
            return {std::move(streamed.text), std::move(streamed.note), streamed.typed_already};
        }
        case TextRoad::Polish:
            return polish_road(c, dispatch.request);
        case TextRoad::AsSpoken:
            return as_spoken_road(transcript, live);
    }
    return {};
}

// The usage report of a polish or translation: what the model read (transcript, context, prompt) and wrote. Sent
// apart: the insertion does not wait for the account service.
void meter_text_usage(Coordinator& c, const SessionId& session, const TextDispatch& dispatch,
                      const std::string& transcript, const std::string& final_text, bool translation_active) {
    std::vector<std::string> turns_text;
    for (const auto& t : dispatch.request.prior_turns) {
        turns_text.push_back(t.raw_transcript);
        turns_text.push_back(t.output);
    }
    const std::uint64_t input_chars =
        utf::count_scalars(transcript) + total_char_count(turns_text) + utf::count_scalars(dispatch.request.pack_prompt);
    report_usage(c,
                 TextUsage{session, translation_active ? "voice_translate" : "voice_polish", input_chars,
                           utf::count_scalars(final_text)},
                 "[commercial] text usage meter failed");
}

}  // namespace

TextStatus run_text_stage(Coordinator& c, RecognizedDictation input) {
    const SessionId& session = input.session;
    const std::uint64_t elapsed_ms = input.elapsed_ms;

    std::vector<polish::CorrectionRule> rules;
    std::string transcript = apply_corrections(c, std::move(input.transcript.text), rules);
    const std::optional<std::string> front_app =
        c.state.with([](DictationSessionState& s) { return s.front_window_title; });

    IntentSearch intent = search_spoken_intents(c, session, elapsed_ms, transcript);
    if (intent.ended) return *intent.ended;
    AiTaskKind kind = intent.kind;

    // An operating session's words are a command to the coding agent.
    if (c.state.with([](DictationSessionState& s) { return s.operating; }))
        return run_voice_agent_command(c, transcript, elapsed_ms);
    emit_capsule_state(c, CapsuleState::Polishing, 0.0F, elapsed_ms, medical::task_type_label(kind, intent.new_media),
                       std::nullopt);

    const TextSettings settings = text_settings(c, kind);
    const prefs::Preferences& prefs = settings.prefs;
    const prefs::PolishMode base_mode = settings.pack.base_mode;

    // The material of a content request.
    std::string generation_text = transcript;
    if (kind == AiTaskKind::FaceAdvice)
        generation_text = with_image_part(c, session, elapsed_ms, transcript, intent.new_media);
    if (kind == AiTaskKind::CustomerReply || kind == AiTaskKind::FaceAdvice)
        generation_text = with_customer_profile(c, session, std::move(generation_text));

    if (ended_before_text_ai(c, session)) return {};

    const TextDispatch dispatch = prepare_dispatch(c, session, settings, kind, transcript, front_app);
    const auto text_start = c.clock().steady_now();
    const bool live_typed = input.live && !text::trim(input.live->typed).empty();
    const TextRoad road =
        choose_text_road(kind, settings.translation_active, dispatch.streaming_eligible, base_mode, live_typed);
    if (road == TextRoad::AsSpoken && kind != AiTaskKind::None) {
        log::info("[coord] live typing already typed this dictation; the content request is not run");
        kind = AiTaskKind::None;
    }
    RoadResult result = run_road(c, road, session, transcript, generation_text, dispatch, settings.target, input.live);
    // A cancel during the text step ended its request: the dictation ends here, as the insertion's check would
    // (and says so in its words), before a content request's failure could be shown for it.
    if (!result.already_inserted && session_cancelled_or_replaced(c, session)) {
        log::info("[coord] cancel detected before insert — discarding output (chars={})",
                  utf::count_scalars(result.text));
        c.restore_ime_profile_for_session(session);
        leave_session_if_current(c, session);
        return {};
    }

    if (dispatch.uses_model)
        log::info("[perf] text AI completed session={} elapsed_ms={} success={} prompt_chars={} hotwords={} "
                  "prior_turns={}",
                  session, elapsed_ms_since(text_start, c.clock().steady_now()), !result.message.has_value(),
                  utf::count_scalars(dispatch.request.pack_prompt), settings.hotwords.size(),
                  dispatch.request.prior_turns.size());
    if (kind != AiTaskKind::None && result.message &&
        (road == TextRoad::Generation || road == TextRoad::Translation))
        return end_with_capsule_error(c, session, elapsed_ms, std::move(*result.message));
    std::string final_text =
        polish::clean_up_final_text(std::move(result.text), settings.translation_active, result.message,
                                    prefs.chineseScriptPreference, rules, result.already_inserted);
    if (dispatch.uses_model && kind == AiTaskKind::None && !result.message && !text::trim(final_text).empty())
        meter_text_usage(c, session, dispatch, transcript, final_text, settings.translation_active);

    TextForInsertion out;
    out.session = session;
    out.elapsed_ms = elapsed_ms;
    out.text = std::move(final_text);
    out.message = std::move(result.message);
    out.already_inserted = result.already_inserted;
    out.polished_source = std::move(result.polished_source);
    out.transcript = std::move(transcript);
    out.duration_ms = input.transcript.duration_ms;
    out.kind = kind;
    out.style_pack_id = settings.pack.id;
    out.base_mode = base_mode;
    out.translation_active = settings.translation_active;
    return run_insertion_stage(c, std::move(out));
}

}  // namespace qm::coord
