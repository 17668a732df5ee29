// The end pipeline's last stage: put the text into the window the user dictated into, count the dictionary hits,
// write the history entry, tell the pages and the phone, and return to Idle with the cooldown set.
#include "core/text.hpp"
#include "core/time_format.hpp"
#include "core/utf.hpp"
#include "core/uuid.hpp"
#include "coordinator/capsule_focus/capsule_focus.hpp"
#include "coordinator/capsule_state.hpp"
#include "coordinator/dictation/end_pipeline.hpp"
#include "coordinator/dictation/phone_source.hpp"
#include "coordinator/retranscribe.hpp"
#include "framework/event_names.hpp"
#include "logging/logger.hpp"

namespace qm::coord {

namespace {

using history::InsertStatus;

// A phone's dictation with its insert switch off: the text went to the phone only.
constexpr std::string_view kRemoteInsertDisabledCode = "remoteInsertDisabled";
constexpr std::string_view kPhoneOnlyMessage = "文字已发到手机，未在电脑上输入。";

struct InsertionSettings {
    bool restore_clipboard = true;
    bool fallback_allowed = true;
    prefs::WindowsInsertionMode mode = prefs::WindowsInsertionMode::SendInput;
    prefs::PasteShortcut paste_shortcut = prefs::PasteShortcut::CtrlV;
    prefs::SendInputNewlineMode newline_mode = prefs::SendInputNewlineMode::Enter;
};

std::optional<ImeSnapshotEntry> take_prepared_ime_session(Coordinator& c, const SessionId& session) {
    return c.ime_snapshots->with([&](std::vector<ImeSnapshotEntry>& entries) -> std::optional<ImeSnapshotEntry> {
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const ImeSnapshotEntry& e) { return e.session_id == session; });
        if (it == entries.end()) return std::nullopt;
        ImeSnapshotEntry entry = std::move(*it);
        entries.erase(it);
        return entry;
    });
}

InsertStatus insert_through_input_method(Coordinator& c, const SessionId& session, const std::string& text,
                                         const InsertionTarget& target_window, const InsertionSettings& settings) {
    auto& insertion = *c.services().insertion;
    const std::optional<FocusWindow> focus = current_focus_window(c);
    std::optional<ImeSnapshotEntry> entry = take_prepared_ime_session(c, session);
    if (!entry) {
        log::warn("[windows-ime] no prepared TSF session for this dictation");
        if (!settings.fallback_allowed) {
            log::warn("[windows-ime] non-TSF insertion fallback is disabled; failing insert");
            return InsertStatus::Failed;
        }
        return insert_without_tsf(c, text);
    }
    bool inserted = false;
    bool may_have_committed = false;
    if (!entry->snapshot.prepared.active()) {
        log::warn("[windows-ime] TSF submit failed: {}", "Wordlark IME session is not active");
    } else {
        std::optional<insertion::ImeTarget> target;
        if (focus) target = insertion::ImeTarget{focus->process_id, focus->thread_id};
        auto submitted =
            insertion.submit_text_to_ime(uuid_v4(), text, timefmt::to_rfc3339(c.clock().now()), target);
        if (!submitted) {
            log::warn("[windows-ime] TSF submit failed: {}", submitted.error().text());
            may_have_committed = submitted.error().may_have_committed();
        } else if (*submitted == insertion::ImeSubmitStatus::Committed) {
            inserted = true;
        } else {
            log::warn("[windows-ime] TSF submit returned {}; falling back to non-TSF insertion",
                      insertion::status_name(*submitted));
        }
    }
    insertion.restore_saved_ime_profile(std::move(entry->snapshot));
    if (inserted) return InsertStatus::Inserted;
    if (may_have_committed) {
        // The input method holds the whole text and may have put it in already: a second insertion would
        // double it. The text stays on the clipboard for the user to check.
        log::warn("[windows-ime] TSF may have committed the text; not inserting it again, kept on the clipboard");
        return insertion.copy_text_to_clipboard(text) ? InsertStatus::PasteSent : InsertStatus::Failed;
    }
    if (!settings.fallback_allowed) {
        log::warn("[windows-ime] TSF did not insert; non-TSF insertion fallback is disabled");
        return InsertStatus::Failed;
    }
    // The exchange took time: the user may have moved on to another window meanwhile.
    if (!restore_insertion_target(c, target_window)) {
        log::warn("[coord] original insertion target is not foreground; copied output without paste");
        return insertion.copy_text_to_clipboard(text) ? InsertStatus::CopiedFallback : InsertStatus::Failed;
    }
    return insert_without_tsf(c, text);
}

InsertStatus insert_text(Coordinator& c, const TextForInsertion& input, const InsertionTarget& target,
                         bool target_in_front, const InsertionSettings& settings) {
    auto& insertion = *c.services().insertion;
    if (input.already_inserted) {
        log::info("[coord] insertion skipped: {} chars already streamed via unicode_keystroke (polish_error={})",
                  utf::count_scalars(input.text), input.message.value_or("none"));
        return InsertStatus::Inserted;
    }
    if (!target_in_front) {
        log::warn("[coord] original insertion target is not foreground; copied output without paste");
        if (!settings.fallback_allowed) return InsertStatus::Failed;
        return insertion.copy_text_to_clipboard(input.text) ? InsertStatus::CopiedFallback : InsertStatus::Failed;
    }
    if (input.kind != AiTaskKind::None || settings.mode == prefs::WindowsInsertionMode::Paste)
        return insertion.insert_via_paste(input.text, settings.restore_clipboard, settings.paste_shortcut);
    if (settings.mode == prefs::WindowsInsertionMode::SendInput) {
        if (settings.fallback_allowed) return insert_without_tsf(c, input.text);
        return insertion.insert_via_unicode_sendinput(input.text, settings.newline_mode) ? InsertStatus::Inserted
                                                                                         : InsertStatus::Failed;
    }
    return insert_through_input_method(c, input.session, input.text, target, settings);
}

}  // namespace

