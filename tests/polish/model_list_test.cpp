// The model list of a provider: the address it is asked at and the readers of the two answer shapes.
#include <gtest/gtest.h>

#include "polish/model_list.hpp"

namespace qm::polish {
namespace {

TEST(ModelList, AddressBesideTheBaseUrl) {
    const std::vector<std::pair<std::string, std::string>> models = {
        {"https://h/v1", "https://h/v1/models"},   {" https://h/v1/ ", "https://h/v1/models"},
        {"https://h/v1/models//", "https://h/v1/models"}, {"https://h/v1/chat/completions/", "https://h/v1/models"},
        {"///", "/models"},
    };
    for (const auto& [in, out] : models) EXPECT_EQ(models_endpoint_url(in), out) << in;
}

TEST(ModelList, ReadsBothAnswerShapes) {
    EXPECT_EQ(parse_gemini_model_list(
                  R"({"models":[{"name":"models/g1","supportedGenerationMethods":["x","generateContent"]},)"
                  R"({"name":"models/g2","supportedGenerationMethods":[]},{"name":"g3"},{"name":"models/"}]})")
                  .value(),
              (std::vector<std::string>{"g1", "g3"}));
    EXPECT_EQ(parse_openai_model_list(R"({"models":[]})").error(), "模型列表缺少 data 数组");
    EXPECT_EQ(parse_gemini_model_list(R"({"data":[]})").error(), "Gemini 模型列表缺少 models 数组");
    EXPECT_EQ(
        parse_openai_model_list(R"({"data":[{"id":" b "},{"id":"a"},{"id":"b"},{"id":""},{"id":3},"x"]})").value(),
        (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(parse_openai_model_list("<html>").error().starts_with("模型列表不是有效 JSON: "));
    EXPECT_TRUE(parse_gemini_model_list("").error().starts_with("模型列表不是有效 JSON: "));
}

}  // namespace
}  // namespace qm::polish
