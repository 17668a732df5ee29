#include "support/session_slots.hpp"
#include "support/coordinator_fixture.hpp"
#include "support/clock_driver.hpp"

#include <fstream>
#include <future>

#include "coordinator/background_tasks.hpp"
#include "coordinator/dictation/dictation.hpp"
#include "image/image.hpp"
#include "persistence/credentials/credential_keys.hpp"
#include "support/credentials_fixture.hpp"
#include "support/child_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/large_png.hpp"
#include "support/scripted_http_server.hpp"
#include "support/xvfb_display.hpp"

namespace qm::coord::testing {
namespace {

// The system prompts of the vision request, as the program sends them.
const std::string kMedicalVisionPrompt =
    "你是医美咨询师的看图辅助，只做面部照片的非诊断观察。不要下最终诊断，不要承诺效果，不要说"
    "一定适合某项目；只能描述图上可见的面部轮廓、松弛、凹陷、纹路、肤质、面中、下颌缘等方向。"
    "输出给后续话术生成模型看的内部观察，不要输出给客户看的完整话术。中文 80-180 字，"
    "使用“从图上看更偏向/可能/需要面诊确认”这类表达。";
const std::string kNewMediaVisionPrompt =
    "你是新媒体IP内容辅助，负责观察剪贴板图片、截图、海报、店铺照片、课程页或账号素材。只描"
    "述图上可见的信息、卖点、问题和可延展内容角度；不要编造图片外数据、成交、客户反馈、履历或"
    "价格。输出给后续文案生成模型看的内部观察，不要输出完整成品文案。中文 80-180 字，"
    "重点提炼内容钩子、适合发布平台和可行动方向。";

using testsupport::CannedResponse;
using testsupport::FakeHttpServer;
using testsupport::RecordedRequest;
using testsupport::ScopedEnv;

const SessionId kSession = "0b8c2f1e-3d4a-4b5c-8d6e-7f8091a2b3c4";
const SessionId kOtherSession = "11111111-2222-4333-8444-555555555555";

// The bytes of a data URL's Base64 part.
std::vector<std::uint8_t> data_url_bytes(const std::string& url, std::string_view mime) {
    const std::string prefix = "data:" + std::string(mime) + ";base64,";
    EXPECT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char ch : url.substr(prefix.size())) {
        if (ch == '=') break;
        acc = (acc << 6) | static_cast<std::uint32_t>(alphabet.find(ch));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

image::Dimensions jpeg_size(const std::string& url) {
    auto bytes = data_url_bytes(url, "image/jpeg");
    auto dims = image::read_dimensions(bytes);
    EXPECT_TRUE(dims.has_value());
    return dims.value_or(image::Dimensions{});
}

platform::ClipboardImage solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
    platform::ClipboardImage out{w, h, {}};
    out.rgba.reserve(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i) out.rgba.insert(out.rgba.end(), px.begin(), px.end());
    return out;
}

std::string completion(std::string_view content) {
    return nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
}

class FaceAdviceTest : public CoordinatorTest {
protected:
    ScopedEnv key{"WECHAT_REPLY_ASSISTANT_API_KEY", std::nullopt};
    ScopedEnv base{"WECHAT_REPLY_ASSISTANT_API_BASE", std::nullopt};
    ScopedEnv model{"WECHAT_REPLY_ASSISTANT_VISION_MODEL", std::nullopt};
    ScopedEnv ocr{"WECHAT_REPLY_ASSISTANT_OCR_MODEL", std::nullopt};

    void SetUp() override {
        CoordinatorTest::SetUp();
        make_coordinator();
        // A language-model provider without key or address (the built-in default provider would bring its own).
        store_llm("openai", std::nullopt, std::nullopt);
    }

    void set_session(const SessionId& id, DictationPhase phase) {
        coord->state.with([&](DictationSessionState& s) {
            s.session_id = id;
            s.phase = phase;
            s.cancel_requested = false;
        });
    }

    // The active language-model entry (provider `llm`, with a model so that the entry counts) with the given key
    // and endpoint.
    void store_llm(std::string llm, std::optional<std::string> api_key, std::optional<std::string> endpoint) {
        creds::testing_support::store_active_llm(*vault, std::move(llm), std::move(api_key), std::move(endpoint));
    }

