#include "lib/folders/app_folders.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "logging/logger.hpp"
#include "platform/known_folders.hpp"

namespace qm::folders {
namespace fs = std::filesystem;

namespace {

// A path as a quoted, escaped literal, the way a warning line shows it.
std::string quoted(const fs::path& path) {
    std::string out = "\"";
    for (unsigned char c : path.string()) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

Error io_error(std::string message, std::error_code ec) { return Error(std::move(message), ec); }

// A folder, not a link to one.
bool is_real_dir(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

bool path_exists(const fs::path& path) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

// Lists a folder; each entry or the listing error.
Result<std::vector<fs::directory_entry>> list_dir(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(io_error(fmt::format("read {}", dir.string()), ec));
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(*it);
    }
    if (ec) return fail(io_error(fmt::format("read {}", dir.string()), ec));
    return entries;
}

// True when `inner` lies strictly below `outer` (both already made absolute and normal).
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    for (; i != inner.end(); ++i) {
        if (!i->empty()) return true;
    }
    return false;
}

fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? fs::absolute(path).lexically_normal() : out;
}

}  // namespace

bool is_recording_file_name(const fs::path& name) {
    std::string file = name.filename().string();
    if (file == "..") return false;
    auto dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    return file.substr(dot + 1) == "wav";
}

void remove_stale_store_temporaries(std::string_view identifier) {
    constexpr auto kInProgress = std::chrono::seconds(60);
    if (auto data = platform::app_data_dir()) remove_stale_temporary_files(*data, kInProgress, 1);
    if (auto roaming = platform::roaming_app_data(); roaming && !identifier.empty())
        remove_stale_temporary_files(*roaming / std::string(identifier), kInProgress, 0);
}

void keep_program_folders_private(std::string_view identifier) {
    std::vector<fs::path> made;
    if (auto settings = platform::app_data_dir()) made.push_back(*settings);
    if (auto roaming = platform::roaming_app_data()) {
        if (!identifier.empty()) made.push_back(*roaming / std::string(identifier));
        // The credentials file's folder, when the vault keeps one: it is made owner-only by the vault itself.
        if (std::error_code ec; fs::is_directory(*roaming / "Wordlark", ec)) made.push_back(*roaming / "Wordlark");
    }
    if (auto local = platform::local_app_data()) made.push_back(*local / "Quillmate");
    for (const auto& root : made) {
        if (auto ok = ensure_dir(root); !ok) {
            log::warn("[folders] could not make {}: {}", quoted(root), ok.error().message());
            continue;
        }
        if (const std::size_t changed = make_private_tree(root); changed > 0)
            log::info("[folders] {} entries of {} made private to this user", changed, quoted(root));
    }
}

Result<fs::path> recording_path(std::string_view session_id) {
    auto base = platform::app_data_dir();
    if (!base) return fail(base.error());
    fs::path dir = *base / "recordings";
    if (auto made = ensure_dir(dir); !made) return fail(made.error());
    return dir / (std::string(session_id) + ".wav");
}

std::vector<RecordingFile> list_recording_files(const fs::path& recordings_dir) {
    std::vector<RecordingFile> files;
    std::error_code ec;
    fs::directory_iterator it(recordings_dir, ec);
    if (ec) return files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!is_recording_file_name(it->path())) continue;
        std::error_code tec;
        auto when = it->last_write_time(tec);
        if (tec) continue;
        files.push_back({it->path(), when});
    }
    return files;
}

std::uint32_t recordings_limit(std::optional<std::uint32_t> max_entries) {
    if (!max_entries) return kMaxKeptRecordings;
    if (*max_entries == 0) return 1;
    return std::min(*max_entries, kMaxKeptRecordings);
}

