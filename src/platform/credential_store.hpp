#pragma once
// The system credential store: secret texts kept per (service, user name). Windows keeps them in the Credential
// Manager; on Linux the Secret Service (through libsecret) holds them. An entry's secret is UTF-8 text of any
// length the store accepts (well beyond a few thousand characters).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qm::platform {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The secret of the entry, or nullopt when the store holds no such entry. Every other failure is an error.
    virtual Result<std::optional<std::string>> get_secret(std::string_view service, std::string_view user) = 0;
    // Creates or replaces the entry's secret.
    virtual Status set_secret(std::string_view service, std::string_view user, std::string_view secret) = 0;
    // Deletes the entry: true when it existed, false when the store held no such entry.
    virtual Result<bool> delete_secret(std::string_view service, std::string_view user) = 0;
    // The user names of every entry of the service (any order).
    virtual Result<std::vector<std::string>> list_users(std::string_view service) = 0;
};

// The store of this system: the Secret Service of the user's session (default collection).
std::shared_ptr<CredentialStore> make_system_credential_store();

}  // namespace qm::platform
