#include "commands/history_commands.hpp"

#include "commands/coordinator_state.hpp"
#include "commands/replies.hpp"
#include <mutex>

#include <fmt/format.h>

#include "coordinator/coordinator.hpp"
#include "persistence/history/history_store.hpp"

namespace qm::commands {

namespace {

// The bytes as a JSON array of numbers 0..255.
std::string byte_array(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    out.reserve(bytes.size() * 4 + 2);
    out.push_back('[');
    char digits[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out.push_back(',');
        unsigned v = bytes[i];
        int n = 0;
        if (v >= 100) digits[n++] = static_cast<char>('0' + v / 100);
        if (v >= 10) digits[n++] = static_cast<char>('0' + v / 10 % 10);
        digits[n++] = static_cast<char>('0' + v % 10);
        out.append(digits, static_cast<std::size_t>(n));
    }
    out.push_back(']');
    return out;
}

}  // namespace

void add_history_commands(CommandTable& table, RecordingPathFn recording_path) {
    // A long history is megabytes to read and write out: on the compute lane, never on the main thread.
    table.add_async("list_history", with_args<CoordState>({"coord"}, [](Call&, const CoordPtr& c) -> Reply {
        history::HistoryStore& store = *c->history;
        Result<std::vector<history::DictationSession>> entries;
        {
            std::lock_guard lock(store.mutex());
            entries = history::load_history(store.path());
        }
        if (!entries) return reject(entries.error().message());
        return reply_list(*entries, history::serialize_dictation_session);
    }), AsyncLane::Compute);
    table.add_sync("clear_history", with_args<CoordState>({"coord"}, [](Call&, const CoordPtr& c) -> Reply {
        return reply_status(history::clear_history_entries(*c->history));
    }));
    table.add_sync("delete_history_entry", with_args<CoordState, std::string>({"coord", "id"},
        [](Call&, const CoordPtr& c, const std::string& id) -> Reply {
            return reply_status(history::remove_history_entry(*c->history, id));
        }));
    table.add_async("read_audio_recording", with_args<std::string>({"sessionId"},
        [recording_path = std::move(recording_path)](Call&, const std::string& session_id) -> Reply {
            if (!is_well_formed_session_id(session_id)) return reject(std::string(kInvalidSessionId));
            auto path = recording_path(session_id);
            if (!path) return reject(path.error().message());
            std::error_code ec;
            (void)std::filesystem::status(*path, ec);
            if (ec || !std::filesystem::exists(*path, ec)) return reject(std::string(kRecordingNotFound));
            auto bytes = read_recording(*path);
            if (!bytes) return reject(std::move(bytes.error()));
            return reply_text(byte_array(*bytes));
        }));
}

}  // namespace qm::commands
