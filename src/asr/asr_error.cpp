#include "asr/asr_error.hpp"

namespace qm::asr {

std::string asr_error_message(const AsrError& e) {
    switch (e.kind) {
        case AsrError::Kind::NotConfigured: return "语音服务还没配置好";
        case AsrError::Kind::Connect: return "语音服务连接失败：" + e.text;
        case AsrError::Kind::CredentialsRejected: return "凭据被拒（" + std::to_string(e.status) + "）";
        case AsrError::Kind::NoFinalResult: return "没有拿到最终识别结果";
        case AsrError::Kind::Timeout: return "语音识别等待超时";
        case AsrError::Kind::Parse: return "语音结果解析失败：" + e.text;
        case AsrError::Kind::Send: return "语音发送失败：" + e.text;
        case AsrError::Kind::Recognition: return "语音识别失败：" + e.text;
    }
    return {};
}

}  // namespace qm::asr
