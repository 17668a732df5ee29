#pragma once
// Fake agent programs for the tests, written into a test's folder as shell scripts: each records its arguments,
// its standard input and OPENCODE_CONFIG_CONTENT into files beside it, then behaves as FAKE_MODE says.
#include <filesystem>
#include <string>

namespace qm::agent::testing {

// Writes `body` after a "#!/bin/sh" line into `path` and makes it executable; the path.
std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body);
// The whole file, empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The command-line agent speaking stream-json.
extern const char* const kFakeCli;
// opencode speaking its JSON lines.
extern const char* const kFakeOpencode;

}  // namespace qm::agent::testing