    // Runs the request on a thread of its own, moving the manual clock on until it returns.
    std::expected<std::optional<std::string>, std::string> analyse(std::string text, bool new_media = false,
                                                                    Clock::Duration step = 10ms) {
        auto result = std::async(std::launch::async,
                                 [&] { return request_vision_analysis(*coord, text, kSession, new_media); });
        if (!testsupport::drive_clock_until_ready(*clock, result, step)) {
            ADD_FAILURE() << "the analysis did not return";
            coord->state.with([](DictationSessionState& s) { s.cancel_requested = true; });
            EXPECT_TRUE(testsupport::drive_clock_until_ready(*clock, result, 75ms)) << "nor once cancelled";
        }
        return result.get();
    }
};

TEST_F(FaceAdviceTest, BitmapBecomesJpegDataUrlWithinTheLimits) {
    // Alpha is dropped, not composited: a transparent red pixel stays red.
    ASSERT_TRUE(clipboard->write_image(solid(16, 8, {200, 20, 30, 0})).has_value());
    auto read = read_clipboard_image(*coord);
    ASSERT_TRUE(read.has_value() && read->has_value()) << (read ? "none" : read.error());
    auto decoded = image::decode_rgba(data_url_bytes(**read, "image/jpeg"));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, 16u);
    EXPECT_EQ(decoded->height, 8u);
    EXPECT_NEAR(decoded->pixels[0], 200, 6);
    EXPECT_NEAR(decoded->pixels[1], 20, 6);
    EXPECT_NEAR(decoded->pixels[2], 30, 6);
    EXPECT_EQ(decoded->pixels[3], 255);

    struct Case {
        std::uint32_t w, h, out_w, out_h;
    };
    for (Case c : {Case{4096, 1000, 2048, 500}, Case{1000, 5000, 409, 2048}, Case{3000, 1, 2048, 1},
                   Case{2048, 2048, 2048, 2048}}) {
        auto url = encode_clipboard_bitmap(solid(c.w, c.h, {10, 120, 240, 255}));
        ASSERT_TRUE(url.has_value()) << url.error();
        auto dims = jpeg_size(*url);
        EXPECT_EQ(dims.width, c.out_w) << c.w << "x" << c.h;
        EXPECT_EQ(dims.height, c.out_h) << c.w << "x" << c.h;
    }

    // 40,000,000 pixels pass the count check (and then fail on the short pixel data); one column more does not.
    EXPECT_EQ(encode_clipboard_bitmap({4000, 10000, std::vector<std::uint8_t>(16, 0)}).error(), "剪贴板图片像素数据无效");
    EXPECT_EQ(encode_clipboard_bitmap({4001, 10000, std::vector<std::uint8_t>(16, 0)}).error(),
              "剪贴板图片像素超过 4000 万，请先裁剪或缩小后再试。");
}

TEST_F(FaceAdviceTest, TriangleFilterAveragesNeighbours) {
    // Halving a row of alternating black and white gives grey, a plain subsample would give one of the two.
    image::RgbaImage stripes{8, 1, {}};
    for (int i = 0; i < 8; ++i) {
        const std::uint8_t v = i % 2 ? 255 : 0;
        stripes.pixels.insert(stripes.pixels.end(), {v, v, v, 255});
    }
    auto half = image::resize_triangle(stripes, 4, 1);
    ASSERT_EQ(half.pixels.size(), 16u);
    for (int x = 1; x < 3; ++x) EXPECT_NEAR(half.pixels[x * 4], 128, 40) << x;
    EXPECT_EQ(half.pixels[3], 255);
}

// Another X client offers a PNG above the pixel limit (one the decoder would take, and one it would refuse):
// the reader names the limit rather than saying that there is no image.
TEST_F(FaceAdviceTest, AnotherClientsPictureAboveThePixelLimitIsNamedAsSuch) {
    testsupport::XvfbDisplay display;
    if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
    auto x_clipboard = platform::open_x11_clipboard();
    ASSERT_TRUE(x_clipboard);
    CoordinatorServices s = services();
    s.clipboard = std::move(x_clipboard);
    make_coordinator(std::move(s));
    // The display's clipboard goes with this Coordinator, before the display itself ends.
    struct AtTheEnd {
        std::function<void()> run;
        ~AtTheEnd() { run(); }
    } back_to_the_stand_in{[this] { make_coordinator(); }};
    for (auto [width, height] : {std::pair<std::uint32_t, std::uint32_t>{4001, 10000}, {9000, 7000}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const auto picture = dir.path() / "tmp" / ("face-" + std::to_string(width) + ".png");
        std::string why;
        ASSERT_TRUE(testsupport::write_grey_png(picture, width, height, &why)) << why;
        testsupport::ChildProcess owner({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i",
                                         picture.string()});
        std::expected<std::optional<std::string>, std::string> read = std::optional<std::string>();
        // xclip takes the selection a moment after it starts: until then the clipboard holds nothing.
        ASSERT_TRUE(eventually([&] {
            read = read_clipboard_image(*coord);
            return !read || *read;
        }));
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), "剪贴板图片像素超过 4000 万，请先裁剪或缩小后再试。");
        auto probe = clipboard_reply_probe(*coord, ClipboardProbeMode::Image);
        ASSERT_TRUE(std::holds_alternative<ProbeError>(probe));
        EXPECT_EQ(std::get<ProbeError>(probe).text, "剪贴板图片像素超过 4000 万，请先裁剪或缩小后再试。");
    }
}

