#include "medical/face_advice.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <fmt/format.h>
#include <mutex>
#include <set>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "logging/logger.hpp"
#include "medical/industry_packs.hpp"
#include "medical/knowledge_documents.hpp"
#include "persistence/store_json/store_file.hpp"

namespace qm::store_json {

template <>
struct RecordFields<medical::MedicalFaceProject> {
    static constexpr std::string_view name = "MedicalFaceProject";
    template <class Record, class Visit>
    static void each(Record& p, Visit&& field) {
        field("id", p.id);
        field("name", p.name);
        field(Field("enabled").or_default(), p.enabled);
        field(Field("sortOrder").or_default(), p.sort_order);
    }
};

template <>
struct RecordFields<medical::MedicalFaceTemplate> {
    static constexpr std::string_view name = "MedicalFaceTemplate";
    template <class Record, class Visit>
    static void each(Record& t, Visit&& field) {
        field("id", t.id);
        field("name", t.name);
        field("body", t.body);
    }
};

}  // namespace qm::store_json

namespace qm::medical {

using namespace qm::text;

namespace {

constexpr std::string_view kTooManyProjects = "可推荐项目最多配置 100 个。";
constexpr std::string_view kEmptyProjectName = "推荐项目名称不能为空。";
constexpr std::string_view kDefaultTemplateStem = "自定义模板";

// ----- SipHash-1-3 -----
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                  v3 = 0x7465646279746573ULL;  // key 0, 0
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    void block(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

std::uint64_t siphash13(std::string_view msg) {
    SipState s;
    const std::size_t n = msg.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        for (int k = 0; k < 8; ++k) m |= std::uint64_t(static_cast<unsigned char>(msg[i + k])) << (8 * k);
        s.block(m);
    }
    std::uint64_t last = std::uint64_t(n & 0xff) << 56;
    for (std::size_t k = 0; i + k < n; ++k) last |= std::uint64_t(static_cast<unsigned char>(msg[i + k])) << (8 * k);
    s.block(last);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// ----- projects -----
const StoreCodec<std::vector<MedicalFaceProject>>& projects_codec() {
    static const auto codec = [] {
        auto c = list_codec<MedicalFaceProject>();
        // The file may also be a plain list of names.
        c.read = [](json::Reader& r) -> json::Result<std::vector<MedicalFaceProject>> {
            auto any = r.read_any();
            if (!any) return json::fail(any.error());
            if (any->is_array() && std::all_of(any->begin(), any->end(), [](const auto& e) { return e.is_string(); })) {
                std::vector<MedicalFaceProject> out;
                for (std::size_t i = 0; i < any->size(); ++i) {
                    std::string name = (*any)[i].template get<std::string>();
                    out.push_back({face_project_id(name), name, true, i});
                }
                return out;
            }
            return json::read_value(*any, [](json::Reader& rr) {
                return json::read_vector(rr, &store_json::read_record<MedicalFaceProject>);
            });
        };
        return c;
    }();
    return codec;
}

std::vector<MedicalFaceProject> derive_projects(std::string_view body) {
    std::vector<MedicalFaceProject> out;
    std::set<std::string> taken;
    for (auto raw : split(body, '\n')) {
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        auto line = trim(raw);
        // Leading list numbering: white space, digits and ) - . 、 。 ）
        std::size_t pos = 0;
        while (pos < line.size()) {
            std::size_t next = pos;
            char32_t c = utf::decode_at(line, next);
            bool skip = is_unicode_whitespace(c) || (c >= U'0' && c <= U'9') || c == U')' || c == U'-' || c == U'.' ||
                        c == U'、' || c == U'。' || c == U'）';
            if (!skip) break;
            pos = next;
        }
        std::string_view rest = line.substr(pos);
        std::size_t start = 0, i = 0;
        auto take = [&](std::string_view piece) {
            auto t = trim(piece);
            if (t.empty() || utf::count_scalars(t) > 80) return;
            if (!taken.insert(std::string(t)).second) return;
            std::string name(t);
            out.push_back({face_project_id(name), name, true, out.size()});
        };
        while (i < rest.size()) {
            std::size_t next = i;
            char32_t c = utf::decode_at(rest, next);
            if (c == U',' || c == U';' || c == U'、' || c == U'，' || c == U'；') {
                take(rest.substr(start, i - start));
                start = next;
            }
            i = next;
        }
        take(rest.substr(start));
    }
    return out;
}

// ----- templates -----
struct TemplatePack {
    std::string_view folder;
    std::string_view prefix;  // without the underscore
    struct Builtin {
        std::string_view id, name, body;
    };
    std::array<Builtin, 3> builtins;
};

constexpr TemplatePack kMedicalTemplates{
    "03_看脸建议模板",
    "看脸模板",
    {{{"soft", "弱销售",
       "从图上看，主要先看面部支撑感、下颌缘线条和皮肤紧致度。可以给客户一个初步方向，但语气不要下最终结论。结尾轻轻引导到院面诊。"},
      {"balanced", "中销售",
       "从图上看，要更直接给出适合方向，例如胶原提升、轮廓紧致、面中支撑。先讲为什么，再讲项目方向，最后推进预约到院。"},
      {"strong", "强销售",
       "从图上看，要一针见血指出松弛、垮、轮廓不清晰等核心问题，用专业但像真人的语气种草提升类项目。安全尾巴压短，不要写成免责声明。"}}}};

constexpr TemplatePack kNewMediaTemplates{
    "03_图片与内容方向模板",
    "图片模板",
    {{{"content_direction", "内容方向",
       "看到图片、截图或海报后，先提炼最显眼的卖点/问题，再给朋友圈、小红书或口播的切入角度。不要编造图片外的数据、案例和客户反馈。"},
      {"sales_angle", "成交角度",
       "看到素材后，重点找可转化的痛点、适合人群和下一步动作。输出要像老板本人会说的话，有判断、有轻行动，不要写成广告通稿。"},
      {"xhs_angle", "小红书角度",
       "看到素材后，优先提炼标题钩子、开头场景、正文结构和标签方向。要有素人分享感，不装作亲身经历，不编造体验和效果。"}}}};

const TemplatePack& template_pack(bool new_media) { return new_media ? kNewMediaTemplates : kMedicalTemplates; }

std::string builtin_file_name(const TemplatePack& p, std::string_view name) {
    return std::string(p.prefix) + "_" + std::string(name) + ".txt";
}

std::string path_text(const fs::path& p) { return utf::sanitize_utf8(p.string()); }

// The template files directly in the folder: regular files (links followed) with a template extension; entries
// that cannot be read are passed over.
Result<std::vector<fs::path>> template_files(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return failure(os_error_text(ec));
    std::vector<fs::path> files;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code kind_error;
        auto status = it->status(kind_error);
        if (!kind_error && fs::is_regular_file(status) && has_template_extension(it->path()))
            files.push_back(it->path());
    }
    return files;
}

}  // namespace

std::uint64_t siphash13_texts(std::initializer_list<std::string_view> texts) {
    std::string msg;
    for (auto t : texts) {
        msg.append(t);
        msg += '\xff';
    }
    return siphash13(msg);
}

std::string face_project_id(std::string_view name) { return fmt::format("project-{:016x}", siphash13_texts({name})); }

std::string custom_template_id(std::string_view path, std::string_view name) {
    return fmt::format("custom-{:x}", siphash13_texts({path, name}));
}

Result<std::vector<MedicalFaceProject>> validate_face_projects(std::vector<MedicalFaceProject> projects) {
    if (projects.size() > 100) return failure(std::string(kTooManyProjects));
    std::set<std::string> seen;
    for (auto& p : projects) {
        p.name = normalize_multiline_text(p.name);
        if (p.name.empty()) return failure(std::string(kEmptyProjectName));
        if (utf::count_scalars(p.name) > 80) return failure(fmt::format("项目“{}”超过 80 个字，请缩短后保存。", p.name));
        if (!seen.insert(p.name).second) return failure(fmt::format("推荐项目“{}”重复，请合并后保存。", p.name));
        if (trim(p.id).empty()) p.id = face_project_id(p.name);
    }
    std::stable_sort(projects.begin(), projects.end(), [](const MedicalFaceProject& a, const MedicalFaceProject& b) {
        return a.sort_order < b.sort_order;
    });
    for (std::size_t i = 0; i < projects.size(); ++i) projects[i].sort_order = i;
    return projects;
}

Result<std::vector<MedicalFaceProject>> load_face_projects(const Workspace& ws) {
    auto path = ws.workspace_file_path(kFaceProjectsFileName);
    if (!path) return failure(path.error());
    fs::path backup = *path;
    backup += ".bak";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(*path, ec)) && !fs::exists(fs::symlink_status(backup, ec))) {
        auto docs = load_knowledge_documents(ws);
        if (!docs) return failure(docs.error());
        std::string body;
        for (const auto& d : *docs) {
            if (d.id == "main_projects") {
                body = d.body;
                break;
            }
        }
        return derive_projects(body);
    }
    auto text = read_store_text(*path);
    if (!text) return failure(text.error());
    if (!*text) return std::vector<MedicalFaceProject>{};
    // A plain list of names, or the project records (read with the reader's positions in its errors).
    auto doc = json::parse(**text);
    if (!doc) return failure(doc.error().text());
    if (doc->is_array() && std::all_of(doc->begin(), doc->end(), [](const auto& e) { return e.is_string(); })) {
        std::vector<MedicalFaceProject> names;
        for (std::size_t i = 0; i < doc->size(); ++i) {
            std::string name = (*doc)[i].template get<std::string>();
            names.push_back({face_project_id(name), name, true, i});
        }
        return validate_face_projects(std::move(names));
    }
    auto list = json::read_text(
        **text, [](json::Reader& r) { return json::read_vector(r, &store_json::read_record<MedicalFaceProject>); });
    if (!list) return failure(list.error().text());
    return validate_face_projects(std::move(*list));
}

