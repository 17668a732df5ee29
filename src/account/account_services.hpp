#pragma once
// The cloud account as the Coordinator calls it (session verification before a paid feature, usage metering),
// and the default of a build without it.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qm::account {

class AccountServices {
public:
    virtual ~AccountServices() = default;
    virtual std::expected<void, std::string> verify_commercial_session(std::string_view feature) = 0;
    virtual std::expected<void, std::string> meter_text_usage(std::string_view event_id, std::string_view task,
                                                              std::uint64_t input_chars,
                                                              std::uint64_t output_chars) = 0;
};

inline constexpr std::string_view kAccountUnavailable = "cloud account is not available in this build";

class UnavailableAccountServices final : public AccountServices {
public:
    std::expected<void, std::string> verify_commercial_session(std::string_view) override {
        return std::unexpected(std::string(kAccountUnavailable));
    }
    std::expected<void, std::string> meter_text_usage(std::string_view, std::string_view, std::uint64_t,
                                                      std::uint64_t) override {
        return std::unexpected(std::string(kAccountUnavailable));
    }
};

}  // namespace qm::account
