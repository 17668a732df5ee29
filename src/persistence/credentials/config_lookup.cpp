#include "persistence/credentials/config_lookup.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/text.hpp"
#include "core/utf.hpp"
#include "platform/known_folders.hpp"

namespace qm::creds {
namespace fs = std::filesystem;

std::optional<std::string> dotenv_value(std::string_view text, std::string_view name) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) line.remove_suffix(1);
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;

        line = text::trim(line);
        if (line.empty() || line.front() == '#') continue;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (text::trim(line.substr(0, eq)) != name) continue;
        std::string_view value = text::trim(line.substr(eq + 1));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
        while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

namespace {
std::optional<std::string> read_utf8_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = buffer.str();
    if (!utf::is_valid_utf8(text)) return std::nullopt;
    return text;
}
}  // namespace

std::optional<std::string> lookup_config_value(std::string_view name) {
    std::string key(name);
    if (auto v = platform::env_text(key.c_str())) {
        std::string_view t = text::trim(*v);
        if (!t.empty()) return std::string(t);
    }
    auto home = platform::env_text("HOME");
    if (!home) return std::nullopt;
    const fs::path base(*home);
    const fs::path candidates[] = {
        base / "Library" / "Application Support" / "QuillmateAIInputMethod" / ".env",
        base / "Desktop" / fs::path(u8"微信回复") / ".env",
    };
    for (const auto& path : candidates) {
        auto text = read_utf8_file(path);
        if (!text) continue;
        if (auto value = dotenv_value(*text, name)) return value;
    }
    return std::nullopt;
}

}  // namespace qm::creds
