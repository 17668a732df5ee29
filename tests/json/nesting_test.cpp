#include <gtest/gtest.h>

#include "json/nesting.hpp"

namespace qm::json {
namespace {

TEST(JsonNesting, CountsContainersOutsideStringsOnly) {
    struct Case {
        std::string text;
        std::size_t limit;
        bool within;
    };
    const std::string deep(100000, '[');
    for (const auto& c : std::vector<Case>{
             {"", 0, true},
             {"17", 0, true},
             {"[]", 0, false},
             {"[]", 1, true},
             {R"({"a":[{"b":[]}]})", 4, true},
             {R"({"a":[{"b":[]}]})", 3, false},
             {"[[],[],[]]", 2, true},  // siblings do not add up
             {R"(["[[[[", "{{{{"])", 1, true},
             {R"(["\"[[[[", 1])", 1, true},   // an escaped quote does not end the string
             {R"(["\\", [[1]]])", 2, false},  // an escaped backslash does not escape the quote after it
             {deep, 128, false},
             {deep + std::string(100000, ']'), kMaxNesting, false},
             {std::string(128, '{') + "}", kMaxNesting, true},  // unbalanced text is judged on nesting alone
         }) {
        EXPECT_EQ(nesting_within(c.text, c.limit), c.within) << c.text.substr(0, 40) << " limit " << c.limit;
    }
}

}  // namespace
}  // namespace qm::json