Status prune_recordings(std::uint32_t days, std::optional<std::uint32_t> max_entries, const Clock& clock,
                        std::string_view spare_session) {
    const auto spared = [&](const fs::path& p) { return !spare_session.empty() && p.stem() == spare_session; };
    auto base = platform::app_data_dir();
    if (!base) return {};
    const fs::path dir = *base / "recordings";
    std::error_code ec;
    if (!fs::exists(dir, ec) || ec) return {};

    if (days > 0) {
        // A cutoff before the clock's epoch (an absurdly long retention) deletes nothing by age.
        const auto now = clock.now();
        const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
        const std::int64_t keep = static_cast<std::int64_t>(days) * 86'400;
        if (keep < since_epoch.count()) {
            const auto cutoff = now - std::chrono::seconds(keep);
            fs::directory_iterator it(dir, ec);
            if (ec) return fail(io_error("read recordings dir", ec));
            std::vector<fs::path> old;
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                if (ec) break;
                if (!is_recording_file_name(it->path()) || spared(it->path())) continue;
                std::error_code tec;
                auto when = it->last_write_time(tec);
                if (tec) continue;
                if (std::chrono::file_clock::to_sys(when) < cutoff) old.push_back(it->path());
            }
            for (const auto& path : old) {
                std::error_code rec;
                if (!fs::remove(path, rec) && rec)
                    log::warn("[recordings] prune (days) remove failed for {}: {}", quoted(path), rec.message());
            }
        }
    }

    {
        std::error_code lec;
        fs::directory_iterator probe(dir, lec);
        if (lec) return fail(io_error("read recordings dir", lec));
    }
    std::vector<RecordingFile> files = list_recording_files(dir);
    std::erase_if(files, [&](const RecordingFile& f) { return spared(f.path); });
    const std::size_t limit = recordings_limit(max_entries);
    if (files.size() > limit) {
        std::stable_sort(files.begin(), files.end(),
                         [](const RecordingFile& a, const RecordingFile& b) { return a.last_write > b.last_write; });
        for (std::size_t i = limit; i < files.size(); ++i) {
            std::error_code rec;
            if (!fs::remove(files[i].path, rec) && rec)
                log::warn("[recordings] prune (count) remove failed for {}: {}", quoted(files[i].path),
                          rec.message());
        }
    }
    return {};
}

Result<fs::path> models_dir(std::optional<std::string_view> base) {
    std::string_view trimmed = base ? text::trim(*base) : std::string_view{};
    fs::path dir;
    if (!trimmed.empty()) {
        dir = fs::path(std::string(trimmed)) / "Wordlark" / "models";
    } else {
        auto data = platform::app_data_dir();
        if (!data) return fail(data.error());
        dir = *data / "models";
    }
    if (auto made = ensure_dir(dir); !made) return fail(made.error());
    return dir;
}

Result<fs::path> read_local_asr_models_base_dir() {
    auto data = platform::app_data_dir();
    if (!data) return fail(data.error());
    const fs::path file = *data / "preferences.json";
    std::optional<std::string> base;
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (!ec && size > 0) {
        auto bytes = read_file_bytes(file);
        if (!bytes) return fail(bytes.error());
        nlohmann::json value = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded()) return fail(fmt::format("decode failed: {}", file.string()));
        if (value.is_object()) {
            auto it = value.find("localAsrModelsBaseDir");
            if (it != value.end() && it->is_string()) {
                std::string_view text = text::trim(it->get_ref<const std::string&>());
                if (!text.empty()) base = std::string(text);
            }
        }
    }
    if (base) return models_dir(std::string_view(*base));
    return models_dir(std::nullopt);
}

Result<fs::path> foundry_local_dir() {
    auto models = read_local_asr_models_base_dir();
    if (!models) return fail(models.error());
    fs::path dir = *models / "foundry-local";
    if (auto made = ensure_dir(dir); !made) return fail(made.error());
    return dir;
}

