#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qm::testsupport {
namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qm-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

PrivateProfile::PrivateProfile() {
    const std::pair<const char*, const char*> folders[] = {{"APPDATA", "roaming"},     {"LOCALAPPDATA", "local"},
                                                           {"HOME", "home"},           {"XDG_CONFIG_HOME", "config"},
                                                           {"XDG_DATA_HOME", "data"}};
    for (const auto& [variable, folder] : folders) {
        fs::create_directories(dir_ / folder);
        env_.emplace_back(variable, (dir_ / folder).string());
    }
    env_.emplace_back("DISPLAY", std::nullopt);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A read that fails ends the text there instead of throwing: a file of /proc whose process ended meanwhile.
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace qm::testsupport
