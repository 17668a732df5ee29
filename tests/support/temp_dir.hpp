#pragma once
// A private folder for one test, removed afterwards, and scoped environment variables.
#include <filesystem>
#include <list>
#include <optional>
#include <string>

namespace qm::testsupport {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A private user profile for one run: APPDATA, LOCALAPPDATA, HOME, XDG_CONFIG_HOME and XDG_DATA_HOME point to
// folders ("roaming", "local", "home", "config", "data") made in a fresh temporary folder, and DISPLAY is unset, so
// that nothing of the real user's settings, data or desktop is read or changed. Everything is put back afterwards.
class PrivateProfile {
public:
    PrivateProfile();
    PrivateProfile(const PrivateProfile&) = delete;
    PrivateProfile& operator=(const PrivateProfile&) = delete;
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

private:
    TempDir dir_;
    std::list<ScopedEnv> env_;
};

// The file's text: empty when there is none, and what was read before a read failed.
std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace qm::testsupport
