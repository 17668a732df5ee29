#pragma once
// The DashScope realtime recognition messages: run-task and finish-task, the 100 ms audio frames, the server's
// events, and the assembly of the recognised sentences into one transcript. Pure data handling.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm::asr::bailian {

inline constexpr std::size_t kFrameBytes = 3200;
inline constexpr std::string_view kDefaultModel = "fun-asr-realtime";

// 32 lower-case hexadecimal digits (a UUID v4 without hyphens).
std::string new_task_id();
std::string run_task_message(const std::string& task_id, const std::string& model,
                             const std::optional<std::string>& vocabulary_id);
std::string finish_task_message(const std::string& task_id);
// Removes and returns every whole 3200-byte frame at the front of the buffer.
std::vector<std::vector<std::uint8_t>> split_pcm_chunks(std::vector<std::uint8_t>& buffer);

struct InvalidJson {
    std::string error;
};
struct Ignored {};
struct TaskStarted {};
struct TaskFinished {};
struct TaskFailed {
    std::string message;
};
struct Sentence {
    std::string text;  // trimmed, not empty
    bool final = false;
    std::int64_t id = 0;
};
struct NoSentence {};  // a result-generated event that changes nothing
using Event = std::variant<InvalidJson, Ignored, TaskStarted, TaskFinished, TaskFailed, Sentence, NoSentence>;

Event parse_event(const std::string& text);

struct SentenceRecord {
    std::string latest;
    std::map<std::int64_t, std::string> finals;
    std::map<std::int64_t, std::string> in_progress;

    void apply(const Sentence& s);
    bool has_text() const;
    // The final sentences merged in id order, else the latest text.
    std::string transcript() const;
};

// Joins two texts, dropping the longest overlap (at least two characters) of the end of `a` and the start of `b`.
std::string merge_sentences(const std::vector<std::string>& sentences);

}  // namespace qm::asr::bailian
