// The identity provider file: what a good file gives, that every bad field is named in the
// error (and the secret never is), and how token specs map to token requests.
#include "webservices/oidc/OidcProviderConfig.h"

#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace {

using namespace Quorvane::Oidc;

// Parses two texts into the same config object: first a rich one, then a minimal one. Reusing the
// object makes the second half a check on leftovers too, since a secret, scope list or time limit
// kept from the first parse would fail it.
TEST(ProviderConfigTest, FullFileAndDefaults) {
    OidcProviderConfig config;
    std::string error;
    // ASSERT rather than EXPECT, because the field checks below mean nothing after a refused text.
    // The error is streamed so that a failure shows which field was refused.
    ASSERT_TRUE(ParseOidcProviderConfig(R"({
        "issuer": "https://id.example.test/realms/a",
        "clientId": "desk",
        "clientSecret": "s3cret",
        "scopes": ["openid", "email"],
        "extraAuthorizationParameters": {"prompt": "login", "access_type": "offline"},
        "tokenSpecs": {
            "files": {"scopes": ["files.read"], "resource": "https://files.example.test"},
            "api": {"audience": "api://x", "grant": "token_exchange"}
        },
        "browserCommand": ["/opt/my browser/run", "--new-window"],
        "timeoutSeconds": 12,
        "postLogoutRedirectUri": "http://127.0.0.1/bye"
    })",
                                        config, error))
        << error;
    EXPECT_EQ(config.issuer, "https://id.example.test/realms/a");
    EXPECT_TRUE(config.IsConfidential());
    // The scopes are joined in the file's order with one space between them, the form in which
    // OAuth sends a scope list.
    EXPECT_EQ(config.ScopeText(), "openid email");
    ASSERT_EQ(config.extraAuthorizationParameters.size(), 2u);
    // Looked up by name, so the check does not depend on the order in which the parser stores the
    // members of the JSON object.
    EXPECT_NE(FindParameter(config.extraAuthorizationParameters, "access_type"), nullptr);
    ASSERT_EQ(config.tokenSpecs.size(), 2u);
    // In the array form an element is one argument exactly as written, so the space in "/opt/my
    // browser/run" does not split the path. The string form further down is split at spaces, so a
    // path with a space needs the array.
    EXPECT_EQ(config.browserCommand, (std::vector<std::string>{"/opt/my browser/run", "--new-window"}));
    EXPECT_EQ(config.timeoutSeconds, 12);

    // Plain http is accepted for this issuer because its host is the loopback address; the same
    // scheme with id.example.test is refused in ErrorsNameTheField.
    ASSERT_TRUE(ParseOidcProviderConfig(
        R"({"issuer": "http://127.0.0.1:8080", "clientId": "c", "browserCommand": "firefox  --private-window"})",
        config, error))
        << error;
    // The first parse left "openid email", a client secret and 12 seconds in this object. A text
    // without those members has to bring back the defaults, not keep the old values.
    EXPECT_EQ(config.scopes, DefaultScopes());
    EXPECT_FALSE(config.IsConfidential());
    // The two spaces in "firefox  --private-window" count as one separator, so no empty argument
    // reaches the browser.
    EXPECT_EQ(config.browserCommand, (std::vector<std::string>{"firefox", "--private-window"}));
    EXPECT_EQ(config.timeoutSeconds, 30);
}