TEST_F(FaceAdviceTest, CopiedFilesAreTheFallback) {
    const auto folder = dir.path() / "copied";
    std::filesystem::create_directories(folder / "album.png");
    testsupport::write_text(folder / "notes.txt", "not an image");
    const std::string png_bytes = "\x89PNG\r\n\x1a\nfake";
    testsupport::write_text(folder / "Face.PNG", png_bytes);
    testsupport::write_text(folder / "empty.jpg", "");
    {
        std::ofstream big(folder / "huge.jpg", std::ios::binary);
        big.seekp(19 * 1024 * 1024);
        big.put('x');
    }

    log::Capture capture;
    clipboard->write_files({(folder / "notes.txt").string(), (folder / "album.png").string(),
                            (folder / "empty.jpg").string(), (folder / "huge.jpg").string(),
                            (folder / "missing.webp").string(), (folder / "Face.PNG").string()});
    auto read = read_clipboard_image(*coord);
    ASSERT_TRUE(read.has_value() && read->has_value());
    auto bytes = data_url_bytes(**read, "image/png");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), png_bytes);
    EXPECT_TRUE(capture.contains("[coord] clipboard file image conversion failed for " + (folder / "huge.jpg").string() +
                                 ": 图片文件太大，请先压缩或截图后再试。"));
    EXPECT_TRUE(capture.contains("[coord] clipboard file image conversion failed for " +
                                 (folder / "missing.webp").string() + ": 无法读取图片文件信息："));
    EXPECT_TRUE(capture.contains("[coord] clipboard image read via Windows CF_HDROP file " +
                                 (folder / "Face.PNG").string()));

    // The big photo alone, with nothing in the requested format: no image.
    clipboard->write_files({(folder / "huge.jpg").string()});
    clipboard->inject_failure("read_image",
                              "The clipboard contents were not available in the requested format or the clipboard is "
                              "empty.");
    read = read_clipboard_image(*coord);
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->has_value());
}

