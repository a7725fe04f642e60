#include "webservices/oidc/OidcClient.h"

#include "webservices/oidc/Pkce.h"
#include "webservices/oidc/ProviderAnswer.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <thread>

namespace Quorvane {
namespace Oidc {

namespace {

constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
constexpr const char* kTokenExchangeGrant = "urn:ietf:params:oauth:grant-type:token-exchange";
constexpr const char* kAccessTokenType = "urn:ietf:params:oauth:token-type:access_token";
// Added to the polling interval at every slow_down answer and kept for the rest of that device
// sign-in.
constexpr int64_t kSlowDownSeconds = 5;
// Stands in when the provider names no usable lifetime for a device code, so that polling still
// has an end.
constexpr int64_t kDefaultDeviceLifetimeSeconds = 600;

std::string Lower(std::string text) {
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char above 127 can be.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// For \" ab \" begin stops at 1 and end at 3, which gives the two characters in between. In a text
// of spaces only, end cannot pass begin, and the result is empty.
std::string Trim(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

// A missing member, a null and a value of another type all come back as an empty text, so callers
// test for a required member with empty() alone. The value passed in has to be a JSON object or
// null.
std::string TextMember(const Json::Value& object, const char* name) {
    const Json::Value& v = object[name];
    return v.isString() ? v.asString() : std::string();
}

// A non-negative whole number of seconds (some providers send it as a text).
int64_t SecondsMember(const Json::Value& object, const char* name, int64_t fallback) {
    const Json::Value& v = object[name];
    if (v.isNumeric()) {
        const double d = v.asDouble();
        // The range is checked before the cast, as converting a double that does not fit is
        // undefined. Fractions are cut off: 3599.9 gives 3599. A negative or huge number gives the
        // fallback.
        return std::isfinite(d) && d >= 0 && d < 1e10 ? static_cast<int64_t>(d) : fallback;
    }
    if (v.isString() && !v.asString().empty() && v.asString().size() < 10 &&
        std::all_of(v.asString().begin(), v.asString().end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::stoll(v.asString());
    return fallback;
}

// Empty parts are left out of the form instead of being sent as empty parameters, so the provider
// applies its own defaults for them.
void AddScopeAndAudience(const TokenRequest& request, Parameters& form) {
    if (!request.scopes.empty())
        form.emplace_back("scope", request.ScopeText());
    if (!request.audience.empty())
        form.emplace_back("audience", request.audience);
    if (!request.resource.empty())
        form.emplace_back("resource", request.resource);
}

// Exact and case-sensitive, as the protocol's names are.
bool Contains(const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace

OidcClient::OidcClient(const OidcProviderConfig& config, std::shared_ptr<IHttpClient> http,
                       const OidcClientOptions& options)
    : config(config),
      http(std::move(http)),
      options(options),
      jwks([this](std::string& document) {
          // Runs when the verifier needs keys, not during construction, so creating a client sends
          // no request. The function captures this, which ties it to the address of this object.
          std::shared_ptr<const ProviderMetadata> md;
          OidcError error = MetadataOrDiscover(md);
          if (!error.Ok())
              return error;
          HttpRequest request;
          request.url = md->jwksUri;
          request.what = "key set";
          HttpResponse response;
          // Written with this-> because the constructor's parameter of the same name hides the
          // member, and that parameter has been moved from.
          if (!this->http->Send(request, response, error))
              return error;
          // Parsed just to make sure that the answer is usable JSON; the key set itself is handed
          // on as the raw body. On failure the document stays as it was.
          Json::Value ignored;
          if (ParseJsonAnswer("key set " + UrlForMessage(request.url), response, ignored, error))
              document = response.body;
          return error;
      }),
      verifier(jwks) {}

OidcClient::~OidcClient() = default;

// Whole seconds since the epoch. Token expiry, ID token checks and the device deadline all use
// this clock, so a replacement in options.now moves them together.
int64_t OidcClient::Now() const {
    if (options.now)
        return options.now();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Fetches the metadata ahead of the first real request. If it is already there, this succeeds
// without asking the provider again.
OidcError OidcClient::Discover() {
    std::shared_ptr<const ProviderMetadata> md;
    return MetadataOrDiscover(md);
}

// Null until a discovery succeeded or SetMetadata was called. The caller gets a share of an
// immutable object, so it can go on reading after the lock is released, even if the metadata is
// replaced meanwhile.
std::shared_ptr<const ProviderMetadata> OidcClient::Metadata() const {
    std::lock_guard<std::mutex> lock(mutex);
    return metadata;
}

// Swaps in a new object instead of changing the old one; a request that already holds the previous
// metadata finishes with it.
void OidcClient::SetMetadata(const ProviderMetadata& md) {
    std::lock_guard<std::mutex> lock(mutex);
    metadata = std::make_shared<const ProviderMetadata>(md);
}

// Call it without the mutex, which Metadata() takes. A failed discovery stores nothing, so the
// next call tries again.
OidcError OidcClient::MetadataOrDiscover(std::shared_ptr<const ProviderMetadata>& md) {
    md = Metadata();
    if (md)
        return OidcError();
    auto fresh = std::make_shared<ProviderMetadata>();
    OidcError error = DiscoverProvider(*http, config.issuer, *fresh);
    if (!error.Ok())
        return error;
    std::lock_guard<std::mutex> lock(mutex);
    // The discovery ran without the lock, so two threads may both have fetched. The first to
    // arrive here is kept and the second takes that one too, so both work with the same object.
    if (!metadata)
        metadata = fresh;
    md = metadata;
    return OidcError();
}

// The endpoint comes as a pointer to a member, so one function serves every endpoint and tests it
// in one place. An endpoint the provider does not list is a configuration error, found before a
// request to it goes out.
OidcError OidcClient::PrepareRequest(std::string ProviderMetadata::*endpoint, const std::string& what,
                                     const char* method, std::shared_ptr<const ProviderMetadata>& md,
                                     HttpRequest& request) {
    OidcError error = MetadataOrDiscover(md);
    if (!error.Ok())
        return error;
    if (((*md).*endpoint).empty())
        return OidcError::Make(OidcErrorKind::kConfig, "the provider has no " + what);
    request.method = method;
    request.url = (*md).*endpoint;
    request.what = what;
    return OidcError();
}

OidcError OidcClient::PrepareFormPost(std::string ProviderMetadata::*endpoint, const std::string& what,
                                      Parameters form, const Cancellation* cancel,
                                      std::shared_ptr<const ProviderMetadata>& md, HttpRequest& request) {
    OidcError error = PrepareRequest(endpoint, what, "POST", md, request);
    if (!error.Ok())
        return error;
    // The form has to be set before the authentication is added, because that may append client_id
    // and client_secret to it; the reverse order would overwrite them. The cancellation is held as
    // a plain pointer and has to outlive the request.
    request.form = std::move(form);
    request.cancel = cancel;
    AddClientAuthentication(*md, request);
    return OidcError();
}

// Sets where before sending, so callers can name the endpoint in their own messages about an
// answer that parsed but lacks something. A failed send skips the parsing and its error is
// returned.
OidcError OidcClient::SendForJson(const HttpRequest& request, Json::Value& answer, std::string& where) {
    where = request.what + " " + UrlForMessage(request.url);
    HttpResponse response;
    OidcError error;
    if (http->Send(request, response, error))
        ParseJsonAnswer(where, response, answer, error);
    return error;
}

OidcError OidcClient::PostFormForJson(std::string ProviderMetadata::*endpoint, const std::string& what,
                                      Parameters form, const Cancellation* cancel,
                                      std::shared_ptr<const ProviderMetadata>& md, Json::Value& answer,
                                      std::string& where) {
    // If the preparation fails, nothing is sent and both answer and where stay untouched. The
    // metadata is handed out as well, since PostToken needs its issuer for the ID token.
    HttpRequest request;
    const OidcError error = PrepareFormPost(endpoint, what, std::move(form), cancel, md, request);
    return error.Ok() ? SendForJson(request, answer, where) : error;
}

// The issuer is taken from the metadata. The time comes from the caller, so that PostToken
// computes the expiry and checks the ID token with the same reading of the clock.
IdTokenExpectations OidcClient::Expectations(const ProviderMetadata& md, const std::string& nonce,
                                             const std::string& subject, int64_t now) const {
    IdTokenExpectations expect;
    expect.issuer = md.issuer;
    expect.clientId = config.clientId;
    expect.nonce = nonce;
    expect.subject = subject;
    expect.now = now;
    expect.skewSeconds = options.clockSkewSeconds;
    return expect;
}

void OidcClient::AddClientAuthentication(const ProviderMetadata& md, HttpRequest& request) const {
    // A public client has no secret to prove itself with; it just names itself in the form.
    if (!config.IsConfidential()) {
        request.form.emplace_back("client_id", config.clientId);
        return;
    }
    const auto& methods = md.tokenEndpointAuthMethodsSupported;
    // The secret goes into the form only if the provider lists its methods, leaves out basic and
    // offers post. A list with both uses basic, and so does an empty list, as basic is the
    // protocol's default.
    if (!methods.empty() && !Contains(methods, "client_secret_basic") &&
        Contains(methods, "client_secret_post")) {
        request.form.emplace_back("client_id", config.clientId);
        request.form.emplace_back("client_secret", config.clientSecret);
        return;
    }
    // client_secret_basic: both form-encoded before they go into the header.
    request.basicUser = PercentEncode(config.clientId);
    // Without the encoding a colon in the client ID would be read as the separator between user
    // and password; encoded it is %3A.
    request.basicPassword = PercentEncode(config.clientSecret);
}

// Builds the URL for the browser and fills the request object, which the caller has to keep until
// ExchangeCode. The verifier stays in that object; only the challenge derived from it goes into
// the URL. On an error the URL is empty.
OidcError OidcClient::BeginAuthorization(const std::string& redirectUri, AuthorizationRequest& request,
                                         const std::vector<std::string>& scopes) {
    request = AuthorizationRequest();
    std::shared_ptr<const ProviderMetadata> md;
    OidcError error = MetadataOrDiscover(md);
    if (!error.Ok())
        return error;
    // An empty list means the provider does not say, and the sign-in goes ahead with S256. Only a
    // list without S256 ends it here.
    if (!md->codeChallengeMethodsSupported.empty() && !Contains(md->codeChallengeMethodsSupported, "S256"))
        return OidcError::Make(OidcErrorKind::kConfig, "the provider does not offer PKCE with S256");
    PkcePair pkce;
    request.state = RandomUrlToken();
    request.nonce = RandomUrlToken();
    // An empty state or nonce would take away the tie between the answer and this sign-in, so a
    // failed random generator ends the attempt.
    if (request.state.empty() || request.nonce.empty() || !MakePkcePair(pkce))
        return OidcError::Make(OidcErrorKind::kConfig, "the random generator failed");
    request.codeVerifier = pkce.verifier;
    request.redirectUri = redirectUri;
    const std::vector<std::string>& asked = scopes.empty() ? config.scopes : scopes;
    Parameters query = {
        {"response_type", "code"},          {"client_id", config.clientId},    {"redirect_uri", redirectUri},
        {"scope", JoinScopes(asked)},       {"state", request.state},          {"nonce", request.nonce},
        {"code_challenge", pkce.challenge}, {"code_challenge_method", "S256"},
    };
    // Appended after the fixed parameters. A configured prompt is respected: the consent prompt
    // below is added only if there is none.
    for (const auto& p : config.extraAuthorizationParameters)
        query.push_back(p);
    // Providers issue refresh tokens for offline_access only after an explicit consent.
    if (Contains(asked, "offline_access") && !FindParameter(config.extraAuthorizationParameters, "prompt"))
        query.emplace_back("prompt", "consent");
    request.url = AppendQuery(md->authorizationEndpoint, query);
    return OidcError();
}

// Common to all token requests. The answer is gathered in a local result and moved to out at the
// very end, so after an error out is empty and holds no token whose ID token failed verification.
OidcError OidcClient::PostToken(const std::string& what, Parameters form, TokenResponse& out,
                                const Cancellation* cancel, const std::string& nonce,
                                const std::string& subject) {
    out = TokenResponse();
    std::shared_ptr<const ProviderMetadata> md;
    std::string where;
    Json::Value answer;
    OidcError error =
        PostFormForJson(&ProviderMetadata::tokenEndpoint, what, std::move(form), cancel, md, answer, where);
    if (!error.Ok())
        return error;
    TokenResponse result;
    result.accessToken = TextMember(answer, "access_token");
    result.tokenType = TextMember(answer, "token_type");
    result.refreshToken = TextMember(answer, "refresh_token");
    result.idToken = TextMember(answer, "id_token");
    result.scope = TextMember(answer, "scope");
    result.expiresIn = SecondsMember(answer, "expires_in", 0);
    if (result.accessToken.empty())
        return OidcError::Make(OidcErrorKind::kProtocol, where + " sent no access_token");
    const std::string type = Lower(result.tokenType);
    // Compared in lower case, so \"Bearer\" and \"BEARER\" both pass. A missing type is accepted,
    // and so is N_A, which token exchange uses for tokens that are not access tokens.
    if (!type.empty() && type != "bearer" && type != "n_a")
        return OidcError::Make(
            OidcErrorKind::kProtocol,
            where + " sent a token of type \"" + ProviderText(result.tokenType) + "\", not Bearer");
    const int64_t now = Now();
    // Turned into a point in time right away: received at 1000 with expires_in 300 it is 1300.
    // Zero means that the provider gave no usable lifetime, not that the token expired long ago.
    result.expiresAt = result.expiresIn > 0 ? now + result.expiresIn : 0;
    // An ID token is optional here, since refresh and exchange answers may lack one. If one is
    // sent it has to pass, otherwise the whole answer is refused. ExchangeCode insists on its
    // presence.
    if (!result.idToken.empty()) {
        error = verifier.Verify(result.idToken, Expectations(*md, nonce, subject, now), result.idClaims);
        if (!error.Ok()) {
            error.message = where + ": " + error.message;
            return error;
        }
        result.hasIdClaims = true;
    }
    out = std::move(result);
    return OidcError();
}

OidcError OidcClient::ExchangeCode(const AuthorizationRequest& request, const std::string& code,
                                   TokenResponse& out) {
    // The values come from BeginAuthorization's request object. Without its verifier the provider
    // would refuse the code, and without the nonce the ID token could not be tied to this sign-in,
    // so nothing is sent.
    if (code.empty() || request.codeVerifier.empty() || request.nonce.empty())
        return OidcError::Make(OidcErrorKind::kConfig,
                               "the code exchange needs a code and its sign-in's verifier");
    OidcError error = PostToken("token endpoint",
                                {{"grant_type", "authorization_code"},
                                 {"code", code},
                                 {"redirect_uri", request.redirectUri},
                                 {"code_verifier", request.codeVerifier}},
                                out, nullptr, request.nonce, std::string());
    // Without an ID token there is no verified subject and so no known account. The access token
    // that did arrive is thrown away too.
    if (error.Ok() && !out.hasIdClaims) {
        out = TokenResponse();
        return OidcError::Make(OidcErrorKind::kProtocol,
                               "the token endpoint sent no ID token for the sign-in");
    }
    return error;
}

OidcError OidcClient::Refresh(const std::string& refreshToken, const TokenRequest& request,
                              TokenResponse& out) {
    // Answered with the same kind and code as a refusal by the provider, so callers need no
    // separate case for a missing refresh token.
    if (refreshToken.empty()) {
        out = TokenResponse();
        return OidcError::Make(OidcErrorKind::kInvalidGrant, "there is no refresh token", "invalid_grant");
    }
    Parameters form = {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}};
    AddScopeAndAudience(request, form);
    // If the provider sends no new refresh token, the one in out is empty; by the protocol the old
    // one then remains in use. No nonce is passed, as this answer belongs to no browser sign-in.
    return PostToken("token endpoint", std::move(form), out, nullptr, std::string(), std::string());
}

// Trades an access token for another one with the requested scopes or audience, for providers that
// support it.
OidcError OidcClient::ExchangeToken(const std::string& subjectToken, const TokenRequest& request,
                                    TokenResponse& out) {
    out = TokenResponse();
    std::shared_ptr<const ProviderMetadata> md;
    OidcError error = MetadataOrDiscover(md);
    if (!error.Ok())
        return error;
    // A provider that lists no grant types is asked anyway; only a list without token exchange
    // ends the call before a request.
    if (!md->grantTypesSupported.empty() && !md->SupportsGrant(kTokenExchangeGrant))
        return OidcError::Make(OidcErrorKind::kConfig, "the provider does not offer token exchange");
    Parameters form = {{"grant_type", kTokenExchangeGrant},
                       {"subject_token", subjectToken},
                       {"subject_token_type", kAccessTokenType},
                       {"requested_token_type", kAccessTokenType}};
    AddScopeAndAudience(request, form);
    return PostToken("token exchange", std::move(form), out, nullptr, std::string(), std::string());
}

// First half of the device sign-in: the user code and address are for display, and the whole
// object then goes to PollDeviceToken.
OidcError OidcClient::StartDeviceAuthorization(DeviceAuthorization& device,
                                               const std::vector<std::string>& scopes) {
    device = DeviceAuthorization();
    std::shared_ptr<const ProviderMetadata> md;
    std::string where;
    Json::Value answer;
    OidcError error = PostFormForJson(
        &ProviderMetadata::deviceAuthorizationEndpoint, "device authorization endpoint",
        {{"scope", JoinScopes(scopes.empty() ? config.scopes : scopes)}}, nullptr, md, answer, where);
    if (!error.Ok())
        return error;
    device.deviceCode = TextMember(answer, "device_code");
    device.userCode = TextMember(answer, "user_code");
    device.verificationUri = TextMember(answer, "verification_uri");
    if (device.verificationUri.empty())
        device.verificationUri = TextMember(answer, "verification_url");  // an older draft's name
    device.verificationUriComplete = TextMember(answer, "verification_uri_complete");
    device.expiresIn = SecondsMember(answer, "expires_in", kDefaultDeviceLifetimeSeconds);
    // Five seconds if the provider names no interval, and at least one second, so that an answer
    // of 0 does not turn the polling into a busy loop.
    device.interval = std::max<int64_t>(1, SecondsMember(answer, "interval", 5));
    // All three are needed: two to show to the user and one to poll with. A partial answer is
    // cleared so that it cannot be used by mistake.
    if (device.deviceCode.empty() || device.userCode.empty() || device.verificationUri.empty()) {
        device = DeviceAuthorization();
        return OidcError::Make(OidcErrorKind::kProtocol,
                               where + " sent no device_code, user_code or verification_uri");
    }
    return OidcError();
}

// Blocks until the sign-in is approved, refused, cancelled or expired, so it belongs on a thread
// that may wait. The lifetime is counted from this call, which should therefore follow
// StartDeviceAuthorization directly.
OidcError OidcClient::PollDeviceToken(const DeviceAuthorization& device, const Cancellation* cancel,
                                      TokenResponse& out) {
    out = TokenResponse();
    const int64_t deadline =
        Now() + (device.expiresIn > 0 ? device.expiresIn : kDefaultDeviceLifetimeSeconds);
    int64_t interval = std::max<int64_t>(1, device.interval);
    // True means cancelled. The replaceable sleep comes first, then the wait on the cancellation,
    // and the plain sleep, which cannot be interrupted, is used if there is neither.
    auto sleep = [this](int64_t ms, const Cancellation* c) {
        if (options.sleep)
            return options.sleep(ms, c);
        if (c)
            return c->WaitFor(ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return false;
    };
    for (;;) {
        // Waits before the first request as well, since the user cannot have approved yet. The
        // deadline is tested after the wait: with a lifetime of 12 and an interval of 5, requests
        // go out at about 5 and 10, and the wait that ends at 15 gives up.
        if (sleep(interval * 1000, cancel))
            return OidcError::Make(OidcErrorKind::kCancelled, "the device sign-in was cancelled");
        if (Now() >= deadline)
            return OidcError::Make(OidcErrorKind::kDenied,
                                   "the device code expired before the sign-in was approved",
                                   "expired_token");
        OidcError error =
            PostToken("token endpoint", {{"grant_type", kDeviceGrant}, {"device_code", device.deviceCode}},
                      out, cancel, std::string(), std::string());
        if (error.Ok() || error.kind == OidcErrorKind::kCancelled)
            return error;
        // Not approved yet, or a passing failure: the same interval goes on until the deadline, so
        // one lost request does not end the sign-in.
        if (error.code == "authorization_pending" || error.Retryable())
            continue;
        if (error.code == "slow_down") {
            // The longer interval stays: two such answers take it from 5 to 10 and then to 15
            // seconds.
            interval += kSlowDownSeconds;
            continue;
        }
        // Given the same kind as the deadline above, so callers see one result whether the
        // provider or the local clock noticed the expiry first.
        if (error.code == "expired_token")
            error.kind = OidcErrorKind::kDenied;
        return error;
    }
}

// The hint tells the provider which kind of token to look for first and may be empty. A provider
// without a revocation endpoint gives a configuration error.
OidcError OidcClient::Revoke(const std::string& token, const std::string& tokenTypeHint) {
    std::shared_ptr<const ProviderMetadata> md;
    HttpRequest request;
    Parameters form{{"token", token}};
    if (!tokenTypeHint.empty())
        form.emplace_back("token_type_hint", tokenTypeHint);
    OidcError error =
        PrepareFormPost(&ProviderMetadata::revocationEndpoint, "revocation endpoint", std::move(form), nullptr, md, request);
    if (!error.Ok())
        return error;
    HttpResponse response;
    if (!http->Send(request, response, error))
        return error;
    // Judged by the status alone: a successful revocation may have an empty body, which
    // SendForJson would try to parse as JSON.
    if (response.status < 200 || response.status > 299)
        return AnswerError(request.what + " " + UrlForMessage(request.url), response);
    return OidcError();
}

OidcError OidcClient::FetchUserInfo(const std::string& accessToken, const std::string& expectedSubject,
                                    UserInfo& info) {
    info = UserInfo();
    std::shared_ptr<const ProviderMetadata> md;
    HttpRequest request;
    OidcError error =
        PrepareRequest(&ProviderMetadata::userinfoEndpoint, "userinfo endpoint", "GET", md, request);
    if (!error.Ok())
        return error;
    // The access token itself authorises this request, so no client authentication is added.
    request.bearerToken = accessToken;
    std::string where;
    Json::Value answer;
    error = SendForJson(request, answer, where);
    if (!error.Ok())
        return error;
    info.subject = TextMember(answer, "sub");
    // OpenID Connect requires this comparison: data for another subject must not be mixed into the
    // account. With an empty expected subject any non-empty one is accepted.
    if (info.subject.empty() || (!expectedSubject.empty() && info.subject != expectedSubject)) {
        info = UserInfo();
        return OidcError::Make(OidcErrorKind::kProtocol,
                               where + " answered for another subject than the account's");
    }
    info.preferredUsername = TextMember(answer, "preferred_username");
    info.email = TextMember(answer, "email");
    info.givenName = TextMember(answer, "given_name");
    info.familyName = TextMember(answer, "family_name");
    info.name = TextMember(answer, "name");
    // Keeps the whole answer, so claims without a member of their own stay within reach.
    info.all = answer;
    return OidcError();
}

// Uses the metadata at hand and starts no discovery, so it sends no request. An empty result means
// that no metadata is known yet or that the provider has no such endpoint.
std::string OidcClient::EndSessionUrl(const std::string& idTokenHint, const std::string& state) const {
    std::shared_ptr<const ProviderMetadata> md = Metadata();
    if (!md || md->endSessionEndpoint.empty())
        return std::string();
    Parameters query;
    if (!idTokenHint.empty())
        query.emplace_back("id_token_hint", idTokenHint);
    query.emplace_back("client_id", config.clientId);
    if (!config.postLogoutRedirectUri.empty())
        query.emplace_back("post_logout_redirect_uri", config.postLogoutRedirectUri);
    if (!state.empty())
        query.emplace_back("state", state);
    return AppendQuery(md->endSessionEndpoint, query);
}

// Verifies an ID token that did not come through PostToken, with the same expectations and the
// current time.
OidcError OidcClient::VerifyIdToken(const std::string& idToken, const std::string& nonce,
                                    const std::string& subject, IdTokenClaims& claims) {
    std::shared_ptr<const ProviderMetadata> md;
    OidcError error = MetadataOrDiscover(md);
    if (!error.Ok())
        return error;
    return verifier.Verify(idToken, Expectations(*md, nonce, subject, Now()), claims);
}

bool OidcClient::ParseRedirect(const std::string& text, RedirectParameters& parameters) {
    parameters = RedirectParameters();
    const std::string input = Trim(text);
    if (input.empty())
        return false;
    Parameters query;
    UrlParts parts;
    if (input.find("://") != std::string::npos) {
        if (!ParseUrl(input, parts) || !ParseQuery(parts.query, query))
            return false;
        // Some flows answer in the fragment.
        if (!FindParameter(query, "code") && !FindParameter(query, "error") &&
            !ParseQuery(parts.fragment, query))
            return false;
    } else if (input.find('=') != std::string::npos) {
        if (!ParseQuery(input[0] == '?' ? input.substr(1) : input, query))
            return false;
    } else {
        if (input.find_first_of(" &?#/") != std::string::npos)
            return false;
        parameters.code = input;
        return true;
    }
    auto take = [&query](const char* name) {
        const std::string* v = FindParameter(query, name);
        return v ? *v : std::string();
    };
    parameters.code = take("code");
    parameters.state = take("state");
    parameters.issuer = take("iss");
    parameters.error = ProviderText(take("error"));
    parameters.errorDescription = ProviderText(take("error_description"));
    return !parameters.code.empty() || !parameters.error.empty();
}

}  // namespace Oidc
}  // namespace Quorvane
