#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "sigverify/file_input.hpp"
#include "support/temp_dir.hpp"

namespace {
using qm::testsupport::TempDir;
using qm::testsupport::write_text;

qm::sigverify::Blake2b512Digest one_shot_digest(const std::string& bytes) {
    qm::sigverify::Blake2b512Digest digest{};
    crypto_generichash_blake2b(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                               bytes.size(), nullptr, 0);
    return digest;
}

// Sizes around the read chunk (256 KiB), where a piecewise digest goes wrong first.
TEST(FileInputTest, DigestOfFileMatchesDigestOfWholeContent) {
    ASSERT_GE(sodium_init(), 0);
    TempDir dir;
    constexpr std::size_t chunk = 256 * 1024;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, chunk - 1, chunk, chunk + 1, 2 * chunk,
                                   2 * chunk + 1, 4 * chunk, 5 * chunk + 3, 9 * chunk - 7}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
        const auto path = dir / "artifact.bin";
        write_text(path, bytes);
        const auto digest = qm::sigverify::digest_file(path);
        ASSERT_TRUE(digest.has_value()) << digest.error().message();
        EXPECT_EQ(*digest, one_shot_digest(bytes));
    }
}

TEST(FileInputTest, ReportsTheSystemErrorOfUnreadableFiles) {
    TempDir dir;
    const auto missing = qm::sigverify::digest_file(dir / "missing.bin");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    const auto folder = qm::sigverify::digest_file(dir.path());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(), std::errc::is_a_directory);
    const auto text = qm::sigverify::read_whole_file(dir.path());
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), std::errc::is_a_directory);
}

}  // namespace
