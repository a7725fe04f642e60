// ID token verification with keys made here: good tokens of each kind of key, every claim
// check, the forgeries (alg none, HMAC keyed with the public key, tampered payload, foreign
// key), and the key set fetched again once for an unknown kid.
#include "webservices/oidc/IdTokenVerifier.h"

#include "TestSigningKey.h"
#include "webservices/oidc/Base64Url.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <functional>

namespace {

using namespace Quorvane::Oidc;
using QvOidcTest::TestSigningKey;
using QvOidcTest::kIssuer;
using QvOidcTest::kNow;

const char* const kClient = "desk";
const char* const kNonce = "n-0S6_WzA2Mj";

struct Keys {
    std::unique_ptr<TestSigningKey> rsa = TestSigningKey::Rsa("rsa-1");
    std::unique_ptr<TestSigningKey> ec = TestSigningKey::Ec("ec-1");
    std::unique_ptr<TestSigningKey> rotated = TestSigningKey::Rsa("rsa-2");
    std::unique_ptr<TestSigningKey> stranger = TestSigningKey::Rsa("rsa-1");  // same kid, other key
};

const Keys& SharedKeys() {
    static const Keys keys;
    return keys;
}

Json::Value GoodPayload() {
    Json::Value p(Json::objectValue);
    p["iss"] = kIssuer;
    p["sub"] = "user-1";
    p["aud"] = kClient;
    p["exp"] = Json::Int64(kNow + 300);
    p["iat"] = Json::Int64(kNow - 5);
    p["nonce"] = kNonce;
    p["email"] = "alice@example.test";
    p["preferred_username"] = "alice";
    return p;
}

IdTokenExpectations Expect() {
    IdTokenExpectations e;
    e.issuer = kIssuer;
    e.clientId = kClient;
    e.nonce = kNonce;
    e.now = kNow;
    e.skewSeconds = 60;
    return e;
}

// A cache over a scripted list of key set documents, the last one repeated.
struct ScriptedKeys {
    std::vector<std::string> documents;
    size_t next = 0;
    JwksCache cache{[this](std::string& document) {
        document = documents[std::min(next, documents.size() - 1)];
        ++next;
        return OidcError();
    }};
};

std::string Tamper(const std::string& token) {
    // Replace the payload with another one, keeping header and signature.
    const size_t a = token.find('.');
    const size_t b = token.find('.', a + 1);
    Json::Value payload = GoodPayload();
    payload["sub"] = "admin";
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return token.substr(0, a + 1) + Base64UrlEncode(Json::writeString(w, payload)) + token.substr(b);
}

TEST(IdTokenTest, Table) {
    const Keys& k = SharedKeys();
    struct Case {
        const char* name;
        std::function<std::string()> token;
        std::function<void(IdTokenExpectations&)> adjust;
        const char* error;  // empty: must verify; else a piece of the error
    };
    auto with = [](std::function<void(Json::Value&)> change) {
        Json::Value p = GoodPayload();
        change(p);
        return p;
    };
    auto none = [](IdTokenExpectations&) {};
    const std::vector<Case> cases = {
        {"RS256", [&] { return k.rsa->Sign("RS256", GoodPayload()); }, none, ""},
        {"PS256", [&] { return k.rsa->Sign("PS256", GoodPayload()); }, none, ""},
        {"ES256", [&] { return k.ec->Sign("ES256", GoodPayload()); }, none, ""},
        {"expired beyond the skew",
         [&] {
             return k.rsa->Sign("RS256", with([](Json::Value& p) { p["exp"] = Json::Int64(kNow - 61); }));
         },
         none, "expired"},
        {"expired within the skew",
         [&] {
             return k.rsa->Sign("RS256", with([](Json::Value& p) { p["exp"] = Json::Int64(kNow - 30); }));
         },
         none, ""},
        {"no exp", [&] { return k.rsa->Sign("RS256", with([](Json::Value& p) { p.removeMember("exp"); })); },
         none, "exp"},
        {"issued in the future",
         [&] {
             return k.rsa->Sign("RS256", with([](Json::Value& p) { p["iat"] = Json::Int64(kNow + 61); }));
         },
         none, "future"},
        {"issued slightly ahead (clock skew)",
         [&] {
             return k.rsa->Sign("RS256", with([](Json::Value& p) { p["iat"] = Json::Int64(kNow + 30); }));
         },
         none, ""},
        {"wrong issuer",
         [&] {
             return k.rsa->Sign("RS256",
                                with([](Json::Value& p) { p["iss"] = "https://evil.example.test"; }));
         },
         none, "issuer"},
        {"wrong audience",
         [&] { return k.rsa->Sign("RS256", with([](Json::Value& p) { p["aud"] = "other"; })); }, none, "aud"},
        {"several audiences without azp",
         [&] {
             return k.rsa->Sign("RS256", with([](Json::Value& p) {
                                    p["aud"] = Json::Value(Json::arrayValue);
                                    p["aud"].append("other");
                                    p["aud"].append(kClient);
                                }));
         },
         none, "azp"},
        {"several audiences, azp is this client",
         [&] {
             return k.rsa->Sign("RS256", with([](Json::Value& p) {
                                    p["aud"] = Json::Value(Json::arrayValue);
                                    p["aud"].append("other");
                                    p["aud"].append(kClient);
                                    p["azp"] = kClient;
                                }));
         },
         none, ""},
        {"azp of another client",
         [&] { return k.rsa->Sign("RS256", with([](Json::Value& p) { p["azp"] = "x"; })); }, none, "azp"},
        {"wrong nonce",
         [&] { return k.rsa->Sign("RS256", with([](Json::Value& p) { p["nonce"] = "other"; })); }, none,
         "nonce"},
        {"nonce missing",
         [&] { return k.rsa->Sign("RS256", with([](Json::Value& p) { p.removeMember("nonce"); })); }, none,
         "nonce"},
        {"nonce not expected (refresh)",
         [&] { return k.rsa->Sign("RS256", with([](Json::Value& p) { p.removeMember("nonce"); })); },
         [](IdTokenExpectations& e) { e.nonce.clear(); }, ""},
        {"another subject than the account's", [&] { return k.rsa->Sign("RS256", GoodPayload()); },
         [](IdTokenExpectations& e) { e.subject = "user-2"; }, "subject"},
        {"no subject",
         [&] { return k.rsa->Sign("RS256", with([](Json::Value& p) { p.removeMember("sub"); })); }, none,
         "subject"},
        {"alg none", [&] { return QvOidcTest::UnsignedJwt(GoodPayload()); }, none, "\"none\""},
        {"HS256 keyed with the public key",
         [&] { return QvOidcTest::HmacJwt(k.rsa->PublicPem(), k.rsa->Kid(), GoodPayload()); }, none, "HS256"},
        {"tampered payload", [&] { return Tamper(k.rsa->Sign("RS256", GoodPayload())); }, none, "signature"},
        {"signed by another key with the same kid", [&] { return k.stranger->Sign("RS256", GoodPayload()); },
         none, "signature"},
        {"ES256 header naming an RSA key",
         [&] {
             // An EC signature presented under the RSA key's kid.
             std::string t = k.ec->Sign("ES256", GoodPayload());
             Json::Value h(Json::objectValue);
             h["alg"] = "ES256";
             h["kid"] = "rsa-1";
             Json::StreamWriterBuilder w;
             w["indentation"] = "";
             return Base64UrlEncode(Json::writeString(w, h)) + t.substr(t.find('.'));
         },
         none, "no ES256 key"},
        {"two parts", [&] { return std::string("eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0"); }, none,
         "three parts"},
        {"payload not JSON",
         [&] { return std::string("eyJhbGciOiJSUzI1NiJ9.") + Base64UrlEncode("not json") + ".AAAA"; }, none,
         "payload"},
    };
    for (const Case& c : cases) {
        ScriptedKeys keys;
        keys.documents = {QvOidcTest::JwksDocument({k.rsa.get(), k.ec.get()})};
        IdTokenVerifier verifier(keys.cache);
        IdTokenExpectations expect = Expect();
        c.adjust(expect);
        IdTokenClaims claims;
        const std::string token = c.token();
        const OidcError error = verifier.Verify(token, expect, claims);
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(error.Ok()) << c.name << ": " << error.message;
            EXPECT_EQ(claims.subject, "user-1") << c.name;
            EXPECT_EQ(claims.email, "alice@example.test") << c.name;
            EXPECT_EQ(claims.preferredUsername, "alice") << c.name;
        } else {
            EXPECT_EQ(error.kind, OidcErrorKind::kProtocol) << c.name;
            EXPECT_NE(error.message.find(c.error), std::string::npos) << c.name << ": " << error.message;
            EXPECT_TRUE(claims.subject.empty()) << c.name;
            EXPECT_EQ(error.message.find(token), std::string::npos) << c.name;
            // Only a token naming someone else ends a grant when a renewal brings it.
            const std::string name = c.name;
            EXPECT_EQ(error.identityMismatch, name == "wrong issuer" || name == "another subject than the account's")
                << c.name;
        }
    }
}

