#include "commands/history_commands.hpp"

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
    table.add_sync("list_history", [](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        history::HistoryStore& store = *(*c)->history;
        Result<std::vector<history::DictationSession>> entries;
        {
            std::lock_guard lock(store.mutex());
            entries = history::load_history(store.path());
        }
        if (!entries) return reject(entries.error().message());
        return reply_list(*entries, history::serialize_dictation_session);
    });
    table.add_sync("clear_history", [](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        return reply_status(history::clear_history_entries(*(*c)->history));
    });
    table.add_sync("delete_history_entry", [](Call& call) -> Reply {
        auto args = call.args<State<coord::Coordinator>, std::string>("coord", "id");
        if (!args) return reject(args.error());
        const auto& [c, id] = *args;
        return reply_status(history::remove_history_entry(*c->history, id));
    });
    table.add_async("read_audio_recording", [recording_path = std::move(recording_path)](Call& call) -> Reply {
        auto session_id = call.arg<std::string>("sessionId");
        if (!session_id) return reject(session_id.error());
        if (!is_well_formed_session_id(*session_id)) return reject(std::string(kInvalidSessionId));
        auto path = recording_path(*session_id);
        if (!path) return reject(path.error().message());
        std::error_code ec;
        (void)std::filesystem::status(*path, ec);
        if (ec || !std::filesystem::exists(*path, ec)) return reject(std::string(kRecordingNotFound));
        auto bytes = read_recording(*path);
        if (!bytes) return reject(std::move(bytes.error()));
        return reply_text(byte_array(*bytes));
    });
}

}  // namespace qm::commands
