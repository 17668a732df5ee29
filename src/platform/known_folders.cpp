#include "platform/known_folders.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "core/utf.hpp"

namespace qm::platform {
namespace fs = std::filesystem;

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    if (!utf::is_valid_utf8(s)) return std::nullopt;
    return s;
}

std::chrono::seconds env_shortened_limit(const char* name, std::chrono::seconds most) {
    const char* v = std::getenv(name);
    if (!v || !*v) return most;
    const std::string_view text(v);
    long long seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc{} || end != text.data() + text.size() || seconds <= 0) return most;
    return std::min(std::chrono::seconds(seconds), most);
}

std::optional<fs::path> home_dir() {
    auto h = env_text("HOME");
    if (!h || h->empty()) return std::nullopt;
    return fs::path(*h);
}

namespace {
std::optional<fs::path> folder(const char* windows_var, const char* xdg_var, const char* home_relative) {
    if (auto v = env_text(windows_var); v && !v->empty()) return fs::path(*v);
    if (auto v = env_text(xdg_var); v && !v->empty()) return fs::path(*v);
    if (auto h = home_dir()) return *h / home_relative;
    return std::nullopt;
}
}  // namespace

std::optional<fs::path> roaming_app_data() { return folder("APPDATA", "XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> local_app_data() { return folder("LOCALAPPDATA", "XDG_STATE_HOME", ".local/state"); }

fs::path temp_dir() {
    if (auto t = env_text("TMPDIR"); t && !t->empty()) return fs::path(*t);
    return fs::path("/tmp");
}

Result<fs::path> app_data_dir() {
    auto base = roaming_app_data();
    if (!base) return fail("APPDATA not set");
    return *base / "Quillmate";
}

}  // namespace qm::platform
