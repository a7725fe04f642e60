// The tool's OAuth2 token commands: `token` prints a token of a scope and audience (renewed first
// when asked to or when it would expire too soon), `refresh` renews one now. Both switch OAuth2
// on for their own session with the token spec they mean, so a fresh session needs nothing else.
#include "client/tool/CommandCatalog.h"
#include "client/tool/ToolCommands.h"
#include "client/tool/ToolSupport.h"
#include "sso/TokenSpecOptions.h"
#include "text/TextHelpers.h"

#include <ctime>
#include <iostream>

namespace Quorvane {
namespace Client {

namespace {

// The token spec the command line means: --spec as given, else one made of --scope, --audience
// and --resource (named after them, as the D-Bus service names its specs), else null (the
// server's default token). False (the error line printed) for a --spec that is not a JSON object
// or options that no token spec can carry.
bool SpecOf(const ToolArguments& arguments, Json::Value* spec) {
    *spec = Json::Value();
    if (!arguments.spec.empty()) {
        if (!Quorvane::Text::ParseJson(arguments.spec, *spec) || !spec->isObject()) {
            PrintError("--spec is not a JSON object: " + arguments.spec);
            return false;
        }
        return true;
    }
    Quorvane::SSO::TokenSpecOptions options;
    options.scopes = arguments.scopes;
    options.audience = arguments.audience;
    options.resource = arguments.resource;
    std::string error;
    if (!Quorvane::SSO::CheckTokenSpecOptions(options, error)) {
        PrintError("bad token options: " + error);
        return false;
    }
    *spec = Quorvane::SSO::TokenSpecJson(options);
    return true;
}

Json::Value WithSpec(const Json::Value& spec) {
    Json::Value body(Json::objectValue);
    if (spec.isObject())
        body["OAuth2TokenSpec"] = spec;
    return body;
}

// Checks that the account is signed in and switches OAuth2 on for this session with `spec`.
// kExitOk, or the exit status with its error line printed.
int PrepareSession(SSOClient& client, const ToolArguments& arguments, const Json::Value& spec) {
    const Json::Value empty(Json::objectValue);
    const CallResult loggedIn = AskServer(client, arguments.options, "IsLoggedIn", empty);
    if (!loggedIn.ok)
        return kExitError;
    if (!loggedIn.body["IsLoggedIn"].asBool()) {
        const CallResult progress = client.Call("IsLoginInProgress", empty);
        if (progress.ok && progress.body["IsLoginInProgress"].asBool())
            PrintError("not signed in yet: a sign-in is in progress");
        else
            PrintError("not signed in: run qvsso login");
        return kExitResultFalse;
    }
    Json::Value enable = WithSpec(spec);
    if (!spec.isObject())
        enable["Enable"] = true;
    const CallResult enabled = Ask(client, "EnableOAuth2", enable);
    if (!enabled.ok)
        return kExitError;
    if (!enabled.result) {
        if (spec.isObject())
            PrintError("the server refused the token spec " + Quorvane::Text::WriteJson(spec) +
                       " (it needs a non-empty \"name\"; \"type\" is a number, \"scope\" and \"audience\" texts)");
        else
            PrintError("the server did not switch OAuth2 on for this session");
        return kExitError;
    }
    return kExitOk;
}

// The error line of a token request the server answered false: the provider's reason when the
// server passed one on.
int TokenRefused(const CallResult& answer, const std::string& what) {
    const std::string reason = ErrorMessageOf(answer);
    PrintError(what + (reason.empty() ? std::string(" (the server gave no reason)") : ": " + reason));
    return kExitError;
}

// Renews the token of `spec` and waits for the renewal to end.
int Renew(SSOClient& client, const Json::Value& spec) {
    Json::Value body = WithSpec(spec);
    body["WaitToFinish"] = true;
    const CallResult renewed = Ask(client, "RefreshOAuth2Token", body);
    if (!renewed.ok)
        return kExitError;
    if (!renewed.result)
        return TokenRefused(renewed, "the token could not be renewed");
    return kExitOk;
}

struct FetchedToken {
    std::string token;
    int64_t expiresAt = 0;  // seconds since 1970, 0 when unknown
    Json::Value spec;       // what the token was issued for: its name, scope, audience, resource
};

Json::Value TokenRequest(const Json::Value& spec) {
    Json::Value body = WithSpec(spec);
    body["QueryIfNotAvailable"] = true;
    body["FormatVersion"] = 2;  // the token's object, with its expiry and what it was issued for
    // On the server's socket the token comes as it is, so the tool reads no key material.
    body["InTheClear"] = true;
    return body;
}

// The token of an answer the server gave with result true.
int TakeToken(SSOClient& client, const CallResult& answer, FetchedToken* fetched) {
    std::string error;
    if (!client.DecryptOAuth2Token(answer.body, &fetched->token, &error)) {
        PrintError(error);
        return kExitError;
    }
    const Json::Value& object = answer.body["OAuth2Token"];
    fetched->expiresAt = object["expiresAt"].isNumeric() ? object["expiresAt"].asInt64() : 0;
    fetched->spec = object["spec"].isObject() ? object["spec"] : Json::Value(Json::objectValue);
    return kExitOk;
}

int Fetch(SSOClient& client, const Json::Value& spec, FetchedToken* fetched) {
    const CallResult answer = Ask(client, "GetOAuth2AccessToken", TokenRequest(spec));
    if (!answer.ok)
        return kExitError;
    if (!answer.result)
        return TokenRefused(answer, "no token for this scope and audience");
    return TakeToken(client, answer, fetched);
}

// The token in two round trips, the hand-shake and the token's: OAuth2 is switched on without
// waiting for that answer and the token is asked for right behind it (the server executes a
// connection's requests one after the other, in their order). Only a refused token has the
// session checked step by step, for the error line that says why.
int FetchAtOnce(SSOClient& client, const ToolArguments& arguments, const Json::Value& spec,
                FetchedToken* fetched) {
    Json::Value enable = WithSpec(spec);
    if (!spec.isObject())
        enable["Enable"] = true;
    if (!AskServer(client, arguments.options, "EnableOAuth2", enable, false).ok)
        return kExitError;
    const CallResult answer = Ask(client, "GetOAuth2AccessToken", TokenRequest(spec));
    if (!answer.ok)
        return kExitError;
    if (answer.result)
        return TakeToken(client, answer, fetched);
    const int status = PrepareSession(client, arguments, spec);
    if (status != kExitOk)
        return status;
    return TokenRefused(answer, "no token for this scope and audience");
}

bool ExpiresWithin(const FetchedToken& fetched, long long seconds) {
    return seconds > 0 && fetched.expiresAt > 0 &&
           fetched.expiresAt - static_cast<int64_t>(std::time(nullptr)) < seconds;
}

// A text as one word for a POSIX shell: in single quotes, each quote written as '\''.
std::string ShellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

}  // namespace

int RunToken(const ToolArguments& arguments) {
    if (!arguments.positional.empty()) {
        PrintError(UsageLine("token"));
        return kExitError;
    }
    if (arguments.json && arguments.env) {
        PrintError("--json and --env exclude each other");
        return kExitError;
    }
    Json::Value spec;
    if (!SpecOf(arguments, &spec))
        return kExitError;
    SSOClient client(arguments.options);
    GoodbyeAtEnd bye(client);
    int status = kExitOk;
    FetchedToken fetched;
    if (arguments.force) {
        if ((status = PrepareSession(client, arguments, spec)) != kExitOk || (status = Renew(client, spec)) != kExitOk ||
            (status = Fetch(client, spec, &fetched)) != kExitOk)
            return status;
    } else if ((status = FetchAtOnce(client, arguments, spec, &fetched)) != kExitOk) {
        return status;
    }
    if (!arguments.force && ExpiresWithin(fetched, arguments.minValid)) {
        if ((status = Renew(client, spec)) != kExitOk || (status = Fetch(client, spec, &fetched)) != kExitOk)
            return status;
    }
    if (ExpiresWithin(fetched, arguments.minValid)) {
        PrintError("even the renewed token expires at " + UtcText(fetched.expiresAt) + ", within --min-valid " +
                   std::to_string(arguments.minValid) + " s");
        return kExitError;
    }
    if (arguments.json) {
        Json::Value out(Json::objectValue);
        out["access_token"] = fetched.token;
        out["token_type"] = "Bearer";
        out["expires_at"] = fetched.expiresAt > 0 ? Json::Value(UtcText(fetched.expiresAt)) : Json::Value();
        out["scope"] = fetched.spec["scope"].asString();
        out["audience"] = fetched.spec["audience"].asString();
        if (!fetched.spec["resource"].asString().empty())
            out["resource"] = fetched.spec["resource"].asString();
        std::cout << Quorvane::Text::WriteJson(out) << std::endl;
    } else if (arguments.env) {
        std::cout << "export " << arguments.envName << "=" << ShellQuoted(fetched.token) << std::endl;
    } else {
        std::cout << fetched.token << std::endl;
    }
    std::fill(fetched.token.begin(), fetched.token.end(), '\0');
    return kExitOk;
}

int RunRefresh(const ToolArguments& arguments) {
    if (!arguments.positional.empty()) {
        PrintError(UsageLine("refresh"));
        return kExitError;
    }
    Json::Value spec;
    if (!SpecOf(arguments, &spec))
        return kExitError;
    SSOClient client(arguments.options);
    GoodbyeAtEnd bye(client);
    int status = PrepareSession(client, arguments, spec);
    if (status != kExitOk || (status = Renew(client, spec)) != kExitOk)
        return status;
    const CallResult expiry = Ask(client, "GetOAuth2TokenExpiryDate", WithSpec(spec));
    if (!expiry.ok)
        return kExitError;
    std::cout << "token renewed, expires at " << UtcText(expiry.body["OAuth2TokenExpiryDate"].asInt64())
              << std::endl;
    return kExitOk;
}

}  // namespace Client
}  // namespace Quorvane