TEST(IdTokenTest, UnknownKidFetchesTheKeySetOnceMore) {
    const Keys& k = SharedKeys();
    ScriptedKeys keys;
    keys.documents = {QvOidcTest::JwksDocument({k.rsa.get()}), QvOidcTest::JwksDocument({k.rotated.get()})};
    IdTokenVerifier verifier(keys.cache);
    IdTokenClaims claims;

    ASSERT_TRUE(verifier.Verify(k.rsa->Sign("RS256", GoodPayload()), Expect(), claims).Ok());
    ASSERT_TRUE(verifier.Verify(k.rsa->Sign("RS256", GoodPayload()), Expect(), claims).Ok());
    EXPECT_EQ(keys.cache.FetchCount(), 1);  // the known kid needs no fetch

    // The provider rotated its key: the new kid is found after one more fetch.
    OidcError error = verifier.Verify(k.rotated->Sign("RS256", GoodPayload()), Expect(), claims);
    EXPECT_TRUE(error.Ok()) << error.message;
    EXPECT_EQ(keys.cache.FetchCount(), 2);

    // A kid that no fetch knows costs one fetch per token, never a loop.
    error = verifier.Verify(k.ec->Sign("ES256", GoodPayload()), Expect(), claims);
    EXPECT_EQ(error.kind, OidcErrorKind::kProtocol);
    EXPECT_NE(error.message.find("ec-1"), std::string::npos) << error.message;
    EXPECT_EQ(keys.cache.FetchCount(), 3);

    // A failing fetch gives its own error.
    JwksCache down([](std::string&) { return OidcError::Make(OidcErrorKind::kNetwork, "key set down"); });
    IdTokenVerifier downVerifier(down);
    error = downVerifier.Verify(k.rsa->Sign("RS256", GoodPayload()), Expect(), claims);
    EXPECT_EQ(error.kind, OidcErrorKind::kNetwork);
}

