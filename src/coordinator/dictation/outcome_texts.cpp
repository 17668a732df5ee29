// The one-sentence endings the capsule shows after a dictation.
#include <array>

#include "coordinator/dictation/dictation.hpp"

namespace qm::coord {

namespace {

constexpr std::string_view kServiceUnstable = "语音服务暂时不稳定，请再试一次。";

bool mentions_network_trouble(std::string_view text) {
    constexpr std::array<std::string_view, 5> words = {"Network is unreachable", "dns", "timed out", "TLS",
                                                       "connection"};
    for (auto w : words)
        if (text.find(w) != std::string_view::npos) return true;
    return false;
}

}  // namespace

std::string asr_failure_user_message(const asr::AsrError& error) {
    using Kind = asr::AsrError::Kind;
    switch (error.kind) {
        case Kind::NotConfigured:
            return "语音服务还没准备好，请稍后再试。";
        case Kind::Connect:
            if (error.text.find("ASR error") != std::string::npos) return std::string(kServiceUnstable);
            if (mentions_network_trouble(error.text)) return "语音服务连接失败，请检查网络后再试。";
            return std::string(kServiceUnstable);
        case Kind::CredentialsRejected:
            return "语音服务账号异常，请联系管理员处理。";
        case Kind::NoFinalResult:
            return "这段没听清，请靠近麦克风再说一次。";
        case Kind::Timeout:
            return "识别时间太长，请稍后再试。";
        case Kind::Parse:
            return "语音服务返回内容异常，请再试一次。";
        case Kind::Send:
        case Kind::Recognition:
            // Reported with their own text by the callers; shown as it is should one arrive here.
            return asr::asr_error_message(error);
    }
    return std::string(kServiceUnstable);
}

std::string done_message(history::InsertStatus status, bool processing_incomplete) {
    using S = history::InsertStatus;
    switch (status) {
        case S::Inserted:
            return processing_incomplete ? "本次处理没完全完成，已先填入识别文字，请检查一下。" : "已填入草稿，请检查后发送。";
        case S::PasteSent:
            return processing_incomplete ? "本次处理没完全完成，已先填入识别文字，请检查一下。"
                                         : "已尝试填入草稿，请检查输入框。";
        case S::CopiedFallback:
            return processing_incomplete ? "本次处理没完全完成，文字已复制，请点输入框后 Ctrl+V。"
                                         : "没能自动填入，已复制，请点输入框后 Ctrl+V。";
        case S::Failed:
            return processing_incomplete ? "没有填入成功，文字已尽量保留，请再试一次。"
                                         : "没有找到输入框，请点一下输入框再试。";
    }
    return {};
}

std::string memo_save_error(std::string_view error) { return "保存备忘失败：" + std::string(error); }
std::string reminder_save_error(std::string_view error) { return "保存提醒失败：" + std::string(error); }

}  // namespace qm::coord
