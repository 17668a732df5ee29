#pragma once
// The folders of the medical workspace and what every workspace store shares: the application data folder, the
// workspace folder "工作后台", the knowledge root "学习知识库" (kept per signed-in account, with a one-time copy of
// the shared material into the first account's folder), one lock per store file, the clock that stamps records and
// the shell opener that reveals folders.
//
// Nothing is cached: every call resolves its folder again, so a sign-in or sign-out takes effect at the next
// operation. Every failure is a text meant for the page.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "persistence/store_json/store_file.hpp"
#include "platform/shell_open.hpp"

namespace qm::framework {
class AppHandle;
}

namespace qm::medical {

namespace fs = std::filesystem;

template <class T>
using Result = TextResult<T>;

inline std::unexpected<std::string> failure(std::string text) { return text_failure(std::move(text)); }

// The workspace's files are read and written with the store toolkit.
using store_json::encode_compact;
using store_json::encode_store_document;
using store_json::list_codec;
using store_json::load_store_file;
using store_json::os_error_text;
using store_json::read_store_text;
using store_json::save_store_bytes;
using store_json::save_store_file;
using store_json::store_file_lock;
using store_json::StoreCodec;

inline constexpr std::string_view kWorkspaceFolderName = "工作后台";
inline constexpr std::string_view kKnowledgeFolderName = "学习知识库";
inline constexpr std::string_view kAccountsFolderName = "账号";
inline constexpr std::string_view kMigrationMarkerName = "旧资料迁移账号.txt";

struct WorkspaceServices {
    // The application data folder (the roaming folder joined with the application identifier), or the reason it
    // cannot be found.
    std::function<Result<fs::path>()> app_data_dir;
    // The `accountId` of the saved account session; none when no session is saved or it cannot be read.
    std::function<std::optional<std::string>()> account_id;
    // Null: the system clock.
    std::shared_ptr<Clock> clock;
    // Null: the platform's default opener.
    std::shared_ptr<platform::ShellOpener> opener;
};

class Workspace {
public:
    explicit Workspace(WorkspaceServices services);
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    // The workspace of the running program: <roaming>/<application identifier>, the account identifier read from
    // "commercial_session.json" in the program's data folder.
    static std::shared_ptr<Workspace> for_app(const framework::AppHandle& app);

    Result<fs::path> app_data_dir() const;
    // <app data>/工作后台; creates nothing.
    Result<fs::path> workspace_root_dir() const;
    // Creates the workspace folder with its parents and returns <workspace folder>/<name>.
    Result<fs::path> workspace_file_path(std::string_view file_name) const;
    // The knowledge root, copying the shared material once into the first signed-in account's folder.
    Result<fs::path> knowledge_root_dir() const;

    std::optional<std::string> account_id() const;
    const Clock& clock() const { return *clock_; }
    platform::ShellOpener& opener() const { return *opener_; }

    // The lock of one store file (see `store_file_lock`), held around every load-change-save of that file.
    std::recursive_mutex& file_lock(const fs::path& path) const { return store_file_lock(path); }

private:
    WorkspaceServices services_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<platform::ShellOpener> opener_;
};

// The account identifier reduced to ASCII letters, digits, "-" and "_" (after trimming), at most 100 kept.
std::string safe_account_id(std::string_view account_id);

// Copies a folder tree (skipping every entry named "账号" and every symbolic link). The first failure stops it.
TextStatus copy_dir_recursive(const fs::path& source, const fs::path& target);

// After the one-time copy (made in `copy_root`, to become `account_root`): case image paths that named the shared
// images folder are rewritten to the same file name in the account's images folder, so the copied cases keep their
// pictures. A failure leaves the copy as it is.
void rebase_copied_case_images(const fs::path& shared_root, const fs::path& copy_root, const fs::path& account_root);

// Removes U+FEFF, trims every line, drops empty lines and joins the rest with "\n".
std::string normalize_multiline_text(std::string_view text);

// The extension of a file name (after its last full stop, which may not be its first character) with ASCII letters
// lower-cased; empty when there is none or it is not valid UTF-8.
std::string lower_extension(const fs::path& path);

// Windows' file-name rules, applied on every system so that what works here works there: the characters
// < > : " / \ | ? * and control characters are not allowed, a name may not end in a full stop or a space, and the
// device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension, any letter case) are reserved.
bool is_forbidden_in_file_name(char32_t c);
bool is_windows_reserved_name(std::string_view name);
// The name with every forbidden character replaced by "_", trailing full stops and spaces removed, and a "_" put
// before a reserved device name.
std::string windows_safe_file_name(std::string_view name);

}  // namespace qm::medical
