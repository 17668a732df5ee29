// Mutated documents: the strict parser accepts exactly what a second, independent RFC 8259 parser accepts, builds
// the same value, and the written text parses back to it. Fixed seed, so a failure is reproducible.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qm::json {
namespace {

int nesting(std::string_view text) {
    int depth = 0, max = 0;
    for (char c : text) {
        if (c == '[' || c == '{') max = std::max(max, ++depth);
        if (c == ']' || c == '}') --depth;
    }
    return max;
}

TEST(JsonDifferential, MutatedDocumentsAgreeWithAnIndependentParser) {
    const std::vector<std::string> seeds = {
        R"({"hotkey":{"trigger":"custom","mode":"toggle","keys":null},"enabledModes":["raw","light"]})",
        R"([1, -2, 3.5e10, 0.25, -0, 18446744073709551616, "a\u00e9\ud83d\ude00\n", true, false, null, {}])",
        R"({"a": {"b": [[], [{}], {"c": "\\\"\/"}]}, "n": 1E-3, "m": -12.5e+2})",
        "{\n  \"x\": [\n    1,\n    2\n  ]\n}",
    };
    const std::string alphabet = "{}[]:,\"\\ \n\t01-+.eEtrufalsn u/x\x01\xc3\xa9";
    std::mt19937 rng(20240611);
    int accepted = 0;
    for (int iter = 0; iter < 4000; ++iter) {
        std::string text = seeds[rng() % seeds.size()];
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            std::size_t pos = rng() % text.size();
            switch (rng() % 4) {
                case 0: text.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
                case 1: text.erase(pos, 1); break;
                case 2: text[pos] = alphabet[rng() % alphabet.size()]; break;
                case 3: text.insert(pos, text.substr(pos, rng() % 8)); break;
            }
        }
        if (nesting(text) > 100) continue;
        auto ours = parse(text);
        nlohmann::json theirs;
        bool theirs_ok = true;
        try {
            theirs = nlohmann::json::parse(text);
        } catch (const nlohmann::json::exception&) {
            theirs_ok = false;
        }
        ASSERT_EQ(ours.has_value(), theirs_ok) << text << "\n" << (ours ? "" : ours.error().text());
        if (!ours) {
            EXPECT_TRUE(ours.error().has_position()) << text;
            continue;
        }
        ++accepted;
        EXPECT_EQ(*ours, theirs) << text;
        for (Layout layout : {Layout::Compact, Layout::Pretty}) {
            std::string written = dump(*ours, layout);
            auto again = parse(written);
            ASSERT_TRUE(again) << written;
            EXPECT_EQ(*again, *ours) << written;
        }
    }
    EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace qm::json
