// Runs the real tallyseal program against signatures that minisign makes during the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "minisign_tool.hpp"
#include "process_runner.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using qm::testsupport::base64_decode;
using qm::testsupport::base64_encode;
using qm::testsupport::join_lines;
using qm::testsupport::MinisignKey;
using qm::testsupport::ProcessResult;
using qm::testsupport::read_text;
using qm::testsupport::split_lines;
using qm::testsupport::TempDir;
using qm::testsupport::write_text;

const std::string kUsage = "usage: tallyseal <artifact> <signature> <public-key-base64>\n";
const std::string kInvalidEncoding = "Invalid encoding in minisign data";
const std::string kUnsupported = "This signature algorithm is not supported by this implementation";
const std::string kOtherKey = "The signature was created with a different key than the one provided";
const std::string kLegacy = "Unexpected signature algorithm";
const std::string kBadSignature = "The signature verification failed";
const std::string kTrustedComment = "timestamp:1765900000\tfile:青禾智语-1.2.3-setup.exe";

// Pseudo-random bytes, a little over three MiB, so hashing crosses many read-chunk edges.
std::string artifact_bytes() {
    std::string bytes((std::size_t{3} << 20) + 17, '\0');
    std::uint32_t x = 0x9E3779B9u;
    for (auto& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return bytes;
}

class TallysealTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        key_ = MinisignKey::generate(dir_->path() / "key");
        other_ = MinisignKey::generate(dir_->path() / "other");
        artifact_ = dir_->path() / "update.bin";
        write_text(artifact_, artifact_bytes());
        key_.sign(artifact_, dir_->path() / "good.minisig", kTrustedComment);
        key_.sign(artifact_, dir_->path() / "legacy.minisig", kTrustedComment, true);
        other_.sign(artifact_, dir_->path() / "other.minisig", kTrustedComment);
        other_.sign(artifact_, dir_->path() / "other-legacy.minisig", kTrustedComment, true);
        good_text_ = read_text(dir_->path() / "good.minisig");
    }
    static void TearDownTestSuite() { dir_.reset(); }

    static fs::path path(const std::string& name) { return dir_->path() / name; }

    static fs::path write_file(const std::string& name, const std::string& content) {
        write_text(path(name), content);
        return path(name);
    }

    // Runs tallyseal; whatever happens, nothing may reach standard output.
    static ProcessResult run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{QM_TALLYSEAL_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        auto result = qm::testsupport::run_process(argv, dir_->path());
        EXPECT_EQ(result.out, "");
        return result;
    }

    static void expect_failure(const ProcessResult& result, const std::string& line) {
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, line + "\n");
    }

    static std::vector<std::string> good_lines() { return split_lines(good_text_); }

    // The good signature with one of its base64 lines (1: signature, 3: global signature) edited as bytes.
    template <typename Edit>
    static std::string with_edited_line(std::size_t index, Edit edit) {
        auto lines = good_lines();
        auto bytes = base64_decode(lines[index]);
        edit(bytes);
        lines[index] = base64_encode(bytes);
        return join_lines(lines, "\n") + "\n";
    }

    static std::string key_with_tag(char first, char second) {
        auto bytes = base64_decode(key_.key_line);
        bytes[0] = static_cast<std::uint8_t>(first);
        bytes[1] = static_cast<std::uint8_t>(second);
        return base64_encode(bytes);
    }

    static inline std::unique_ptr<TempDir> dir_;
    static inline MinisignKey key_;
    static inline MinisignKey other_;
    static inline fs::path artifact_;
    static inline std::string good_text_;
};

TEST_F(TallysealTest, GoodSignatureIsSilentAndExitsZero) {
    const auto result = run({artifact_.string(), path("good.minisig").string(), key_.key_line});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
}

TEST_F(TallysealTest, WrongNumberOfArgumentsPrintsUsage) {
    const std::string sig = path("good.minisig").string();
    const std::vector<std::vector<std::string>> cases{
        {},
        {artifact_.string()},
        {artifact_.string(), sig},
        {artifact_.string(), sig, key_.key_line, "extra"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size());
        expect_failure(run(args), kUsage.substr(0, kUsage.size() - 1));
    }
}

