#include "asr/bailian/bailian_protocol.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/utf.hpp"
#include "core/uuid.hpp"

namespace qm::asr::bailian {
using namespace qm::text;

using nlohmann::json;

std::string new_task_id() { return replace_all(uuid_v4(), "-", ""); }

std::string run_task_message(const std::string& task_id, const std::string& model,
                             const std::optional<std::string>& vocabulary_id) {
    json parameters = {{"format", "pcm"}, {"sample_rate", 16000}};
    if (vocabulary_id) {
        std::string v(trim(*vocabulary_id));
        if (!v.empty()) parameters["vocabulary_id"] = v;
    }
    json message = {{"header", {{"action", "run-task"}, {"streaming", "duplex"}, {"task_id", task_id}}},
                    {"payload",
                     {{"function", "recognition"},
                      {"input", json::object()},
                      {"model", model},
                      {"parameters", std::move(parameters)},
                      {"task", "asr"},
                      {"task_group", "audio"}}}};
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string finish_task_message(const std::string& task_id) {
    json message = {{"header", {{"action", "finish-task"}, {"streaming", "duplex"}, {"task_id", task_id}}},
                    {"payload", {{"input", json::object()}}}};
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::vector<std::vector<std::uint8_t>> split_pcm_chunks(std::vector<std::uint8_t>& buffer) {
    std::vector<std::vector<std::uint8_t>> out;
    std::size_t offset = 0;
    while (buffer.size() - offset >= kFrameBytes) {
        out.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(offset),
                         buffer.begin() + static_cast<std::ptrdiff_t>(offset + kFrameBytes));
        offset += kFrameBytes;
    }
    if (offset) buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
    return out;
}

namespace {

std::optional<std::int64_t> as_i64(const json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

Event parse_event(const std::string& text) {
    json v;
    try {
        v = json::parse(text);
    } catch (const json::exception& e) {  // a syntax error, or a number too large for a double
        return InvalidJson{e.what()};
    }
    if (!v.is_object() || !v.contains("header") || !v["header"].is_object()) return Ignored{};
    const json& header = v["header"];
    if (!header.contains("event") || !header["event"].is_string()) return Ignored{};
    const std::string event = header["event"].get<std::string>();
    if (event == "task-failed") {
        if (header.contains("error_message") && header["error_message"].is_string())
            return TaskFailed{header["error_message"].get<std::string>()};
        return TaskFailed{"task failed"};
    }
    if (event == "task-finished") return TaskFinished{};
    if (event == "task-started") return TaskStarted{};
    if (event != "result-generated") return Ignored{};
    const json* s = &v;
    for (const char* key : {"payload", "output", "sentence"}) {
        if (!s->is_object() || !s->contains(key)) return NoSentence{};
        s = &(*s)[key];
    }
    if (!s->is_object()) return NoSentence{};
    if (s->contains("heartbeat") && (*s)["heartbeat"].is_boolean() && (*s)["heartbeat"].get<bool>())
        return NoSentence{};
    if (!s->contains("text") || !(*s)["text"].is_string()) return NoSentence{};
    std::string t(trim((*s)["text"].get<std::string>()));
    if (t.empty()) return NoSentence{};
    Sentence out;
    out.text = std::move(t);
    if (s->contains("sentence_end")) {
        const json& e = (*s)["sentence_end"];
        out.final = e.is_boolean() && e.get<bool>();
    } else if (s->contains("end_time")) {
        auto end = as_i64((*s)["end_time"]);
        out.final = end && *end > 0;
    }
    if (s->contains("sentence_id")) out.id = as_i64((*s)["sentence_id"]).value_or(0);
    return out;
}

void SentenceRecord::apply(const Sentence& s) {
    latest = s.text;
    if (s.final) {
        finals[s.id] = s.text;
        in_progress.erase(s.id);
    } else {
        in_progress[s.id] = s.text;
    }
}

bool SentenceRecord::has_text() const {
    return !trim(latest).empty() || !finals.empty() || !in_progress.empty();
}

std::string SentenceRecord::transcript() const {
    if (finals.empty()) return latest;
    std::vector<std::string> texts;
    for (const auto& [id, t] : finals) texts.push_back(t);
    return merge_sentences(texts);
}

std::string merge_sentences(const std::vector<std::string>& sentences) {
    std::u32string result;
    auto chars = [](const std::string& s) {
        std::u32string out;
        std::size_t pos = 0;
        while (pos < s.size()) out.push_back(utf::decode_at(s, pos));
        return out;
    };
    for (const auto& s : sentences) {
        std::u32string b = chars(s);
        if (result.empty()) {
            result = std::move(b);
            continue;
        }
        std::size_t k = std::min(result.size(), b.size());
        for (; k >= 2; --k)
            if (result.compare(result.size() - k, k, b, 0, k) == 0) break;
        if (k < 2) k = 0;
        result.append(b, k, std::u32string::npos);
    }
    std::string out;
    for (char32_t c : result) utf::append_utf8(out, c);
    return out;
}

}  // namespace qm::asr::bailian