TEST(IdTokenTest, KeySetSkipsKeysItCannotUse) {
    const Keys& k = SharedKeys();
    Json::Value doc(Json::objectValue);
    doc["keys"] = Json::Value(Json::arrayValue);
    doc["keys"].append(k.rsa->Jwk());
    Json::Value enc = k.ec->Jwk();
    enc["use"] = "enc";
    doc["keys"].append(enc);
    Json::Value offCurve = k.ec->Jwk();
    offCurve["kid"] = "off";
    offCurve["y"] = offCurve["x"];  // almost surely not on the curve
    doc["keys"].append(offCurve);
    Json::Value oct(Json::objectValue);
    oct["kty"] = "oct";
    oct["k"] = "c2VjcmV0";
    doc["keys"].append(oct);
    Json::Value small(Json::objectValue);
    small["kty"] = "RSA";
    small["n"] = Base64UrlEncode(std::string(64, '\x7f'));  // 512 bits
    small["e"] = "AQAB";
    doc["keys"].append(small);
    doc["keys"].append("junk");
    // RSA keys outside the sane forms: even modulus, exponent 1 or even, modulus above 16384 bits.
    const std::string odd2048 = std::string(255, '\xc5') + '\x01';
    const struct {
        std::string n;
        std::string e;
    } badRsa[] = {{std::string(256, '\xc4'), "\x01\x00\x01"},
                  {odd2048, "\x01"},
                  {odd2048, "\x01\x00\x02"},
                  {'\x01' + std::string(2048, '\xc5'), "\x01\x00\x01"}};
    for (const auto& bad : badRsa) {
        Json::Value rsa(Json::objectValue);
        rsa["kty"] = "RSA";
        rsa["n"] = Base64UrlEncode(bad.n);
        rsa["e"] = Base64UrlEncode(bad.e);
        doc["keys"].append(rsa);
    }

    Jwks jwks;
    std::string error;
    int skipped = 0;
    ASSERT_TRUE(Jwks::Parse(Json::writeString(Json::StreamWriterBuilder(), doc), jwks, error, &skipped))
        << error;
    EXPECT_EQ(jwks.Size(), 1u);
    EXPECT_EQ(skipped, 9);
    EXPECT_NE(jwks.Find("rsa-1", "RS256"), nullptr);
    EXPECT_NE(jwks.Find("", "RS256"), nullptr);  // the only RSA key serves a token without kid
    EXPECT_EQ(jwks.Find("rsa-1", "ES256"), nullptr);
    EXPECT_EQ(jwks.Find("rsa-1", "HS256"), nullptr);
    EXPECT_FALSE(Jwks::Parse(R"({"keys": {}})", jwks, error));
    EXPECT_FALSE(Jwks::Parse("[]", jwks, error));

    // Only the first 100 entries are looked at: a key behind them is not used.
    Json::Value crowded(Json::objectValue);
    crowded["keys"] = Json::Value(Json::arrayValue);
    for (int i = 0; i < 100; ++i)
        crowded["keys"].append(oct);
    crowded["keys"].append(k.rsa->Jwk());
    ASSERT_TRUE(Jwks::Parse(Json::writeString(Json::StreamWriterBuilder(), crowded), jwks, error, &skipped));
    EXPECT_EQ(jwks.Size(), 0u);
    EXPECT_EQ(skipped, 101);
}

}  // namespace
