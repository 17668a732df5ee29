#pragma once
// Client side of named pipes ("\\.\pipe\<name>"). Windows has a pipe namespace; this system maps each name to a
// Unix socket of the same name in the user's private pipe folder ($XDG_RUNTIME_DIR/quillmate-pipes, else
// /tmp/quillmate-pipes-<uid>, mode 0700, owned by the user) and carries the same bytes over it. Failures carry the
// Win32 error code they stand for, so the logic above classifies them as it would on Windows.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace qm::platform {

inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorPathNotFound = 3;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorSemTimeout = 121;
inline constexpr int kErrorPipeBusy = 231;

struct PipeOsError {
    int code = 0;       // the Win32 code it stands for (0: none of those)
    std::string text;   // the system's description
};

enum class PipeWait { Ready, NotReady, TimedOut };

using SteadyDeadline = std::chrono::steady_clock::time_point;

// An I/O failure: the deadline passed, or the system refused.
struct PipeIoError {
    bool timed_out = false;
    std::string text;
};

class PipeConnection {
public:
    virtual ~PipeConnection() = default;
    // Writes all bytes before the deadline.
    virtual std::expected<void, PipeIoError> write_all(std::string_view bytes, SteadyDeadline deadline) = 0;
    // Reads what is there (up to capacity) before the deadline; 0 at the end of the stream.
    virtual std::expected<std::size_t, PipeIoError> read_some(char* buffer, std::size_t capacity,
                                                              SteadyDeadline deadline) = 0;
    // The process id of the server end, as the system reports it.
    virtual std::optional<std::uint32_t> server_process_id() const = 0;
};

class NamedPipes {
public:
    virtual ~NamedPipes() = default;
    // The full paths of every pipe in the namespace; none when the namespace cannot be listed.
    virtual std::optional<std::vector<std::string>> list() = 0;
    // Whether an instance of the pipe is free, waiting at most `limit`; an error text for other failures.
    virtual std::expected<PipeWait, PipeOsError> wait(const std::string& path, std::chrono::milliseconds limit) = 0;
    // Connects to the pipe for reading and writing.
    virtual std::expected<std::unique_ptr<PipeConnection>, PipeOsError> open(const std::string& path) = 0;
};

// The pipes of this system (Unix sockets in the private pipe folder).
std::shared_ptr<NamedPipes> default_named_pipes();
// The private pipe folder (created when missing), or an error text when it cannot be made private.
TextOrError private_pipe_folder();

}  // namespace qm::platform
