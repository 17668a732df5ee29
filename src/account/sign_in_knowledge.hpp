#pragma once
// The knowledge step of a sign-in: after the page hands over a new session, the medical workspace's knowledge
// documents are loaded and exchanged with the account service in seed-or-pull mode. The workspace provides the
// real step; a failure is only logged by the caller and never undoes the sign-in.
#include <expected>
#include <string>

#include "core/error.hpp"
#include "framework/app.hpp"

namespace qm::account {

class SignInKnowledgeSync {
public:
    virtual ~SignInKnowledgeSync() = default;
    // Loads the knowledge documents and synchronises them (seed-or-pull). The failure text of the load or of the
    // synchronisation, for the log.
    virtual TextStatus seed_or_pull(const framework::AppHandle& app) = 0;
};

inline constexpr const char* kKnowledgeSyncUnavailable = "knowledge synchronisation is not available in this build";

class UnavailableSignInKnowledgeSync final : public SignInKnowledgeSync {
public:
    TextStatus seed_or_pull(const framework::AppHandle&) override {
        return std::unexpected(std::string(kKnowledgeSyncUnavailable));
    }
};

}  // namespace qm::account