TEST_F(TallysealTest, LineEndsAndSurroundingWhiteSpaceDoNotMatter) {
    auto lines = good_lines();
    auto renamed = lines;
    renamed[0] = "untrusted comment: 任意的说明";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"crlf", join_lines(lines, "\r\n") + "\r\n"},
        {"no trailing line feed", join_lines(lines, "\n")},
        {"blank lines around", "\n\n" + good_text_ + "\n\n\n"},
        {"crlf and blank crlf lines around", "\r\n\r\n" + join_lines(lines, "\r\n") + "\r\n\r\n"},
        {"spaces and tabs around", " \t\n" + good_text_ + "\t \n "},
        {"unicode white space around", "\u3000\u00a0\n" + good_text_ + "\u2028\u3000"},
        {"lines after the fourth", good_text_ + "something else\nand more\n"},
        {"other untrusted comment", join_lines(renamed, "\n")},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const auto sig = write_file("variant.minisig", text);
        const auto result = run({artifact_.string(), sig.string(), key_.key_line});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(TallysealTest, LegacySignatureWithTheRightKeyIsRefused) {
    expect_failure(run({artifact_.string(), path("legacy.minisig").string(), key_.key_line}),
                   "updater signature verification failed: " + kLegacy);
}

TEST_F(TallysealTest, OtherKeyIsRefusedBeforeTheLegacyCheck) {
    for (const std::string name : {"other.minisig", "other-legacy.minisig"}) {
        SCOPED_TRACE(name);
        expect_failure(run({artifact_.string(), path(name).string(), key_.key_line}),
                       "updater signature verification failed: " + kOtherKey);
    }
}

