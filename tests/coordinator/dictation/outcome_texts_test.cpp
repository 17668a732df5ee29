#include <gtest/gtest.h>

#include "coordinator/dictation/dictation.hpp"

namespace qm::coord {
namespace {

using asr::AsrError;
using history::InsertStatus;

TEST(OutcomeTexts, RecognitionFailureSentences) {
    struct Case {
        AsrError error;
        const char* sentence;
    };
    const Case cases[] = {
        {AsrError::not_configured(), "语音服务还没准备好，请稍后再试。"},
        {AsrError::connect("ASR error: connection reset"), "语音服务暂时不稳定，请再试一次。"},
        {AsrError::connect("Network is unreachable"), "语音服务连接失败，请检查网络后再试。"},
        {AsrError::connect("dns lookup failed"), "语音服务连接失败，请检查网络后再试。"},
        {AsrError::connect("DNS lookup failed"), "语音服务暂时不稳定，请再试一次。"},
        {AsrError::connect("handshake timed out"), "语音服务连接失败，请检查网络后再试。"},
        {AsrError::connect("TLS alert"), "语音服务连接失败，请检查网络后再试。"},
        {AsrError::connect("connection refused"), "语音服务连接失败，请检查网络后再试。"},
        {AsrError::connect(""), "语音服务暂时不稳定，请再试一次。"},
        {AsrError::credentials_rejected(401), "语音服务账号异常，请联系管理员处理。"},
        {AsrError::credentials_rejected(403), "语音服务账号异常，请联系管理员处理。"},
        {AsrError::no_final_result(), "这段没听清，请靠近麦克风再说一次。"},
        {AsrError::timeout(), "识别时间太长，请稍后再试。"},
        {AsrError::parse("bad json"), "语音服务返回内容异常，请再试一次。"},
    };
    for (const auto& c : cases) EXPECT_EQ(asr_failure_user_message(c.error), c.sentence) << c.error.text;
}

TEST(OutcomeTexts, DoneSentenceByStatusAndIncompleteProcessing) {
    struct Case {
        InsertStatus status;
        bool incomplete;
        const char* sentence;
    };
    const Case cases[] = {
        {InsertStatus::Inserted, false, "已填入草稿，请检查后发送。"},
        {InsertStatus::Inserted, true, "本次处理没完全完成，已先填入识别文字，请检查一下。"},
        {InsertStatus::PasteSent, false, "已尝试填入草稿，请检查输入框。"},
        {InsertStatus::PasteSent, true, "本次处理没完全完成，已先填入识别文字，请检查一下。"},
        {InsertStatus::CopiedFallback, false, "没能自动填入，已复制，请点输入框后 Ctrl+V。"},
        {InsertStatus::CopiedFallback, true, "本次处理没完全完成，文字已复制，请点输入框后 Ctrl+V。"},
        {InsertStatus::Failed, false, "没有找到输入框，请点一下输入框再试。"},
        {InsertStatus::Failed, true, "没有填入成功，文字已尽量保留，请再试一次。"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(done_message(c.status, c.incomplete), c.sentence)
            << static_cast<int>(c.status) << " incomplete=" << c.incomplete;
}

TEST(OutcomeTexts, SaveFailuresKeepTheTextAfterTheColon) {
    EXPECT_EQ(memo_save_error("磁盘已满"), "保存备忘失败：磁盘已满");
    EXPECT_EQ(memo_save_error(""), "保存备忘失败：");
    EXPECT_EQ(reminder_save_error("文件被占用"), "保存提醒失败：文件被占用");
}

}  // namespace
}  // namespace qm::coord
