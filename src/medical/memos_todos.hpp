#pragma once
// Memos ("备忘录.json") and daily to-dos ("每日待办.json") in the workspace folder.
#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "persistence/store_json/store_file.hpp"
#include "medical/workspace.hpp"

namespace qm::medical {

inline constexpr std::string_view kMemosFileName = "备忘录.json";
inline constexpr std::string_view kTodosFileName = "每日待办.json";

struct MedicalMemoItem {
    std::string id;
    std::string content;
    std::string source_text;
    std::string created_at;
    std::string updated_at;
    bool operator==(const MedicalMemoItem&) const = default;
};

struct MedicalTodoItem {
    std::string id;
    std::string title;
    std::optional<std::string> due_date;
    std::optional<std::string> due_label;
    std::optional<std::string> last_notified_date;  // left out of the file when none
    std::string source_text;
    bool completed = false;
    std::string created_at;
    std::string updated_at;
    bool operator==(const MedicalTodoItem&) const = default;
};

const StoreCodec<std::vector<MedicalMemoItem>>& memos_codec();
const StoreCodec<std::vector<MedicalTodoItem>>& todos_codec();
std::string memos_json(const std::vector<MedicalMemoItem>& memos);
std::string todos_json(const std::vector<MedicalTodoItem>& todos);

// Newest createdAt first (stable).
Result<std::vector<MedicalMemoItem>> load_medical_memos(const Workspace& ws);
TextStatus save_medical_memos(const Workspace& ws, const std::vector<MedicalMemoItem>& memos);
// By dueDate ("9999-12-31" when none), then newest createdAt first (stable).
Result<std::vector<MedicalTodoItem>> load_medical_todos(const Workspace& ws);
TextStatus save_medical_todos(const Workspace& ws, const std::vector<MedicalTodoItem>& todos);

// Create and store one record from dictated text, under the file's lock.
Result<MedicalMemoItem> add_medical_memo(const Workspace& ws, std::string content, std::string source_text);
Result<MedicalTodoItem> add_medical_todo(const Workspace& ws, std::string title, std::optional<std::string> due_date,
                                         std::optional<std::string> due_label, std::string source_text);

// The lock of each file, for callers that load, change and save (commands, the reminder task).
Result<fs::path> memos_file_path(const Workspace& ws);
Result<fs::path> todos_file_path(const Workspace& ws);

}  // namespace qm::medical
