#pragma once
// Names of the submit pipe: "\\.\pipe\WordlarkImeSubmit-<process id>-<thread id>".
#include <cstdint>
#include <string>

namespace wordlark {

inline constexpr char kPipeNamespace[] = "\\\\.\\pipe\\";
inline constexpr char kSubmitPipeBase[] = "\\\\.\\pipe\\WordlarkImeSubmit";

inline std::string BuildSubmitPipeName(std::uint32_t processId, std::uint32_t threadId) {
    return std::string(kSubmitPipeBase) + "-" + std::to_string(processId) + "-" + std::to_string(threadId);
}

}  // namespace wordlark
