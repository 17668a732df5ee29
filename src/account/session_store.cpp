#include "account/session_store.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "persistence/store_json/record_fields.hpp"
#include "platform/known_folders.hpp"

namespace qm::store_json {

// Every key is written (absent texts as null); the token and the device id must be given, the others may be left
// out.
template <>
struct RecordFields<account::CommercialSession> {
    static constexpr std::string_view name = "CommercialSession";
    template <class Record, class Visit>
    static void each(Record& s, Visit&& field) {
        field("token", s.token);
        field("expiresAt", s.expires_at);
        field("accountId", s.account_id);
        field("email", s.email);
        field("deviceId", s.device_id);
        field("lastAccountStatus", s.last_account_status);
        field("lastVerifiedAt", s.last_verified_at);
    }
};

}  // namespace qm::store_json

namespace qm::account {
namespace fs = std::filesystem;

namespace {

std::mutex& session_file_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Readable and writable by the user alone: the file carries the bearer token.
constexpr unsigned kSessionFileMode = 0600;

Status write_session_file(const CommercialSession& session) {
    auto path = commercial_session_path();
    if (!path) return fail(path.error());
    auto written = write_file_atomically(*path, session_file_text(session), kSessionFileMode);
    if (written) return {};
    // The writer names the temporary file in its own message; the user sees which step failed and where.
    const std::string& message = written.error().message();
    constexpr std::string_view kTmpPrefix = "write tmp failed: ";
    if (message.starts_with(kTmpPrefix))
        return fail(written.error().context(fmt::format("写入账号文件失败：{}", message.substr(kTmpPrefix.size()))));
    if (message.starts_with("create dir failed: "))
        return fail(written.error().context(fmt::format("创建账号目录失败：{}", path->parent_path().string())));
    return fail(written.error().context(fmt::format("保存账号文件失败：{}", path->string())));
}

}  // namespace

Result<fs::path> commercial_session_path() {
    auto roaming = platform::roaming_app_data();
    if (!roaming) return fail("APPDATA not set");
    fs::path dir = *roaming / "Quillmate";
    std::error_code ec;
    create_private_dirs(dir, ec);
    if (ec || !fs::is_directory(dir)) {
        if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
        return fail(fmt::format("创建账号目录失败：{}", dir.string()), ec);
    }
    return dir / kSessionFileName;
}

std::string session_file_text(const CommercialSession& s) { return json::to_text(s, json::Layout::Pretty); }

Result<CommercialSession> parse_session_file(std::string_view bytes) {
    auto session = json::read_text(bytes, store_json::read_record<CommercialSession>);
    if (!session) return fail(session.error().text());
    return std::move(*session);
}

Result<std::optional<CommercialSession>> load_commercial_session() {
    auto path = commercial_session_path();
    if (!path) return fail(path.error());
    std::error_code ec;
    (void)fs::status(*path, ec);
    if (ec) return std::optional<CommercialSession>();
    auto bytes = read_file_bytes(*path);
    if (!bytes) return fail(bytes.error().context(fmt::format("读取账号文件失败：{}", path->string())));
    if (bytes->empty()) return std::optional<CommercialSession>();
    auto session = parse_session_file(*bytes);
    if (!session) return fail(session.error().context(fmt::format("解析账号文件失败：{}", path->string())));
    return std::optional<CommercialSession>(std::move(*session));
}

SessionFileLock lock_session_file() { return SessionFileLock(session_file_mutex()); }

Status save_commercial_session(const CommercialSession& session) {
    auto held = lock_session_file();
    return write_session_file(session);
}

Status save_commercial_session(const CommercialSession& session, const SessionFileLock&) {
    return write_session_file(session);
}

Status delete_commercial_session(const SessionFileLock&) {
    auto path = commercial_session_path();
    if (!path) return fail(path.error());
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec) return fail(fmt::format("删除账号文件失败：{}", path->string()), ec);
    return {};
}

Result<SaveOutcome> save_commercial_session_if_current(std::string_view token, std::string_view device_id,
                                                        const std::function<void(CommercialSession&)>& update) {
    auto held = lock_session_file();
    auto stored = load_commercial_session();
    if (!stored) return fail(stored.error());
    if (!*stored || (*stored)->token != token || (*stored)->device_id != device_id) return SaveOutcome::SessionChanged;
    CommercialSession fresh = std::move(**stored);
    update(fresh);
    if (auto saved = save_commercial_session(fresh, held); !saved) return fail(saved.error());
    return SaveOutcome::Saved;
}

std::optional<std::string> check_session_valid(const CommercialSession& session, const Clock& clock) {
    if (text::trim(session.token).empty()) return std::string(kLoginRequired);
    if (text::trim(session.device_id).empty()) return std::string(kDeviceNotBound);
    if (session.expires_at) {
        if (auto expiry = timefmt::parse_rfc3339(*session.expires_at); expiry && *expiry < clock.now())
            return std::string(kLoginExpired);
    }
    return std::nullopt;
}

std::optional<std::string> check_session_valid(const CommercialSession& session) {
    return check_session_valid(session, *system_clock());
}

std::optional<std::string> non_empty_trimmed(std::string_view value) {
    std::string_view trimmed = text::trim(value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string session_timestamp(Clock::SystemTime when) {
    return timefmt::to_rfc3339(when, timefmt::SecondsFormat::AutoSi, /*use_z=*/false);
}

}  // namespace qm::account
