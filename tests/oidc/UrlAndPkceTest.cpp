// URL pieces, base64url, PKCE and the reading of a pasted redirect.
#include "webservices/oidc/Base64Url.h"
#include "webservices/oidc/OidcClient.h"
#include "webservices/oidc/Pkce.h"
#include "webservices/oidc/Url.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace Quorvane::Oidc;

TEST(PkceTest, Rfc7636AppendixBVector) {
    EXPECT_EQ(PkceS256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // The appendix's verifier is the base64url of these 32 octets.
    const unsigned char octets[32] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                      125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                      191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
    EXPECT_EQ(Base64UrlEncode(octets, sizeof(octets)), "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");

    PkcePair a;
    PkcePair b;
    ASSERT_TRUE(MakePkcePair(a));
    ASSERT_TRUE(MakePkcePair(b));
    EXPECT_EQ(a.verifier.size(), 43u);
    EXPECT_EQ(a.challenge, PkceS256Challenge(a.verifier));
    EXPECT_NE(a.verifier, b.verifier);
    std::set<std::string> tokens;
    for (int i = 0; i < 100; ++i)
        tokens.insert(RandomUrlToken());
    EXPECT_EQ(tokens.size(), 100u);
}

TEST(PkceTest, Base64UrlIsStrict) {
    for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                     std::string("\xff\xfe\x00\x01", 4)}) {
        std::string back;
        ASSERT_TRUE(Base64UrlDecode(Base64UrlEncode(bytes), back));
        EXPECT_EQ(back, bytes);
    }
    EXPECT_EQ(Base64UrlEncode(std::string("\xfb\xff", 2)), "-_8");
    std::string out;
    for (const char* bad : {"Zg==", "Zm9v+", "Zm9v/", "Z", "Zm 9v", "Zh"})
        EXPECT_FALSE(Base64UrlDecode(bad, out)) << bad;
}

TEST(UrlTest, EndpointRule) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://id.example.test/token", true},
        {"https://id.example.test:8443", true},
        {"http://127.0.0.1:4000/token", true},
        {"http://127.9.9.9/token", true},
        {"http://[::1]:4000/token", true},
        {"http://localhost:4000/token", true},
        {"http://id.example.test/token", false},
        {"http://127.0.0.1.example.test/token", false},
        {"http://128.0.0.1/token", false},
        {"https://user:hunter2@id.example.test/token", false},
        {"http://user@127.0.0.1/token", false},
        {"ftp://127.0.0.1/x", false},
        {"https:///x", false},
        {"https://id.example.test:99999/x", false},
        {"https://id.example.test/a b", false},
        {"token", false},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(CheckEndpointUrl(c.url, "token endpoint", error), c.allowed) << c.url;
        if (!c.allowed) {
            EXPECT_NE(error.find("token endpoint"), std::string::npos) << error;
            EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
        }
    }
    UrlParts parts;
    ASSERT_TRUE(ParseUrl("HTTP://[::1]:81/cb?x=1#f", parts));
    EXPECT_EQ(parts.scheme, "http");
    EXPECT_EQ(parts.host, "::1");
    EXPECT_EQ(parts.port, 81);
    EXPECT_EQ(parts.path, "/cb");
    EXPECT_EQ(parts.query, "x=1");
    EXPECT_EQ(parts.fragment, "f");
    EXPECT_EQ(UrlForMessage("https://u:p@id.example.test/a?code=secret"), "https://id.example.test/a");
}

TEST(UrlTest, QueryRoundTripAndBadEscapes) {
    const Parameters in = {{"redirect_uri", "http://127.0.0.1:5/callback"},
                           {"scope", "openid email"},
                           {"x", "a&b=c+d%"},
                           {"empty", ""}};
    Parameters out;
    ASSERT_TRUE(ParseQuery(FormEncode(in), out));
    EXPECT_EQ(out, in);
    ASSERT_TRUE(ParseQuery("a=1+2&b&c=%41", out));
    EXPECT_EQ(out, (Parameters{{"a", "1 2"}, {"b", ""}, {"c", "A"}}));
    for (const char* bad : {"a=%", "a=%4", "a=%zz", "%g1=1"})
        EXPECT_FALSE(ParseQuery(bad, out)) << bad;
    EXPECT_EQ(AppendQuery("https://h/a?x=1", {{"b", "2"}}), "https://h/a?x=1&b=2");
    EXPECT_EQ(AppendQuery("https://h/a", {{"b", "2"}}), "https://h/a?b=2");
}

TEST(UrlTest, PastedRedirects) {
    struct Case {
        const char* text;
        bool ok;
        const char* code;
        const char* state;
        const char* error;
    };
    const Case cases[] = {
        {"http://127.0.0.1:4711/callback?code=abc&state=xyz", true, "abc", "xyz", ""},
        {"  http://127.0.0.1/callback?state=s&code=a%2Fb  \n", true, "a/b", "s", ""},
        {"https://app.example.test/cb#code=frag&state=s", true, "frag", "s", ""},
        {"http://127.0.0.1/callback?error=access_denied&error_description=No&state=s", true, "", "s",
         "access_denied"},
        {"code=abc&state=xyz", true, "abc", "xyz", ""},
        {"?code=abc", true, "abc", "", ""},
        {"bare-code.123", true, "bare-code.123", "", ""},
        {"http://127.0.0.1/callback?state=s", false, "", "", ""},
        {"two words", false, "", "", ""},
        {"", false, "", "", ""},
        {"code=%zz", false, "", "", ""},
    };
    for (const Case& c : cases) {
        RedirectParameters p;
        EXPECT_EQ(OidcClient::ParseRedirect(c.text, p), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(p.code, c.code) << c.text;
            EXPECT_EQ(p.state, c.state) << c.text;
            EXPECT_EQ(p.error, c.error) << c.text;
        }
    }
}

}  // namespace