// Apart from the text that is no object, the rows are one fault away from the smallest valid file
// (an issuer and a clientId), so the error can be traced to that fault. Keep new rows that way:
// with two faults, the test would depend on which one the parser reports first.
TEST(ProviderConfigTest, ErrorsNameTheField) {
    struct Case {
        const char* text;
        // The quotes belong to the expected text: "clientSecret" with its closing quote does not
        // match an error about "clientSecrets". Nested members are named by their dotted path, as
        // in "tokenSpecs.a.grant".
        const char* field;  // must appear in the error
    };
    // Unknown members are errors, not ignored: "scope" inside a token spec and "clientSecrets" at
    // the top are both refused, so a misspelling cannot silently drop a setting. The scopes must
    // include "openid", and "a b" is refused as one scope because it would read as two once the
    // list is joined with spaces.
    const Case cases[] = {
        {R"([1])", "JSON object"},
        {R"({"clientId": "c"})", "\"issuer\""},
        {R"({"issuer": 5, "clientId": "c"})", "\"issuer\""},
        {R"({"issuer": "http://id.example.test", "clientId": "c"})", "\"issuer\""},
        {R"({"issuer": "https://id.example.test?x=1", "clientId": "c"})", "\"issuer\""},
        {R"({"issuer": "ftp://id.example.test", "clientId": "c"})", "\"issuer\""},
        {R"({"issuer": "https://id.example.test"})", "\"clientId\""},
        {R"({"issuer": "https://id.example.test", "clientId": ""})", "\"clientId\""},
        {R"({"issuer": "https://id.example.test", "clientId": "c", "clientSecret": 1})", "\"clientSecret\""},
        {R"({"issuer": "https://id.example.test", "clientId": "c", "scopes": "openid"})", "\"scopes\""},
        {R"({"issuer": "https://id.example.test", "clientId": "c", "scopes": ["email"]})", "\"scopes\""},
        {R"({"issuer": "https://id.example.test", "clientId": "c", "scopes": ["openid", "a b"]})",
         "\"scopes\""},
        {R"({"issuer": "https://id.example.test", "clientId": "c", "extraAuthorizationParameters": []})",
         "\"extraAuthorizationParameters\""},
        {R"({"issuer": "https://id.example.test", "clientId": "c", "extraAuthorizationParameters": {"state": "x"}})",
         "\"extraAuthorizationParameters.state\""},
        {R"({"issuer": "https://id.example.test", "clientId": "c", "extraAuthorizationParameters": {"prompt": 1}})",
         "\"extraAuthorizationParameters.prompt\""},
        {R"({"issuer": "https://id.example.test", "clientId": "c", "tokenSpecs": {"a": {"grant": "password"}}})",
         "\"tokenSpecs.a.grant\""},
        {R"({"issuer": "https://id.example.test", "clientId": "c", "tokenSpecs": {"a": {"scope": "x"}}})",
         "\"tokenSpecs.a.scope\""},
        {R"({"issuer": "https://id.example.test", "clientId": "c", "tokenSpecs": {"a": 1}})",
         "\"tokenSpecs.a\""},
        {R"({"issuer": "https://id.example.test", "clientId": "c", "browserCommand": []})",
         "\"browserCommand\""},
        {R"({"issuer": "https://id.example.test", "clientId": "c", "browserCommand": "  "})",
         "\"browserCommand\""},
        {R"({"issuer": "https://id.example.test", "clientId": "c", "browserCommand": ["x", 2]})",
         "\"browserCommand\""},
        {R"({"issuer": "https://id.example.test", "clientId": "c", "timeoutSeconds": 0})",
         "\"timeoutSeconds\""},
        {R"({"issuer": "https://id.example.test", "clientId": "c", "timeoutSeconds": "30"})",
         "\"timeoutSeconds\""},
        // Numbers beyond a 64-bit integer, and a member name that would break the line.
        {R"({"issuer": "https://id.example.test", "clientId": "c", "timeoutSeconds": 18446744073709551615})",
         "\"timeoutSeconds\""},
        {R"({"issuer": "https://id.example.test", "clientId": "c", "timeoutSeconds": 1e19})",
         "\"timeoutSeconds\""},
        {R"({"issuer": "https://id.example.test", "clientId": "c", "client\nSecret": "s3cret"})",
         "\"client Secret\""},
        {R"({"issuer": "https://id.example.test", "clientId": "c", "clientSecrets": "s3cret"})",
         "\"clientSecrets\""},
    };
    for (const Case& c : cases) {
        // A fresh config and error for each row, so that a message left by an earlier row cannot
        // satisfy the search for this one.
        OidcProviderConfig config;
        std::string error;
        EXPECT_FALSE(ParseOidcProviderConfig(c.text, config, error)) << c.text;
        EXPECT_NE(error.find(c.field), std::string::npos) << c.text << " -> " << error;
        // This matters for the last two rows, where the secret stands under a misspelled member
        // name: the error quotes the unknown name but must leave out its value.
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
        // The JSON escape in "client\nSecret" decodes to a real line feed, which the error shows
        // as a space. The lambda takes unsigned char because a plain char may be signed, and a
        // UTF-8 byte such as 0xC3 would then be negative and pass for a control character.
        EXPECT_TRUE(std::none_of(error.begin(), error.end(),
                                 [](unsigned char ch) { return ch < 0x20 || ch == 0x7F; }))
            << "not one line: " << error;
    }
}

// The pinned redirect URI: what is taken (as written, with its port and path) and why the rest
// is refused. Without the member the listener picks a port.
TEST(ProviderConfigTest, RedirectUri) {
    struct Case {
        const char* uri;
        // Zero is free to mark a refusal because port 0 is itself refused, as one of the rows
        // checks.
        int port;          // 0: refused
        const char* path;  // taken: the path served; refused: a piece of the error
    };
    // Scheme and host are matched without regard to case, and a URI without a path is served at
    // "/". Ports 1 and 65535 are the two ends of the range and 65536 is the first number past it;
    // 99999999999 does not even fit in 32 bits. A sign or a leading zero is refused even where the
    // number would be in range, as with "+80" and "01737".
    const Case cases[] = {
        {"http://127.0.0.1:53682/callback", 53682, "/callback"},
        {"http://localhost:8400/oauth2/done", 8400, "/oauth2/done"},
        {"HTTP://LocalHost:1", 1, "/"},
        {"http://127.0.0.1:65535/a-b_c.d~e/", 65535, "/a-b_c.d~e/"},
        {"https://127.0.0.1:53682/callback", 0, "speaks no TLS"},
        {"ftp://127.0.0.1:53682/callback", 0, "http URI"},
        {"127.0.0.1:53682/callback", 0, "http URI"},
        {"http://id.example.test:53682/callback", 0, "127.0.0.1 or localhost"},
        {"http://[::1]:53682/callback", 0, "127.0.0.1 or localhost"},
        {"http://127.0.0.2:53682/callback", 0, "127.0.0.1 or localhost"},
        {"http://0.0.0.0:53682/callback", 0, "127.0.0.1 or localhost"},
        {"http://127.0.0.1/callback", 0, "its port"},
        {"http://127.0.0.1:/callback", 0, "its port"},
        {"http://127.0.0.1:0/callback", 0, "1 to 65535"},
        {"http://127.0.0.1:65536/callback", 0, "1 to 65535"},
        {"http://127.0.0.1:99999999999/callback", 0, "1 to 65535"},
        {"http://127.0.0.1:+80/callback", 0, "1 to 65535"},
        {"http://localhost:01737/callback", 0, "1 to 65535"},
        {"http://127.0.0.1:53682/callback?x=1", 0, "query or fragment"},
        {"http://127.0.0.1:53682/callback#top", 0, "query or fragment"},
        {"http://me@127.0.0.1:53682/callback", 0, "user name"},
        {"http://127.0.0.1:53682/call%20back", 0, "the path"},
        {"http://127.0.0.1:53682/call back", 0, "the path"},
    };
    for (const Case& c : cases) {
        // The URI is pasted into the JSON text without escaping. That works while no row holds a
        // double quote or a backslash; a row with either would test the JSON parser instead.
        const std::string text = std::string(R"({"issuer": "https://id.example.test", "clientId": "c", "redirectUri": ")") +
                                 c.uri + "\"}";
        OidcProviderConfig config;
        std::string error;
        const bool ok = ParseOidcProviderConfig(text, config, error);
        EXPECT_EQ(ok, c.port != 0) << c.uri << " -> " << error;
        if (ok) {
            EXPECT_EQ(config.redirect.uri, c.uri);
            EXPECT_EQ(config.redirect.port, c.port) << c.uri;
            EXPECT_EQ(config.redirect.path, c.path) << c.uri;
            // With a pinned URI the port passed in is ignored. 4242 is used by none of the rows,
            // so a URI rebuilt from the argument would show.
            EXPECT_EQ(config.redirect.UriFor(4242), c.uri);
        } else {
            EXPECT_NE(error.find("field \"redirectUri\": "), std::string::npos) << error;
            EXPECT_NE(error.find(c.path), std::string::npos) << c.uri << " -> " << error;
        }
    }
    // An empty string is refused like a wrong type; it does not count as leaving the member out.
    for (const char* bad : {R"("redirectUri": 53682)", R"("redirectUri": "")"}) {
        OidcProviderConfig config;
        std::string error;
        EXPECT_FALSE(ParseOidcProviderConfig(
            std::string(R"({"issuer": "https://id.example.test", "clientId": "c", )") + bad + "}", config, error));
        EXPECT_NE(error.find("\"redirectUri\""), std::string::npos) << error;
    }
    OidcProviderConfig config;
    std::string error;
    ASSERT_TRUE(ParseOidcProviderConfig(R"({"issuer": "https://id.example.test", "clientId": "c"})", config, error));
    EXPECT_TRUE(config.redirect.uri.empty());
    EXPECT_EQ(config.redirect.port, 0);
    EXPECT_EQ(config.redirect.UriFor(4242), "http://127.0.0.1:4242/callback");
}

// Why a file cannot be used, in one line that leaves naming the file to the caller: the
// system's reason for a file that cannot be read, the place of a JSON syntax error.
TEST(ProviderConfigTest, LoadSaysWhyAFileCannotBeUsed) {
    const std::string dir = QvTest::MakeTempDir("oidc-config");
    const struct {
        // The empty name makes the path the temporary directory itself, which gives the "Is a
        // directory" row.
        const char* name;
        const char* text;  // null: `name` is not a file of that text
        const char* expected;
    } cases[] = {
        {"missing.json", nullptr, "cannot be read: No such file or directory"},
        {"", nullptr, "cannot be read: Is a directory"},
        {"missing-comma.json", "{\n  \"issuer\": \"https://id.example.test\"\n  \"clientId\": \"c\"\n}",
         "line 3, column 3: Missing ',' or '}' in object declaration"},
        {"trailing-comma.json", "{\"issuer\": \"https://id.example.test\", \"clientId\": \"c\",\n}",
         "line 2, column 1: Missing '}' or object member name"},
        {"trailing-comma-in-array.json",
         "{\"issuer\": \"https://id.example.test\", \"clientId\": \"c\",\n \"scopes\": [\"openid\",]}",
         "line 2, column 22: "},
        {"two-values.json", "{\"issuer\": \"https://id.example.test\", \"clientId\": \"c\"} {}", "line 1, column "},
        {"repeated.json", "{\"issuer\": \"https://a.example.test\", \"issuer\": \"https://b.example.test\"}",
         "Duplicate key"},
        // The quoted name holds control characters (a NUL and a line feed): shown escaped.
        {"repeated-odd-name.json", "{\"a\\u0000\\nb\": 1, \"a\\u0000\\nb\": 2}", "Duplicate key: 'a\\x00\\x0ab'"},
        {"array.json", "[]", "holds no JSON object"},
        {"no-client.json", "{\"issuer\": \"https://id.example.test\"}", "\"clientId\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        // The stream is a temporary, destroyed at the end of this statement, so the text is
        // flushed and the file closed before it is loaded.
        if (c.text)
            std::ofstream(path) << c.text;
        OidcProviderConfig config;
        std::string error;
        EXPECT_FALSE(LoadOidcProviderConfig(path, config, error));
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        EXPECT_EQ(error.find(dir), std::string::npos) << "the caller names the file: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(ProviderConfigTest, TokenSpecsMapToRequests) {
    OidcProviderConfig config;
    std::string error;
    ASSERT_TRUE(ParseOidcProviderConfig(R"({
        "issuer": "https://id.example.test", "clientId": "c",
        "tokenSpecs": {
            "files": {"scopes": ["files.read", "files.write"], "resource": "https://files.example.test"},
            "api": {"audience": "api://x", "grant": "token_exchange"},
            "bare": {}
        }
    })",
                                        config, error))
        << error;

    // The name, scope and audience are the arguments of the call; the remaining members are the
    // request expected from it.
    struct Case {
        const char* name;
        const char* scope;
        const char* audience;
        std::vector<std::string> scopes;
        std::string expectAudience;
        std::string resource;
        TokenGrant grant;
    };
    // In the "files" row the audience "aud" is dropped although the mapping names only a resource:
    // naming either one replaces both. "bare" names neither, so "aud" stays. Scope texts are split
    // at runs of spaces, so " read  write " gives two scopes and no empty ones.
    const Case cases[] = {
        // The file's mapping wins over what the product asked for.
        {"files",
         "other",
         "aud",
         {"files.read", "files.write"},
         "",
         "https://files.example.test",
         TokenGrant::kRefresh},
        // A mapping without scopes takes the token spec's own.
        {"api", "a b", "", {"a", "b"}, "api://x", "", TokenGrant::kTokenExchange},
        {"bare", "x", "aud", {"x"}, "aud", "", TokenGrant::kRefresh},
        // No mapping: the token spec's scope and audience with the refresh grant.
        {"unmapped", " read  write ", "aud", {"read", "write"}, "aud", "", TokenGrant::kRefresh},
        {"", "", "", {}, "", "", TokenGrant::kRefresh},
    };
    for (const Case& c : cases) {
        const TokenRequest r = ResolveTokenRequest(config, c.name, c.scope, c.audience);
        EXPECT_EQ(r.scopes, c.scopes) << c.name;
        EXPECT_EQ(r.audience, c.expectAudience) << c.name;
        EXPECT_EQ(r.resource, c.resource) << c.name;
        EXPECT_EQ(r.grant, c.grant) << c.name;
    }
    // A request is the default one when nothing particular is asked for. The name alone does not
    // change that, as the "unmapped" call shows.
    EXPECT_TRUE(ResolveTokenRequest(config, "", "", "").IsDefault());
    EXPECT_TRUE(ResolveTokenRequest(config, "unmapped", "", "").IsDefault());
    // The token spec's resource, unless the file's mapping names its own audience or resource.
    const std::string specResource = "https://spec.example.test";
    EXPECT_EQ(ResolveTokenRequest(config, "unmapped", "", "", specResource).resource, specResource);
    EXPECT_FALSE(ResolveTokenRequest(config, "unmapped", "", "", specResource).IsDefault());
    EXPECT_EQ(ResolveTokenRequest(config, "bare", "x", "aud", specResource).resource, specResource);
    EXPECT_EQ(ResolveTokenRequest(config, "files", "", "", specResource).resource, "https://files.example.test");
    // The "api" mapping names only an audience, yet that is enough to discard the token spec's
    // resource.
    EXPECT_EQ(ResolveTokenRequest(config, "api", "", "", specResource).resource, "");

    // Cache keys: scope order does not matter; anything else does.
    TokenRequest a = ResolveTokenRequest(config, "x", "read write", "");
    // The names "x" and "y" differ as well and neither is mapped, so equal keys also show that the
    // name is not part of the key.
    TokenRequest b = ResolveTokenRequest(config, "y", "write read", "");
    EXPECT_EQ(a.CacheKey(), b.CacheKey());
    EXPECT_NE(a.CacheKey(), ResolveTokenRequest(config, "x", "read write", "aud").CacheKey());
    EXPECT_NE(a.CacheKey(), ResolveTokenRequest(config, "x", "read", "").CacheKey());
    // Until here the keys of a and b were equal, so the grant alone must account for the
    // difference.
    b.grant = TokenGrant::kTokenExchange;
    EXPECT_NE(a.CacheKey(), b.CacheKey());
    EXPECT_NE(a.CacheKey(), TokenRequest().CacheKey());
    // Texts may hold any byte: an audience and a resource must not run into each other.
    TokenRequest c;
    // Joined with a plain line feed, both pairs would give the same text: "x\ny" with an empty
    // resource and "x" with "y\n" both become "x\ny\n". The key therefore has to keep the field
    // boundaries apart whatever the values contain, or one request could be answered with a token
    // cached for the other.
    c.audience = "x\ny";
    TokenRequest d;
    d.audience = "x";
    d.resource = "y\n";
    EXPECT_NE(c.CacheKey(), d.CacheKey());
}

}  // namespace
