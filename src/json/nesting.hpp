#pragma once
// A guard for JSON text that comes from outside (page frames, pipe lines, network answers, files) before it is
// parsed into a tree: a tree nested deeper than its readers expect would make every recursive walk over it
// (writing it out, copying it, comparing it) run out of stack.
#include <cstddef>
#include <string_view>

namespace qm::json {

// The deepest nesting any outside JSON text may have; our own documents stay far below it.
inline constexpr std::size_t kMaxNesting = 128;

// True when no array or object in `text` is nested deeper than `max_depth` levels (the outermost container is
// level 1). Brackets inside strings do not count. Only nesting is judged, not whether the text is valid JSON; the
// scan itself uses constant stack.
bool nesting_within(std::string_view text, std::size_t max_depth = kMaxNesting);

}  // namespace qm::json
