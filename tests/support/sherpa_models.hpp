#pragma once
// Tiny recognition models made at test time by tests/support/make_sherpa_models.py with Debian's Python and its
// onnx package: a folder with model.int8.onnx and tokens.txt whose model always decodes to the given text.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace qm::testsupport {

// Runs the synthetic-model generator with Debian's Python; true when it succeeded.
inline bool make_synthetic_model(const std::string& kind, const std::filesystem::path& dir, const std::string& text,
                                 const std::string& extra = "") {
    const std::string script = std::string(QM_SOURCE_DIR) + "/tests/support/make_sherpa_models.py";
    const std::string cmd = "/usr/bin/python3 '" + script + "' " + kind + " '" + dir.string() + "' '" + text + "' " +
                            extra;
    return std::system(cmd.c_str()) == 0;
}

}  // namespace qm::testsupport
