#pragma once
// The failure of a speech-recognition session and its user text, shared by every recognizer; and the record of a
// successful final recognition.
#include <cstdint>
#include <expected>
#include <string>

namespace qm::asr {

struct AsrError {
    enum class Kind { NotConfigured, Connect, CredentialsRejected, NoFinalResult, Timeout, Parse, Send, Recognition };
    Kind kind = Kind::NoFinalResult;
    std::string text;          // Connect, Parse, Send, Recognition
    std::uint16_t status = 0;  // CredentialsRejected

    static AsrError not_configured() { return {Kind::NotConfigured, {}, 0}; }
    static AsrError connect(std::string t) { return {Kind::Connect, std::move(t), 0}; }
    static AsrError credentials_rejected(std::uint16_t s) { return {Kind::CredentialsRejected, {}, s}; }
    static AsrError no_final_result() { return {Kind::NoFinalResult, {}, 0}; }
    static AsrError timeout() { return {Kind::Timeout, {}, 0}; }
    static AsrError parse(std::string t) { return {Kind::Parse, std::move(t), 0}; }
    static AsrError send(std::string t) { return {Kind::Send, std::move(t), 0}; }
    static AsrError recognition(std::string t) { return {Kind::Recognition, std::move(t), 0}; }

    bool operator==(const AsrError&) const = default;
};

// The user text of the failure.
std::string asr_error_message(const AsrError& error);

struct FinalTranscript {
    std::string text;
    std::uint64_t duration_ms = 0;
};

}  // namespace qm::asr
