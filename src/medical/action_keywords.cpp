#include "medical/action_keywords.hpp"

#include <mutex>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "logging/logger.hpp"
#include "persistence/store_json/store_file.hpp"

namespace qm::store_json {

template <>
struct RecordFields<medical::MedicalActionKeyword> {
    static constexpr std::string_view name = "MedicalActionKeyword";
    template <class Record, class Visit>
    static void each(Record& k, Visit&& field) {
        field("id", k.id);
        field("action", k.action);
        field("name", k.name);
        field("description", k.description);
        field("keywords", k.keywords);
        field("enabled", k.enabled);
    }
};

}  // namespace qm::store_json

namespace qm::medical {

namespace {

const StoreCodec<std::vector<MedicalActionKeyword>>& keywords_codec() {
    static const auto codec = list_codec<MedicalActionKeyword>();
    return codec;
}

// Reads and merges; also gives the file's current text (none when missing or blank).
Result<std::pair<std::vector<MedicalActionKeyword>, std::optional<std::string>>> read_merged(const fs::path& path) {
    auto text = read_store_text(path);
    if (!text) return failure(text.error());
    std::vector<MedicalActionKeyword> saved;
    if (*text) {
        auto list = json::read_text(**text, keywords_codec().read);
        if (!list) return failure(list.error().text());
        saved = std::move(*list);
    }
    return std::pair(merge_action_keywords(std::move(saved)), std::move(*text));
}

Result<std::vector<MedicalActionKeyword>> load_locked(const fs::path& path) {
    auto merged = read_merged(path);
    if (!merged) return failure(merged.error());
    auto& [list, current] = *merged;
    if (!current || *current != encode_store_document(keywords_codec(), list)) {
        if (auto saved = save_action_keywords(path, list); !saved)
            log::warn("[medical-keywords] write back merged action keywords failed: {}", saved.error());
    }
    return std::move(list);
}

}  // namespace

std::vector<MedicalActionKeyword> default_action_keywords() {
    return {
        {"reminder", "reminder", "记录提醒", "说“提醒我 6 月 7 日通知张姐”，会写入每日待办，不填入聊天框。",
         {"提醒我", "记得提醒我", "帮我提醒", "到时候提醒", "记得叫我"}, true},
        {"memo", "memo", "记录备忘", "说“帮我记录客户怕疼”，会写入备忘录，不填入聊天框。",
         {"帮我记录", "帮我记一下", "记录一下", "帮我备忘", "备忘一下"}, true},
        {"face_advice", "face_advice", "看脸建议", "复制客户脸图后，说“帮我看脸”，会参考看脸模板生成建议话术。",
         {"帮我看脸", "帮我看看脸", "帮我面诊", "帮我分析脸", "看脸建议"}, true},
        {"help_reply", "help_reply", "帮我回复", "说“帮我回复客户……”，会检索业务资料并生成客户可看的回复。",
         {"帮我回复", "帮我回答", "帮客户回复", "怎么回客户", "给客户回复"}, true},
    };
}

std::vector<MedicalActionKeyword> merge_action_keywords(std::vector<MedicalActionKeyword> saved) {
    auto out = default_action_keywords();
    for (auto& b : out) {
        for (const auto& s : saved) {
            if (s.action == b.action || s.id == b.id) {
                b.enabled = s.enabled;
                if (!s.keywords.empty()) b.keywords = s.keywords;
                break;
            }
        }
    }
    return out;
}

TextStatus save_action_keywords(const fs::path& path, const std::vector<MedicalActionKeyword>& list) {
    return save_store_file(path, keywords_codec(), list);
}

Result<std::vector<MedicalActionKeyword>> load_action_keywords(const Workspace& ws) {
    auto path = ws.workspace_file_path(kActionKeywordsFileName);
    if (!path) return failure(path.error());
    std::lock_guard lock(ws.file_lock(*path));
    return load_locked(*path);
}

Result<std::vector<MedicalActionKeyword>> save_submitted_action_keywords(const Workspace& ws,
                                                                         std::vector<MedicalActionKeyword> items) {
    auto merged = merge_action_keywords(std::move(items));
    auto path = ws.workspace_file_path(kActionKeywordsFileName);
    if (!path) return failure(path.error());
    std::lock_guard lock(ws.file_lock(*path));
    if (auto saved = save_action_keywords(*path, merged); !saved) return failure(saved.error());
    return load_locked(*path);
}

std::string action_keywords_json(const std::vector<MedicalActionKeyword>& list) {
    return encode_compact(keywords_codec(), list);
}

Result<std::vector<MedicalActionKeyword>> action_keywords_from_value(const nlohmann::json& value) {
    return store_json::read_list_value<MedicalActionKeyword>(value);
}

}  // namespace qm::medical
