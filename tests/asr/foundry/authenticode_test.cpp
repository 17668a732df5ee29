// The Authenticode verifier against DLLs signed by osslsigncode: the good file, a changed byte, no signature,
// another signer, a root nobody trusts, an expired certificate without and with a time stamp, and hostile files.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "asr/foundry/code_signing_fixture.hpp"
#include "platform/authenticode.hpp"

namespace qm {
namespace {

using testsupport::signed_dlls;
using testsupport::slurp;
using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes_of(const std::filesystem::path& p) {
    const std::string s = slurp(p);
    return {s.begin(), s.end()};
}

platform::CodeSigningPolicy policy(std::string roots) {
    platform::CodeSigningPolicy p;
    p.trusted_roots_pem = std::move(roots);
    p.publisher = "Microsoft Corporation";
    return p;
}

struct Case {
    const char* file;
    std::chrono::hours later;  // checked this long after now
    const char* refused;       // a part of the reason, or null for accepted
};

TEST(Authenticode, TableOfSignedFiles) {
    const auto& dlls = signed_dlls();
    const Case cases[] = {
        {"good.dll", 0h, nullptr},
        {"tampered.dll", 0h, "image digest mismatch"},
        {"plain.dll", 0h, "file is not signed"},
        {"other-signer.dll", 0h, "signed by \"Contoso Test Signer\", not by \"Microsoft Corporation\""},
        {"untrusted.dll", 0h, "signer certificate not trusted"},
        {"short-lived.dll", 0h, nullptr},
        {"short-lived.dll", 72h, "certificate has expired"},
        {"short-lived-ts.dll", 72h, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto p = policy(dlls.root_pem);
        p.at = std::chrono::system_clock::now() + c.later;
        auto verdict = platform::verify_authenticode_file(dlls / c.file, p);
        if (!c.refused) {
            ASSERT_TRUE(verdict.has_value()) << verdict.error();
            EXPECT_EQ(verdict->signer, "Microsoft Corporation");
            EXPECT_EQ(verdict->digest, "sha256");
        } else {
            ASSERT_FALSE(verdict.has_value());
            EXPECT_NE(verdict.error().find(c.refused), std::string::npos) << verdict.error();
        }
    }
}

TEST(Authenticode, TimeStampFixesTheCheckingTime) {
    const auto& dlls = signed_dlls();
    auto p = policy(dlls.root_pem);
    p.at = std::chrono::system_clock::now() + 72h;
    auto verdict = platform::verify_authenticode_file(dlls / "short-lived-ts.dll", p);
    ASSERT_TRUE(verdict.has_value()) << verdict.error();
    ASSERT_TRUE(verdict->timestamp.has_value());
    EXPECT_LT(std::chrono::abs(*verdict->timestamp - std::chrono::system_clock::now()), 1h);
}

TEST(Authenticode, NoTrustedRootAcceptsNothing) {
    auto verdict = platform::verify_authenticode_file(signed_dlls() / "good.dll", policy(""));
    ASSERT_FALSE(verdict.has_value());
    EXPECT_EQ(verdict.error(), "no trusted code-signing root is configured");
}

TEST(Authenticode, AnySignerWhenNoPublisherIsSet) {
    auto p = policy(signed_dlls().root_pem);
    p.publisher.clear();
    auto verdict = platform::verify_authenticode_file(signed_dlls() / "other-signer.dll", p);
    ASSERT_TRUE(verdict.has_value()) << verdict.error();
    EXPECT_EQ(verdict->signer, "Contoso Test Signer");
}

// Hostile shapes of a signed file: cut short anywhere, table entry pointing outside, data after the table, a
// garbage signature. None may crash or be accepted.
TEST(Authenticode, DamagedFilesAreRefusedWithoutCrashing) {
    const auto good = bytes_of(signed_dlls() / "good.dll");
    const auto p = policy(signed_dlls().root_pem);
    for (std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(0x3f), std::size_t(0x40), std::size_t(0x80),
                            std::size_t(300), good.size() / 2, good.size() - 1}) {
        std::vector<std::uint8_t> shorter(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_FALSE(platform::verify_authenticode(shorter, p).has_value()) << cut;
    }
    auto trailing = good;
    trailing.push_back(0);
    auto verdict = platform::verify_authenticode(trailing, p);
    ASSERT_FALSE(verdict.has_value());
    EXPECT_EQ(verdict.error(), "data after the certificate table");

    // e_lfanew far beyond the file.
    auto far = good;
    far[0x3C] = 0xff, far[0x3D] = 0xff, far[0x3E] = 0xff, far[0x3F] = 0x7f;
    EXPECT_EQ(platform::verify_authenticode(far, p).error(), "not a PE file");

    // Bytes of the signature blob inverted one at a time (a sampling): nothing crashes, and all but the few bytes
    // no signature covers (padding, version numbers) make the file refused.
    const std::uint32_t pe = good[0x3C] | (good[0x3D] << 8);
    const std::size_t entry = pe + 24 + 112 + 32;
    const std::uint32_t table =
        good[entry] | (good[entry + 1] << 8) | (good[entry + 2] << 16) | (good[entry + 3] << 24);
    std::size_t tried = 0, refused = 0;
    for (std::size_t at = table; at < good.size(); at += 7, ++tried) {
        auto changed = good;
        changed[at] ^= 0xff;
        refused += !platform::verify_authenticode(changed, p).has_value();
    }
    EXPECT_GT(refused, tried * 9 / 10);
}

}  // namespace
}  // namespace qm
