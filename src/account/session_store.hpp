#pragma once
// The signed-in account session, kept as commercial_session.json in the roaming data folder. Every account
// operation reads the file anew; nothing of it stays in memory between operations.
//
// Writers serialise on one process-wide lock: a save replaces the file atomically (readers always see a whole
// record), and an operation that loaded the session, talked to the service and now wants to store what it learnt
// re-reads the file under the lock and saves only when the session it worked with is still the stored one.
// The file holds the bearer token, so it is created readable and writable by the user alone.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace qm::account {

struct CommercialSession {
    std::string token;
    std::optional<std::string> expires_at;
    std::optional<std::string> account_id;
    std::optional<std::string> email;
    std::string device_id;
    std::optional<std::string> last_account_status;
    std::optional<std::string> last_verified_at;

    bool operator==(const CommercialSession&) const = default;
};

inline constexpr const char* kSessionFileName = "commercial_session.json";

// User messages of the session checks.
inline constexpr const char* kLoginRequired = "请先登录账号后再使用此功能。";
inline constexpr const char* kDeviceNotBound = "本机设备没有绑定，请退出后重新登录。";
inline constexpr const char* kLoginExpired = "登录已过期，请重新登录账号。";

// <roaming data>/Quillmate/commercial_session.json; creates the folder. Errors "APPDATA not set",
// "创建账号目录失败：<folder>".
Result<std::filesystem::path> commercial_session_path();

// No session (nullopt) when the file is missing or empty. Errors "读取账号文件失败：<path>",
// "解析账号文件失败：<path>".
Result<std::optional<CommercialSession>> load_commercial_session();

// The exact bytes of the file for a record: pretty JSON, every key present, absent values as null.
std::string session_file_text(const CommercialSession& session);
// Reads the bytes of a session file; the error text is the JSON reader's.
Result<CommercialSession> parse_session_file(std::string_view bytes);

// Held while a writer reads, decides and writes the session file.
using SessionFileLock = std::unique_lock<std::mutex>;
SessionFileLock lock_session_file();

// Writes the record (taking the lock). Errors "写入账号文件失败：<temporary file>", "保存账号文件失败：<path>" and
// those of commercial_session_path.
Status save_commercial_session(const CommercialSession& session);
// The same, under a lock the caller already holds.
Status save_commercial_session(const CommercialSession& session, const SessionFileLock& held);

// Removes the file under a held lock; a missing file is no error. Error "删除账号文件失败：<path>".
Status delete_commercial_session(const SessionFileLock& held);

enum class SaveOutcome { Saved, SessionChanged };
// Under the lock: reads the file again and, when it still holds a session with this token and device identifier
// (byte for byte), applies `update` to that fresh record and saves it. A session signed out or replaced meanwhile
// is left alone (SessionChanged). Errors: those of loading and saving.
Result<SaveOutcome> save_commercial_session_if_current(std::string_view token, std::string_view device_id,
                                                        const std::function<void(CommercialSession&)>& update);

// Nothing when the session may be used now, else the user message: kLoginRequired (blank token), kDeviceNotBound
// (blank device identifier), kLoginExpired (expiresAt parses and lies before now).
std::optional<std::string> check_session_valid(const CommercialSession& session, const Clock& clock);
std::optional<std::string> check_session_valid(const CommercialSession& session);

// The text trimmed of Unicode white space, or nothing when no character remains.
std::optional<std::string> non_empty_trimmed(std::string_view text);

// The timestamp form of the stored times: RFC 3339 UTC with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string session_timestamp(Clock::SystemTime when);

}  // namespace qm::account
