#pragma once
// Delivers one final text to the text service of the thread that owns the keyboard focus, over its submit pipe:
// pick the candidate pipes, connect to the first one ready within the connect window, exchange one request and
// one reply under a time limit, and check the reply against the submission.
//
// When the request was delivered but no valid reply came back, the text may have been committed all the same:
// the error says so (`may_have_committed`), and the caller must not insert the text again by another road.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "insertion/ime_pipe_message.hpp"
#include "platform/named_pipe.hpp"

namespace qm::insertion {

inline constexpr std::string_view kImePipeBase = "\\\\.\\pipe\\WordlarkImeSubmit";
inline constexpr std::chrono::milliseconds kImeConnectWindow{700};
inline constexpr std::chrono::milliseconds kImeProbeWait{1};
inline constexpr std::chrono::milliseconds kImePassPause{25};
inline constexpr std::chrono::milliseconds kImeExchangeLimit{5000};
inline constexpr std::size_t kImeReadBuffer = 8192;
inline constexpr std::size_t kImeMaxReplyBytes = 8192;
inline constexpr std::uint32_t kImeProtocolVersion = 1;

struct ImeTarget {
    std::uint32_t process_id = 0;
    std::uint32_t thread_id = 0;
    bool operator==(const ImeTarget&) const = default;
};

class ImeIpcError {
public:
    enum class Kind { NotReady, TimedOut, Protocol, Io };
    static ImeIpcError not_ready() { return ImeIpcError(Kind::NotReady, {}); }
    static ImeIpcError timed_out(bool delivered = false) { return ImeIpcError(Kind::TimedOut, {}, delivered); }
    static ImeIpcError protocol(std::string text, bool delivered = false) {
        return ImeIpcError(Kind::Protocol, std::move(text), delivered);
    }
    static ImeIpcError io(std::string text, bool delivered = false) {
        return ImeIpcError(Kind::Io, std::move(text), delivered);
    }

    Kind kind() const { return kind_; }
    // "no Wordlark IME client is ready", "Wordlark IME IPC timed out", or the carried text.
    std::string text() const;
    // The whole request reached the text service, so it may have committed the text.
    bool may_have_committed() const { return delivered_; }
    bool operator==(const ImeIpcError&) const = default;

private:
    ImeIpcError(Kind kind, std::string text, bool delivered = false)
        : kind_(kind), text_(std::move(text)), delivered_(delivered) {}
    Kind kind_;
    std::string text_;
    bool delivered_ = false;
};

struct PendingImeSubmit {
    std::string sessionId;
    bool completed = false;
};

// The exact target path first, then the pipes of other threads of the same process in byte order.
std::vector<std::string> ime_pipe_candidates(platform::NamedPipes& pipes, std::uint32_t process_id,
                                             std::uint32_t thread_id);
// The readiness probe: ready, not ready, timed out, or the text "WaitNamedPipeW failed with OS error N".
TextResult<platform::PipeWait> wait_for_ime_pipe(platform::NamedPipes& pipes, const std::string& path);
TextResult<ImeSubmitStatus> match_submit_result(PendingImeSubmit& pending, const std::string& sessionId,
                                                ImeSubmitStatus status);

// The target of a submission on this system: the process that owns the focused X window, thread 0 (the form
// the text-service host serves). None without a display or a focused window of a known process.
std::optional<ImeTarget> focused_ime_target();

// Submits the text; blocks the calling thread for at most the connect window plus the exchange limit (run it on
// the blocking pool).
std::expected<ImeSubmitStatus, ImeIpcError> submit_text_to_ime(platform::NamedPipes& pipes,
                                                                const std::string& sessionId,
                                                                const std::string& text,
                                                                const std::string& createdAt,
                                                                std::optional<ImeTarget> target);

}  // namespace qm::insertion
