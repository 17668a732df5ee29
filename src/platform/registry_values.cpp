#include "platform/registry_values.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/known_folders.hpp"

namespace qm::platform {

std::optional<std::string> FileRegistryValues::read_string(const std::string& key, const std::string& name) {
    std::ifstream in(file_);
    if (!in) return std::nullopt;
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_object() || !doc.contains(key) || !doc[key].is_object()) return std::nullopt;
    const auto& values = doc[key];
    if (!values.contains(name) || !values[name].is_string()) return std::nullopt;
    return values[name].get<std::string>();
}

namespace {
class NoRegistry final : public RegistryValues {
public:
    std::optional<std::string> read_string(const std::string&, const std::string&) override { return std::nullopt; }
};
}  // namespace

std::shared_ptr<RegistryValues> default_registry_values() {
    auto dir = app_data_dir();
    if (!dir) return std::make_shared<NoRegistry>();
    return std::make_shared<FileRegistryValues>(*dir / "registry-values.json");
}

}  // namespace qm::platform
