#include "medical/memos_todos.hpp"

#include <algorithm>
#include <mutex>

#include "core/uuid.hpp"
#include "persistence/store_json/stamp.hpp"

namespace qm::store_json {

template <>
struct RecordFields<medical::MedicalMemoItem> {
    static constexpr std::string_view name = "MedicalMemoItem";
    template <class Record, class Visit>
    static void each(Record& m, Visit&& field) {
        field("id", m.id);
        field("content", m.content);
        field("sourceText", m.source_text);
        field("createdAt", m.created_at);
        field("updatedAt", m.updated_at);
    }
};

template <>
struct RecordFields<medical::MedicalTodoItem> {
    static constexpr std::string_view name = "MedicalTodoItem";
    template <class Record, class Visit>
    static void each(Record& t, Visit&& field) {
        field("id", t.id);
        field("title", t.title);
        field("dueDate", t.due_date);
        field("dueLabel", t.due_label);
        field(Field("lastNotifiedDate").omitted_when_absent(), t.last_notified_date);
        field("sourceText", t.source_text);
        field("completed", t.completed);
        field("createdAt", t.created_at);
        field("updatedAt", t.updated_at);
    }
};

}  // namespace qm::store_json

namespace qm::medical {

namespace {

constexpr std::string_view kEmptyMemo = "空备忘";
constexpr std::string_view kUnnamedReminder = "未命名提醒";
constexpr std::string_view kNoDueDate = "9999-12-31";

}  // namespace

const StoreCodec<std::vector<MedicalMemoItem>>& memos_codec() {
    static const auto codec = list_codec<MedicalMemoItem>();
    return codec;
}

const StoreCodec<std::vector<MedicalTodoItem>>& todos_codec() {
    static const auto codec = list_codec<MedicalTodoItem>();
    return codec;
}

std::string memos_json(const std::vector<MedicalMemoItem>& memos) { return encode_compact(memos_codec(), memos); }

std::string todos_json(const std::vector<MedicalTodoItem>& todos) { return encode_compact(todos_codec(), todos); }

Result<fs::path> memos_file_path(const Workspace& ws) { return ws.workspace_file_path(kMemosFileName); }
Result<fs::path> todos_file_path(const Workspace& ws) { return ws.workspace_file_path(kTodosFileName); }

Result<std::vector<MedicalMemoItem>> load_medical_memos(const Workspace& ws) {
    auto path = memos_file_path(ws);
    if (!path) return failure(path.error());
    auto memos = load_store_file(*path, memos_codec());
    if (!memos) return memos;
    std::stable_sort(memos->begin(), memos->end(),
                     [](const MedicalMemoItem& a, const MedicalMemoItem& b) { return a.created_at > b.created_at; });
    return memos;
}

TextStatus save_medical_memos(const Workspace& ws, const std::vector<MedicalMemoItem>& memos) {
    auto path = memos_file_path(ws);
    if (!path) return failure(path.error());
    return save_store_file(*path, memos_codec(), memos);
}

Result<std::vector<MedicalTodoItem>> load_medical_todos(const Workspace& ws) {
    auto path = todos_file_path(ws);
    if (!path) return failure(path.error());
    auto todos = load_store_file(*path, todos_codec());
    if (!todos) return todos;
    std::stable_sort(todos->begin(), todos->end(), [](const MedicalTodoItem& a, const MedicalTodoItem& b) {
        std::string_view da = a.due_date ? std::string_view(*a.due_date) : kNoDueDate;
        std::string_view db = b.due_date ? std::string_view(*b.due_date) : kNoDueDate;
        if (da != db) return da < db;
        return a.created_at > b.created_at;
    });
    return todos;
}

TextStatus save_medical_todos(const Workspace& ws, const std::vector<MedicalTodoItem>& todos) {
    auto path = todos_file_path(ws);
    if (!path) return failure(path.error());
    return save_store_file(*path, todos_codec(), todos);
}

Result<MedicalMemoItem> add_medical_memo(const Workspace& ws, std::string content, std::string source_text) {
    auto path = memos_file_path(ws);
    if (!path) return failure(path.error());
    std::lock_guard lock(ws.file_lock(*path));
    auto memos = load_medical_memos(ws);
    if (!memos) return failure(memos.error());
    std::string stamp = store_json::utc_stamp(ws.clock());
    std::string text = normalize_multiline_text(content);
    if (text.empty()) text = kEmptyMemo;
    MedicalMemoItem memo{uuid_v4(), std::move(text), std::move(source_text), stamp, stamp};
    memos->push_back(memo);
    if (auto saved = save_medical_memos(ws, *memos); !saved) return failure(saved.error());
    return memo;
}

Result<MedicalTodoItem> add_medical_todo(const Workspace& ws, std::string title, std::optional<std::string> due_date,
                                         std::optional<std::string> due_label, std::string source_text) {
    auto path = todos_file_path(ws);
    if (!path) return failure(path.error());
    std::lock_guard lock(ws.file_lock(*path));
    auto todos = load_medical_todos(ws);
    if (!todos) return failure(todos.error());
    std::string stamp = store_json::utc_stamp(ws.clock());
    std::string text = normalize_multiline_text(title);
    if (text.empty()) text = kUnnamedReminder;
    MedicalTodoItem todo;
    todo.id = uuid_v4();
    todo.title = std::move(text);
    todo.due_date = std::move(due_date);
    todo.due_label = std::move(due_label);
    todo.source_text = std::move(source_text);
    todo.created_at = stamp;
    todo.updated_at = stamp;
    todos->push_back(todo);
    if (auto saved = save_medical_todos(ws, *todos); !saved) return failure(saved.error());
    return todo;
}

}  // namespace qm::medical