TEST_F(TallysealTest, ChangedArtifactOrSignatureFailsVerification) {
    const std::string original = artifact_bytes();
    auto flipped_middle = original;
    flipped_middle[(std::size_t{1} << 20) + 12345] ^= 0x01;
    auto flipped_last = original;
    flipped_last.back() ^= 0x80;
    auto lines = good_lines();
    auto changed_comment = lines;
    changed_comment[2] += " ";
    auto dropped_comment_text = lines;
    dropped_comment_text[2] = "trusted comment: ";

    struct Case {
        std::string name;
        std::string artifact;
        std::string signature;
    };
    const std::vector<Case> cases{
        {"one byte changed in the artifact", flipped_middle, good_text_},
        {"last byte changed in the artifact", flipped_last, good_text_},
        {"one byte appended to the artifact", original + "x", good_text_},
        {"empty artifact", "", good_text_},
        {"changed trusted comment", original, join_lines(changed_comment, "\n")},
        {"emptied trusted comment", original, join_lines(dropped_comment_text, "\n")},
        {"file signature changed", original, with_edited_line(1, [](auto& b) { b[30] ^= 0x04; })},
        {"global signature changed", original, with_edited_line(3, [](auto& b) { b[5] ^= 0x40; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto artifact = write_file("changed.bin", c.artifact);
        const auto sig = write_file("changed.minisig", c.signature);
        expect_failure(run({artifact.string(), sig.string(), key_.key_line}),
                       "updater signature verification failed: " + kBadSignature);
    }
}

TEST_F(TallysealTest, PublicKeyArgumentIsTakenExactlyAsGiven) {
    const std::string whole_file_base64 = [] {
        const std::string text = read_text(key_.public_key_file);
        return base64_encode(std::vector<std::uint8_t>(text.begin(), text.end()));
    }();
    std::string bad_char = key_.key_line;
    bad_char[10] = '!';
    const std::vector<std::pair<std::string, std::string>> cases{
        {"trailing blank", key_.key_line + " "},
        {"leading blank", " " + key_.key_line},
        {"trailing line feed", key_.key_line + "\n"},
        {"extra padding", key_.key_line + "="},
        {"truncated", key_.key_line.substr(0, key_.key_line.size() - 4)},
        {"character outside the alphabet", bad_char},
        {"whole public-key file", whole_file_base64},
        {"empty", ""},
        {"other key's file path instead of key", other_.public_key_file.string()},
        {"unsupported tag Xd", key_with_tag('X', 'd')},
        {"unsupported tag Ex", key_with_tag('E', 'x')},
    };
    for (const auto& [name, key] : cases) {
        SCOPED_TRACE(name);
        const bool tag_case = name.starts_with("unsupported");
        expect_failure(run({artifact_.string(), path("good.minisig").string(), key}),
                       "parse updater public key: " + (tag_case ? kUnsupported : kInvalidEncoding));
    }
}

TEST_F(TallysealTest, KeyTaggedUpperCaseIsAccepted) {
    const auto result = run({artifact_.string(), path("good.minisig").string(), key_with_tag('E', 'D')});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
}

TEST_F(TallysealTest, HugeTrustedCommentUnderAMemoryLimitFailsWithOneLine) {
    auto lines = good_lines();
    lines[2] = "trusted comment: " + std::string(96u << 20, 'c');
    const auto sig = write_file("huge-comment.minisig", join_lines(lines, "\n") + "\n");
    // 250 MB of address space: the file is read whole, but the copies its checking makes run out of memory.
    const std::string command = "ulimit -v 256000; exec \"$0\" \"$@\"";
    auto result = qm::testsupport::run_process(
        {"bash", "-c", command, QM_TALLYSEAL_LIMITED_PROGRAM, artifact_.string(), sig.string(), key_.key_line},
        dir_->path());
    fs::remove(sig);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exit_code, 1);
    ASSERT_FALSE(result.err.empty());
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
}

TEST_F(TallysealTest, MissingArtifactIsReportedFirst) {
    expect_failure(run({path("missing.bin").string(), path("missing.minisig").string(), "not a key "}),
                   "read artifact: No such file or directory");
    expect_failure(run({dir_->path().string(), path("missing.minisig").string(), "not a key "}),
                   "read artifact: Is a directory");
}

TEST_F(TallysealTest, UnreadableSignatureFileIsReportedBeforeTheKey) {
    expect_failure(run({artifact_.string(), path("missing.minisig").string(), "not a key "}),
                   "read signature: No such file or directory");
    expect_failure(run({artifact_.string(), dir_->path().string(), "not a key "}), "read signature: Is a directory");

    auto lines = good_lines();
    for (const std::string bad : {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE9\x9D"}) {
        auto edited = lines;
        edited[0] += bad;
        const auto sig = write_file("not-utf8.minisig", join_lines(edited, "\n"));
        expect_failure(run({artifact_.string(), sig.string(), "not a key "}),
                       "read signature: stream did not contain valid UTF-8");
    }
}

TEST_F(TallysealTest, KeyIsReportedBeforeSignatureDecoding) {
    const auto sig = write_file("garbage.minisig", "not a signature");
    expect_failure(run({artifact_.string(), sig.string(), key_.key_line + " "}),
                   "parse updater public key: " + kInvalidEncoding);
}

TEST_F(TallysealTest, MalformedSignatureFilesAreRefused) {
    const auto lines = good_lines();
    const auto with_line = [&](std::size_t index, const std::string& text) {
        auto edited = lines;
        edited[index] = text;
        return join_lines(edited, "\n") + "\n";
    };
    const auto resized_line = [&](std::size_t index, std::size_t size) {
        auto bytes = base64_decode(lines[index]);
        bytes.resize(size, 0);
        return with_line(index, base64_encode(bytes));
    };
    const auto tagged = [&](char first, char second) {
        return with_edited_line(1, [&](auto& b) {
            b[0] = static_cast<std::uint8_t>(first);
            b[1] = static_cast<std::uint8_t>(second);
        });
    };
    std::string bad_char = lines[1];
    bad_char[7] = '*';
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"empty file", "", kInvalidEncoding},
        {"white space only", " \r\n\t\n", kInvalidEncoding},
        {"three lines", join_lines({lines[0], lines[1], lines[2]}, "\n"), kInvalidEncoding},
        {"blank line after the untrusted comment",
         join_lines({lines[0], "", lines[1], lines[2], lines[3]}, "\n"), kInvalidEncoding},
        {"carriage returns alone as line ends", join_lines(lines, "\r"), kInvalidEncoding},
        {"signature line with a bad character", with_line(1, bad_char), kInvalidEncoding},
        {"signature line with a trailing blank", with_line(1, lines[1] + " "), kInvalidEncoding},
        {"signature line of 73 bytes", resized_line(1, 73), kInvalidEncoding},
        {"signature line of 75 bytes", resized_line(1, 75), kInvalidEncoding},
        {"trusted comment without its blank", with_line(2, "trusted comment:" + kTrustedComment), kInvalidEncoding},
        {"trusted comment capitalised", with_line(2, "Trusted comment: " + kTrustedComment), kInvalidEncoding},
        {"global signature of 63 bytes", resized_line(3, 63), kInvalidEncoding},
        {"global signature without padding", with_line(3, lines[3].substr(0, lines[3].size() - 2)),
         kInvalidEncoding},
        {"signature tag Ex", tagged('E', 'x'), kUnsupported},
        {"signature tag ed", tagged('e', 'd'), kUnsupported},
    };
    for (const auto& [name, text, expected] : cases) {
        SCOPED_TRACE(name);
        const auto sig = write_file("malformed.minisig", text);
        expect_failure(run({artifact_.string(), sig.string(), key_.key_line}), "decode updater signature: " + expected);
    }
}

}  // namespace
