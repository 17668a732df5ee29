#include "lib/cli/cli_intent.hpp"

namespace qm::shell {

std::string_view cli_intent_name(CliIntent intent) {
    switch (intent) {
        case CliIntent::ToggleDictation: return "ToggleDictation";
        case CliIntent::ToggleQa: return "ToggleQa";
        case CliIntent::CancelDictation: return "CancelDictation";
    }
    return "";
}

std::optional<CliIntent> parse_cli_intent(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--toggle-dictation") return CliIntent::ToggleDictation;
        if (arg == "--toggle-qa") return CliIntent::ToggleQa;
        if (arg == "--cancel-dictation" || arg == "--cancel") return CliIntent::CancelDictation;
    }
    return std::nullopt;
}

}  // namespace qm::shell
