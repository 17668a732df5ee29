// The event senders: payload forms and targets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "commands/events.hpp"
#include "support/running_app.hpp"

using namespace qm::commands;
namespace event = qm::event;
namespace window = qm::window;
using qm::testsupport::RunningApp;
using ::testing::ElementsAre;
using ::testing::Pair;

namespace {

// One writer for the capsule payload: a level is written in the shortest form of its 32-bit value.
TEST(Events, CapsulePayloadKeepsKeyOrderAndWritesNonFiniteLevelsAsNull) {
    qm::coord::CapsulePayload p;
    p.state = qm::coord::CapsuleState::Recording;
    p.level = 0.1f;
    EXPECT_EQ(qm::coord::serialize_capsule_payload(p),
              R"({"state":"recording","level":0.1,"elapsedMs":0,"message":null,"insertedChars":null,)"
              R"("translation":false,"operating":false})");
    p.level = 0.25f;
    p.elapsed_ms = 1200;
    EXPECT_EQ(qm::coord::serialize_capsule_payload(p),
              R"({"state":"recording","level":0.25,"elapsedMs":1200,"message":null,"insertedChars":null,)"
              R"("translation":false,"operating":false})");
    p.state = qm::coord::CapsuleState::Done;
    p.level = std::nanf("");
    p.message = "已取消 AI 处理\n\"ok\"";
    p.inserted_chars = 12;
    p.translation = true;
    p.operating = true;
    EXPECT_EQ(qm::coord::serialize_capsule_payload(p),
              R"({"state":"done","level":null,"elapsedMs":1200,"message":"已取消 AI 处理\n\"ok\"","insertedChars":12,)"
              R"("translation":true,"operating":true})");
    p.level = INFINITY;
    EXPECT_NE(qm::coord::serialize_capsule_payload(p).find(R"("level":null)"), std::string::npos);
}

TEST(Events, DownloadProgressAlwaysCarriesTheErrorMember) {
    ModelDownloadProgress p{"qwen3-asr", "model.onnx", 1, 3, 512, 2048, "progress", std::nullopt};
    EXPECT_EQ(serialize_download_progress(p),
              R"({"modelId":"qwen3-asr","file":"model.onnx","fileIndex":1,"fileCount":3,"bytesDownloaded":512,)"
              R"("bytesTotal":2048,"phase":"progress","error":null})");
    p.phase = "failed";
    p.error = "网络中断";
    EXPECT_NE(serialize_download_progress(p).find(R"("phase":"failed","error":"网络中断"})"), std::string::npos);
}

TEST(Events, SendersReachTheirTargets) {
    RunningApp app;
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> got;  // (event target, name)
    for (auto name : {event::kPrefsChanged, event::kCapsuleState, event::kMedicalOpenFacePicker,
                      event::kLocalAsrDownloadProgress})
        app.handle().listen(std::string(name), [&, name](const std::string& target, const std::string&) {
            std::lock_guard lock(m);
            got.emplace_back(target, std::string(name));
        });
    EXPECT_TRUE(emit_prefs_changed(app.handle(), R"({"startMinimized":false})"));
    EXPECT_TRUE(emit_prefs_changed_to(app.handle(), R"({"startMinimized":false})"));
    EXPECT_FALSE(emit_prefs_changed(app.handle(), "{broken"));
    EXPECT_TRUE(emit_capsule_payload(app.handle(), window::kCapsule, qm::coord::CapsulePayload{}));
    EXPECT_TRUE(emit_capsule_payload(app.handle(), window::kMain, qm::coord::CapsulePayload{}));
    EXPECT_TRUE(emit_to_capsule_window(app.handle(), event::kMedicalOpenFacePicker));
    EXPECT_TRUE(emit_download_progress(app.handle(), event::kLocalAsrDownloadProgress, ModelDownloadProgress{}));
    std::lock_guard lock(m);
    EXPECT_THAT(got, ElementsAre(Pair("", "prefs:changed"), Pair("main", "prefs:changed"),
                                 Pair("capsule", "capsule:state"), Pair("main", "capsule:state"),
                                 Pair("capsule", "medical:open-face-picker"), Pair("", "local-asr-download-progress")));
}

TEST(Events, PrefsChangedArgsPairNameWithTheTextAsGiven) {
    auto args = prefs_changed_event_args(R"({"a":1,"b":[true]})");
    ASSERT_TRUE(args);
    EXPECT_EQ(args->first, "prefs:changed");
    EXPECT_EQ(args->second, R"({"a":1,"b":[true]})");
}

}  // namespace