Result<std::vector<MedicalFaceProject>> save_face_projects(const Workspace& ws,
                                                           std::vector<MedicalFaceProject> projects) {
    auto valid = validate_face_projects(std::move(projects));
    if (!valid) return valid;
    auto path = ws.workspace_file_path(kFaceProjectsFileName);
    if (!path) return failure(path.error());
    std::lock_guard lock(ws.file_lock(*path));
    if (auto saved = save_store_file(*path, projects_codec(), *valid); !saved) return failure(saved.error());
    return valid;
}

std::string face_projects_json(const std::vector<MedicalFaceProject>& projects) {
    return encode_compact(projects_codec(), projects);
}

Result<std::vector<MedicalFaceProject>> face_projects_from_value(const nlohmann::json& value) {
    return store_json::read_list_value<MedicalFaceProject>(value);
}

std::vector<MedicalFaceTemplate> default_face_templates(bool new_media) {
    std::vector<MedicalFaceTemplate> out;
    for (const auto& b : template_pack(new_media).builtins)
        out.push_back({std::string(b.id), std::string(b.name), std::string(b.body)});
    return out;
}

bool has_template_extension(const fs::path& path) {
    std::string ext = lower_extension(path);
    return ext == "txt" || ext == "md" || ext == "markdown";
}

