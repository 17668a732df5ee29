#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "asr/local_engines/local_engines.hpp"
#include "asr/sherpa/onnx_metadata.hpp"
#include "asr/sherpa/sherpa_catalog.hpp"
#include "support/temp_dir.hpp"
#include "asr/sherpa/sherpa_test_support.hpp"

namespace qm::asr {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

TEST(SherpaCatalog, AliasesMatchByteForByte) {
    struct Case {
        const char* alias;
        bool known;
    } cases[] = {{"sense-voice-small-zh", true},
                 {"paraformer-zh", true},
                 {"whisper-small-multi", true},
                 {"qwen3-asr-0.6b-int8", true},
                 {"zipformer-bilingual-zh-en-streaming", true},
                 {" paraformer-zh", false},
                 {"paraformer-zh ", false},
                 {"Paraformer-zh", false},
                 {"Paraformer (zh)", false},
                 {"", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(is_known_sherpa_alias(c.alias), c.known) << c.alias;
        if (!c.known)
            EXPECT_EQ(sherpa_model_spec(c.alias).error(), std::string("unknown sherpa-onnx model alias: ") + c.alias);
    }
    EXPECT_EQ(sherpa_model_family("nope").error(), "unknown sherpa-onnx model family");
}

TEST(SherpaCatalog, FiveEntriesInOrderWithTheStreamingModelLast) {
    auto entries = sherpa_catalog_entries();
    ASSERT_EQ(entries.size(), 5u);
    const char* order[] = {"sense-voice-small-zh", "paraformer-zh", "whisper-small-multi", "qwen3-asr-0.6b-int8",
                           "zipformer-bilingual-zh-en-streaming"};
    const char* families[] = {"senseVoice", "paraformer", "whisper", "qwen3Asr", "zipformer"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(entries[i].alias, order[i]);
        EXPECT_EQ(family_json_name(entries[i].family), families[i]);
        EXPECT_EQ(entries[i].online, i == 4);
        EXPECT_FALSE(entries[i].cached);
        EXPECT_EQ(entries[i].downloaded_bytes, 0u);
        EXPECT_FALSE(entries[i].file_size_mb);
    }
    EXPECT_EQ(entries[0].display_name, "SenseVoice Small (zh/en/ja/ko/yue)");
    EXPECT_EQ(entries[0].languages, (std::vector<std::string>{"zh", "en", "ja", "ko", "yue"}));
    EXPECT_EQ(entries[4].display_name, "Zipformer Streaming bilingual (zh/en)");
}

TEST(SherpaCatalog, RequiredAndRemoteFilesPerModel) {
    using Names = std::vector<std::string>;
    EXPECT_EQ(*sherpa_required_files("sense-voice-small-zh"), (Names{"model.int8.onnx", "tokens.txt"}));
    EXPECT_EQ(*sherpa_required_files("paraformer-zh"), (Names{"model.int8.onnx", "tokens.txt"}));
    EXPECT_EQ(*sherpa_required_files("whisper-small-multi"),
              (Names{"encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt"}));
    EXPECT_EQ(*sherpa_required_files("qwen3-asr-0.6b-int8"),
              (Names{"conv_frontend.onnx", "encoder.int8.onnx", "decoder.int8.onnx", "tokenizer"}));
    EXPECT_EQ(*sherpa_required_files("zipformer-bilingual-zh-en-streaming"),
              (Names{"encoder-epoch-99-avg-1.int8.onnx", "decoder-epoch-99-avg-1.onnx",
                     "joiner-epoch-99-avg-1.int8.onnx", "tokens.txt"}));
    auto whisper = *sherpa_remote_files("whisper-small-multi");
    ASSERT_EQ(whisper.size(), 3u);
    EXPECT_EQ(whisper[0], (std::pair<std::string, std::string>{"small-encoder.int8.onnx", "encoder.int8.onnx"}));
    EXPECT_EQ(whisper[2], (std::pair<std::string, std::string>{"small-tokens.txt", "tokens.txt"}));
    // The archive model has no repository and no per-file table.
    EXPECT_EQ(sherpa_remote_files("qwen3-asr-0.6b-int8").error(),
              "unknown sherpa-onnx model alias: qwen3-asr-0.6b-int8");
    EXPECT_EQ(sherpa_model_repo("qwen3-asr-0.6b-int8", "o").error(),
              "unknown sherpa-onnx model alias: qwen3-asr-0.6b-int8");
    EXPECT_EQ(*sherpa_model_repo("paraformer-zh", "owner"), "owner/sherpa-onnx-paraformer-zh-2024-03-09");
}

// A required entry is a file of the model's own folder: a folder in its place does not do, and neither does a link,
// even one to a regular file (through a link a model would read whatever it names, outside the models folder too).
TEST(SherpaCatalog, EntryPresenceRefusesLinksAndFolders) {
    TempDir t;
    const fs::path dir = t.path() / "m";
    fs::create_directories(dir);
    std::ofstream(t.path() / "real.onnx") << "x";
    fs::create_symlink(t.path() / "real.onnx", dir / "model.int8.onnx");  // a link to a regular file
    fs::create_directories(dir / "tokens.txt");                           // a folder
    EXPECT_FALSE(sherpa_model_entry_present("paraformer-zh", "model.int8.onnx", dir / "model.int8.onnx"));
    EXPECT_FALSE(sherpa_model_entry_present("paraformer-zh", "tokens.txt", dir / "tokens.txt"));
    EXPECT_EQ(check_sherpa_model_files("paraformer-zh", dir).error(),
              "sherpa-onnx model file missing: model.int8.onnx. Place model files under " + dir.string());
    fs::remove(dir / "model.int8.onnx");
    std::ofstream(dir / "model.int8.onnx") << "x";
    EXPECT_TRUE(sherpa_model_entry_present("paraformer-zh", "model.int8.onnx", dir / "model.int8.onnx"));
    EXPECT_EQ(check_sherpa_model_files("paraformer-zh", dir).error(),
              "sherpa-onnx model file missing: tokens.txt. Place model files under " + dir.string());
    fs::create_symlink(t.path() / "nowhere", dir / "dangling");
    EXPECT_FALSE(sherpa_model_entry_present("paraformer-zh", "x", dir / "dangling"));

    // The qwen3 tokenizer is a folder of three files; a plain file of that name does not do.
    const fs::path q = t.path() / "q";
    fs::create_directories(q / "tokenizer");
    std::ofstream(q / "tokenizer" / "tokenizer.json") << "{}";
    std::ofstream(q / "tokenizer" / "vocab.json") << "{}";
    EXPECT_FALSE(sherpa_model_entry_present("qwen3-asr-0.6b-int8", "tokenizer", q / "tokenizer"));
    std::ofstream(t.path() / "merges.txt") << "";
    fs::create_symlink(t.path() / "merges.txt", q / "tokenizer" / "merges.txt");  // a tokenizer file as a link
    EXPECT_FALSE(sherpa_model_entry_present("qwen3-asr-0.6b-int8", "tokenizer", q / "tokenizer"));
    fs::remove(q / "tokenizer" / "merges.txt");
    std::ofstream(q / "tokenizer" / "merges.txt") << "";
    EXPECT_TRUE(sherpa_model_entry_present("qwen3-asr-0.6b-int8", "tokenizer", q / "tokenizer"));
    fs::create_directory_symlink(q / "tokenizer", t.path() / "linked-tokenizer");  // the folder as a link
    EXPECT_FALSE(sherpa_model_entry_present("qwen3-asr-0.6b-int8", "tokenizer", t.path() / "linked-tokenizer"));
    std::ofstream(t.path() / "tokfile") << "x";
    EXPECT_FALSE(sherpa_model_entry_present("qwen3-asr-0.6b-int8", "tokenizer", t.path() / "tokfile"));
}

TEST(SherpaCatalog, ModelFolderCreatesOnlyTheEngineFolder) {
    TempDir t;
    ModelsRootResolver root = [&]() -> Result<fs::path> { return t.path() / "models"; };
    auto dir = sherpa_model_dir(root, "paraformer-zh");
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, t.path() / "models" / "sherpa-onnx" / "paraformer-zh");
    EXPECT_TRUE(fs::is_directory(t.path() / "models" / "sherpa-onnx"));
    EXPECT_FALSE(fs::exists(*dir));
    EXPECT_EQ(check_sherpa_model_files("paraformer-zh", *dir).error(),
              "sherpa-onnx model file missing: model.int8.onnx. Place model files under " + dir->string());
    EXPECT_EQ(sherpa_model_dir(root, "x").error().message(), "unknown sherpa-onnx model alias: x");
    ModelsRootResolver broken = []() -> Result<fs::path> { return fail("resolve models folder failed"); };
    EXPECT_EQ(sherpa_model_dir(broken, "paraformer-zh").error().full_text(), "resolve models folder failed");
}

TEST(SherpaCatalog, FolderSizeSkipsLinks) {
    TempDir t;
    fs::create_directories(t.path() / "a" / "b");
    std::ofstream(t.path() / "a" / "one") << std::string(10, 'x');
    std::ofstream(t.path() / "a" / "b" / "two") << std::string(5, 'x');
    fs::create_symlink(t.path() / "a" / "one", t.path() / "a" / "link");
    std::uint64_t total = 0;
    folder_size_bytes(t.path() / "a", total);
    EXPECT_EQ(total, 15u);
}

TEST(SherpaText, SegmentsJoinWithOneSpaceAndHintsNormalize) {
    struct Case {
        std::string buffer, piece, expected;
    } cases[] = {{"", "你好", "你好"},        {"你好", "世界", "你好 世界"}, {"hello ", "world", "hello world"},
                 {"hello", "  ", "hello"},   {"a", " b ", "a b"},          {"", "", ""}};
    for (auto c : cases) {
        append_with_space(c.buffer, c.piece);
        EXPECT_EQ(c.buffer, c.expected);
    }
    EXPECT_EQ(normalize_language_hint(std::string("  ZH-CN \t")), "zh-cn");
    EXPECT_EQ(normalize_language_hint(std::string("   ")), std::nullopt);
    EXPECT_EQ(normalize_language_hint(std::nullopt), std::nullopt);
}

TEST(OnnxMetadata, ReadsEntriesAndRefusesDamagedFiles) {
    TempDir t;
    testing::write_onnx_shaped(t.path() / "ok.onnx", {{"vocab_size", "17"}, {"lfr_window_size", "7"}});
    auto info = read_onnx_model_info(t.path() / "ok.onnx");
    ASSERT_TRUE(info) << info.error().full_text();
    EXPECT_EQ(info->metadata.at("vocab_size"), "17");
    EXPECT_EQ(info->metadata.size(), 2u);

    std::ofstream(t.path() / "text.onnx") << "this is not a model at all, just some words";
    EXPECT_FALSE(read_onnx_model_info(t.path() / "text.onnx"));
    // A model cut short in the middle of its graph.
    std::string whole = testsupport::read_text(t.path() / "ok.onnx");
    testsupport::write_text(t.path() / "cut.onnx", whole.substr(0, 6));
    EXPECT_FALSE(read_onnx_model_info(t.path() / "cut.onnx"));
    std::ofstream(t.path() / "empty.onnx");
    EXPECT_FALSE(read_onnx_model_info(t.path() / "empty.onnx"));
    EXPECT_FALSE(read_onnx_model_info(t.path() / "missing.onnx"));
}

TEST(OnnxMetadata, ReadsTheMetadataOfAModelMadeByTheOnnxPackage) {
    TempDir t;
    ASSERT_TRUE(testing::make_synthetic_model("paraformer", t.path() / "p", "你好"));
    auto info = read_onnx_model_info(t.path() / "p" / "model.int8.onnx");
    ASSERT_TRUE(info) << info.error().full_text();
    EXPECT_EQ(info->metadata.at("lfr_window_size"), "7");
    EXPECT_EQ(info->metadata.at("vocab_size"), "5");
}

}  // namespace
}  // namespace qm::asr
