#include "medical/knowledge_documents.hpp"

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "medical/industry_packs.hpp"
#include "persistence/store_json/store_file.hpp"

namespace qm::store_json {

template <>
struct RecordFields<medical::MedicalKnowledgeDocument> {
    static constexpr std::string_view name = "MedicalKnowledgeDocument";
    template <class Record, class Visit>
    static void each(Record& d, Visit&& field) {
        field("id", d.id);
        field("title", d.title);
        field("description", d.description);
        field("body", d.body);
        field(Field("revision").omitted_when_absent(), d.revision);
        field(Field("updatedAt").omitted_when_absent(), d.updated_at);
    }
};

}  // namespace qm::store_json

namespace qm::medical {

using namespace qm::text;

namespace {

const MedicalKnowledgeDocument* first_with_id(const std::vector<MedicalKnowledgeDocument>& docs, std::string_view id) {
    for (const auto& d : docs)
        if (d.id == id) return &d;
    return nullptr;
}

}  // namespace

std::recursive_mutex& knowledge_documents_lock(const Workspace& ws) {
    auto root = ws.knowledge_root_dir();
    auto base = ws.app_data_dir();
    fs::path key = root ? *root : base ? *base / std::string(kKnowledgeFolderName) : fs::path(kKnowledgeFolderName);
    return store_file_lock(key / "knowledge-documents");
}

Result<std::vector<MedicalKnowledgeDocument>> load_knowledge_documents(const Workspace& ws) {
    auto folder = prepare_industry_pack_folder(ws, false);
    if (!folder) return failure(folder.error());
    std::vector<MedicalKnowledgeDocument> docs;
    for (const auto& row : medical_knowledge_sections()) {
        MedicalKnowledgeDocument d{std::string(row.id), std::string(row.title), std::string(row.hint), {}, {}, {}};
        auto bytes = read_file_bytes(section_file_path(*folder, row));
        d.body = bytes && utf::is_valid_utf8(*bytes) ? std::move(*bytes) : std::string(row.starter);
        docs.push_back(std::move(d));
    }
    return docs;
}

Result<std::vector<MedicalKnowledgeDocument>> save_knowledge_documents(
    const Workspace& ws, const std::vector<MedicalKnowledgeDocument>& documents) {
    auto folder = prepare_industry_pack_folder(ws, false);
    if (!folder) return failure(folder.error());
    if (!documents.empty()) {
        // Every body is checked before any section is written, so an over-long one changes nothing on disk.
        for (const auto& row : medical_knowledge_sections()) {
            const auto* doc = first_with_id(documents, row.id);
            if (!doc) continue;
            std::size_t count = utf::count_scalars(doc->body);
            if (count > kKnowledgeBodyLimit)
                return failure(fmt::format("{}超过 {} 字限制（当前 {} 字），请精简后再保存。", row.title,
                                           kKnowledgeBodyLimit, count));
        }
        for (const auto& row : medical_knowledge_sections()) {
            const auto* doc = first_with_id(documents, row.id);
            if (!doc) continue;
            fs::path file = section_file_path(*folder, row);
            std::error_code ec;
            create_private_dirs(file.parent_path(), ec);
            if (ec) return failure(os_error_text(ec));
            auto written = write_file_atomically(file, trim_end(doc->body));
            if (!written) return failure(os_error_text(written.error().code()));
        }
    }
    auto loaded = load_knowledge_documents(ws);
    if (!loaded) return loaded;
    for (auto& d : *loaded) {
        if (const auto* given = first_with_id(documents, d.id)) {
            d.revision = given->revision;
            d.updated_at = given->updated_at;
        }
    }
    return loaded;
}

std::string knowledge_documents_to_json(const KnowledgeDocumentsResult& result) {
    json::Writer w;
    w.begin_object()
        .field("documents", result.documents)
        .field("syncStatus", result.sync_status)
        .field("message", result.message)
        .end_object();
    return w.take();
}

Result<std::vector<MedicalKnowledgeDocument>> knowledge_documents_from_value(const nlohmann::json& value) {
    return store_json::read_list_value<MedicalKnowledgeDocument>(value);
}

}  // namespace qm::medical
