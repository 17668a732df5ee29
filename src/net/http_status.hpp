#pragma once
// The standard reason phrases of HTTP status codes, for error texts that name a status.
#include <string>
#include <string_view>

namespace qm::net {

// The standard phrase of a status code ("Gone" for 410), or empty when the code has none.
std::string_view reason_phrase(long status);
// The code with its phrase: "404 Not Found"; a code without a standard phrase shows "<unknown status code>".
std::string status_line(long status);

}  // namespace qm::net
