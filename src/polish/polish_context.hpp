#pragma once
// The earlier dictations shown to the language model as prior turns, so that a series of dictations keeps its
// terms and tone.
#include <string>
#include <string_view>
#include <vector>

#include "persistence/history/history_store.hpp"
#include "polish/polish_request.hpp"

namespace qm::polish {

// Up to two earlier dictations of the same style pack as prior turns, newest first.
std::vector<PriorTurn> build_polish_context(std::vector<history::DictationSession> entries,
                                            std::string_view style_pack_id, bool translation);
// At most 1,200 characters, then "…[上下文已截断]".
std::string truncate_context_text(std::string text);

}  // namespace qm::polish
