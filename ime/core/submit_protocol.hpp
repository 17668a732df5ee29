#pragma once
// The text service's side of the submit pipe: reading one "submitText" request line, and writing the one
// "submitResult" line that answers it. Strings are UTF-16 inside and UTF-8 on the wire; every conversion rejects
// invalid input. Platform-neutral: the Windows DLL and the Linux host share it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wordlark {

inline constexpr std::size_t kMaxRequestLineBytes = 0x10000;  // 65,536
inline constexpr std::size_t kRequestReadChunk = 1024;

// What the reader of a request kept: the three strings and the version, each with a flag set when its value
// was read successfully. Other keys leave no trace.
struct SubmitRequest {
    std::u16string type;
    std::u16string sessionId;
    std::u16string text;
    std::uint32_t protocolVersion = 0;
    bool hasType = false;
    bool hasSessionId = false;
    bool hasText = false;
    bool hasProtocolVersion = false;
};

// Appends the UTF-8 run as UTF-16; false (with what was converted so far appended) on invalid UTF-8.
bool AppendUtf8AsUtf16(std::string_view utf8, std::u16string& out);
// Reads one JSON string starting at `pos` (which must hold a quote) into `out`; advances `pos` past the closing
// quote. `out` is cleared first and keeps the part converted before a failure.
bool ReadJsonString(std::string_view line, std::size_t& pos, std::u16string& out);
// The server's JSON reader of a request line. False when the line is not one well-formed object.
bool ParseSubmitRequest(std::string_view line, SubmitRequest& request);
// Escapes a UTF-16 string for the response line.
std::u16string EscapeJsonString(std::u16string_view value);
// UTF-16 to UTF-8, rejecting unpaired surrogates.
std::optional<std::string> Utf16ToUtf8Strict(std::u16string_view value);

// The response line (with its line feed) for a sessionId, a status word and an optional error code; none when
// the line cannot be converted to UTF-8 (an unpaired surrogate echoed from the sessionId).
std::optional<std::string> BuildSubmitResult(std::u16string_view sessionId, std::u16string_view status,
                                             std::optional<std::u16string_view> errorCode);

// "hresult:0x" and the code as 8 upper-case hexadecimal digits.
std::u16string HresultErrorCode(std::uint32_t code);

inline bool Succeeded(std::int32_t hr) { return hr >= 0; }

// The text service's commit operation: (sessionId, text) -> HRESULT-style result (negative = failure).
using SubmitTextFn = std::function<std::int32_t(const std::u16string& sessionId, const std::u16string& text)>;

// Validates the request line and runs the commit; returns the response line to write (none: write nothing).
// Without a commit operation the answer is "failed"/"serviceUnavailable".
std::optional<std::string> HandleSubmitRequest(std::string_view line, const SubmitTextFn* submit);

// Reading the request line from a blocking source. `read` fills up to `capacity` bytes and returns the outcome.
enum class ReadOutcome { Data, MoreData, End, Failed };
struct ReadChunk {
    ReadOutcome outcome = ReadOutcome::End;
    std::size_t bytes = 0;
};
using ReadFn = std::function<ReadChunk(char* buffer, std::size_t capacity)>;
// Reads until a line feed, the 65,536-byte limit, the end of input or a failure; true and the line (without its
// line feed) when a line was read. `stopped` is tested before each read.
bool ReadRequestLine(const ReadFn& read, const std::function<bool()>& stopped, std::string& line);

}  // namespace wordlark
