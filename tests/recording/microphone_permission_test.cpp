// The microphone consent keys, the probe and the device list on scripted devices and a registry file.
#include <gtest/gtest.h>

#include "recording/fake_audio_host.hpp"
#include "recording/microphone_permission.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>
#include <thread>

namespace qm::recording {
namespace {

using testing::FakeDevice;
using testing::FakeHost;

constexpr const char* kUserKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";

TEST(MicrophoneConsent, KeysAndTheDenyValue) {
    const auto keys = microphone_consent_keys(std::string("C:\\Program Files\\App\\app.exe"));
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[3], std::string(kUserKey) + "\\NonPackaged\\C:#Program Files#App#app.exe");
    EXPECT_EQ(microphone_consent_keys(std::nullopt).size(), 3u);

    testsupport::TempDir dir;
    platform::FileRegistryValues registry(dir / "registry-values.json");
    EXPECT_FALSE(microphone_consent_from_registry(registry, std::nullopt));  // no file: no key
    testsupport::write_text(dir / "registry-values.json",
                            nlohmann::json{{kUserKey, {{"Value", "Allow"}}},
                                           {std::string(kUserKey) + "\\NonPackaged", {{"Value", "Deny "}}}}
                                .dump());
    EXPECT_FALSE(microphone_consent_from_registry(registry, std::nullopt));
    testsupport::write_text(dir / "registry-values.json", nlohmann::json{{kUserKey, {{"Value", "Deny"}}}}.dump());
    EXPECT_TRUE(microphone_consent_from_registry(registry, std::nullopt));
}

TEST(MicrophoneProbe, StatusFromConsentDeviceAndStream) {
    testsupport::TempDir dir;
    auto registry = std::make_shared<platform::FileRegistryValues>(dir / "registry-values.json");
    auto host = std::make_shared<FakeHost>();
    auto mic = std::make_shared<FakeDevice>("Mic", platform::InputConfig{48000, 1, platform::SampleFormat::F32});
    host->devices.push_back(mic);
    ProbeOptions options{host, registry, std::make_shared<ManualClock>()};
    auto probe = [&](bool captures = false) {
        // The manual clock's 120 ms capture is released by a helper thread.
        auto clock = std::static_pointer_cast<ManualClock>(options.clock);
        std::thread advance([clock, captures] {
            if (captures && clock->wait_for_sleepers(1)) clock->advance(std::chrono::milliseconds(120));
        });
        auto status = probe_microphone_access(options);
        advance.join();
        return permission_status_text(status);
    };
    EXPECT_EQ(probe(true), "granted");
    mic->build_error = "Access is denied.";
    EXPECT_EQ(probe(), "denied");
    mic->build_error = "device unplugged";
    EXPECT_EQ(probe(), "notDetermined");
    mic->build_error.reset();
    testsupport::write_text(dir / "registry-values.json", nlohmann::json{{kUserKey, {{"Value", "deny"}}}}.dump());
    EXPECT_EQ(probe(), "denied");
    std::filesystem::remove(dir / "registry-values.json");
    host->default_index = -1;
    EXPECT_EQ(probe(), "denied");
}

TEST(MicrophoneDevices, ListedInOrderWithTheDefaultMarked) {
    auto host = std::make_shared<FakeHost>();
    host->devices.push_back(
        std::make_shared<FakeDevice>("USB", platform::InputConfig{16000, 1, platform::SampleFormat::I16}));
    host->devices.push_back(
        std::make_shared<FakeDevice>("Built-in", platform::InputConfig{48000, 2, platform::SampleFormat::F32}));
    host->default_index = 1;
    auto list = list_microphone_devices(host);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].name, "USB");
    EXPECT_FALSE((*list)[0].is_default);
    EXPECT_TRUE((*list)[1].is_default);
}

}  // namespace
}  // namespace qm::recording
