#pragma once
// Answers the store-backed commands share: a store status as null or its message, a result as its writer's text
// or its message, and a list written as a compact JSON array of the records' own compact forms.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core/error.hpp"
#include "json/writer.hpp"

namespace qm::commands {

// A text answered as a JSON string.
inline Reply reply_string(std::string_view text) {
    json::Writer w(json::Layout::Compact);
    w.string(text);
    return reply_text(w.take());
}

inline Reply reply_status(const Status& done) {
    if (!done) return reject(done.error().message());
    return reply_null();
}

// The text `write` makes of the value, or the result's message as the rejection.
template <class T, class Write>
Reply reply_from(const TextResult<T>& result, Write&& write) {
    if (!result) return reject(result.error());
    return reply_text(write(*result));
}

// "[" + each record as `write` gives it, separated by "," + "]".
template <class T, class Write>
Reply reply_list(const std::vector<T>& records, Write&& write) {
    std::string out = "[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i != 0) out.push_back(',');
        out += write(records[i]);
    }
    out.push_back(']');
    return reply_text(std::move(out));
}

}  // namespace qm::commands
