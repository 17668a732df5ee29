// The credential store on Linux: the Secret Service of the session bus, through libsecret. An entry is an item
// with the attributes "service" and "username" in the default collection (the login keyring).
#include <libsecret/secret.h>

#include <fmt/format.h>

#include "platform/credential_store.hpp"

namespace qm::platform {
namespace {

const SecretSchema* entry_schema() {
    // The generic schema name lets items stored by other tools (secret-tool) under the same attributes match.
    static const SecretSchema schema = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

// Takes the GError and turns it into an error with the given context.
Error take_error(GError* error, std::string_view what) {
    std::string text = error && error->message ? error->message : "unknown Secret Service error";
    if (error) g_error_free(error);
    return Error(fmt::format("{}: {}", what, text));
}

class SecretServiceStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> get_secret(std::string_view service, std::string_view user) override {
        std::string s(service), u(user);
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(entry_schema(), nullptr, &error, "service", s.c_str(),
                                                    "username", u.c_str(), nullptr);
        if (error) {
            if (secret) secret_password_free(secret);
            return std::unexpected(take_error(error, "Secret Service lookup failed"));
        }
        if (!secret) return std::optional<std::string>{};
        std::optional<std::string> out{std::string(secret)};
        secret_password_free(secret);
        return out;
    }

    Status set_secret(std::string_view service, std::string_view user, std::string_view secret) override {
        std::string s(service), u(user), value(secret);
        std::string label = fmt::format("{}/{}", s, u);
        GError* error = nullptr;
        gboolean ok = secret_password_store_sync(entry_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 value.c_str(), nullptr, &error, "service", s.c_str(), "username",
                                                 u.c_str(), nullptr);
        if (error || !ok) return std::unexpected(take_error(error, "Secret Service store failed"));
        return {};
    }

    Result<bool> delete_secret(std::string_view service, std::string_view user) override {
        std::string s(service), u(user);
        GError* error = nullptr;
        gboolean removed = secret_password_clear_sync(entry_schema(), nullptr, &error, "service", s.c_str(),
                                                      "username", u.c_str(), nullptr);
        if (error) return std::unexpected(take_error(error, "Secret Service delete failed"));
        return removed == TRUE;
    }

    Result<std::vector<std::string>> list_users(std::string_view service) override {
        std::string s(service);
        GError* error = nullptr;
        GList* items = secret_password_search_sync(entry_schema(), SECRET_SEARCH_ALL, nullptr, &error, "service",
                                                   s.c_str(), nullptr);
        if (error) {
            g_list_free_full(items, g_object_unref);
            return std::unexpected(take_error(error, "Secret Service search failed"));
        }
        std::vector<std::string> users;
        for (GList* l = items; l; l = l->next) {
            GHashTable* attributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(l->data));
            if (!attributes) continue;
            auto* name = static_cast<const char*>(g_hash_table_lookup(attributes, "username"));
            if (name) users.emplace_back(name);
            g_hash_table_unref(attributes);
        }
        g_list_free_full(items, g_object_unref);
        return users;
    }
};

}  // namespace

std::shared_ptr<CredentialStore> make_system_credential_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace qm::platform