TEST_F(FaceAdviceTest, ReadFailuresAndNoImage) {
    const std::string held = "The native clipboard is not accessible due to being held by another party.";
    clipboard->inject_failure("read_image", held);
    EXPECT_EQ(read_clipboard_image(*coord).error(), "无法读取剪贴板图片：" + held);

    clipboard->inject_failure("read_image", held);
    clipboard->inject_failure("copied_files", held);
    EXPECT_EQ(read_clipboard_image(*coord).error(),
              "无法读取剪贴板图片：" + held + "；文件兜底也失败：无法读取复制的文件：" + held);

    // Text only, or nothing at all: no image.
    ASSERT_TRUE(clipboard->write_text("只有文字").has_value());
    auto read = read_clipboard_image(*coord);
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->has_value());

    struct Case {
        std::optional<std::string> error;
        bool no_image;
    };
    for (const Case& c : std::vector<Case>{
             {std::nullopt, true},
             {"The clipboard contents were not available in the requested format or the clipboard is empty.", true},
             {"The selected clipboard is not supported with the current system configuration.", false},
             {held, false},
             {"The image or the text that was about the be transferred to/from the clipboard could not be converted "
              "to the appropriate format.",
              true},
             {"Unknown error while interacting with the clipboard: Target NOT FOUND", true},
             {"Unknown error while interacting with the clipboard: timeout", false}})
        EXPECT_EQ(is_clipboard_no_image_error(c.error), c.no_image) << c.error.value_or("(none)");

    EXPECT_EQ(image_mime_of_file_name("a.JPEG"), "image/jpeg");
    EXPECT_EQ(image_mime_of_file_name("a.b.webp"), "image/webp");
    EXPECT_EQ(image_mime_of_file_name("x.Gif"), "image/gif");
    EXPECT_EQ(image_mime_of_file_name("x.bmp"), "image/bmp");
    EXPECT_EQ(image_mime_of_file_name(".png"), std::nullopt);
    EXPECT_EQ(image_mime_of_file_name(".."), std::nullopt);
    EXPECT_EQ(image_mime_of_file_name("png"), std::nullopt);
    EXPECT_EQ(image_mime_of_file_name("x.tiff"), std::nullopt);
}

TEST_F(FaceAdviceTest, SnapshotKeepsOnlyTheCurrentSessionsImage) {
    ASSERT_TRUE(clipboard->write_image(solid(4, 4, {1, 2, 3, 255})).has_value());
    log::Capture capture;

    set_session(kSession, DictationPhase::Starting);
    snapshot_clipboard_image(*coord, kSession);
    EXPECT_EQ(coord->clipboard_image.session(), kSession);
    const std::optional<std::string> slot = coord->clipboard_image.copy_if(kSession);
    ASSERT_TRUE(slot.has_value());
    EXPECT_TRUE(slot->starts_with("data:image/jpeg;base64,"));
    EXPECT_TRUE(capture.contains(fmt::format("[coord] clipboard image snapshot saved for session {} (~{} bytes base64)",
                                             kSession, 3 * slot->size() / 4)));

    // A late snapshot of an older session, or one of a session already back to Idle, is dropped.
    ASSERT_TRUE(clipboard->write_image(solid(4, 4, {9, 9, 9, 255})).has_value());
    snapshot_clipboard_image(*coord, kOtherSession);
    set_session(kSession, DictationPhase::Idle);
    snapshot_clipboard_image(*coord, kSession);
    EXPECT_EQ(coord->clipboard_image.copy_if(kSession), slot);

    set_session(kSession, DictationPhase::Listening);
    ASSERT_TRUE(clipboard->write_text("文字").has_value());
    snapshot_clipboard_image(*coord, kSession);
    EXPECT_EQ(coord->clipboard_image.copy_if(kSession), slot);
}

