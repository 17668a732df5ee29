#pragma once
#include <string>
#include <string_view>

namespace qm {

// A random (version 4) UUID in its lower-case hyphenated form, 36 characters.
std::string uuid_v4();
// True for any hyphenated 8-4-4-4-12 hex UUID text (either case).
bool is_uuid_text(std::string_view text);

}  // namespace qm
