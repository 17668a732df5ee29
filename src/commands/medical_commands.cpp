#include "commands/medical_commands.hpp"

#include <fmt/format.h>

#include <mutex>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"
#include "core/utf.hpp"
#include "core/uuid.hpp"
#include "image/image.hpp"
#include "logging/logger.hpp"
#include "medical/action_keywords.hpp"
#include "medical/case_images.hpp"
#include "medical/cases.hpp"
#include "medical/face_advice.hpp"
#include "medical/industry_packs.hpp"
#include "medical/knowledge_documents.hpp"
#include "medical/knowledge_sync.hpp"
#include "medical/medical_cases.hpp"
#include "medical/memos_todos.hpp"
#include "persistence/store_json/store_file.hpp"
#include "persistence/store_json/stamp.hpp"

namespace qm::commands {

using namespace qm::text;

namespace {

namespace fs = std::filesystem;
using medical::Workspace;

// ----- texts -----
constexpr std::string_view kCaseNotFound = "案例不存在，请刷新后重试。";
constexpr std::string_view kCaseImageUnreadable = "无法读取案例图片：";
constexpr std::string_view kCaseImageNotFile = "请选择一个案例图片。";
constexpr std::string_view kCaseImageTooLarge = "案例图片超过 20 MB，请压缩后再添加。";
constexpr std::string_view kCaseImageExtension = "案例图片仅支持 PNG、JPG、JPEG 和 WebP。";
constexpr std::string_view kCaseImageBroken = "案例图片格式损坏或无法识别：";
constexpr std::string_view kCaseImageTooManyPixels = "案例图片像素过大，请缩小到 4000 万像素以内。";
constexpr std::string_view kShellFailed = "ShellExecuteW failed: ";
constexpr std::string_view kImportFolderName = "用户导入资料";
constexpr std::string_view kNothingImported = "没有可导入的文件。支持 TXT、Markdown、CSV、TSV 和 XLSX。";
constexpr std::string_view kImportNameInvalid = "导入文件名无效。";
constexpr std::string_view kUnnamedMaterial = "未命名资料";
constexpr std::uint64_t kImportMaxBytes = 20'971'520;
constexpr std::size_t kImportMaxPaths = 50;

constexpr std::string_view kLoadSynced = "已与账号线上知识库同步。";
constexpr std::string_view kLoadLocalOnly = "当前未登录，资料保存在本机；登录账号后会自动同步到线上知识库。";
constexpr std::string_view kLoadSyncFailed = "云端同步暂时失败，已显示本机资料；你仍可继续编辑和保存。";
constexpr std::string_view kSaveSynced = "已保存到本机并同步到账号线上知识库。";
constexpr std::string_view kSaveLocalOnly = "已保存到本机。登录账号后会自动同步到线上知识库。";
constexpr std::string_view kSaveSyncFailed = "已保存到本机；云端同步暂时失败，网络恢复后可重新保存同步。";

std::shared_ptr<Workspace> workspace_of(const Call& call) { return medical::workspace_of(call.app()); }

template <class F>
Reply with_workspace(Call& call, F&& body) {
    auto ws = workspace_of(call);
    return body(*ws);
}


std::string now_stamp(const Workspace& ws) { return store_json::utc_stamp(ws.clock()); }

// ----- cases -----

// Runs one load-change-save of the case library under its file's lock; `change` returns false for "no such case".
template <class Change>
Reply change_cases(const Workspace& ws, Change&& change) {
    auto file = medical::case_library_file_path(ws);
    if (!file) return reject(file.error());
    std::lock_guard lock(ws.file_lock(*file));
    auto cases = medical::load_medical_cases(ws);
    if (!cases) return reject(cases.error());
    auto outcome = change(*cases);
    if (!outcome) return reject(outcome.error());
    if (*outcome) {
        if (auto saved = medical::save_medical_cases(ws, *cases); !saved) return reject(saved.error());
    }
    return reply_text(medical::cases_json(*cases));
}

std::vector<medical::MedicalCaseItem>::iterator find_case(std::vector<medical::MedicalCaseItem>& cases,
                                                          const std::string& id) {
    return std::find_if(cases.begin(), cases.end(), [&](const auto& c) { return c.id == id; });
}

Reply case_create(const Workspace& ws, const std::string& path_text, const std::string& title,
                  const std::string& description) {
    const fs::path source(path_text);
    std::error_code ec;
    auto status = fs::status(source, ec);
    if (ec) return reject(std::string(kCaseImageUnreadable) + medical::os_error_text(ec));
    if (!fs::is_regular_file(status)) return reject(std::string(kCaseImageNotFile));
    auto size = fs::file_size(source, ec);
    if (ec) return reject(std::string(kCaseImageUnreadable) + medical::os_error_text(ec));
    if (size > medical::kCaseImageMaxBytes) return reject(std::string(kCaseImageTooLarge));
    std::string ext = medical::lower_extension(source);
    if (ext != "png" && ext != "jpg" && ext != "jpeg" && ext != "webp") return reject(std::string(kCaseImageExtension));
    auto bytes = read_file_bytes(source);
    if (!bytes) return reject(std::string(kCaseImageBroken) + medical::os_error_text(bytes.error().code()));
    auto dims = image::read_dimensions(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!dims) return reject(std::string(kCaseImageBroken) + dims.error().text);
    if (std::uint64_t(dims->width) * dims->height > medical::kCaseImageMaxPixels)
        return reject(std::string(kCaseImageTooManyPixels));
    auto texts = medical::validate_case_text(title, description);
    if (!texts) return reject(texts.error());

    auto file = medical::case_library_file_path(ws);
    if (!file) return reject(file.error());
    std::lock_guard lock(ws.file_lock(*file));
    auto cases = medical::load_medical_cases(ws);
    if (!cases) return reject(cases.error());
    const std::size_t n = cases->size();
    std::string id = uuid_v4();
    auto dir = medical::case_library_dir(ws);
    if (!dir) return reject(dir.error());
    const fs::path target = *dir / std::string(medical::kCaseImagesFolder) / (id + "." + ext);
    fs::create_directories(target.parent_path(), ec);
    if (ec) return reject(medical::os_error_text(ec));
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return reject(std::string(medical::kCaseImageSaveFailed) + medical::os_error_text(ec));
    medical::MedicalCaseItem item;
    item.id = id;
    item.title = texts->first;
    item.description = texts->second;
    item.image_path = utf::sanitize_utf8(target.string());
    item.enabled = true;
    item.sort_order = static_cast<std::int64_t>(n);
    item.created_at = now_stamp(ws);
    cases->push_back(std::move(item));
    if (auto saved = medical::save_medical_cases(ws, *cases); !saved) {
        std::error_code ignored;
        fs::remove(target, ignored);
        return reject(saved.error());
    }
    return reply_text(medical::cases_json(*cases));
}

Reply case_delete(const Workspace& ws, const std::string& id) {
    auto file = medical::case_library_file_path(ws);
    if (!file) return reject(file.error());
    std::lock_guard lock(ws.file_lock(*file));
    auto cases = medical::load_medical_cases(ws);
    if (!cases) return reject(cases.error());
    auto it = find_case(*cases, id);
    if (it == cases->end()) return reject(std::string(kCaseNotFound));
    auto image = medical::resolve_case_image_path(ws, it->image_path);
    cases->erase(it);
    for (std::size_t i = 0; i < cases->size(); ++i) (*cases)[i].sort_order = static_cast<std::int64_t>(i);
    if (auto saved = medical::save_medical_cases(ws, *cases); !saved) return reject(saved.error());
    if (image) {
        std::error_code ec;
        fs::remove(*image, ec);
        if (ec) log::warn("[medical-cases] cleanup {} failed: {}", image->string(), medical::os_error_text(ec));
    }
    return reply_text(medical::cases_json(*cases));
}

void add_case_commands(CommandTable& table) {
    table.add_sync("medical_cases_list", [](Call& call) {
        return with_workspace(call, [](Workspace& ws) -> Reply {
            auto cases = medical::load_medical_cases(ws);
            if (!cases) return reject(cases.error());
            return reply_text(medical::cases_json(*cases));
        });
    });
    table.add_sync("medical_case_create", [](Call& call) -> Reply {
        auto path = call.arg<std::string>("path");
        if (!path) return reject(path.error());
        auto title = call.arg<std::string>("title");
        if (!title) return reject(title.error());
        auto description = call.arg<std::string>("description");
        if (!description) return reject(description.error());
        return with_workspace(call, [&](Workspace& ws) { return case_create(ws, *path, *title, *description); });
    });
    table.add_sync("medical_case_update", [](Call& call) -> Reply {
        auto id = call.arg<std::string>("id");
        if (!id) return reject(id.error());
        auto title = call.arg<std::string>("title");
        if (!title) return reject(title.error());
        auto description = call.arg<std::string>("description");
        if (!description) return reject(description.error());
        auto texts = medical::validate_case_text(*title, *description);
        if (!texts) return reject(texts.error());
        return with_workspace(call, [&](Workspace& ws) {
            return change_cases(ws, [&](auto& cases) -> medical::Result<bool> {
                auto it = find_case(cases, *id);
                if (it == cases.end()) return medical::failure(std::string(kCaseNotFound));
                it->title = texts->first;
                it->description = texts->second;
                return true;
            });
        });
    });
    table.add_sync("medical_case_set_enabled", [](Call& call) -> Reply {
        auto id = call.arg<std::string>("id");
        if (!id) return reject(id.error());
        auto enabled = call.arg<bool>("enabled");
        if (!enabled) return reject(enabled.error());
        return with_workspace(call, [&](Workspace& ws) {
            return change_cases(ws, [&](auto& cases) -> medical::Result<bool> {
                auto it = find_case(cases, *id);
                if (it == cases.end()) return medical::failure(std::string(kCaseNotFound));
                it->enabled = *enabled;
                return true;
            });
        });
    });
    table.add_sync("medical_case_move", [](Call& call) -> Reply {
        auto id = call.arg<std::string>("id");
        if (!id) return reject(id.error());
        auto direction = call.arg<std::int32_t>("direction");
        if (!direction) return reject(direction.error());
        return with_workspace(call, [&](Workspace& ws) {
            return change_cases(ws, [&](auto& cases) -> medical::Result<bool> {
                auto it = find_case(cases, *id);
                if (it == cases.end()) return medical::failure(std::string(kCaseNotFound));
                std::size_t i = std::size_t(it - cases.begin());
                std::size_t j;
                if (*direction < 0) {
                    if (i == 0) return false;
                    j = i - 1;
                } else {
                    if (i + 1 >= cases.size()) return false;
                    j = i + 1;
                }
                std::swap(cases[i], cases[j]);
                for (std::size_t k = 0; k < cases.size(); ++k) cases[k].sort_order = static_cast<std::int64_t>(k);
                return true;
            });
        });
    });
    table.add_sync("medical_case_delete", [](Call& call) -> Reply {
        auto id = call.arg<std::string>("id");
        if (!id) return reject(id.error());
        return with_workspace(call, [&](Workspace& ws) { return case_delete(ws, *id); });
    });
}

// ----- memos and to-dos -----

template <class Load, class Save, class ToJson, class Change>
Reply change_list(const Workspace& ws, const medical::Result<fs::path>& file, Load load, Save save, ToJson to_json,
                  Change change) {
    if (!file) return reject(file.error());
    std::lock_guard lock(ws.file_lock(*file));
    auto list = load(ws);
    if (!list) return reject(list.error());
    change(*list);
    if (auto saved = save(ws, *list); !saved) return reject(saved.error());
    auto again = load(ws);
    if (!again) return reject(again.error());
    return reply_text(to_json(*again));
}

void add_memo_todo_commands(CommandTable& table) {
    table.add_sync("medical_memos_list", [](Call& call) {
        return with_workspace(call, [](Workspace& ws) -> Reply {
            auto memos = medical::load_medical_memos(ws);
            if (!memos) return reject(memos.error());
            return reply_text(medical::memos_json(*memos));
        });
    });
    table.add_sync("medical_memo_delete", [](Call& call) -> Reply {
        auto id = call.arg<std::string>("id");
        if (!id) return reject(id.error());
        return with_workspace(call, [&](Workspace& ws) {
            return change_list(ws, medical::memos_file_path(ws), &medical::load_medical_memos,
                               &medical::save_medical_memos, &medical::memos_json,
                               [&](auto& list) { std::erase_if(list, [&](const auto& m) { return m.id == *id; }); });
        });
    });
    table.add_sync("medical_todos_list", [](Call& call) {
        return with_workspace(call, [](Workspace& ws) -> Reply {
            auto todos = medical::load_medical_todos(ws);
            if (!todos) return reject(todos.error());
            return reply_text(medical::todos_json(*todos));
        });
    });
    table.add_sync("medical_todo_delete", [](Call& call) -> Reply {
        auto id = call.arg<std::string>("id");
        if (!id) return reject(id.error());
        return with_workspace(call, [&](Workspace& ws) {
            return change_list(ws, medical::todos_file_path(ws), &medical::load_medical_todos,
                               &medical::save_medical_todos, &medical::todos_json,
                               [&](auto& list) { std::erase_if(list, [&](const auto& t) { return t.id == *id; }); });
        });
    });
    table.add_sync("medical_todo_toggle", [](Call& call) -> Reply {
        auto id = call.arg<std::string>("id");
        if (!id) return reject(id.error());
        auto completed = call.arg<bool>("completed");
        if (!completed) return reject(completed.error());
        return with_workspace(call, [&](Workspace& ws) {
            std::string stamp = now_stamp(ws);
            return change_list(ws, medical::todos_file_path(ws), &medical::load_medical_todos,
                               &medical::save_medical_todos, &medical::todos_json, [&](auto& list) {
                                   for (auto& t : list) {
                                       if (t.id != *id) continue;
                                       t.completed = *completed;
                                       t.updated_at = stamp;
                                   }
                               });
        });
    });
}

// ----- keywords, face advice -----

void add_keyword_and_face_commands(CommandTable& table) {
    table.add_sync("medical_action_keywords_load", [](Call& call) {
        return with_workspace(call, [](Workspace& ws) -> Reply {
            auto list = medical::load_action_keywords(ws);
            if (!list) return reject(list.error());
            return reply_text(medical::action_keywords_json(*list));
        });
    });
    table.add_sync("medical_action_keywords_save", [](Call& call) -> Reply {
        auto items = call.arg_with<std::vector<medical::MedicalActionKeyword>>("items", &medical::action_keywords_from_value);
        if (!items) return reject(items.error());
        return with_workspace(call, [&](Workspace& ws) -> Reply {
            auto list = medical::save_submitted_action_keywords(ws, std::move(*items));
            if (!list) return reject(list.error());
            return reply_text(medical::action_keywords_json(*list));
        });
    });
    table.add_sync("medical_face_projects_load", [](Call& call) {
        return with_workspace(call, [](Workspace& ws) -> Reply {
            auto list = medical::load_face_projects(ws);
            if (!list) return reject(list.error());
            return reply_text(medical::face_projects_json(*list));
        });
    });
    table.add_sync("medical_face_projects_save", [](Call& call) -> Reply {
        auto projects = call.arg_with<std::vector<medical::MedicalFaceProject>>("projects", &medical::face_projects_from_value);
        if (!projects) return reject(projects.error());
        return with_workspace(call, [&](Workspace& ws) -> Reply {
            auto list = medical::save_face_projects(ws, std::move(*projects));
            if (!list) return reject(list.error());
            return reply_text(medical::face_projects_json(*list));
        });
    });
    table.add_sync("medical_face_templates_load", [](Call& call) {
        return with_workspace(call, [](Workspace& ws) -> Reply {
            auto list = medical::load_face_templates(ws);
            if (!list) return reject(list.error());
            return reply_text(medical::face_templates_json(*list));
        });
    });
    table.add_sync("medical_face_templates_save", [](Call& call) -> Reply {
        auto templates =
            call.arg_with<std::vector<medical::MedicalFaceTemplate>>("templates", &medical::face_templates_from_value);
        if (!templates) return reject(templates.error());
        return with_workspace(call, [&](Workspace& ws) -> Reply {
            auto list = medical::save_face_templates(ws, *templates);
            if (!list) return reject(list.error());
            return reply_text(medical::face_templates_json(*list));
        });
    });
}

// ----- industry packs and folders -----

medical::Status open_folder(const Workspace& ws, const fs::path& folder) {
    auto code = ws.opener().shell_execute("open", folder.string());
    if (code > 32) return {};
    return medical::failure(std::string(kShellFailed) + std::to_string(code));
}

void add_pack_commands(CommandTable& table) {
    table.add_sync("industry_packs_list", [](Call& call) {
        return with_workspace(call, [](Workspace& ws) -> Reply {
            for (bool nm : {false, true})
                if (auto ok = medical::prepare_industry_pack_folder(ws, nm); !ok) return reject(ok.error());
            return reply_text(medical::industry_packs_json(medical::load_active_industry_pack(ws)));
        });
    });
    table.add_sync("industry_pack_set_active", [](Call& call) -> Reply {
        auto id = call.arg<std::string>("activePackId");
        if (!id) return reject(id.error());
        return with_workspace(call, [&](Workspace& ws) -> Reply {
            const bool new_media = trim(*id) == medical::kNewMediaPackId;
            if (auto ok = medical::prepare_industry_pack_folder(ws, new_media); !ok) return reject(ok.error());
            auto root = ws.knowledge_root_dir();
            if (!root) return reject(root.error());
            std::lock_guard lock(ws.file_lock(*root / std::string(medical::kActivePackFileName)));
            if (auto saved = medical::save_active_industry_pack(ws, new_media); !saved) return reject(saved.error());
            return reply_text(medical::industry_packs_json(new_media));
        });
    });
    table.add_sync("medical_knowledge_prepare", [](Call& call) {
        return with_workspace(call, [](Workspace& ws) -> Reply {
            auto folder = medical::prepare_active_industry_pack_folder(ws);
            if (!folder) return reject(folder.error());
            bool nm = medical::load_active_industry_pack(ws);
            return reply_text(medical::knowledge_root_info_json(medical::knowledge_root_info(*folder, nm)));
        });
    });
    table.add_sync("medical_knowledge_reveal", [](Call& call) {
        return with_workspace(call, [](Workspace& ws) -> Reply {
            bool nm = medical::load_active_industry_pack(ws);
            auto folder = medical::prepare_active_industry_pack_folder(ws);
            if (!folder) return reject(folder.error());
            if (auto opened = open_folder(ws, *folder); !opened) return reject(opened.error());
            return reply_text(medical::knowledge_root_info_json(medical::knowledge_root_info(*folder, nm)));
        });
    });
    table.add_sync("medical_workspace_reveal", [](Call& call) {
        return with_workspace(call, [](Workspace& ws) -> Reply {
            auto folder = ws.workspace_root_dir();
            if (!folder) return reject(folder.error());
            std::error_code ec;
            fs::create_directories(*folder, ec);
            if (ec) return reject(medical::os_error_text(ec));
            if (auto opened = open_folder(ws, *folder); !opened) return reject(opened.error());
            bool nm = medical::load_active_industry_pack(ws);
            return reply_text(medical::knowledge_root_info_json(medical::knowledge_root_info(*folder, nm)));
        });
    });
}

// ----- knowledge documents and import -----

struct SyncOutcome {
    std::string_view synced, local_only, failed, warn_prefix;
};

Reply knowledge_answer(const Call& call, const Workspace& ws, std::shared_ptr<medical::KnowledgeSyncAccount> account,
                       std::vector<medical::MedicalKnowledgeDocument> local, bool push, const SyncOutcome& texts) {
    medical::KnowledgeDocumentsResult result;
    if (!account) account = call.app().try_state<medical::KnowledgeSyncAccount>();
    medical::Result<std::vector<medical::MedicalKnowledgeDocument>> synced =
        account ? medical::sync_knowledge_documents(ws, *account, local, push)
                : medical::failure(std::string(medical::kLoginRequiredMarker));
    if (synced) {
        result = {std::move(*synced), "synced", std::string(texts.synced)};
    } else if (synced.error() == medical::kLoginRequiredMarker) {
        result = {std::move(local), "local_only", std::string(texts.local_only)};
    } else {
        log::warn("{}{}", texts.warn_prefix, synced.error());
        result = {std::move(local), "sync_failed", std::string(texts.failed)};
    }
    return reply_text(medical::knowledge_documents_to_json(result));
}

Reply import_files(const Workspace& ws, const std::vector<std::string>& paths) {
    bool nm = medical::load_active_industry_pack(ws);
    auto folder = medical::prepare_active_industry_pack_folder(ws);
    if (!folder) return reject(folder.error());
    const fs::path target_dir = *folder / std::string(medical::pack_section_folder(nm, 2)) / std::string(kImportFolderName);
    std::error_code ec;
    fs::create_directories(target_dir, ec);
    if (ec) return reject(medical::os_error_text(ec));
    std::vector<std::string> names;
    for (std::size_t i = 0; i < paths.size() && i < kImportMaxPaths; ++i) {
        const fs::path source(paths[i]);
        std::error_code sec;
        if (!fs::is_regular_file(fs::status(source, sec)) || sec) continue;
        std::string ext = medical::lower_extension(source);
        static constexpr std::string_view accepted[] = {"txt", "md", "markdown", "csv", "tsv", "xlsx"};
        if (ext.empty() || std::find(std::begin(accepted), std::end(accepted), ext) == std::end(accepted)) continue;
        auto size = fs::file_size(source, sec);
        if (sec) return reject(medical::os_error_text(sec));
        std::string raw_name = source.filename().string();
        if (size > kImportMaxBytes) {
            std::string shown = utf::is_valid_utf8(raw_name) ? raw_name : std::string(kUnnamedMaterial);
            return reject(fmt::format("文件“{}”超过 20 MB，请压缩或拆分后再导入。", shown));
        }
        if (!utf::is_valid_utf8(raw_name)) return reject(std::string(kImportNameInvalid));
        std::string name = medical::windows_safe_file_name(raw_name);
        if (name.empty()) return reject(std::string(kImportNameInvalid));
        fs::path target = target_dir / name;
        if (fs::exists(fs::symlink_status(target, sec))) {
            std::string stem = source.stem().string();
            if (stem.empty() || !utf::is_valid_utf8(stem)) stem = "资料";
            stem = medical::windows_safe_file_name(stem);
            std::string stamp = timefmt::format_local(ws.clock().now(), "%Y%m%d-%H%M%S");
            target = target_dir / (stem + "-" + stamp + "." + ext);
            for (int k = 2; fs::exists(fs::symlink_status(target, sec)); ++k)
                target = target_dir / (stem + "-" + stamp + "-" + std::to_string(k) + "." + ext);
        }
        fs::copy_file(source, target, fs::copy_options::none, sec);
        if (sec) return reject(medical::os_error_text(sec));
        names.push_back(target.filename().string());
    }
    if (names.empty()) return reject(std::string(kNothingImported));
    nlohmann::ordered_json out;
    out["importedCount"] = names.size();
    out["importedNames"] = names;
    return reply_json(out);
}

void add_knowledge_commands(CommandTable& table, std::shared_ptr<medical::KnowledgeSyncAccount> account) {
    table.add_async("medical_knowledge_documents_load", [account](Call& call) {
        return with_workspace(call, [&](Workspace& ws) -> Reply {
            std::lock_guard lock(medical::knowledge_documents_lock(ws));
            auto docs = medical::load_knowledge_documents(ws);
            if (!docs) return reject(docs.error());
            return knowledge_answer(call, ws, account, std::move(*docs), false,
                                    {kLoadSynced, kLoadLocalOnly, kLoadSyncFailed,
                                     "[knowledge-sync] load degraded to local documents: "});
        });
    });
    table.add_async("medical_knowledge_documents_save", [account](Call& call) -> Reply {
        auto documents =
            call.arg_with<std::vector<medical::MedicalKnowledgeDocument>>("documents", &medical::knowledge_documents_from_value);
        if (!documents) return reject(documents.error());
        return with_workspace(call, [&](Workspace& ws) -> Reply {
            std::lock_guard lock(medical::knowledge_documents_lock(ws));
            auto stored = medical::save_knowledge_documents(ws, *documents);
            if (!stored) return reject(stored.error());
            return knowledge_answer(call, ws, account, std::move(*stored), true,
                                    {kSaveSynced, kSaveLocalOnly, kSaveSyncFailed,
                                     "[knowledge-sync] save kept locally after sync failure: "});
        });
    });
    table.add_sync("medical_knowledge_import_files", [](Call& call) -> Reply {
        auto paths = call.arg<std::vector<std::string>>("paths");
        if (!paths) return reject(paths.error());
        return with_workspace(call, [&](Workspace& ws) { return import_files(ws, *paths); });
    });
}

}  // namespace

void add_medical_commands(CommandTable& table, std::shared_ptr<medical::KnowledgeSyncAccount> account) {
    add_case_commands(table);
    add_memo_todo_commands(table);
    add_keyword_and_face_commands(table);
    add_pack_commands(table);
    add_knowledge_commands(table, std::move(account));
}

}  // namespace qm::commands