std::string template_file_stem(std::string_view name) {
    std::string kept;
    std::size_t count = 0;
    auto t = trim(name);
    for (std::size_t i = 0; i < t.size() && count < 64;) {
        std::size_t next = i;
        char32_t c = utf::decode_at(t, next);
        if (!is_forbidden_in_file_name(c) && !(c >= 0x7F && c <= 0x9F)) {
            kept.append(t.substr(i, next - i));
            ++count;
        }
        i = next;
    }
    std::string_view s = trim(kept);
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    s = trim(s);
    // A name may not end in a full stop or a space once trimmed; none remain here.
    if (s.empty()) return std::string(kDefaultTemplateStem);
    return std::string(s);
}


Result<std::vector<MedicalFaceTemplate>> load_face_templates(const Workspace& ws) {
    const bool new_media = load_active_industry_pack(ws);
    auto pack_folder = prepare_active_industry_pack_folder(ws);
    if (!pack_folder) return failure(pack_folder.error());
    const auto& tp = template_pack(new_media);
    const fs::path folder = *pack_folder / std::string(tp.folder);
    std::lock_guard lock(ws.file_lock(folder));  // a save writes the new files before it removes the old ones
    auto listed = template_files(folder);
    if (!listed) return failure(listed.error());
    std::vector<fs::path> files = std::move(*listed);
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    std::vector<MedicalFaceTemplate> out;
    const std::string prefix = std::string(tp.prefix) + "_";
    for (const auto& file : files) {
        std::string stem = utf::sanitize_utf8(file.stem().string());
        std::string_view name_view = stem;
        if (name_view.starts_with(prefix)) name_view.remove_prefix(prefix.size());
        std::string name(trim(name_view));
        if (name.empty()) continue;
        auto bytes = read_file_bytes(file);
        if (!bytes || !utf::is_valid_utf8(*bytes)) continue;
        std::string id;
        for (const auto& b : tp.builtins)
            if (b.name == name) id = b.id;
        if (id.empty())
            id = custom_template_id(path_text(folder) + "\\" + utf::sanitize_utf8(file.filename().string()), name);
        out.push_back({std::move(id), std::move(name), normalize_multiline_text(*bytes)});
    }
    // The built-ins come first, in the pack's order (a missing file gives the built-in text), then the user's own
    // templates by file name.
    std::vector<MedicalFaceTemplate> listed_in_order;
    for (auto& d : default_face_templates(new_media)) {
        auto own = std::stable_partition(out.begin(), out.end(),
                                         [&](const MedicalFaceTemplate& t) { return t.id == d.id; });
        if (own == out.begin()) listed_in_order.push_back(std::move(d));
        std::move(out.begin(), own, std::back_inserter(listed_in_order));
        out.erase(out.begin(), own);
    }
    std::move(out.begin(), out.end(), std::back_inserter(listed_in_order));
    return listed_in_order;
}

