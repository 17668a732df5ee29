// What the shell hands the pages: the account service's address in their boot configuration and in the pages'
// content-security policy, from FERNCAST_API_BASE or the built-in address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "lib/app/app_config.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qm;

std::vector<std::string> connect_sources(const framework::AppConfig& config) {
    for (const auto& d : config.csp)
        if (d.name == "connect-src") return d.sources;
    return {};
}

TEST(PageBootConfig, CarriesTheAccountServiceAddressTheProgramUses) {
    struct Case {
        std::optional<std::string> env;
        std::string boot;
        std::optional<std::string> connect;
    };
    const std::vector<Case> cases = {
        {std::nullopt, R"({"accountApiBase":"https://api.ferncast.cn"})", "https://api.ferncast.cn"},
        {"   ", R"({"accountApiBase":"https://api.ferncast.cn"})", "https://api.ferncast.cn"},
        {"  http://127.0.0.1:5555//  ", R"({"accountApiBase":"http://127.0.0.1:5555"})", "http://127.0.0.1:5555"},
        {"http://127.0.0.1:5555/api/", R"({"accountApiBase":"http://127.0.0.1:5555/api"})", "http://127.0.0.1:5555"},
        {"http://[::1]:5555/api", R"({"accountApiBase":"http://[::1]:5555/api"})", "http://[::1]:5555"},
        {"https://Accounts.Example.COM/v2/", R"({"accountApiBase":"https://Accounts.Example.COM/v2"})",
         "https://accounts.example.com"},
        // A value that would break the policy header stays out of it; the pages still get it as data.
        {"http://x'; script-src *", R"({"accountApiBase":"http://x'; script-src *"})", std::nullopt},
        // An address without a scheme names no origin: nothing joins the policy.
        {"127.0.0.1:5555", R"({"accountApiBase":"127.0.0.1:5555"})", std::nullopt},
    };
    for (const auto& c : cases) {
        testsupport::ScopedEnv env("FERNCAST_API_BASE", c.env);
        auto config = shell::make_app_config();
        EXPECT_EQ(config.page_boot_config, c.boot) << c.env.value_or("<unset>");
        auto sources = connect_sources(config);
        if (c.connect) {
            EXPECT_THAT(sources, ::testing::Contains(*c.connect)) << c.boot;
            EXPECT_EQ(std::count(sources.begin(), sources.end(), *c.connect), 1) << c.boot;
        }
        for (const auto& s : sources) {
            EXPECT_EQ(s.find(';'), std::string::npos) << s;
            if (!c.connect && c.env) {
                EXPECT_EQ(s.find("5555"), std::string::npos) << s;
            }
        }
    }
}

TEST(PagePolicy, NamesNoDevelopmentServer) {
    auto config = shell::make_app_config();
    for (const auto& d : config.csp)
        for (const auto& s : d.sources) EXPECT_EQ(s.find("localhost:"), std::string::npos) << d.name << " " << s;
    EXPECT_THAT(connect_sources(config), ::testing::Contains("'self'"));
}

}  // namespace

namespace {

// The two windows the program declares, as the pages and the native capsule look-up know them: the label, the
// page, the title and the size of each, and the windows the default permission set covers.
TEST(DeclaredWindows, MainAndCapsuleKeepTheirLabelsPagesAndTitles) {
    struct Expected {
        const char* label;
        const char* url;
        const char* title;
        qm::framework::LogicalSize size;
    };
    const Expected expected[] = {{"main", "index.html", "青禾智语输入法", {1240, 800}},
                                 {"capsule", "index.html?window=capsule", "青禾智语输入法胶囊", {220, 110}}};
    const auto windows = qm::shell::declared_windows();
    ASSERT_EQ(windows.size(), std::size(expected));
    for (std::size_t i = 0; i < windows.size(); ++i) {
        SCOPED_TRACE(expected[i].label);
        EXPECT_EQ(windows[i].label, expected[i].label);
        EXPECT_EQ(windows[i].url, expected[i].url);
        EXPECT_EQ(windows[i].title, expected[i].title);
        EXPECT_EQ(windows[i].size, expected[i].size);
    }
    const auto permissions = qm::shell::window_permissions();
    ASSERT_EQ(permissions.size(), 1u);
    EXPECT_EQ(permissions[0].windows, (std::vector<std::string>{"capsule", "main", "qa"}));
}

}  // namespace
