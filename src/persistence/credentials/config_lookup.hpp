#pragma once
// Provider defaults outside the vault: an environment variable, else a KEY=VALUE line of one of two optional
// .env files in the user's home folder.
#include <optional>
#include <string>
#include <string_view>

namespace qm::creds {

// The trimmed environment value when set and not blank; else the first non-empty value of a line "name=value"
// in $HOME/Library/Application Support/QuillmateAIInputMethod/.env, then $HOME/Desktop/微信回复/.env.
std::optional<std::string> lookup_config_value(std::string_view name);

// The value of `name` in the text of one .env file, by the rules above; nullopt when no line gives one.
std::optional<std::string> dotenv_value(std::string_view text, std::string_view name);

}  // namespace qm::creds
