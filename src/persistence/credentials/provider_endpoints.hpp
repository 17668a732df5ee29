#pragma once
// Built-in endpoints of the providers the program knows, and the built-in Volcengine application key (a build
// setting: the CMake cache variable QM_VOLCENGINE_DEFAULT_APP_KEY, empty unless the build sets it).
#include <string_view>

namespace qm::creds {

inline constexpr std::string_view kArkDefaultBaseUrl = "https://ark.cn-beijing.volces.com/v1";
inline constexpr std::string_view kMimoDefaultBaseUrl = "https://api.xiaomimimo.com/v1";
inline constexpr std::string_view kOpenAiDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kGeminiDefaultBaseUrl = "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view kDeepSeekDefaultBaseUrl = "https://api.deepseek.com/v1";
inline constexpr std::string_view kCometApiDefaultBaseUrl = "https://api.cometapi.com/v1";
inline constexpr std::string_view kSiliconFlowDefaultBaseUrl = "https://api.siliconflow.cn/v1";
inline constexpr std::string_view kCodingPlanXDefaultBaseUrl = "https://api.codingplanx.ai/v1";
inline constexpr std::string_view kAlibabaCodingDefaultBaseUrl = "https://coding-intl.dashscope.aliyuncs.com/v1";
inline constexpr std::string_view kOpenRouterDefaultBaseUrl = "https://openrouter.ai/api/v1";
inline constexpr std::string_view kDashScopeRealtimeUrl = "wss://dashscope.aliyuncs.com/api-ws/v1/inference/";

inline constexpr std::string_view kVolcengineDefaultResourceId = "volc.seedasr.sauc.duration";
inline constexpr std::string_view kArkDefaultModel = "deepseek-v4-flash";

// The built-in default Volcengine application key of this build; empty when the build sets none.
std::string_view builtin_volcengine_app_key();

}  // namespace qm::creds
