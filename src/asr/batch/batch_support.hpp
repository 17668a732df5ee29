#pragma once
// What the two upload recognizers share: the collected audio, the endpoint URL rewrite, the loopback rule for
// proxies, the status line of an error reply, and base64.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "asr/asr_error.hpp"
#include "asr/audio_buffer.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"
#include "net/http_status.hpp"
#include "recording/audio_sink.hpp"

namespace qm::asr {

// The fixed texts of one upload recognizer's failures.
struct UploadErrorTexts {
    std::string build;       // the HTTP client could not be built
    std::string request;     // not delivered, or no reply in time
    std::string api_error;   // prefix of a reply outside 2xx, followed by " {status}: {body}"
    std::string parse;       // a 2xx reply that is not JSON
};

// Sends one upload on a client of its own (a 120 s limit, no proxy for a loopback host) and reads the JSON reply.
Result<nlohmann::json> post_upload(net::HttpRequest request, const UploadErrorTexts& texts, std::stop_token cancel);

// Cuts the collected audio into pieces, sends them one after another with `send_piece`, joins their texts and
// empties the buffer on success. No audio: an empty transcript without any request. `missing_key` (checked only
// when there is audio) fails the call before anything is sent.
Result<FinalTranscript> transcribe_pieces(
    AudioBuffer& audio, std::size_t piece_bytes, std::optional<std::string> missing_key,
    const std::function<Result<std::string>(std::span<const std::uint8_t>)>& send_piece,
    const std::function<std::string(const std::vector<std::string>&)>& join);

// Parses `base` (trimmed) as an absolute URL, lets `rewrite` turn its path (trailing slashes removed) into the new
// one, and returns the URL with that path. A parse failure is the error `context` with the parser's text as cause.
Result<std::string> rewrite_url_path(std::string_view base, const std::function<std::string(std::string)>& rewrite,
                                     const std::string& context);
// True for "localhost" in any case, an IPv4 address 127.x.y.z and ::1.
bool is_loopback_url(const std::string& url);
using net::status_line;
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Milliseconds of session audio in `bytes`.
std::uint64_t audio_duration_ms(std::size_t bytes);
// The pieces of `bytes`: consecutive slices of `piece` bytes, the last holding the rest; one piece when
// `piece` is 0 or the audio is not longer than one piece.
std::vector<std::span<const std::uint8_t>> split_pieces(std::span<const std::uint8_t> bytes, std::size_t piece);

}  // namespace qm::asr
