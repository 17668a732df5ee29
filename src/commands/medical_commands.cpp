#include "commands/medical_commands.hpp"

#include <mutex>

#include "commands/replies.hpp"
#include "logging/logger.hpp"
#include "medical/action_keywords.hpp"
#include "medical/case_library.hpp"
#include "medical/cases.hpp"
#include "medical/face_advice.hpp"
#include "medical/industry_packs.hpp"
#include "medical/knowledge_documents.hpp"
#include "medical/knowledge_folders.hpp"
#include "medical/knowledge_import.hpp"
#include "medical/knowledge_sync.hpp"
#include "medical/medical_cases.hpp"
#include "medical/memos_todos.hpp"
#include "persistence/store_json/store_file.hpp"
#include "persistence/store_json/stamp.hpp"

namespace qm::commands {

namespace {

namespace fs = std::filesystem;
using medical::Workspace;

// ----- texts -----

constexpr std::string_view kLoadSynced = "已与账号线上知识库同步。";
constexpr std::string_view kLoadLocalOnly = "当前未登录，资料保存在本机；登录账号后会自动同步到线上知识库。";
constexpr std::string_view kLoadSyncFailed = "云端同步暂时失败，已显示本机资料；你仍可继续编辑和保存。";
constexpr std::string_view kSaveSynced = "已保存到本机并同步到账号线上知识库。";
constexpr std::string_view kSaveLocalOnly = "已保存到本机。登录账号后会自动同步到线上知识库。";
constexpr std::string_view kSaveSyncFailed = "已保存到本机；云端同步暂时失败，网络恢复后可重新保存同步。";

std::shared_ptr<Workspace> workspace_of(const Call& call) { return medical::workspace_of(call.app()); }

// ----- cases -----

void add_case_commands(CommandTable& table) {
    table.add_sync("medical_cases_list", [](Call& call) {
        return reply_from(medical::load_medical_cases(*workspace_of(call)), &medical::cases_json);
    });
    table.add_sync("medical_case_create", with_args<std::string, std::string, std::string>(
        {"path", "title", "description"},
        [](Call& call, const std::string& path, const std::string& title, const std::string& description) -> Reply {
            return reply_from(medical::create_medical_case(*workspace_of(call), path, title, description),
                              &medical::cases_json);
        }));
    table.add_sync("medical_case_update", with_args<std::string, std::string, std::string>(
        {"id", "title", "description"},
        [](Call& call, const std::string& id, const std::string& title, const std::string& description) -> Reply {
            return reply_from(medical::update_medical_case(*workspace_of(call), id, title, description),
                              &medical::cases_json);
        }));
    table.add_sync("medical_case_set_enabled", with_args<std::string, bool>({"id", "enabled"},
        [](Call& call, const std::string& id, bool enabled) -> Reply {
            return reply_from(medical::set_medical_case_enabled(*workspace_of(call), id, enabled),
                              &medical::cases_json);
        }));
    table.add_sync("medical_case_move", with_args<std::string, std::int32_t>({"id", "direction"},
        [](Call& call, const std::string& id, std::int32_t direction) -> Reply {
            return reply_from(medical::move_medical_case(*workspace_of(call), id, direction), &medical::cases_json);
        }));
    table.add_sync("medical_case_delete", with_args<std::string>({"id"},
        [](Call& call, const std::string& id) -> Reply {
            return reply_from(medical::delete_medical_case(*workspace_of(call), id), &medical::cases_json);
        }));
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
    return reply_from(load(ws), to_json);
}

void add_memo_todo_commands(CommandTable& table) {
    table.add_sync("medical_memos_list", [](Call& call) {
        return reply_from(medical::load_medical_memos(*workspace_of(call)), &medical::memos_json);
    });
    table.add_sync("medical_memo_delete", with_args<std::string>({"id"},
        [](Call& call, const std::string& id) -> Reply {
            const auto ws = workspace_of(call);
            return change_list(*ws, medical::memos_file_path(*ws), &medical::load_medical_memos,
                               &medical::save_medical_memos, &medical::memos_json,
                               [&](auto& list) { std::erase_if(list, [&](const auto& m) { return m.id == id; }); });
        }));
    table.add_sync("medical_todos_list", [](Call& call) {
        return reply_from(medical::load_medical_todos(*workspace_of(call)), &medical::todos_json);
    });
    table.add_sync("medical_todo_delete", with_args<std::string>({"id"},
        [](Call& call, const std::string& id) -> Reply {
            const auto ws = workspace_of(call);
            return change_list(*ws, medical::todos_file_path(*ws), &medical::load_medical_todos,
                               &medical::save_medical_todos, &medical::todos_json,
                               [&](auto& list) { std::erase_if(list, [&](const auto& t) { return t.id == id; }); });
        }));
    table.add_sync("medical_todo_toggle", with_args<std::string, bool>({"id", "completed"},
        [](Call& call, const std::string& id, bool completed) -> Reply {
            const auto ws = workspace_of(call);
            const std::string stamp = store_json::utc_stamp(ws->clock());
            return change_list(*ws, medical::todos_file_path(*ws), &medical::load_medical_todos,
                               &medical::save_medical_todos, &medical::todos_json, [&](auto& list) {
                                   for (auto& t : list) {
                                       if (t.id != id) continue;
                                       t.completed = completed;
                                       t.updated_at = stamp;
                                   }
                               });
        }));
}

// ----- stored lists edited as a whole: action keywords, face-advice projects and templates -----

// The pair "<name>_load" / "<name>_save" of one stored list: the load answers the list; the save reads the list
// from the argument `key` with the store's own decoder `Decode`, stores it and answers the list as stored.
template <auto Decode, class Item, class Save>
void add_load_save_pair(CommandTable& table, const std::string& name, std::string_view key,
                        medical::Result<std::vector<Item>> (*load)(const Workspace&), Save save,
                        std::string (*to_json)(const std::vector<Item>&)) {
    table.add_sync(name + "_load",
                   [load, to_json](Call& call) { return reply_from(load(*workspace_of(call)), to_json); });
    table.add_sync(name + "_save", with_args<Decoded<Decode>>({key},
        [save, to_json](Call& call, std::vector<Item>& items) -> Reply {
            return reply_from(save(*workspace_of(call), std::move(items)), to_json);
        }));
}

void add_load_save_commands(CommandTable& table) {
    add_load_save_pair<&medical::action_keywords_from_value>(table, "medical_action_keywords", "items",
                                                             &medical::load_action_keywords,
                                                             &medical::save_submitted_action_keywords,
                                                             &medical::action_keywords_json);
    add_load_save_pair<&medical::face_projects_from_value>(table, "medical_face_projects", "projects",
                                                           &medical::load_face_projects, &medical::save_face_projects,
                                                           &medical::face_projects_json);
    add_load_save_pair<&medical::face_templates_from_value>(table, "medical_face_templates", "templates",
                                                            &medical::load_face_templates,
                                                            &medical::save_face_templates,
                                                            &medical::face_templates_json);
}

// ----- industry packs and folders -----

void add_pack_commands(CommandTable& table) {
    table.add_sync("industry_packs_list", [](Call& call) {
        return reply_from(medical::prepare_industry_packs(*workspace_of(call)), &medical::industry_packs_json);
    });
    table.add_sync("industry_pack_set_active", with_args<std::string>({"activePackId"},
        [](Call& call, const std::string& id) -> Reply {
            return reply_from(medical::set_active_industry_pack(*workspace_of(call), id),
                              &medical::industry_packs_json);
        }));
    table.add_sync("medical_knowledge_prepare", [](Call& call) {
        return reply_from(medical::active_knowledge_root(*workspace_of(call), false),
                          &medical::knowledge_root_info_json);
    });
    table.add_sync("medical_knowledge_reveal", [](Call& call) {
        return reply_from(medical::active_knowledge_root(*workspace_of(call), true),
                          &medical::knowledge_root_info_json);
    });
    table.add_sync("medical_workspace_reveal", [](Call& call) {
        return reply_from(medical::reveal_workspace_root(*workspace_of(call)), &medical::knowledge_root_info_json);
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

using Documents = Decoded<&medical::knowledge_documents_from_value>;

void add_knowledge_commands(CommandTable& table, std::shared_ptr<medical::KnowledgeSyncAccount> account) {
    table.add_async("medical_knowledge_documents_load", [account](Call& call) -> Reply {
        const auto ws = workspace_of(call);
        std::lock_guard lock(medical::knowledge_documents_lock(*ws));
        auto docs = medical::load_knowledge_documents(*ws);
        if (!docs) return reject(docs.error());
        return knowledge_answer(call, *ws, account, std::move(*docs), false,
                                {kLoadSynced, kLoadLocalOnly, kLoadSyncFailed,
                                 "[knowledge-sync] load degraded to local documents: "});
    });
    table.add_async("medical_knowledge_documents_save", with_args<Documents>({"documents"},
        [account](Call& call, const std::vector<medical::MedicalKnowledgeDocument>& documents) -> Reply {
            const auto ws = workspace_of(call);
            std::lock_guard lock(medical::knowledge_documents_lock(*ws));
            auto stored = medical::save_knowledge_documents(*ws, documents);
            if (!stored) return reject(stored.error());
            return knowledge_answer(call, *ws, account, std::move(*stored), true,
                                    {kSaveSynced, kSaveLocalOnly, kSaveSyncFailed,
                                     "[knowledge-sync] save kept locally after sync failure: "});
        }));
    table.add_sync("medical_knowledge_import_files", with_args<std::vector<std::string>>({"paths"},
        [](Call& call, const std::vector<std::string>& paths) -> Reply {
            auto names = medical::import_knowledge_files(*workspace_of(call), paths);
            if (!names) return reject(names.error());
            nlohmann::ordered_json out;
            out["importedCount"] = names->size();
            out["importedNames"] = *names;
            return reply_json(out);
        }));
}

}  // namespace

void add_medical_commands(CommandTable& table, std::shared_ptr<medical::KnowledgeSyncAccount> account) {
    add_case_commands(table);
    add_memo_todo_commands(table);
    add_load_save_commands(table);
    add_pack_commands(table);
    add_knowledge_commands(table, std::move(account));
}

}  // namespace qm::commands