TEST_F(FaceAdviceTest, RequestCarriesModelImageAndPromptAndReadsTheAnswer) {
    FakeHttpServer server([](const RecordedRequest&) { return CannedResponse{200, completion("  <think>x</think>从图上看更偏向下颌缘松弛。  ")}; });
    ScopedEnv env_key{"WECHAT_REPLY_ASSISTANT_API_KEY", "env-key"};
    ScopedEnv env_base{"WECHAT_REPLY_ASSISTANT_API_BASE", server.base() + "/v1/"};
    ScopedEnv env_ocr{"WECHAT_REPLY_ASSISTANT_OCR_MODEL", "ocr-model"};

    {
        auto record = vault->load_credentials_for_update();
        ASSERT_TRUE(record.has_value());
        record->providers.llm["openai"].extra_headers = creds::HeaderMap{{"X-Team", "clinic-7"}};
        ASSERT_TRUE(vault->write_credentials_vault(*record).has_value());
        vault->cache_credentials(*record);
    }
    // The session's snapshot is used even though the clipboard changed since the dictation began.
    set_session(kSession, DictationPhase::Processing);
    testsupport::place_in_slot(coord->clipboard_image, kSession, "data:image/png;base64,QUJD");
    ASSERT_TRUE(clipboard->write_image(solid(2, 2, {0, 0, 0, 255})).has_value());

    auto answer = analyse("帮我看脸");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->value_or("(none)"), "从图上看更偏向下颌缘松弛。");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& r = requests[0];
    EXPECT_EQ(r.method(), "POST");
    EXPECT_EQ(r.target(), "/v1/chat/completions");
    EXPECT_EQ(r.header("Authorization"), "Bearer env-key");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("X-Team"), "clinic-7");  // the provider's extra headers go to the address the user set
    const auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["model"], "ocr-model");
    EXPECT_EQ(body["stream"], false);
    EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.2);
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    const std::string system = body["messages"][0]["content"];
    EXPECT_EQ(system, kMedicalVisionPrompt);
    const auto& parts = body["messages"][1]["content"];
    EXPECT_EQ(body["messages"][1]["role"], "user");
    EXPECT_EQ(parts[0]["type"], "text");
    const std::string user = parts[0]["text"];
    EXPECT_TRUE(user.starts_with("使用者口述任务：帮我看脸\n请结合图片提炼可用于后续生成的观察点和初步方向。"));
    EXPECT_TRUE(user.ends_with("如果图片不清晰，只说不清晰处，不要编造细节。"));
    EXPECT_EQ(parts[1], (nlohmann::json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,QUJD"}}}}));

    // The new-media pack's prompt, and the vision model variable before the OCR one.
    ScopedEnv env_model{"WECHAT_REPLY_ASSISTANT_VISION_MODEL", "vision-model"};
    ASSERT_TRUE(analyse("帮我看看这张海报", true).has_value());
    const auto second = nlohmann::json::parse(server.requests().at(1).body);
    EXPECT_EQ(second["model"], "vision-model");
    const std::string media = second["messages"][0]["content"];
    EXPECT_EQ(media, kNewMediaVisionPrompt);
}

TEST_F(FaceAdviceTest, ServerFailuresBecomeTheirTexts) {
    std::string reply_body;
    int reply_status = 200;
    FakeHttpServer server([&](const RecordedRequest&) { return CannedResponse{reply_status, reply_body}; });
    ScopedEnv env_key{"WECHAT_REPLY_ASSISTANT_API_KEY", "env-key"};
    ScopedEnv env_base{"WECHAT_REPLY_ASSISTANT_API_BASE", server.base() + "/v1"};
    set_session(kSession, DictationPhase::Processing);
    testsupport::place_in_slot(coord->clipboard_image, kSession, "data:image/jpeg;base64,QUJD");

    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "错";
    reply_status = 401;
    reply_body = hundred;
    EXPECT_EQ(analyse("帮我看脸").error(), "视觉模型 HTTP 401：" + hundred.substr(0, 73 * 3));

    reply_status = 500;
    reply_body = "upstream broke";
    EXPECT_EQ(analyse("帮我看脸").error(), "视觉模型 HTTP 500：upstream broke");

    reply_status = 200;
    reply_body = "<html>";
    EXPECT_TRUE(analyse("帮我看脸").error().starts_with("视觉模型返回不是 JSON："));

    reply_body = completion("   ");
    auto blank = analyse("帮我看脸");
    ASSERT_TRUE(blank.has_value());
    EXPECT_FALSE(blank->has_value());
}

TEST_F(FaceAdviceTest, NoImageInThreeAttemptsGivesNoObservationWithoutAKey) {
    set_session(kSession, DictationPhase::Processing);
    // Another session's snapshot does not count.
    testsupport::place_in_slot(coord->clipboard_image, kOtherSession, "data:image/jpeg;base64,QUJD");
    log::Capture capture;
    const auto started = clock->steady_now();
    auto result = analyse("帮我看脸", false, 120ms);
    ASSERT_TRUE(result.has_value()) << result.error();  // no key is configured, and none was asked for
    EXPECT_FALSE(result->has_value());
    EXPECT_GE(clock->steady_now() - started, 240ms);

    // A read failure is the result when no attempt finds an image.
    const std::string held = "The native clipboard is not accessible due to being held by another party.";
    clipboard->inject_failure("read_image", held, 3);
    EXPECT_EQ(analyse("帮我看脸", false, 120ms).error(), "无法读取剪贴板图片：" + held);

    // The image copied during the retries is found.
    clipboard->inject_failure("read_image", held, 1);
    auto pending = std::async(std::launch::async, [&] { return request_vision_analysis(*coord, "帮我看脸", kSession, false); });
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    ASSERT_TRUE(clipboard->write_image(solid(2, 2, {5, 5, 5, 255})).has_value());
    clock->advance(120ms);
    EXPECT_EQ(pending.get().error(), "视觉模型 Key 为空");
    EXPECT_TRUE(capture.contains("[coord] face advice read current clipboard image (session=" + kSession +
                                 ", attempt=2)"));
}

TEST_F(FaceAdviceTest, CancelDuringTheRequestGivesUp) {
    // The service answers only after a minute (or when the test ends): the cancel comes long before.
    testsupport::ScriptedHttpServer server([](const RecordedRequest&, testsupport::ScriptedConnection& conn) {
        if (conn.pause(60s)) conn.whole(200, "application/json", completion("太晚了"));
    });
    ScopedEnv env_key{"WECHAT_REPLY_ASSISTANT_API_KEY", "env-key"};
    ScopedEnv env_base{"WECHAT_REPLY_ASSISTANT_API_BASE", server.base() + "/v1"};
    set_session(kSession, DictationPhase::Processing);
    testsupport::place_in_slot(coord->clipboard_image, kSession, "data:image/jpeg;base64,QUJD");

    auto pending = std::async(std::launch::async, [&] { return request_vision_analysis(*coord, "帮我看脸", kSession, false); });
    // Whatever happens below, the request is let go before the test ends.
    struct Release {
        std::shared_ptr<Coordinator> c;
        std::shared_ptr<ManualClock> clock;
        std::future<std::expected<std::optional<std::string>, std::string>>& f;
        ~Release() {
            c->state.with([](DictationSessionState& s) { s.cancel_requested = true; });
            if (f.valid()) (void)testsupport::drive_clock_until_ready(*clock, f, 75ms);
        }
    } release{coord, clock, pending};
    ASSERT_TRUE(eventually([&] { return server.request_count() == 1; }));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(75ms);  // a tick with the session unchanged: still waiting
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);
    coord->state.with([](DictationSessionState& s) { s.cancel_requested = true; });
    clock->advance(75ms);
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(pending.get().error(), "视觉分析已取消");
}

