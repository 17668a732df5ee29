#pragma once
// Reading string values of the system registry. This system has no registry: the stand-in keeps the few values
// the program reads in a small JSON file of its own ({"HKCU\\Software\\...": {"Value": "Deny"}}), which tests and
// administrators write by hand. A key that is not in the file does not exist.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qm::platform {

class RegistryValues {
public:
    virtual ~RegistryValues() = default;
    // The string value `name` of the key "HIVE\sub\key"; none when the key or the value is missing or not a string.
    virtual std::optional<std::string> read_string(const std::string& key, const std::string& name) = 0;
};

class FileRegistryValues final : public RegistryValues {
public:
    explicit FileRegistryValues(std::filesystem::path file) : file_(std::move(file)) {}
    std::optional<std::string> read_string(const std::string& key, const std::string& name) override;

private:
    std::filesystem::path file_;
};

// The stand-in's file: "registry-values.json" in the application-data folder, beside the preferences.
std::shared_ptr<RegistryValues> default_registry_values();

}  // namespace qm::platform
