#pragma once
// The pieces of beginning a dictation that its own files share: the start check on a locked record, the stores
// that keep a late start-up of an older session out of a newer session's slots, the capsule's level throttle and
// the recorder start of batch and local providers.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "coordinator/dictation/dictation.hpp"
#include "core/error.hpp"

namespace qm::coord {

inline constexpr std::string_view kRecorderStartFailedPrefix = "录音启动失败: ";
inline constexpr std::string_view kLocalModelInitFailedPrefix = "本地模型初始化失败: ";
inline constexpr std::string_view kAsrConnectFailedPrefix = "ASR 连接失败: ";
inline constexpr std::string_view kSherpaInitFailedPrefix = "sherpa-onnx init failed: ";
// The capsule while the account service is asked before a dictation.
inline constexpr std::string_view kVerifyingAccount = "正在验证账号…";
// How long the account check may take before the capsule names what the start waits for.
inline constexpr std::chrono::milliseconds kVerifyingShownAfter{2000};
// The capsule after a stop ended a start-up that was still waiting on the network: nothing was transcribed.
inline constexpr std::string_view kStoppedBeforeReady = "还没连上服务就停止了，这次没有转写。";
inline constexpr std::uint64_t kBeginErrorIdleMs = 2000;
// Capsule level updates: at most one per this many whole milliseconds (an update needs more than this).
inline constexpr std::uint64_t kLevelThrottleMs = 32;

// The start check on a record the caller has locked.
SessionStartCheck session_start_check(const DictationSessionState& state, const SessionId& session);

// Stores the speech session only while `session` is the current one; otherwise closes it and answers false.
bool store_asr_session_if_current(Coordinator& c, const SessionId& session, OpenedAsrProvider provider);
// Stores the started recorder only while `session` is the current one; otherwise stops it, releases its
// output-mute holder and answers false.
bool store_session_recorder_if_current(Coordinator& c, const SessionId& session,
                                       std::shared_ptr<recording::RecorderHandle> recorder);

// The time of the last level shown, private to one recorder start.
class LevelThrottle {
public:
    // True (and `now` becomes the last emission) unless the last emission lies 32 or fewer whole milliseconds
    // before `now`; a last emission later than `now` counts as 0 ms.
    bool admit(Clock::SteadyTime now);

private:
    std::mutex mutex_;
    std::optional<Clock::SteadyTime> last_;
};

// The recorder's level for the capsule, shown only while the dictation is Starting or Listening.
void emit_recording_level(Coordinator& c, LevelThrottle& throttle, float level);

// The start-up of batch and local providers: the recorder, then Starting -> Listening.
TextStatus start_recorder_then_mark_started(Coordinator& c, const SessionId& session, std::string_view provider_id,
                                            std::shared_ptr<asr::AudioSink> sink);

}  // namespace qm::coord