Result<fs::path> probe_models_dir_writable(std::optional<std::string_view> base) {
    auto dir = models_dir(base);
    if (!dir) return fail(dir.error());
    std::string digits = text::replace_all(uuid_v4(), "-", "");
    fs::path probe = *dir / (".wordlark-write-test-" + digits);
    {
        FILE* f = std::fopen(probe.c_str(), "wbe");  // e: close-on-exec
        bool ok = f != nullptr;
        int err = f ? 0 : errno;
        if (f) {
            ok = std::fwrite("ok", 1, 2, f) == 2;
            if (!ok) err = errno;
            if (std::fclose(f) != 0 && ok) {
                ok = false;
                err = errno;
            }
        }
        if (!ok)
            return fail(io_error(fmt::format("write probe failed: {}", probe.string()),
                                 std::error_code(err, std::generic_category())));
    }
    std::error_code ec;
    if (!fs::remove(probe, ec) || ec)
        return fail(io_error(fmt::format("remove probe failed: {}", probe.string()),
                             ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
    return *dir;
}

Status remove_dir_if_empty(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return {};
    if (it != fs::directory_iterator()) return {};
    if (!fs::remove(dir, ec) && ec) return fail(io_error(fmt::format("remove {}", dir.string()), ec));
    return {};
}

Status copy_dir_tree(const fs::path& source, const fs::path& destination) {
    if (auto made = ensure_dir(destination); !made) return fail(made.error());
    auto entries = list_dir(source);
    if (!entries) return fail(entries.error());
    for (const auto& entry : *entries) {
        fs::path target = destination / entry.path().filename();
        if (path_exists(target)) continue;  // nothing is overwritten
        if (is_real_dir(entry.path())) {
            if (auto copied = copy_dir_tree(entry.path(), target); !copied) return copied;
            continue;
        }
        std::error_code ec;
        if (!fs::copy_file(entry.path(), target, ec) || ec)
            return fail(io_error(fmt::format("copy {} to {}", entry.path().string(), target.string()), ec));
    }
    return {};
}

Status move_dir_entry(const fs::path& source, const fs::path& destination) {
    if (!path_exists(source)) return {};
    if (path_exists(destination)) {
        if (!is_real_dir(source) || !is_real_dir(destination)) return {};  // never overwrite
        auto entries = list_dir(source);
        if (!entries) return fail(entries.error());
        for (const auto& entry : *entries) {
            if (auto moved = move_dir_entry(entry.path(), destination / entry.path().filename()); !moved)
                return moved;
        }
        return remove_dir_if_empty(source);
    }
    if (auto made = ensure_dir(destination.parent_path()); !made) return fail(made.error());
    std::error_code ec;
    fs::rename(source, destination, ec);
    if (!ec) return {};
    // The rename failed (for example across file systems): copy, then delete the original.
    if (is_real_dir(source)) {
        if (auto copied = copy_dir_tree(source, destination); !copied) return copied;
        std::error_code rec;
        fs::remove_all(source, rec);
        if (rec) return fail(io_error(fmt::format("remove {}", source.string()), rec));
        return {};
    }
    std::error_code cec;
    if (!fs::copy_file(source, destination, cec) || cec)
        return fail(io_error(fmt::format("copy {} to {}", source.string(), destination.string()), cec));
    std::error_code rec;
    if (!fs::remove(source, rec) || rec) return fail(io_error(fmt::format("remove {}", source.string()), rec));
    return {};
}

Status migrate_models_dir(const fs::path& old_dir, const fs::path& new_dir) {
    // Moving a folder into a folder below itself would carry the destination along with every entry (and the
    // copy fallback would descend into its own output for ever): refuse it before anything is touched.
    if (strictly_inside(resolved(new_dir), resolved(old_dir)))
        return fail(fmt::format("cannot move {} into its own subfolder {}", old_dir.string(), new_dir.string()));

    if (auto made = ensure_dir(new_dir); !made) return fail(made.error());
    std::error_code e1, e2;
    fs::path a = fs::canonical(old_dir, e1);
    fs::path b = fs::canonical(new_dir, e2);
    if (!e1 && !e2 && a == b) return {};
    if (!path_exists(old_dir)) return {};
    auto entries = list_dir(old_dir);
    if (!entries) return fail(entries.error());
    for (const auto& entry : *entries) {
        if (auto moved = move_dir_entry(entry.path(), new_dir / entry.path().filename()); !moved) return moved;
    }
    return remove_dir_if_empty(old_dir);
}

}  // namespace qm::folders
