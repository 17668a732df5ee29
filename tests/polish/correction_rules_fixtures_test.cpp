// The correction rules file stays byte for byte what the program has always written: the file under fixtures/
// reads back into the rules below and writing them gives the same bytes; a file the program did not write itself
// (other key order, unknown keys, left-out members, the positional form) is written back in the program's form.
// QM_WRITE_STORE_FIXTURES=1 writes the fixtures anew instead (only ever from a known-good build).
#include <gtest/gtest.h>

#include "polish/correction_rules.hpp"
#include "support/byte_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace qm::polish {
namespace {

namespace fs = std::filesystem;

const testsupport::ByteFixtures kFixtures(fs::path(QM_SOURCE_DIR) / "tests" / "polish" / "fixtures");
const std::string kAwkward = "引号\"反斜杠\\ 换行\n制表\t控制\x01 末尾空格 ";

bool writing_fixtures() { return testsupport::ByteFixtures::writing(); }
std::string fixture(const std::string& name) { return kFixtures.text(name); }
void settle(const std::string& bytes, const std::string& name) { kFixtures.settle(bytes, name); }

TEST(CorrectionRuleFixtures, FileAndCommandFormsStayByteForByte) {
    const std::vector<CorrectionRule> rules = {
        {"0b6f5f3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b", kAwkward, "第{num}个 → No.{num}", true,
         "2026-03-01T08:00:00.1234567+00:00"},
        {"r2", "{num}块钱", "", false, ""},
    };
    testsupport::TempDir dir;
    CorrectionRuleStore store(dir / "correction-rules.json");
    ASSERT_TRUE(save_correction_rules(store, rules));
    ASSERT_TRUE(save_correction_rules(CorrectionRuleStore(dir / "empty.json"), {}));
    if (!writing_fixtures()) {
        EXPECT_EQ(CorrectionRuleStore::read(fixture("correction_rules.json")).value(), rules);
        EXPECT_EQ(CorrectionRuleStore::read("[" + fixture("correction_rule_compact.json") + "]").value(),
                  std::vector<CorrectionRule>{rules.front()});
    }
    settle(testsupport::read_text(dir / "correction-rules.json"), "correction_rules.json");
    settle(testsupport::read_text(dir / "empty.json"), "correction_rules_empty.json");
    settle(serialize_correction_rule(rules.front()), "correction_rule_compact.json");

    auto foreign = CorrectionRuleStore::read(fixture("correction_rules_foreign.in.json"));
    ASSERT_TRUE(foreign) << foreign.error().message();
    settle(CorrectionRuleStore::encode(*foreign).value(), "correction_rules_foreign.out.json");
}

}  // namespace
}  // namespace qm::polish
