// Fuzz target: what the provider answers over HTTP. The first byte picks the reader, the second
// the HTTP status (for the readers that get one), the rest is the body:
//   0 discovery document (through DiscoverProvider, issuer https://op.example)
//   1 key set, a NUL, then a compact JWT verified against that set (the fuzzer may know the
//     keys: an accepted token must still meet the claims rules)
//   2 token endpoint answer to a refresh and to a code exchange; the ID token key set is one
//     whose private keys nobody holds, so an answer with an ID token must never succeed
//   3 userinfo answer, for the account "sub-1" or any account
//   4 device authorization answer
// Every error message is one line; what succeeds holds what its caller relies on.
#include "fuzz/FuzzSupport.h"
#include "fuzz/OidcFuzzSupport.h"
#include "webservices/oidc/IdTokenVerifier.h"
#include "webservices/oidc/Jwks.h"
#include "webservices/oidc/OidcClient.h"
#include "webservices/oidc/ProviderMetadata.h"

#include <functional>
#include <memory>
#include <string>

namespace {

using namespace Quorvane::Oidc;
using QvFuzz::Broken;
using QvFuzz::RequireOneLine;

const char* const kIssuer = "https://op.example";
const char* const kKeySetUrl = "https://op.example/jwks";

// Answers every request through `answer`; the transfer itself never fails.
class ScriptedHttp : public IHttpClient {
public:
    using Answer = std::function<void(const HttpRequest&, HttpResponse&)>;
    explicit ScriptedHttp(Answer answer) : answer(std::move(answer)) {}
    bool Send(const HttpRequest& request, HttpResponse& response, OidcError& error) override {
        response = HttpResponse();
        answer(request, response);
        error = OidcError();
        return true;
    }

private:
    Answer answer;
};

void CheckDiscovery(const HttpResponse& answer) {
    ScriptedHttp http([&](const HttpRequest&, HttpResponse& response) { response = answer; });
    ProviderMetadata metadata;
    const OidcError error = DiscoverProvider(http, kIssuer, metadata);
    RequireOneLine(error.message, "the discovery error");
    if (!error.Ok())
        return;
    std::string reason;
    if (!CheckEndpointUrl(metadata.authorizationEndpoint, "a", reason) ||
        !CheckEndpointUrl(metadata.tokenEndpoint, "t", reason) ||
        !CheckEndpointUrl(metadata.jwksUri, "j", reason))
        Broken("discovery accepted an endpoint that may not be called");
    for (const std::string* optional :
         {&metadata.userinfoEndpoint, &metadata.revocationEndpoint, &metadata.endSessionEndpoint,
          &metadata.deviceAuthorizationEndpoint}) {
        if (!optional->empty() && !CheckEndpointUrl(*optional, "o", reason))
            Broken("discovery accepted an optional endpoint that may not be called");
    }
    if (metadata.issuer != kIssuer && metadata.issuer != std::string(kIssuer) + "/")
        Broken("discovery accepted a document of another issuer");
}

void CheckKeySetAndToken(const std::string& rest) {
    const size_t nul = rest.find('\0');
    const std::string document = rest.substr(0, nul);
    const std::string token = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
    Jwks jwks;
    std::string error;
    int skipped = 0;
    if (!Jwks::Parse(document, jwks, error, &skipped))
        RequireOneLine(error, "the key set error");
    JwksCache cache([&document](std::string& out) {
        out = document;
        return OidcError();
    });
    IdTokenVerifier verifier(cache);
    const IdTokenExpectations expect = QvFuzz::FuzzExpectations(true, false);
    IdTokenClaims claims;
    const OidcError verdict = verifier.Verify(token, expect, claims);
    RequireOneLine(verdict.message, "the ID token error");
    if (verdict.Ok())
        QvFuzz::RequireAcceptable(claims, expect);
}

// A client whose provider is known (no discovery) and whose ID token keys nobody can sign for.
std::unique_ptr<OidcClient> ClientAnswering(const HttpResponse& answer) {
    auto http = std::make_shared<ScriptedHttp>([answer](const HttpRequest& request, HttpResponse& response) {
        if (request.url == kKeySetUrl) {
            response.status = 200;
            response.body = QvFuzz::KeySetWithoutPrivateKeys();
        } else {
            response = answer;
        }
        return true;
    });
    OidcProviderConfig config;
    config.issuer = kIssuer;
    config.clientId = "fuzz-client";
    config.scopes = DefaultScopes();
    OidcClientOptions options;
    options.now = [] { return QvFuzz::FuzzExpectations(false, false).now; };
    auto client = std::make_unique<OidcClient>(config, http, options);
    ProviderMetadata metadata;
    metadata.issuer = kIssuer;
    metadata.authorizationEndpoint = "https://op.example/authorize";
    metadata.tokenEndpoint = "https://op.example/token";
    metadata.jwksUri = kKeySetUrl;
    metadata.userinfoEndpoint = "https://op.example/userinfo";
    metadata.deviceAuthorizationEndpoint = "https://op.example/device";
    client->SetMetadata(metadata);
    return client;
}

void CheckTokenAnswer(const HttpResponse& answer) {
    auto client = ClientAnswering(answer);
    TokenResponse tokens;
    const OidcError refreshed = client->Refresh("refresh-1", TokenRequest(), tokens);
    RequireOneLine(refreshed.message, "the refresh error");
    if (refreshed.Ok()) {
        if (tokens.accessToken.empty())
            Broken("a refresh succeeded without an access token");
        if (!tokens.idToken.empty() || tokens.hasIdClaims)
            Broken("a refresh accepted an ID token that no key signed");
        if (tokens.expiresIn < 0 || (tokens.expiresIn > 0) != (tokens.expiresAt > 0))
            Broken("a refresh gave an inconsistent lifetime");
    }
    AuthorizationRequest flow;
    flow.redirectUri = "http://127.0.0.1:1/callback";
    flow.state = "state-1";
    flow.nonce = "nonce-1";
    flow.codeVerifier = "verifier-1";
    const OidcError exchanged = client->ExchangeCode(flow, "code-1", tokens);
    RequireOneLine(exchanged.message, "the code exchange error");
    if (exchanged.Ok())
        Broken("a code exchange succeeded without an ID token that verifies");
}

void CheckUserInfo(const HttpResponse& answer, bool forAccount) {
    auto client = ClientAnswering(answer);
    UserInfo info;
    const OidcError error = client->FetchUserInfo("access-1", forAccount ? "sub-1" : "", info);
    RequireOneLine(error.message, "the userinfo error");
    if (error.Ok() && (info.subject.empty() || (forAccount && info.subject != "sub-1")))
        Broken("userinfo accepted an answer for another subject");
}

void CheckDevice(const HttpResponse& answer) {
    auto client = ClientAnswering(answer);
    DeviceAuthorization device;
    const OidcError error = client->StartDeviceAuthorization(device);
    RequireOneLine(error.message, "the device authorization error");
    if (error.Ok() && (device.deviceCode.empty() || device.userCode.empty() ||
                       device.verificationUri.empty() || device.interval < 1 || device.expiresIn < 0))
        Broken("device authorization accepted an incomplete answer");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QvFuzz::InitEnvironment();
    QvFuzz::KeySetWithoutPrivateKeys();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QvFuzz::InputReader in(data, size);
    const uint8_t reader = in.Byte();
    HttpResponse answer;
    answer.status = QvFuzz::StatusFor(in.Byte());
    answer.contentType = "application/json";
    answer.body = in.Rest();
    switch (reader % 5) {
        case 0:
            CheckDiscovery(answer);
            break;
        case 1:
            CheckKeySetAndToken(answer.body);
            break;
        case 2:
            CheckTokenAnswer(answer);
            break;
        case 3:
            CheckUserInfo(answer, reader & 0x80);
            break;
        default:
            CheckDevice(answer);
            break;
    }
    return 0;
}
