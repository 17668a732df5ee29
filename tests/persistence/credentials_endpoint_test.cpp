#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/credentials_fixture.hpp"
#include "persistence/credentials/credential_keys.hpp"
#include "persistence/credentials/endpoint_validation.hpp"
#include "persistence/credentials/provider_endpoints.hpp"
#include "platform/web_url.hpp"

namespace qm::creds {
namespace {

using testing_support::VaultTest;
using K = CredentialKey;

enum class Expect { AnyScheme, HttpsOnly, Refused };

struct HostCase {
    const char* host;  // as written in the URL
    Expect expect;
};

TEST(EndpointHosts, Matrix) {
    const HostCase cases[] = {
        {"127.0.0.1", Expect::AnyScheme},          {"10.1.2.3", Expect::AnyScheme},
        {"172.31.255.1", Expect::AnyScheme},       {"192.168.1.20", Expect::AnyScheme},
        {"LOCALHOST", Expect::AnyScheme},          {"[::1]", Expect::AnyScheme},
        {"[fd12::1]", Expect::AnyScheme},          {"[::ffff:192.168.0.9]", Expect::AnyScheme},
        {"2130706433", Expect::AnyScheme},         {"0x7f.1", Expect::AnyScheme},
        {"%31%32%37.0.0.1", Expect::AnyScheme},    {"ｌｏｃａｌｈｏｓｔ", Expect::AnyScheme},
        {"172.32.0.1", Expect::HttpsOnly},         {"192.169.0.1", Expect::HttpsOnly},
        {"11.0.0.1", Expect::HttpsOnly},           {"100.128.0.1", Expect::HttpsOnly},
        {"224.0.0.1", Expect::HttpsOnly},          {"192.0.2.1", Expect::HttpsOnly},
        {"[fec0::1]", Expect::HttpsOnly},          {"api.example.com", Expect::HttpsOnly},
        {"localhost.", Expect::HttpsOnly},         {"a.localhost", Expect::HttpsOnly},
        {"0.1.2.3", Expect::HttpsOnly},            {"[2001:db8::1]", Expect::HttpsOnly},
        {"例子.测试", Expect::HttpsOnly},
        {"169.254.10.1", Expect::Refused},         {"100.64.0.1", Expect::Refused},
        {"100.127.255.255", Expect::Refused},      {"0.0.0.0", Expect::Refused},
        {"255.255.255.255", Expect::Refused},      {"[fe80::1]", Expect::Refused},
        {"[febf::1]", Expect::Refused},            {"[::]", Expect::Refused},
        {"[::ffff:169.254.1.1]", Expect::Refused}, {"169.254.169.254.nip.io", Expect::Refused},
        {"metadata.google.internal", Expect::Refused}, {"METADATA.google.internal.", Expect::Refused},
        {"0xA9FEA9FE", Expect::Refused},
    };
    for (const auto& c : cases) {
        for (const char* scheme : {"https", "http", "ws", "ftp"}) {
            std::string url = std::string(scheme) + "://" + c.host + ":8080/v1?q=1";
            bool expected =
                c.expect == Expect::AnyScheme || (c.expect == Expect::HttpsOnly && scheme == std::string("https"));
            EXPECT_EQ(endpoint_allowed(url), expected) << url;
        }
    }
}

TEST(EndpointHosts, MalformedUrlsAreRefused) {
    for (const char* bad : {"api.example.com/v1", "mailto:someone@example.com", "https://", "https://exa mple.com",
                            "http://[::1", "https://host:99999/", "https://host:8a/", "wss://api.example.com",
                            "https://user@/x", "https://a%25b.com"})
        EXPECT_FALSE(endpoint_allowed(bad)) << bad;
    EXPECT_TRUE(endpoint_allowed("  https://api.example.com/v1  "));
    EXPECT_TRUE(endpoint_allowed("https:\\\\api.example.com"));
    EXPECT_TRUE(endpoint_allowed("HTTPS://user:pw@Api.Example.com/v1"));
}

TEST(EndpointHosts, WebUrlSerialisesHosts) {
    struct Case {
        const char* url;
        const char* host;
    } cases[] = {
        {"http://0x7f.1/", "127.0.0.1"},
        {"http://[0:0:0:0:0:ffff:c0a8:9]/", "[::ffff:c0a8:9]"},
        {"http://[::ffff:192.168.0.9]/", "[::ffff:c0a8:9]"},
        {"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]"},
        {"HTTP://Ex%41mple.COM/", "example.com"},
        {"foo://Opaque.Host/", "Opaque.Host"},
    };
    for (const auto& c : cases) {
        auto url = platform::parse_web_url(c.url);
        ASSERT_TRUE(url && url->host) << c.url;
        EXPECT_EQ(*url->host, c.host) << c.url;
    }
    EXPECT_FALSE(platform::parse_web_url("mailto:x@y")->host);
    EXPECT_FALSE(platform::parse_web_url("http://1.2.3.4.5/"));
    EXPECT_FALSE(platform::parse_web_url("http://256.0.0.1/"));
    // A Punycode label must decode to something: an empty or broken one is no host.
    for (const char* bad : {"https://xn--/", "https://a.xn--.com/", "https://XN--/", "https://xn--zz/"})
        EXPECT_FALSE(platform::parse_web_url(bad)) << bad;
    EXPECT_EQ(*platform::parse_web_url("https://xn--nxasmq6b.com/")->host, "xn--nxasmq6b.com");
}

// The origin the pages' policy allows for the account service and the root the network check asks for.
TEST(EndpointHosts, WebOriginOfABaseUrl) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://api.ferncast.cn", "https://api.ferncast.cn"},
        {"http://127.0.0.1:5555/api", "http://127.0.0.1:5555"},
        {"  http://127.0.0.1:5555//  ", "http://127.0.0.1:5555"},
        {"https://h:443/v1?x=1#f", "https://h:443"},
        {"HTTP://User:Pw@Api.Example.COM/v1", "http://api.example.com"},
        {"http://[::1]:8787/", "http://[::1]:8787"},
        {"https://ark.cn-beijing.volces.com/v1", "https://ark.cn-beijing.volces.com"},
        {"127.0.0.1:5555", std::nullopt},     // no scheme: "127.0.0.1" is no scheme name, so no URL
        {"localhost:5555", std::nullopt},     // "localhost" taken as the scheme, with no host
        {"api.ferncast.cn/v1", std::nullopt},
        {"http://", std::nullopt},
        {"mailto:x@y", std::nullopt},
        {"http://x'; script-src *", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(platform::web_origin(in), out) << in;
    EXPECT_EQ(platform::web_origin(kArkDefaultBaseUrl), "https://ark.cn-beijing.volces.com");
}

TEST(LoopbackBaseUrl, OnlyThisMachine) {
    for (const char* yes : {" http://localhost:11434/v1 ", "http://LocalHost", "http://127.9.9.9", "http://[::1]:80"})
        EXPECT_TRUE(is_loopback_base_url(yes)) << yes;
    for (const char* no : {"http://a.localhost", "http://10.0.0.1", "not a url", "mailto:x", "http://[::2]"})
        EXPECT_FALSE(is_loopback_base_url(no)) << no;
}

class EndpointValidation : public VaultTest {
protected:
    void set(std::initializer_list<std::pair<K, std::string>> values, std::string llm = "custom") {
        CredsRoot r = empty_creds_root();
        r.active.llm = llm;
        r.active.asr = "whisper";
        for (const auto& [k, v] : values) set_credential_field(r, k, v);
        ASSERT_TRUE(vault->write_credentials_vault(r));
    }
};

TEST_F(EndpointValidation, KindsKeysAndEndpointsInOrder) {
    EXPECT_EQ(validate_llm_endpoint("LLM").error(), "unknown provider kind: LLM");
    EXPECT_EQ(validate_llm_endpoint(" llm").error(), "unknown provider kind:  llm");

    set({{K::AsrApiKey, "  "}, {K::ArkModelId, "m"}});
    EXPECT_EQ(validate_llm_endpoint("asr").error(), "API Key 为空");
    set({{K::AsrApiKey, "k"}, {K::AsrEndpoint, "  "}, {K::ArkModelId, "m"}});
    EXPECT_EQ(validate_llm_endpoint("asr").error(), "Endpoint 为空");
    EXPECT_EQ(validate_llm_endpoint("llm").error(), "Endpoint 为空");
    set({{K::AsrApiKey, "k"}, {K::AsrEndpoint, "http://example.com"}});
    EXPECT_EQ(validate_llm_endpoint("asr").error(), "endpointInvalid");

    set({{K::ArkEndpoint, " http://192.168.1.5:8000/v1 "}});
    auto lan = validate_llm_endpoint("llm");
    ASSERT_TRUE(lan) << lan.error();
    EXPECT_EQ(lan->endpoint, " http://192.168.1.5:8000/v1 ");
    EXPECT_EQ(lan->api_key, "");

    CredsRoot r = *vault->cached();
    r.providers.llm["custom"].extra_headers = HeaderMap{{"X-A", "1"}};
    ASSERT_TRUE(vault->write_credentials_vault(r));
    EXPECT_EQ(validate_llm_endpoint("llm")->extra_headers, (HeaderMap{{"X-A", "1"}}));
}

}  // namespace
}  // namespace qm::creds