Result<std::vector<MedicalFaceTemplate>> save_face_templates(const Workspace& ws,
                                                             const std::vector<MedicalFaceTemplate>& input) {
    const bool new_media = load_active_industry_pack(ws);
    auto pack_folder = prepare_active_industry_pack_folder(ws);
    if (!pack_folder) return failure(pack_folder.error());
    const auto& tp = template_pack(new_media);
    const fs::path folder = *pack_folder / std::string(tp.folder);
    std::error_code ec;
    create_private_dirs(folder, ec);
    if (ec) return failure(os_error_text(ec));
    std::lock_guard lock(ws.file_lock(folder));

    std::vector<MedicalFaceTemplate> list;
    std::size_t n = 0;
    for (const auto& t : input) {
        ++n;
        MedicalFaceTemplate item{std::string(trim(t.id)), normalize_multiline_text(t.name),
                                 normalize_multiline_text(t.body)};
        if (item.name.empty()) item.name = std::string(kDefaultTemplateStem) + std::to_string(n);
        if (item.id.empty()) item.id = custom_template_id(item.name, item.name);
        if (item.body.empty()) continue;
        list.push_back(std::move(item));
    }
    if (list.empty()) list = default_face_templates(new_media);

    // Name every file first (built-in ids keep their fixed names; others are made unique ignoring ASCII case).
    std::vector<std::pair<std::string, const MedicalFaceTemplate*>> plan;
    std::vector<std::string> used;
    auto is_used = [&](const std::string& candidate) {
        return std::any_of(used.begin(), used.end(), [&](const std::string& u) { return u == ascii_lower(candidate); });
    };
    for (const auto& t : list) {
        std::string file;
        for (const auto& b : tp.builtins)
            if (b.id == t.id) file = builtin_file_name(tp, b.name);
        if (file.empty()) {
            std::string stem = template_file_stem(t.name);
            file = std::string(tp.prefix) + "_" + stem + ".txt";
            for (int k = 2; is_used(file); ++k)
                file = std::string(tp.prefix) + "_" + stem + "_" + std::to_string(k) + ".txt";
        }
        used.push_back(ascii_lower(file));
        plan.emplace_back(std::move(file), &t);
    }
    // Write every new file before anything is removed: a failure leaves the previous templates in place.
    for (const auto& [file, t] : plan) {
        auto written = write_file_atomically(folder / file, t->body);
        if (!written) return failure(os_error_text(written.error().code()));
    }
    std::set<std::string> keep;
    for (const auto& p : plan) keep.insert(p.first);
    auto listed = template_files(folder);
    if (!listed) return failure(listed.error());
    for (const auto& file : *listed) {
        if (keep.count(file.filename().string())) continue;
        fs::remove(file, ec);
        if (ec) return failure(os_error_text(ec));
    }
    return load_face_templates(ws);
}

std::string face_templates_json(const std::vector<MedicalFaceTemplate>& templates) {
    return json::to_text(templates);
}

Result<std::vector<MedicalFaceTemplate>> face_templates_from_value(const nlohmann::json& value) {
    return store_json::read_list_value<MedicalFaceTemplate>(value);
}

}  // namespace qm::medical
