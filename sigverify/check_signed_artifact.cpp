#include "sigverify/check_signed_artifact.hpp"

#include <new>
#include <stdexcept>
#include <system_error>

#include "sigverify/file_input.hpp"
#include "sigverify/minisign.hpp"
#include "sigverify/utf8_text.hpp"

namespace qm::sigverify {
namespace {

CheckOutcome failure(std::string_view prefix, std::string_view text) {
    std::string line;
    line.reserve(prefix.size() + text.size() + 1);
    line.append(prefix).append(text).push_back('\n');
    return {1, std::move(line)};
}

CheckOutcome check_unguarded(std::span<const std::string> args);

}  // namespace

CheckOutcome check_signed_artifact(std::span<const std::string> args) {
    // A signature file can be large enough that copies of its trusted comment exhaust memory: that is one more
    // failed check, reported on its line like the others.
    try {
        return check_unguarded(args);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return failure("updater signature verification failed: ",
                   std::make_error_code(std::errc::not_enough_memory).message());
}

namespace {

CheckOutcome check_unguarded(std::span<const std::string> args) {
    if (args.size() != 3) return failure(kUsageLine, "");
    const std::string& artifact_path = args[0];
    const std::string& signature_path = args[1];
    const std::string& public_key_text = args[2];

    if (!init_crypto()) return failure("updater signature verification failed: ", "libsodium could not start");

    // The artifact is only ever checked through its digest (legacy signatures over the raw file are refused), so
    // it is hashed while it is read rather than held in memory.
    const auto digest = digest_file(artifact_path);
    if (!digest) return failure("read artifact: ", digest.error().message());

    const auto signature_bytes = read_whole_file(signature_path);
    if (!signature_bytes) return failure("read signature: ", signature_bytes.error().message());
    if (!is_valid_utf8(*signature_bytes)) {
        return failure("read signature: ", "stream did not contain valid UTF-8");
    }

    const auto key = PublicKey::decode(public_key_text);
    if (!key) return failure("parse updater public key: ", verifier_text(key.error()));

    const auto signature = Signature::decode(trim_unicode_whitespace(*signature_bytes));
    if (!signature) return failure("decode updater signature: ", verifier_text(signature.error()));

    const auto verified = verify_prehashed(*key, *signature, *digest);
    if (!verified) return failure("updater signature verification failed: ", verifier_text(verified.error()));
    return {};
}

}  // namespace

}  // namespace qm::sigverify
