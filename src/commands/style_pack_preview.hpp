#pragma once
// The runtime prompt preview of the style-pack editor: what the language model receives when a pack polishes a
// dictation, built from the pack in the editor (saved or not), the current preferences and the current hot words,
// each piece with its length in characters.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/preferences/enums.hpp"
#include "persistence/style_packs/style_pack.hpp"

namespace qm::coord {
class Coordinator;
}

namespace qm::commands {

struct StylePackRuntimePreview {
    std::string pack_id;
    std::string pack_name;
    std::string pack_prompt;
    std::string context_premise;
    std::string hotword_block;
    std::string history_instruction;
    std::string single_turn_prompt;
    std::string multi_turn_prompt;
    std::vector<std::string> working_languages;
    std::vector<std::string> hotwords;
    std::uint32_t context_window_minutes = 0;
    bool includes_context_premise = false;
    bool includes_hotword_block = false;
    bool includes_history_instruction = false;
};

// The parts come from the polishing subsystem's own prompt builders (an ordinary polish request with an empty
// transcript, no earlier conversation and no foreground application), once single-turn and once multi-turn.
StylePackRuntimePreview preview_style_pack_runtime(coord::Coordinator& c, const stylepacks::StylePack& pack);
// One compact object of 21 members: each text followed by its character count, the lists, the window, the flags
// and previewOmitsFrontApp (always true).
std::string serialize_runtime_preview(const StylePackRuntimePreview& preview);

}  // namespace qm::commands
