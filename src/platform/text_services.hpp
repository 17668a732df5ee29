#pragma once
// The Text Services Framework's input-profile calls and the registry reads the program makes about its own input
// method. This system has neither: the stand-ins keep the state those calls read and change (the active keyboard
// profile, enabled profiles, registry keys in the 64-bit and 32-bit views) and let tests script failures. Nothing
// is registered on a fresh stand-in, as on a machine where the input method was never installed.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/injected_failures.hpp"

namespace qm::platform {

inline constexpr std::uint32_t kProfileTypeInputProcessor = 1;
inline constexpr std::uint32_t kProfileTypeKeyboardLayout = 2;

// One profile as GetActiveProfile reports it; GUIDs as braced upper-case text, the null GUID when absent.
struct TsfProfile {
    std::uint32_t type = 0;
    std::uint16_t langid = 0;
    std::string clsid;
    std::string profile;
    std::uintptr_t hkl = 0;
    bool operator==(const TsfProfile&) const = default;
};

// Each call's failure is the system's description of its code.
class InputProfiles {
public:
    virtual ~InputProfiles() = default;
    // CoInitializeEx for a single-threaded apartment: whether the caller must uninitialise, or the failure text.
    // "changed mode" (already multithreaded) is success without uninitialising.
    virtual TextResult<bool> co_initialize() = 0;
    virtual void co_uninitialize() = 0;
    // Creating the two interface objects.
    virtual TextStatus create_profiles() = 0;
    virtual TextStatus create_profile_mgr() = 0;
    // ITfInputProcessorProfiles
    virtual TextStatus enable_language_profile(const std::string& clsid, std::uint16_t langid,
                                               const std::string& profile, bool enable) = 0;
    virtual TextStatus change_current_language(std::uint16_t langid) = 0;
    virtual TextStatus activate_language_profile(const std::string& clsid, std::uint16_t langid,
                                                 const std::string& profile) = 0;
    // ITfInputProcessorProfileMgr
    virtual TextResult<TsfProfile> get_active_profile() = 0;
    virtual TextStatus activate_profile(const TsfProfile& profile, std::uint32_t flags) = 0;
};

enum class RegistryView { Bits64, Bits32 };

class Registry {
public:
    virtual ~Registry() = default;
    // Whether the key under HKEY_LOCAL_MACHINE can be opened for reading.
    virtual bool key_exists(const std::string& path, RegistryView view) = 0;
    // The key's default value as text, or none when it cannot be read as text.
    virtual std::optional<std::string> default_value(const std::string& path, RegistryView view) = 0;
};

// The in-process stand-ins.
class StandInInputProfiles final : public InputProfiles {
public:
    TextResult<bool> co_initialize() override;
    void co_uninitialize() override;
    TextStatus create_profiles() override;
    TextStatus create_profile_mgr() override;
    TextStatus enable_language_profile(const std::string& clsid, std::uint16_t langid, const std::string& profile,
                                       bool enable) override;
    TextStatus change_current_language(std::uint16_t langid) override;
    TextStatus activate_language_profile(const std::string& clsid, std::uint16_t langid,
                                         const std::string& profile) override;
    TextResult<TsfProfile> get_active_profile() override;
    TextStatus activate_profile(const TsfProfile& profile, std::uint32_t flags) override;

    void set_active(TsfProfile profile);
    TsfProfile active() const;
    std::optional<bool> enabled(const std::string& profile) const;
    // Every call in order ("ChangeCurrentLanguage 0x0409", "ActivateProfile 1 0x0804 {..} {..} 0 0x20000005", ...).
    std::vector<std::string> calls() const;
    // The next `times` calls of `op` (the call's name as in calls()) fail with `message`.
    void inject_failure(std::string op, std::string message, int times = 1);
    // Balance of initialisations that the callers must undo (0 when every guard was released).
    int open_apartments() const;

private:
    TextStatus step(const std::string& op, std::string call);
    mutable std::mutex mutex_;
    TsfProfile active_{kProfileTypeKeyboardLayout, 0x0409, "", "", 0x04090409};
    std::map<std::string, bool> enabled_;
    std::vector<std::string> calls_;
    InjectedFailures failures_;
    int apartments_ = 0;
};

class StandInRegistry final : public Registry {
public:
    bool key_exists(const std::string& path, RegistryView view) override;
    std::optional<std::string> default_value(const std::string& path, RegistryView view) override;
    void add_key(const std::string& path, RegistryView view, std::optional<std::string> default_value = std::nullopt);
    void remove_key(const std::string& path, RegistryView view);

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, RegistryView>, std::optional<std::string>> keys_;
};

std::shared_ptr<InputProfiles> default_input_profiles();
std::shared_ptr<Registry> default_registry();

}  // namespace qm::platform
