#include "commands/coordinator_commands.hpp"

#include "core/error.hpp"
#include "persistence/store_json/polish_mode_text.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "commands/coordinator_state.hpp"
#include "commands/replies.hpp"
#include "commands/style_args.hpp"
#include "coordinator/case_image_paste.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/retranscribe.hpp"
#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "logging/logger.hpp"
#include "persistence/history/history_store.hpp"
#include "recording/wav.hpp"

namespace qm::commands {

namespace {

Reply from(TextOrError result) {
    if (!result) return reject(std::move(result.error()));
    return reply_string(*result);
}

TextOrError retranscribe_recording(coord::Coordinator& c, const RecordingPathFn& recording_path,
                                   const std::string& session_id) {
    if (!is_well_formed_session_id(session_id)) return std::unexpected(std::string(kInvalidSessionId));
    auto path = recording_path(session_id);
    if (!path) return std::unexpected(path.error().message());
    auto wav = read_recording(*path);
    if (!wav) return std::unexpected(std::move(wav.error()));
    if (wav->size() <= recording::kWavHeaderSize) return std::unexpected(std::string(kRecordingEmptyOrCorrupt));
    std::vector<std::uint8_t> pcm(wav->begin() + recording::kWavHeaderSize, wav->end());
    wav->clear();
    wav->shrink_to_fit();

    auto text = coord::transcribe_recording_with_timeout(c, std::move(pcm));
    if (!text) return std::unexpected(std::move(text.error()));
    if (text::trim(*text).empty()) return std::unexpected(std::string(kRetranscribeStillEmpty));

    history::HistoryStore& store = *c.history;
    std::vector<history::DictationSession> entries;
    {
        std::lock_guard lock(store.mutex());
        auto loaded = history::load_history(store.path());
        if (!loaded) return std::unexpected(loaded.error().message());
        entries = std::move(*loaded);
    }
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const history::DictationSession& e) { return e.id == session_id; });
    if (it == entries.end()) return std::unexpected(std::string(kHistoryEntryNotFound));
    history::DictationSession updated = std::move(*it);
    updated.raw_transcript = *text;
    updated.final_text = std::move(*text);
    updated.error_code.reset();
    auto replaced = history::replace_history_entry(store, updated);
    if (!replaced) return std::unexpected(replaced.error().message());
    if (!*replaced) return std::unexpected(std::string(kHistoryEntryNotFound));
    return history::serialize_dictation_session(updated);
}

}  // namespace

TextResult<std::vector<std::uint8_t>> read_recording(const std::filesystem::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) {
        const std::error_code ec = bytes.error().code();
        if (ec == std::errc::no_such_file_or_directory) return std::unexpected(std::string(kRecordingNotFound));
        return std::unexpected(fmt::format("read wav failed: {} (os error {})", ec.message(), ec.value()));
    }
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

bool is_well_formed_session_id(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char ch = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (ch != '-') return false;
        } else if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) {
            return false;
        }
    }
    return true;
}

void add_coordinator_commands(CommandTable& table, RecordingPathFn recording_path) {
    table.add_async("repolish", with_args<CoordState, std::string, Decoded<&decode_polish_mode>>(
        {"coord", "rawText", "mode"},
        [](Call&, const CoordPtr& c, const std::string& raw_text, prefs::PolishMode mode) -> Reply {
            log::info("[style-pack] command repolish requested legacy_mode={} raw_chars={}",
                      store_json::polish_mode_label(mode), utf::count_scalars(raw_text));
            return from(coord::repolish_text(*c, raw_text, mode));
        }));
    table.add_async("retranscribe_recording", with_args<CoordState, std::string>({"coord", "sessionId"},
        [recording_path = std::move(recording_path)](Call&, const CoordPtr& c, const std::string& session_id) -> Reply {
            auto entry = retranscribe_recording(*c, recording_path, session_id);
            if (!entry) return reject(std::move(entry.error()));
            return reply_text(std::move(*entry));
        }));
    table.add_async("copy_case_image_to_clipboard", with_args<CoordState, std::string>({"coord", "caseId"},
        [](Call&, const CoordPtr& c, const std::string& case_id) -> Reply {
            return from(coord::copy_case_image_to_clipboard(*c, case_id));
        }));
}

}  // namespace qm::commands
