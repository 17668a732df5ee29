#pragma once
// Update artifacts signed at test time by the real minisign: a key pair in a folder, the key and the signatures in
// the base64 form the updater's configuration and the release manifest carry.
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qm::testsupport {

inline std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string base64_of(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

class MinisignSigner {
public:
    explicit MinisignSigner(std::filesystem::path folder) : dir_(std::move(folder)) {
        run("minisign -G -W -f -p '" + (dir_ / "key.pub").string() + "' -s '" + (dir_ / "key.sec").string() + "'");
        public_key_b64 = base64_of(read_bytes(dir_ / "key.pub"));
    }
    // base64 of the signature file minisign writes for these bytes (kept in the folder under `name`), with
    // minisign's own trusted comment (a time stamp and "file:<name>") or the one given.
    std::string sign(std::string_view bytes, const std::string& name = "artifact",
                     const std::string& trusted_comment = "") const {
        const auto file = dir_ / name;
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        run("minisign -S -s '" + (dir_ / "key.sec").string() + "' -m '" + file.string() + "'" +
            (trusted_comment.empty() ? std::string() : " -t '" + trusted_comment + "'"));
        return base64_of(read_bytes(std::filesystem::path(file.string() + ".minisig")));
    }
    std::string public_key_b64;  // base64 of the whole public-key file

private:
    static void run(const std::string& command) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
    }
    std::filesystem::path dir_;
};

}  // namespace qm::testsupport
