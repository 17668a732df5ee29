#include "platform/text_services.hpp"

#include <fmt/format.h>

#include "core/error.hpp"

namespace qm::platform {

TextStatus StandInInputProfiles::step(const std::string& op, std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    if (auto failure = failures_.take(op)) return std::unexpected(*failure);
    return {};
}

TextResult<bool> StandInInputProfiles::co_initialize() {
    if (auto r = step("CoInitializeEx", "CoInitializeEx"); !r) return std::unexpected(r.error());
    std::lock_guard lock(mutex_);
    ++apartments_;
    return true;
}

void StandInInputProfiles::co_uninitialize() {
    std::lock_guard lock(mutex_);
    --apartments_;
}

TextStatus StandInInputProfiles::create_profiles() {
    return step("CoCreateInstance ITfInputProcessorProfiles", "CreateProfiles");
}
TextStatus StandInInputProfiles::create_profile_mgr() {
    return step("CoCreateInstance ITfInputProcessorProfileMgr", "CreateProfileMgr");
}

TextStatus StandInInputProfiles::enable_language_profile(const std::string& clsid, std::uint16_t langid,
                                                         const std::string& profile, bool enable) {
    auto r = step("EnableLanguageProfile",
                  fmt::format("EnableLanguageProfile {} 0x{:04X} {} {}", clsid, langid, profile, enable ? 1 : 0));
    if (r) {
        std::lock_guard lock(mutex_);
        enabled_[profile] = enable;
    }
    return r;
}

TextStatus StandInInputProfiles::change_current_language(std::uint16_t langid) {
    return step("ChangeCurrentLanguage", fmt::format("ChangeCurrentLanguage 0x{:04X}", langid));
}

TextStatus StandInInputProfiles::activate_language_profile(const std::string& clsid, std::uint16_t langid,
                                                           const std::string& profile) {
    auto r =
        step("ActivateLanguageProfile", fmt::format("ActivateLanguageProfile {} 0x{:04X} {}", clsid, langid, profile));
    if (r) {
        std::lock_guard lock(mutex_);
        active_ = TsfProfile{kProfileTypeInputProcessor, langid, clsid, profile, 0};
    }
    return r;
}

TextResult<TsfProfile> StandInInputProfiles::get_active_profile() {
    if (auto r = step("GetActiveProfile", "GetActiveProfile"); !r) return std::unexpected(r.error());
    std::lock_guard lock(mutex_);
    return active_;
}

TextStatus StandInInputProfiles::activate_profile(const TsfProfile& p, std::uint32_t flags) {
    auto r = step("ActivateProfile", fmt::format("ActivateProfile {} 0x{:04X} {} {} 0x{:X} 0x{:08X}", p.type, p.langid,
                                                 p.clsid, p.profile, p.hkl, flags));
    if (r) {
        std::lock_guard lock(mutex_);
        active_ = p;
    }
    return r;
}

void StandInInputProfiles::set_active(TsfProfile profile) {
    std::lock_guard lock(mutex_);
    active_ = std::move(profile);
}

TsfProfile StandInInputProfiles::active() const {
    std::lock_guard lock(mutex_);
    return active_;
}

std::optional<bool> StandInInputProfiles::enabled(const std::string& profile) const {
    std::lock_guard lock(mutex_);
    auto it = enabled_.find(profile);
    if (it == enabled_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> StandInInputProfiles::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void StandInInputProfiles::inject_failure(std::string op, std::string message, int times) {
    std::lock_guard lock(mutex_);
    failures_.add(std::move(op), std::move(message), times);
}

int StandInInputProfiles::open_apartments() const {
    std::lock_guard lock(mutex_);
    return apartments_;
}

bool StandInRegistry::key_exists(const std::string& path, RegistryView view) {
    std::lock_guard lock(mutex_);
    return keys_.contains({path, view});
}

std::optional<std::string> StandInRegistry::default_value(const std::string& path, RegistryView view) {
    std::lock_guard lock(mutex_);
    auto it = keys_.find({path, view});
    if (it == keys_.end()) return std::nullopt;
    return it->second;
}

void StandInRegistry::add_key(const std::string& path, RegistryView view, std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    keys_[{path, view}] = std::move(value);
}

void StandInRegistry::remove_key(const std::string& path, RegistryView view) {
    std::lock_guard lock(mutex_);
    keys_.erase({path, view});
}

std::shared_ptr<InputProfiles> default_input_profiles() {
    static auto profiles = std::make_shared<StandInInputProfiles>();
    return profiles;
}

std::shared_ptr<Registry> default_registry() {
    static auto registry = std::make_shared<StandInRegistry>();
    return registry;
}

}  // namespace qm::platform
