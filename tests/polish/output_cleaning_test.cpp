#include <gtest/gtest.h>

#include "polish/output_cleaning.hpp"

namespace qm::polish {
namespace {

struct CleaningCase {
    const char* name;
    std::string answer;
    std::string expected;
};

TEST(OutputCleaning, Table) {
    const std::vector<CleaningCase> cases = {
        {"leading think block", "<think>先想想</think>\n\n你好，明天见。", "你好，明天见。"},
        {"mixed case tags", "<THINK>x</Think>正文", "正文"},
        {"closing tag with space and line feed", "<think>x</think \n>正文", "正文"},
        {"opening tag with attribute", "<think reason=\"a\">x</think>正文", "正文"},
        {"thinking is no tag", "<thinking>x</thinking>正文", "<thinking>x</thinking>正文"},
        {"unclosed keeps the rest", "<think>a</think>中<think>没有结束", "中<think>没有结束"},
        {"two blocks", "<think>a</think>前<think>b</think>后", "前后"},
        {"stray closing tag stays", "正文</think>尾", "正文</think>尾"},
        {"opening without closing bracket", "<think 没有括号", "<think 没有括号"},
        {"fence with language", "```markdown\n一行文本\n```", "一行文本"},
        {"single fence", "```", "```"},
        {"single line fence", "```文本```", "```文本```"},
        {"fence then fence", "```\n```", "```\n```"},
        {"text after fence", "```\n文本\n```\n尾巴", "```\n文本\n```\n尾巴"},
        {"phrase with colon and line feed", "以下是整理后的内容：\n正文", "正文"},
        {"two phrases", "根据您给的内容，我整理如下：正文", "正文"},
        {"phrase without delimiter", "整理如下 正文", "正文"},
        {"phrase drops first clause", "优化如下的句子很长，后面", "后面"},
        {"phrase in the middle", "正文以下是整理后的内容", "正文以下是整理后的内容"},
        {"only a think block", "<think>只有思考</think>", ""},
        {"only an opening phrase", "以下是优化后的内容：  ", ""},
        {"white space trimmed", " \n\u3000正文\u3000\n", "正文"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_llm_output(c.answer), c.expected) << c.name;
}

}  // namespace
}  // namespace qm::polish
