#include "coordinator/retranscribe.hpp"

#include <stop_token>

#include "core/deadline.hpp"
#include "core/error.hpp"
#include "core/utf.hpp"
#include "core/uuid.hpp"
#include "coordinator/asr_wiring/provider_wiring.hpp"
#include "coordinator/capsule_focus/capsule_focus.hpp"
#include "coordinator/coordinator.hpp"
#include "logging/logger.hpp"
#include "persistence/credentials/credential_accessors.hpp"
#include "persistence/store_json/polish_mode_text.hpp"

namespace qm::coord {

namespace {

// The cloud exchange of one re-transcription, run on a worker so that the caller can give up on it.
TextOrError run_cloud_exchange(asr::SpeechBackends& speech, OpenedAsrProvider& provider,
                               const std::vector<std::uint8_t>& pcm, std::stop_token stop) {
    auto streaming = [&](StreamingAsrClient& client, PendingAudioBuffer& pending) -> TextOrError {
        if (auto failed = flush_deferred_qa_audio(provider)) return std::unexpected(*failed);
        pending.push(pcm);
        if (auto finished = client.finish(); !finished)
            return std::unexpected(asr::asr_error_message(finished.error()));
        auto final_text = client.await_final();
        if (!final_text) return std::unexpected(asr::asr_error_message(final_text.error()));
        return final_text->text;
    };
    if (auto* v = std::get_if<VolcengineProvider>(&provider)) return streaming(*v->client, *v->pending);
    if (auto* b = std::get_if<BailianProvider>(&provider)) return streaming(*b->client, *b->pending);
    if (auto* w = std::get_if<WhisperCompatibleProvider>(&provider)) {
        w->settings.audio->push(pcm);
        auto r = speech.whisper_transcribe(w->settings, stop);
        if (!r) return std::unexpected(r.error());
        return r->text;
    }
    if (auto* m = std::get_if<MimoProvider>(&provider)) {
        m->audio->push(pcm);
        auto r = speech.mimo_transcribe(m->settings, *m->audio, stop);
        if (!r) return std::unexpected(r.error());
        return r->text;
    }
    return std::unexpected(std::string("not a cloud provider"));
}

std::shared_ptr<StreamingAsrClient> streaming_client_of(const OpenedAsrProvider& provider) {
    if (auto* v = std::get_if<VolcengineProvider>(&provider)) return v->client;
    if (auto* b = std::get_if<BailianProvider>(&provider)) return b->client;
    return nullptr;
}

}  // namespace

TextOrError transcribe_recording_with_timeout(Coordinator& c, std::vector<std::uint8_t> pcm) {
    const std::string id = creds::active_asr_provider_id();
    auto opened = open_asr_provider(c, id);
    if (!opened) return std::unexpected(opened.error());

    if (auto* f = std::get_if<FoundryLocalProvider>(&*opened)) {
        f->provider.audio->push(pcm);
        return c.services().local_engines->foundry_transcribe(f->provider, kRetranscribeLimit);
    }
    if (auto* s = std::get_if<SherpaLocalProvider>(&*opened)) {
        s->session->sink()->push(pcm);
        return s->session->transcribe(kRetranscribeLimit);
    }

    auto provider = std::make_shared<OpenedAsrProvider>(std::move(*opened));
    auto client = streaming_client_of(*provider);
    // On a worker of the process's lane, which the end of the program waits for. Giving up (the limit, the
    // process's end) closes the session, which ends a connect, finish or wait still in progress.
    auto result = run_with_deadline<TextOrError>(
        c.clock(), kRetranscribeLimit,
        [provider, client, speech = c.services().speech, pcm = std::move(pcm)](std::stop_token stop) mutable {
            std::stop_callback close_on_stop(stop, [&client] {
                if (client) client->close();
            });
            TextOrError result = run_cloud_exchange(*speech, *provider, pcm, stop);
            pcm.clear();
            pcm.shrink_to_fit();
            return result;
        });
    if (result) return std::move(*result);
    return std::unexpected(std::string(kRetranscribeTimeout));
}

TextOrError repolish_text(Coordinator& c, const std::string& raw_text, prefs::PolishMode legacy_mode) {
    std::vector<std::string> hotwords = vocab::enabled_hotword_phrases(*c.dictionary);
    const prefs::Preferences prefs = c.preferences_snapshot();
    auto pack = c.resolve_style_pack(prefs.activeStylePackId);
    if (!pack) return std::unexpected(pack.error().message());

    const std::string style_prompt = c.services().polish->build_reply_settings_block(prefs, pack->prompt);
    const prefs::PolishMode effective = pack->base_mode;
    log::info(
        "[style-pack] repolish dispatch active_pack={} kind={} effective_mode={} legacy_mode={} raw_chars={} "
        "prompt_chars={} hotwords={} thinking={}",
        pack->id, stylepacks::style_pack_kind_label(pack->kind), store_json::polish_mode_label(effective),
        store_json::polish_mode_label(legacy_mode), utf::count_scalars(raw_text), utf::count_scalars(style_prompt),
        hotwords.size(), prefs.llmThinkingEnabled);

    if (effective == prefs::PolishMode::Raw) {
        log::info("[style-pack] repolish bypass llm active_pack={} reason=default_builtin_raw", pack->id);
        return raw_text;
    }
    if (auto verified = c.services().account->verify_commercial_session("repolish"); !verified)
        return std::unexpected(verified.error());

    polish::PolishRequest request;
    request.raw_transcript = raw_text;
    request.hotwords = std::move(hotwords);
    request.pack_prompt = style_prompt;
    request.working_languages = prefs.workingLanguages;
    request.front_app = capture_insertion_target(c);
    request.output_language = prefs.outputLanguagePreference;
    request.mode = effective;
    request.chinese_script = prefs.chineseScriptPreference;
    request.thinking = prefs.llmThinkingEnabled;
    auto polished = c.services().polish->polish_with_style_pack(request);
    if (!polished) return std::unexpected(polished.error());

    const std::string event_id = uuid_v4();
    const std::uint64_t input_chars = utf::count_scalars(raw_text) + utf::count_scalars(style_prompt);
    const std::uint64_t output_chars = utf::count_scalars(*polished);
    if (auto metered = c.services().account->meter_text_usage(event_id, "repolish", input_chars, output_chars);
        !metered)
        return std::unexpected(metered.error());
    return std::move(*polished);
}

history::InsertStatus insert_without_tsf(Coordinator& c, std::string_view text) {
    const prefs::SendInputNewlineMode mode = c.preferences_snapshot().windowsSendInputNewlineMode;
    auto& insertion = *c.services().insertion;
    if (insertion.insert_via_unicode_sendinput(text, mode)) {
        log::warn("[windows-ime] TSF unavailable; inserted via paced Unicode SendInput fallback");
        return history::InsertStatus::Inserted;
    }
    if (insertion.copy_text_to_clipboard(text)) {
        log::warn("[windows-ime] TSF unavailable; Unicode SendInput failed, left text on clipboard");
        return history::InsertStatus::CopiedFallback;
    }
    log::warn("[windows-ime] TSF unavailable; Unicode SendInput fallback failed and copy fallback failed");
    return history::InsertStatus::Failed;
}

std::uint64_t total_char_count(const std::vector<std::string>& texts) {
    std::uint64_t total = 0;
    for (const auto& t : texts) total += utf::count_scalars(t);
    return total;
}

}  // namespace qm::coord
