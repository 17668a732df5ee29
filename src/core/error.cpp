#include "core/error.hpp"

namespace qm {

std::error_code Error::code() const {
    if (code_) return code_;
    return source_ ? source_->code() : std::error_code{};
}

Error Error::context(std::string message) const {
    Error wrapped(std::move(message));
    wrapped.source_ = std::make_shared<const Error>(*this);
    return wrapped;
}

std::string Error::full_text() const {
    std::string text = message_;
    if (source_) {
        text += ": ";
        text += source_->full_text();
    } else if (code_) {
        text += ": ";
        text += code_.message();
    }
    return text;
}

}  // namespace qm
