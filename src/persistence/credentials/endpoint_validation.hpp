#pragma once
// The provider target of one kind ("llm" or "asr"), resolved from the active provider entry and checked before any
// request is sent: a URL with a host, no cloud-metadata, link-local, shared-address, unspecified or broadcast
// host, and https unless the host is local (localhost, loopback, private LAN).
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "persistence/credentials/creds_record.hpp"

namespace qm::creds {

struct ProviderCheckTarget {
    std::string endpoint;  // as stored
    std::string api_key;   // as stored; empty when none (allowed for "llm" only)
    HeaderMap extra_headers;
};

inline constexpr std::string_view kCloudMetadataHost = "metadata.google.internal";

// Errors: "unknown provider kind: {}", "API Key 为空", "Endpoint 为空", "endpointInvalid".
TextResult<ProviderCheckTarget> validate_llm_endpoint(std::string_view kind);

// The endpoint checks alone: true when the URL may be called.
bool endpoint_allowed(std::string_view endpoint);

// Whether a provider base URL points at this machine (localhost, 127.0.0.0/8, ::1); such clients use no proxy.
bool is_loopback_base_url(std::string_view url);

}  // namespace qm::creds