std::optional<std::string> insertion_error_code(InsertStatus status, bool target_restored, bool fallback_allowed,
                                                prefs::WindowsInsertionMode mode, bool has_message) {
    if (status == InsertStatus::Failed) {
        if (!target_restored) return "focusRestoreFailed";
        if (!fallback_allowed && mode == prefs::WindowsInsertionMode::Tsf) return "windowsImeTsfRequired";
    }
    if (has_message) return "polishFailed";
    return std::nullopt;
}

std::expected<void, std::string> run_insertion_stage(Coordinator& c, TextForInsertion input) {
    const SessionId& session = input.session;
    // 1. Cancel check; from here on a cancel is refused.
    const bool cancelled = c.state.with([&](DictationSessionState& s) {
        if (s.cancel_requested && !input.already_inserted) {
            s.phase = DictationPhase::Idle;
            return true;
        }
        s.phase = DictationPhase::Inserting;
        return false;
    });
    if (cancelled) {
        log::info("[coord] cancel detected before insert — discarding output (chars={})",
                  utf::count_scalars(input.text));
        c.restore_ime_profile_for_session(session);
        return {};
    }

    // 2. Focus target and settings.
    const InsertionTarget target = c.state.with([](DictationSessionState& s) { return s.insertion_target; });
    const bool target_in_front = restore_insertion_target(c, target);
    const prefs::Preferences prefs = c.preferences_snapshot();
    const InsertionSettings settings{prefs.restoreClipboardAfterPaste, prefs.allowNonTsfInsertionFallback,
                                     prefs.windowsInsertionMode, prefs.pasteShortcut,
                                     prefs.windowsSendInputNewlineMode};

    // 3-4. Insert; a phone whose switch says "not on the computer" only gets the text back.
    const bool phone_only = phone_keeps_text(c) && !input.already_inserted;
    const InsertStatus status =
        phone_only ? InsertStatus::Failed : insert_text(c, input, target, target_in_front, settings);
    if (phone_only) log::info("[coord] insertion skipped: the phone keeps the text (chars={})", utf::count_scalars(input.text));
    c.restore_ime_profile_for_session(session);
    const std::uint64_t inserted_chars = phone_only ? 0 : utf::count_scalars(input.text);

    // 5. Dictionary hits.
    std::uint64_t hits = 0;
    if (auto counted = vocab::record_vocab_hits(*c.dictionary, input.text))
        hits = *counted;
    else
        log::error("[coord] record_hits failed: {}", counted.error().full_text());
    const framework::AppHandle app = c.app_handle();
    if (hits > 0 && app) (void)app.emit(event::kVocabUpdated, nlohmann::json(hits));

    // 6-7. History.
    const std::optional<std::string> error_code =
        phone_only ? std::optional<std::string>(std::string(kRemoteInsertDisabledCode))
                   : insertion_error_code(status, target_in_front, settings.fallback_allowed, settings.mode,
                                          input.message.has_value());
    history::DictationSession entry;
    entry.id = session;
    entry.created_at = timefmt::to_rfc3339(c.clock().now());
    entry.raw_transcript = input.transcript;
    entry.final_text = input.text;
    entry.mode = input.base_mode;
    entry.style_pack_id = input.style_pack_id;
    entry.translation_active = input.translation_active;
    entry.polish_source = input.polished_source;
    entry.insert_status = status;
    entry.error_code = error_code;
    entry.duration_ms = input.duration_ms;
    entry.dictionary_entry_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(hits, UINT32_MAX));
    entry.has_audio_recording = c.recording_archive.load();
    if (auto appended = history::append_history_entry(*c.history, std::move(entry), prefs.historyRetentionDays,
                                                      prefs.historyMaxEntries);
        !appended)
        log::error("[coord] history append failed: {}", appended.error().full_text());

    // 8. The phone's copy.
    if (!text::trim(input.text).empty() && app) (void)app.emit(event::kRemoteResult, nlohmann::json(input.text));

    // 9-10. Capsule.
    std::string message = phone_only ? std::string(kPhoneOnlyMessage)
                          : error_code == std::optional<std::string>("windowsImeTsfRequired")
                              ? std::string(kTsfRequiredMessage)
                              : done_message(status, input.message.has_value());
    emit_capsule_state(c, CapsuleState::Done, 0.0F, input.elapsed_ms, std::move(message),
                       static_cast<std::uint32_t>(std::min<std::uint64_t>(inserted_chars, UINT32_MAX)));

    // 11-12. Idle, cooldown.
    c.state.with([](DictationSessionState& s) {
        s.phase = DictationPhase::Idle;
        s.insertion_target = {};
    });
    c.cooldown_until.set(c.clock().steady_now() + kDictationCooldown);
    schedule_capsule_idle(c, kOutcomeIdleDelayMs);
    return {};
}

}  // namespace qm::coord
