// The embedded page assets: the brotli-compressed table, how the bridge serves it (encoded or decoded, with the
// boot configuration in HTML pages, with the index.html fallback) and the page addresses of a headless run.
#include <brotli/decode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/console_writer.hpp"

#include <set>

#include "framework/assets.hpp"
#include "logging/logger.hpp"
#include "support/bridge_client.hpp"
#include "support/running_app.hpp"

namespace {

using namespace qm::framework;
using namespace qm::testsupport;
using ::testing::HasSubstr;
using ::testing::Not;

std::string brotli_decode(const std::string& data) {
    std::string out(4 * 1024 * 1024, '\0');
    size_t size = out.size();
    if (BrotliDecoderDecompress(data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                                reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
        return "<undecodable>";
    out.resize(size);
    return out;
}

uint16_t port_of(const std::string& origin) {
    return static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
}

TEST(EmbeddedAssets, EveryFileIsStoredCompressedAndDecodesToThePage) {
    auto table = embedded_assets();
    ASSERT_FALSE(table.empty());
    std::set<std::string> paths;
    for (const auto& a : table) {
        EXPECT_TRUE(a.brotli) << a.path;
        EXPECT_TRUE(a.path.starts_with("/")) << a.path;
        paths.insert(std::string(a.path));
        auto content = asset_content(a);
        ASSERT_TRUE(content) << a.path;
        EXPECT_EQ(*content, brotli_decode(std::string(a.data))) << a.path;
        // Decoding once per process: the second answer is the same buffer.
        EXPECT_EQ(asset_content(a)->data(), content->data());
    }
    EXPECT_TRUE(paths.contains("/index.html"));
    EXPECT_TRUE(paths.contains("/bridge/qm-bridge.js"));
    auto index = asset_content(*find_asset(table, "/index.html"));
    EXPECT_THAT(std::string(*index), HasSubstr("id=\"boot-fallback\""));
    EXPECT_THAT(std::string(*index), HasSubstr("id=\"root\""));
}

TEST(EmbeddedAssets, AnUndecodableAssetIsReportedNotServedAsGarbage) {
    Asset broken{"/x.js", "not brotli at all", "text/javascript", true};
    EXPECT_FALSE(asset_content(broken));
    Asset plain{"/y.js", "let a = 1;", "text/javascript", false};
    EXPECT_EQ(asset_content(plain), "let a = 1;");
}

TEST(EmbeddedAssets, BootConfigurationGoesBeforeTheHeadEndAndCannotCloseItsBlock) {
    std::string html = "<html><head><title>t</title></head><body></body></html>";
    auto out = with_boot_config(html, R"({"accountApiBase":"http://x/</script><script>alert(1)</script>"})");
    EXPECT_THAT(
        out,
        HasSubstr(
            R"(<script id="qm-boot-config" type="application/json">{"accountApiBase":"http://x/\u003c/script>\u003cscript>alert(1)\u003c/script>"}</script></head>)"));
    EXPECT_EQ(out.find("</script><script>alert"), std::string::npos);
    EXPECT_THAT(with_boot_config("<p>no head</p>", "{}"), ::testing::StartsWith("<script id=\"qm-boot-config\""));
}

class ServedAssets : public ::testing::Test {
protected:
    void SetUp() override {
        AppConfig config = test_app_config();
        config.page_boot_config = R"({"accountApiBase":"http://127.0.0.1:9"})";
        app = std::make_unique<RunningApp>(config);
        port = port_of(app->handle().bridge_origin());
    }
    std::unique_ptr<RunningApp> app;
    uint16_t port = 0;
};

TEST_F(ServedAssets, ScriptsGoOutCompressedOnlyToBrowsersThatTakeBrotli) {
    std::string module_path;
    for (const auto& a : embedded_assets())
        if (a.path.ends_with(".js") && a.path != "/bridge/qm-bridge.js") module_path = std::string(a.path);
    ASSERT_FALSE(module_path.empty());
    auto plain = http_get(port, module_path);
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.header("Content-Encoding"), "");
    EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");

    for (const char* accepts : {"br", "gzip, deflate, br", "br;q=0.5, gzip", "gzip,br;q=1"}) {
        auto packed = http_get_encoded(port, module_path, accepts);
        ASSERT_EQ(packed.status, 200) << accepts;
        EXPECT_EQ(packed.header("Content-Encoding"), "br") << accepts;
        EXPECT_EQ(brotli_decode(packed.body), plain.body) << accepts;
    }
    for (const char* refuses : {"gzip, deflate", "br;q=0", "br;q=0.000", "brotli", ""}) {
        auto answer = http_get_encoded(port, module_path, refuses);
        EXPECT_EQ(answer.header("Content-Encoding"), "") << refuses;
        EXPECT_EQ(answer.body, plain.body) << refuses;
    }
}

TEST_F(ServedAssets, PagesCarryTheBootConfigurationAndUnknownPathsFallBackToIndex) {
    qm::log::Capture capture;
    auto index = http_get_encoded(port, "/index.html?window=qa", "br");
    ASSERT_EQ(index.status, 200);
    EXPECT_EQ(index.header("Content-Encoding"), "");  // HTML is always decoded: the configuration goes into it
    EXPECT_THAT(
        index.body,
        HasSubstr(
            R"(<script id="qm-boot-config" type="application/json">{"accountApiBase":"http://127.0.0.1:9"}</script>)"));
    auto deep = http_get(port, "/customers/12/timeline");
    EXPECT_EQ(deep.status, 200);
    EXPECT_EQ(deep.body, index.body);
    EXPECT_TRUE(capture.contains("[framework] asset not found: /customers/12/timeline; falling back to index.html"));
    EXPECT_FALSE(capture.contains("asset not found: /index.html"));
}

TEST(HeadlessPages, EveryWindowPrintsItsOwnAddressAlsoWhenCreatedLater) {
    qm::log::Capture capture;
    ::testing::internal::CaptureStdout();
    RunningApp app;
    EXPECT_TRUE(app.handle().is_headless());
    WindowConfig qa;
    qa.label = "qa";
    qa.url = "index.html?window=qa";
    auto w = app.handle().create_window(qa);
    ASSERT_TRUE(w);
    // The console is written by its own thread: let it catch up first.
    EXPECT_TRUE(qm::log::process_console().drain(std::chrono::seconds(5)));
    std::string printed = ::testing::internal::GetCapturedStdout();
    std::string origin = app.handle().bridge_origin();
    for (const char* label : {"main", "capsule", "qa"}) {
        auto url = app.handle().get_window(label)->url();
        EXPECT_THAT(printed, HasSubstr(std::string(label) + " window page: " + url + "\n"));
        auto token = url.substr(url.find("#qm-token=") + 10);
        for (const auto& line : capture.messages()) EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
    EXPECT_TRUE(capture.contains("[framework] headless: qa window page served at " + origin + "/index.html?window=qa"));
}

}  // namespace
