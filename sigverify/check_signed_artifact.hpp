#pragma once
// The whole work of tallyseal: check that an update artifact carries a valid minisign signature made with a key.
#include <span>
#include <string>

namespace qm::sigverify {

struct CheckOutcome {
    int exit_code = 0;
    std::string error_line;  // one line ending in "\n" for standard error; empty when the signature is good
};

inline constexpr std::string_view kUsageLine = "usage: tallyseal <artifact> <signature> <public-key-base64>";

// Runs the check on the arguments after the program name: artifact path, signature path, base64 public key.
// The first failure decides the outcome, in this order: arguments, artifact, signature file, key, signature
// decoding, verification.
CheckOutcome check_signed_artifact(std::span<const std::string> args);

}  // namespace qm::sigverify
