// The session file stays byte for byte what the program has always written: the file under fixtures/ reads back
// into the session below and writing it gives the same bytes; a file the program did not write itself (other key
// order, unknown keys, left-out members, the positional form) is written back in the program's form.
// QM_WRITE_STORE_FIXTURES=1 writes the fixtures anew instead (only ever from a known-good build).
#include <gtest/gtest.h>

#include "account/session_store.hpp"
#include "support/byte_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace qm::account {
namespace {

namespace fs = std::filesystem;

const testsupport::ByteFixtures kFixtures(fs::path(QM_SOURCE_DIR) / "tests" / "account" / "fixtures");

bool writing_fixtures() { return testsupport::ByteFixtures::writing(); }
std::string fixture(const std::string& name) { return kFixtures.text(name); }
void settle(const std::string& bytes, const std::string& name) { kFixtures.settle(bytes, name); }

TEST(SessionFileFixtures, WrittenFormStaysByteForByte) {
    CommercialSession full{"tok\"\\\n\t\x01 ", "2026-02-01T00:00:00+08:00", "acc-1", "青禾@example.test", "dev-1",
                           "active", "2026-01-01T00:00:00.120+00:00"};
    CommercialSession bare{"", std::nullopt, std::nullopt, std::nullopt, "", std::nullopt, std::nullopt};
    if (!writing_fixtures()) {
        EXPECT_EQ(parse_session_file(fixture("commercial_session.json")).value(), full);
        EXPECT_EQ(parse_session_file(fixture("commercial_session_bare.json")).value(), bare);
    }
    settle(session_file_text(full), "commercial_session.json");
    settle(session_file_text(bare), "commercial_session_bare.json");
    for (const std::string name : {"commercial_session_foreign", "commercial_session_positional"}) {
        auto read = parse_session_file(fixture(name + ".in.json"));
        ASSERT_TRUE(read) << name << ": " << read.error().message();
        settle(session_file_text(*read), name + ".out.json");
    }
}

}  // namespace
}  // namespace qm::account
