#include "medical/workspace.hpp"

#include <fstream>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "core/uuid.hpp"
#include "framework/app.hpp"
#include "json/reader.hpp"
#include "platform/known_folders.hpp"

namespace qm::medical {

using namespace qm::text;

namespace {

constexpr std::string_view kAppDataUnavailable = "无法确定应用数据目录";
constexpr std::string_view kSessionFileName = "commercial_session.json";

bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The `accountId` of the saved session file, read leniently: anything unreadable means no account.
std::optional<std::string> account_id_from_session_file() {
    auto dir = platform::app_data_dir();
    if (!dir) return std::nullopt;
    auto bytes = read_file_bytes(*dir / std::string(kSessionFileName));
    if (!bytes) return std::nullopt;
    auto doc = json::parse(*bytes);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find("accountId");
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

Workspace::Workspace(WorkspaceServices services)
    : services_(std::move(services)),
      clock_(services_.clock ? services_.clock : system_clock()),
      opener_(services_.opener ? services_.opener : platform::default_shell_opener()) {}

std::shared_ptr<Workspace> Workspace::for_app(const framework::AppHandle& app) {
    WorkspaceServices services;
    std::string identifier = app ? app.identifier() : std::string("com.tarnwick.quillmate");
    services.app_data_dir = [identifier]() -> Result<fs::path> {
        auto roaming = platform::roaming_app_data();
        if (!roaming) return failure(std::string(kAppDataUnavailable));
        return *roaming / identifier;
    };
    services.account_id = &account_id_from_session_file;
    return std::make_shared<Workspace>(std::move(services));
}

Result<fs::path> Workspace::app_data_dir() const {
    if (!services_.app_data_dir) return failure(std::string(kAppDataUnavailable));
    return services_.app_data_dir();
}

std::optional<std::string> Workspace::account_id() const {
    return services_.account_id ? services_.account_id() : std::nullopt;
}

Result<fs::path> Workspace::workspace_root_dir() const {
    auto base = app_data_dir();
    if (!base) return failure(base.error());
    return *base / std::string(kWorkspaceFolderName);
}

Result<fs::path> Workspace::workspace_file_path(std::string_view file_name) const {
    auto dir = workspace_root_dir();
    if (!dir) return dir;
    std::error_code ec;
    create_private_dirs(*dir, ec);
    if (ec) return failure(os_error_text(ec));
    return *dir / std::string(file_name);
}

Result<fs::path> Workspace::knowledge_root_dir() const {
    auto base = app_data_dir();
    if (!base) return failure(base.error());
    const fs::path shared = *base / std::string(kKnowledgeFolderName);
    auto account = account_id();
    if (!account) return shared;
    std::string safe = safe_account_id(*account);
    if (safe.empty()) return shared;
    const fs::path account_dir = shared / std::string(kAccountsFolderName) / safe;
    if (exists_no_follow(account_dir)) return account_dir;

    // The first sign-in's copy is made in a folder of its own and renamed into place whole: until then nobody is
    // handed the account's folder, so nothing saved meanwhile can be overwritten by the copy.
    std::lock_guard lock(store_file_lock(account_dir));
    if (exists_no_follow(account_dir)) return account_dir;
    std::error_code ec;
    create_private_dirs(shared / std::string(kAccountsFolderName), ec);
    if (ec) return failure(os_error_text(ec));
    const fs::path marker = shared / std::string(kMigrationMarkerName);
    if (!exists_no_follow(marker)) {
        const fs::path staging = shared / std::string(kAccountsFolderName) / ("." + safe + "." + uuid_v4() + ".copy");
        auto discard = [&staging] {
            std::error_code ignored;
            fs::remove_all(staging, ignored);
        };
        if (auto copied = copy_dir_recursive(shared, staging); !copied) {
            discard();
            return failure(copied.error());
        }
        rebase_copied_case_images(shared, staging, account_dir);
        sync_dir(staging);
        fs::rename(staging, account_dir, ec);
        if (ec) {
            discard();
            return failure(os_error_text(ec));
        }
        sync_dir(account_dir.parent_path());
        std::ofstream out(marker, std::ios::binary | std::ios::trunc);
        out << safe;
        out.close();
        if (!out) return failure(os_error_text(std::error_code(errno, std::system_category())));
        return account_dir;
    }
    create_private_dirs(account_dir, ec);
    if (ec) return failure(os_error_text(ec));
    return account_dir;
}

std::string lower_extension(const fs::path& path) {
    std::string name = path.filename().string();
    auto dot = name.rfind('.');
    if (name == ".." || dot == std::string::npos || dot == 0) return {};
    std::string ext = name.substr(dot + 1);
    if (!utf::is_valid_utf8(ext)) return {};
    return ascii_lower(ext);
}

bool is_forbidden_in_file_name(char32_t c) {
    return c < 0x20 || c == U'<' || c == U'>' || c == U':' || c == U'"' || c == U'/' || c == U'\\' || c == U'|' ||
           c == U'?' || c == U'*';
}

bool is_windows_reserved_name(std::string_view name) {
    std::string base = ascii_lower(trim(name.substr(0, name.find('.'))));
    if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
    return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '1' && base[3] <= '9';
}

std::string windows_safe_file_name(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        std::size_t next = i;
        char32_t c = utf::decode_at(name, next);
        if (is_forbidden_in_file_name(c)) out += '_';
        else out.append(name.substr(i, next - i));
        i = next;
    }
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    if (is_windows_reserved_name(out)) out.insert(out.begin(), '_');
    return out;
}

std::string safe_account_id(std::string_view account_id) {
    std::string out;
    for (char c : trim(account_id)) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!keep) continue;
        out += c;
        if (out.size() == 100) break;
    }
    return out;
}

TextStatus copy_dir_recursive(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    create_private_dirs(target, ec);
    if (ec) return failure(os_error_text(ec));
    fs::directory_iterator it(source, ec), end;
    if (ec) return failure(os_error_text(ec));
    for (; it != end; it.increment(ec)) {
        if (ec) return failure(os_error_text(ec));
        const fs::path name = it->path().filename();
        if (name == fs::path(std::string(kAccountsFolderName))) continue;
        auto status = it->symlink_status(ec);
        if (ec) return failure(os_error_text(ec));
        if (fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
            if (auto sub = copy_dir_recursive(it->path(), target / name); !sub) return sub;
        } else {
            create_private_dirs(target, ec);
            if (ec) return failure(os_error_text(ec));
            fs::copy_file(it->path(), target / name, fs::copy_options::overwrite_existing, ec);
            if (ec) return failure(os_error_text(ec));
        }
    }
    if (ec) return failure(os_error_text(ec));
    return {};
}

std::string normalize_multiline_text(std::string_view text) {
    std::string cleaned;
    cleaned.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 3, "\xEF\xBB\xBF") == 0) {
            i += 3;
            continue;
        }
        cleaned += text[i++];
    }
    std::string out;
    for (auto line : split(cleaned, '\n')) {
        auto t = trim(line);  // a carriage return before the line feed is white space
        if (t.empty()) continue;
        if (!out.empty()) out += '\n';
        out.append(t);
    }
    return out;
}

}  // namespace qm::medical
