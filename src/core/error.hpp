#pragma once
// The one error type of the program: a message that gains context as it travels, and the underlying
// system error (if any) as its cause.
#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace qm {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, std::error_code cause) : message_(std::move(message)), code_(cause) {}

    // The message of this error alone (what a log line that reports the error prints).
    const std::string& message() const { return message_; }
    // The system error at the root of the chain, when there is one.
    std::error_code code() const;
    // The error this one wraps, or null.
    const Error* source() const { return source_.get(); }

    // Wraps this error under a new context message; the old error becomes the source.
    Error context(std::string message) const;

    // "message: cause: cause..." down the whole chain, system error text last.
    std::string full_text() const;

    bool operator==(const Error& other) const { return full_text() == other.full_text(); }

private:
    std::string message_;
    std::error_code code_;
    std::shared_ptr<const Error> source_;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string message, std::error_code cause) {
    return std::unexpected(Error(std::move(message), cause));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// The cause of the system call that just failed (errno).
inline std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

// Results whose failure is a finished text, shown to the user as it stands (the pages' and the capsule's texts).
template <class T>
using TextResult = std::expected<T, std::string>;
using TextStatus = std::expected<void, std::string>;
// A text, or the text of why there is none.
using TextOrError = TextResult<std::string>;

inline std::unexpected<std::string> text_failure(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace qm