TEST_F(FaceAdviceTest, RefusedConnectionsAreRetriedThenReported) {
    int port = 0;
    {
        FakeHttpServer closed(200, "");  // takes a free port and gives it back
        port = std::stoi(closed.base().substr(closed.base().rfind(':') + 1));
    }
    ScopedEnv env_key{"WECHAT_REPLY_ASSISTANT_API_KEY", "env-key"};
    ScopedEnv env_base{"WECHAT_REPLY_ASSISTANT_API_BASE", "http://127.0.0.1:" + std::to_string(port) + "/v1"};
    set_session(kSession, DictationPhase::Processing);
    testsupport::place_in_slot(coord->clipboard_image, kSession, "data:image/jpeg;base64,QUJD");
    log::Capture capture;
    auto result = analyse("帮我看脸", false, 50ms);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("视觉模型网络失败：")) << result.error();
    EXPECT_TRUE(capture.contains("[net] transient failure (attempt 1/10), retry in 150ms: "));
    EXPECT_TRUE(capture.contains("[net] transient failure (attempt 4/10), retry in 900ms: "));
    EXPECT_TRUE(capture.contains("[net] transient failure (attempt 9/10), retry in 900ms: "));
    EXPECT_FALSE(capture.contains("(attempt 10/10)"));
}

}  // namespace
}  // namespace qm::coord::testing
