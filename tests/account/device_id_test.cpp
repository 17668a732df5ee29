// The device identifier: the machine UUID read from its source, and the digest the service knows the device by.
#include "account/device_id.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace qm::account {
namespace {

TEST(DeviceId, MachineUuidIsTheFirstNonBlankLineTrimmedAndLowerCased) {
    EXPECT_EQ(machine_uuid_from_output("\r\n  \n  4C4C4544-0042-3510-8052-B4C04F4E3232  \r\nignored\n"),
              "4c4c4544-0042-3510-8052-b4c04f4e3232");
    EXPECT_EQ(machine_uuid_from_output("0123456789ABCDEF0123456789abcdef\n"), "01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_EQ(machine_uuid_from_output(" \r\n\t\n"), std::nullopt);
    EXPECT_EQ(machine_uuid_from_output(""), std::nullopt);
}

TEST(DeviceId, DigestOfTheNamespaceAndTheUuid) {
    // Reference values computed with sha256sum over the namespace followed by the UUID.
    EXPECT_EQ(device_id_for_machine_uuid("4c4c4544-0042-3510-8052-b4c04f4e3232"),
              "windows_47fa1bf6d62c6fa8f06d983a9f1b691fdd94fd63845b6c023e3949c1974feb8d");
    EXPECT_EQ(device_id_for_machine_uuid("01234567-89ab-cdef-0123-456789abcdef"),
              "windows_6fe9abbab511ef61db6cfb3f34958809bfb731a18085dab3d8e94fc85be4c56f");
}

TEST(DeviceId, ReadsTheFirstUsableSourceAndReportsWhenNoneIs) {
    testsupport::TempDir dir;
    testsupport::write_text(dir / "blank", "\n \n");
    testsupport::write_text(dir / "upper", "4C4C4544-0042-3510-8052-B4C04F4E3232\n");
    testsupport::write_text(dir / "lower", "4c4c4544-0042-3510-8052-b4c04f4e3232");
    auto upper = commercial_device_id({dir / "missing", dir / "blank", dir / "upper"});
    auto lower = commercial_device_id({dir / "lower"});
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper, lower);
    EXPECT_EQ(*upper, "windows_47fa1bf6d62c6fa8f06d983a9f1b691fdd94fd63845b6c023e3949c1974feb8d");
    EXPECT_EQ(commercial_device_id({dir / "missing", dir / "blank"}),
              std::unexpected(std::string("暂时读不到本机设备标识，请重启软件后再试。")));
    EXPECT_EQ(commercial_device_id({}), std::unexpected(std::string("暂时读不到本机设备标识，请重启软件后再试。")));
}

}  // namespace
}  // namespace qm::account
