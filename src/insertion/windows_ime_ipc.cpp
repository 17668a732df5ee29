#include "insertion/windows_ime_ipc.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/utf.hpp"
#include "logging/logger.hpp"
#include "platform/x11_focus.hpp"

namespace qm::insertion {

namespace {

std::string exact_path(std::uint32_t pid, std::uint32_t tid) { return fmt::format("{}-{}-{}", kImePipeBase, pid, tid); }

// The process id a candidate path names, when it is one of ours.
std::optional<std::uint32_t> process_of_path(std::string_view path) {
    std::string prefix = std::string(kImePipeBase) + "-";
    if (!path.starts_with(prefix)) return std::nullopt;
    path.remove_prefix(prefix.size());
    auto dash = path.find('-');
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : path.substr(0, dash)) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string ImeIpcError::text() const {
    switch (kind_) {
        case Kind::NotReady: return "no Wordlark IME client is ready";
        case Kind::TimedOut: return "Wordlark IME IPC timed out";
        default: return text_;
    }
}

std::optional<ImeTarget> focused_ime_target() {
    auto pid = platform::x11_focused_window_process();
    if (!pid) return std::nullopt;
    return ImeTarget{*pid, 0};
}

std::vector<std::string> ime_pipe_candidates(platform::NamedPipes& pipes, std::uint32_t pid, std::uint32_t tid) {
    std::string exact = exact_path(pid, tid);
    std::string prefix = fmt::format("{}-{}-", kImePipeBase, pid);
    std::vector<std::string> out{exact};
    std::vector<std::string> same_process;
    if (auto listing = pipes.list()) {
        for (auto& entry : *listing) {
            std::string name = utf::sanitize_utf8(entry);
            if (name == exact || !name.starts_with(prefix) || name.size() == prefix.size()) continue;
            bool digits = std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
            if (digits) same_process.push_back(std::move(name));
        }
    }
    std::sort(same_process.begin(), same_process.end());
    same_process.erase(std::unique(same_process.begin(), same_process.end()), same_process.end());
    out.insert(out.end(), same_process.begin(), same_process.end());
    return out;
}

TextResult<platform::PipeWait> wait_for_ime_pipe(platform::NamedPipes& pipes, const std::string& path) {
    auto waited = pipes.wait(path, kImeProbeWait);
    if (waited) return *waited;
    int code = waited.error().code;
    if (code == platform::kErrorFileNotFound || code == platform::kErrorPathNotFound ||
        code == platform::kErrorPipeBusy)
        return platform::PipeWait::NotReady;
    if (code == platform::kErrorSemTimeout) return platform::PipeWait::TimedOut;
    return std::unexpected(fmt::format("WaitNamedPipeW failed with OS error {}", code));
}

TextResult<ImeSubmitStatus> match_submit_result(PendingImeSubmit& pending, const std::string& sessionId,
                                                ImeSubmitStatus status) {
    if (pending.completed) return std::unexpected(std::string("submit result arrived after completion"));
    if (sessionId != pending.sessionId)
        return std::unexpected(std::string("submit result belongs to a different session"));
    pending.completed = true;
    return status;
}

std::expected<ImeSubmitStatus, ImeIpcError> submit_text_to_ime(platform::NamedPipes& pipes,
                                                               const std::string& sessionId, const std::string& text,
                                                               const std::string& createdAt,
                                                               std::optional<ImeTarget> target) {
    if (!target) return std::unexpected(ImeIpcError::not_ready());
    const auto start = std::chrono::steady_clock::now();
    const auto connect_deadline = start + kImeConnectWindow;
    const std::string exact = exact_path(target->process_id, target->thread_id);
    PendingImeSubmit pending{sessionId, false};

    // Connect phase: passes over the candidates until one opens or the window closes.
    std::unique_ptr<platform::PipeConnection> connection;
    std::string opened;
    for (;;) {
        platform::PipeWait last = platform::PipeWait::NotReady;
        for (const auto& candidate : ime_pipe_candidates(pipes, target->process_id, target->thread_id)) {
            auto probe = wait_for_ime_pipe(pipes, candidate);
            if (!probe) return std::unexpected(ImeIpcError::io(probe.error()));
            if (*probe != platform::PipeWait::Ready) {
                last = *probe;
                continue;
            }
            auto open = pipes.open(candidate);
            if (!open) {
                int code = open.error().code;
                if (code == platform::kErrorFileNotFound || code == platform::kErrorPathNotFound ||
                    code == platform::kErrorPipeBusy) {
                    last = platform::PipeWait::NotReady;
                    continue;
                }
                if (code == platform::kErrorSemTimeout) {
                    last = platform::PipeWait::TimedOut;
                    continue;
                }
                return std::unexpected(ImeIpcError::io(open.error().text));
            }
            connection = std::move(*open);
            opened = candidate;
            break;
        }
        if (connection) break;
        auto now = std::chrono::steady_clock::now();
        if (now >= connect_deadline)
            return std::unexpected(last == platform::PipeWait::TimedOut ? ImeIpcError::timed_out()
                                                                        : ImeIpcError::not_ready());
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kImePassPause, connect_deadline - now));
    }
    if (opened != exact)
        log::info("[windows-ime] exact target pipe {} was not ready; using same-process pipe {}", exact, opened);

