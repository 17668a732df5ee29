#pragma once
// The built-in prompts that earlier versions shipped. A stored prompt that still holds one of them (with or
// without the user's addition) is brought up to the current built-in text when it is loaded.
#include <string>
#include <optional>
#include <string_view>

#include "persistence/preferences/bindings.hpp"

namespace qm::prefs {

// The four built-in prompts of the earlier versions.
StyleSystemPrompts legacy_default_style_system_prompts();

// When `stored` is the earlier built-in prompt of the mode, alone or followed by the user's addition, the
// current built-in prompt (with the same addition); otherwise nothing.
std::optional<std::string> upgraded_style_prompt(PolishMode mode, std::string_view stored);

// Every prompt of the record passed through upgraded_style_prompt; true when one changed.
bool upgrade_legacy_style_prompts(StyleSystemPrompts& prompts);

}  // namespace qm::prefs