    // The server must be the process the pipe is named after: a pipe squatted by another program gets nothing.
    auto expected_pid = process_of_path(opened);
    auto server_pid = connection->server_process_id();
    if (!expected_pid || !server_pid || *server_pid != *expected_pid)
        return std::unexpected(ImeIpcError::io(fmt::format(
            "IME pipe {} is not served by process {}", opened, expected_pid ? std::to_string(*expected_pid) : "?")));

    // Exchange.
    auto request = encode_ime_pipe_message(SubmitTextMessage{kImeProtocolVersion, sessionId, text, createdAt});
    if (!request) return std::unexpected(ImeIpcError::protocol(request.error().text()));
    const auto exchange_deadline = std::chrono::steady_clock::now() + kImeExchangeLimit;
    log::debug("[windows-ime] submitting text over pipe {}", opened);
    if (auto written = connection->write_all(*request, exchange_deadline); !written) {
        if (written.error().timed_out) return std::unexpected(ImeIpcError::timed_out());
        return std::unexpected(ImeIpcError::io(written.error().text));
    }
    // From here on the service holds the whole request.
    std::string line;
    std::string buffer(kImeReadBuffer, '\0');
    bool got_line = false;
    while (!got_line) {
        auto n = connection->read_some(buffer.data(), buffer.size(), exchange_deadline);
        if (!n) {
            if (n.error().timed_out) return std::unexpected(ImeIpcError::timed_out(true));
            return std::unexpected(ImeIpcError::io(n.error().text, true));
        }
        if (*n == 0) {
            if (line.empty()) return std::unexpected(ImeIpcError::io("IME pipe closed before submit result", true));
            break;
        }
        std::string_view chunk(buffer.data(), *n);
        if (auto lf = chunk.find('\n'); lf != std::string_view::npos) {
            chunk = chunk.substr(0, lf + 1);
            got_line = true;
        }
        if (line.size() + chunk.size() > kImeMaxReplyBytes)
            return std::unexpected(
                ImeIpcError::io(fmt::format("IME pipe reply exceeds {} bytes", kImeMaxReplyBytes), true));
        line.append(chunk);
    }
    if (!utf::is_valid_utf8(line))
        return std::unexpected(ImeIpcError::io("stream did not contain valid UTF-8", true));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    auto message = parse_ime_pipe_message(line);
    if (!message) return std::unexpected(ImeIpcError::protocol(message.error().text(), true));
    auto* result = std::get_if<SubmitResultMessage>(&*message);
    if (!result) return std::unexpected(ImeIpcError::protocol("message is not a submit result", true));
    if (result->protocolVersion != kImeProtocolVersion)
        return std::unexpected(
            ImeIpcError::protocol(fmt::format("unsupported IME protocol version {}", result->protocolVersion), true));
    if (result->status != ImeSubmitStatus::Committed)
        log::warn("[windows-ime] submit result status={} error_code={}",
                  result->status == ImeSubmitStatus::Rejected ? "Rejected" : "Failed",
                  result->errorCode ? fmt::format("Some(\"{}\")", *result->errorCode) : std::string("None"));
    auto matched = match_submit_result(pending, result->sessionId, result->status);
    if (!matched) return std::unexpected(ImeIpcError::protocol(matched.error(), true));
    return *matched;
}

}  // namespace qm::insertion
