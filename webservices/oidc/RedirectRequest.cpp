/*
 * Turns raw request bytes into a verdict with a ready HTTP answer, and a configured redirect URI
 * into the port and path to serve. JudgeRedirectRequest runs a fixed series of checks, from the
 * end of the headers through path, method and query to state and issuer, and the first that fails
 * picks the error page. Only a request that passes them all yields a result. Pages are built in
 * HttpAnswer, which escapes their text, so callers pass it unescaped. No state is kept between
 * calls: the caller hands in all bytes received so far each time.
 */
#include "webservices/oidc/RedirectRequest.h"

#include "webservices/oidc/ProviderAnswer.h"
#include "webservices/oidc/Url.h"

namespace Quorvane {
namespace Oidc {

namespace {

// Applies while the end of the headers is missing: 8192 bytes without it still wait for more, 8193
// are refused.
constexpr size_t kMaxRequestBytes = 8 * 1024;

// Works one character at a time on the input, so the ampersands it writes are not escaped again.
// Both kinds of quotes are covered, which also makes the output fit for attribute values.
std::string HtmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Escapes heading and text, but puts reason into the status line as it is, so pass only fixed text
// there. Content-Length counts the bytes of the finished body, after escaping. The no-store and
// no-referrer headers matter because the page's own address may hold the authorization code.
std::string HttpAnswer(int status, const char* reason, const std::string& heading, const std::string& text) {
    const std::string body =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>QvSSO sign-in</title></head>"
        "<body><h1>" +
        HtmlEscape(heading) + "</h1><p>" + HtmlEscape(text) + "</p></body></html>\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nReferrer-Policy: "
           "no-referrer"
           "\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

RedirectRequestVerdict Answered(std::string answer) {
    RedirectRequestVerdict verdict;
    verdict.kind = RedirectRequestVerdict::Kind::kAnswered;
    verdict.answer = std::move(answer);
    return verdict;
}

// Changes A to Z only and ignores the locale, so other bytes pass through unchanged.
std::string LowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Leaves out the percent sign: request paths are compared without decoding, so a pinned path with
// escapes could be spelled in more than one way.
bool RedirectPathCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/';
}

const char* const kOnlyTheRedirect = "This address only takes the sign-in redirect.";
const char* const kNotThisSignIn =
    "This answer does not belong to the sign-in in progress. You may close this window and return to "
    "the product.";

}  // namespace

std::string RedirectTarget::UriFor(int boundPort) const {
    // A pinned URI is returned exactly as configured, host spelling included, since providers
    // compare it with the registered one.
    if (!uri.empty())
        return uri;
    return boundPort == 0 ? std::string() : "http://127.0.0.1:" + std::to_string(boundPort) + path;
}

bool ParseRedirectTarget(const std::string& uri, RedirectTarget& target, std::string& error) {
    // Reset first, so after a failure the caller holds the defaults and no half-parsed values.
    target = RedirectTarget();
    const std::string scheme = "http://";
    if (uri.size() < scheme.size() || LowerAscii(uri.substr(0, scheme.size())) != scheme) {
        error = LowerAscii(uri.substr(0, 8)) == "https://"
                    ? "must be http: the redirect listener on this machine speaks no TLS"
                    : "must be an http URI of this machine, like http://127.0.0.1:53682/callback";
        return false;
    }
    // Without a path, query or fragment this is npos, and the authority runs to the end of the
    // text.
    const size_t authorityEnd = uri.find_first_of("/?#", scheme.size());
    const std::string authority = uri.substr(scheme.size(), authorityEnd - scheme.size());
    const std::string rest = authorityEnd == std::string::npos ? std::string() : uri.substr(authorityEnd);
    if (authority.find('@') != std::string::npos) {
        error = "must not carry a user name";
        return false;
    }
    // Without a colon the whole authority is the host, and the empty port text is refused below.
    // The last colon is taken, so a bracketed IPv6 address fails the host check.
    const size_t colon = authority.rfind(':');
    const std::string host = LowerAscii(authority.substr(0, colon));
    if (host != "127.0.0.1" && host != "localhost") {
        error = "the host must be 127.0.0.1 or localhost: the redirect listener listens on 127.0.0.1 only";
        return false;
    }
    const std::string portText = colon == std::string::npos ? std::string() : authority.substr(colon + 1);
    if (portText.empty()) {
        error = "must name its port (leave the member out to let the system pick a free port)";
        return false;
    }
    // Written as providers compare it: no leading zeros, at most five digits.
    int port = portText.size() > 5 || portText[0] == '0' ? -1 : 0;
    // At most five digits get here, so the largest value, 99999, fits an int and is refused by the
    // range check below. For example, 8080 builds up as 8, 80, 808, 8080, while 080 starts at -1
    // and skips the loop.
    for (char c : portText) {
        if (port < 0)
            break;
        if (c < '0' || c > '9' || port > 65535) {
            port = -1;
            break;
        }
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) {
        error = "the port must be a number from 1 to 65535";
        return false;
    }
    if (rest.find_first_of("?#") != std::string::npos) {
        error = "must not have a query or fragment";
        return false;
    }
    for (char c : rest) {
        if (!RedirectPathCharacter(c)) {
            error = "the path may hold letters, digits and \"-._~/\" only";
            return false;
        }
    }
    // Filled in only after every check has passed.
    target.uri = uri;
    target.port = port;
    // Browsers request "/" for a URI without a path, so that is what the request must be compared
    // with.
    target.path = rest.empty() ? "/" : rest;
    return true;
}

RedirectRequestVerdict JudgeRedirectRequest(const std::string& received, const std::string& expectedState) {
    RedirectExpectations expected;
    expected.state = expectedState;
    return JudgeRedirectRequest(received, expected);
}

RedirectRequestVerdict JudgeRedirectRequest(const std::string& received, const RedirectExpectations& expected) {
    // A complete header block is judged whatever its size; the limit is only for input that might
    // otherwise grow without end.
    if (received.find("\r\n\r\n") == std::string::npos) {
        if (received.size() > kMaxRequestBytes)
            return Answered(HttpAnswer(431, "Request Header Fields Too Large", "Request too large",
                                       kOnlyTheRedirect));
        return RedirectRequestVerdict();
    }
    const size_t lineEnd = received.find("\r\n");
    const std::string line = received.substr(0, lineEnd);
    const size_t sp1 = line.find(' ');
    // In "GET /callback?code=a&state=b HTTP/1.1" the spaces are at 3 and 28, so the target is the
    // 24 characters between them, and its question mark at 9 ends the path.
    const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || line.compare(sp2 + 1, 5, "HTTP/") != 0)
        return Answered(
            HttpAnswer(400, "Bad Request", "Bad request", kOnlyTheRedirect));
    const std::string method = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const size_t question = target.find('?');
    const std::string path = target.substr(0, question);
    // An exact comparison of the undecoded path: with "/callback" expected, "/callback/" gets the
    // 404 page.
    if (path != expected.path)
        return Answered(HttpAnswer(404, "Not Found", "Not found", kOnlyTheRedirect));
    if (method != "GET")
        return Answered(
            HttpAnswer(405, "Method Not Allowed", "Not allowed", "The sign-in redirect is a GET request."));
    Parameters query;
    // These point into query, so it must stay alive and unchanged while they are used.
    const std::string* code = nullptr;
    const std::string* error = nullptr;
    // A query with a bad escape leaves both pointers null and is answered as carrying no result.
    if (question != std::string::npos && ParseQuery(target.substr(question + 1), query)) {
        code = FindParameter(query, "code");
        error = FindParameter(query, "error");
    }
    // An empty value is none: it cannot be exchanged, nor tell the user anything.
    if (code && code->empty())
        code = nullptr;
    if (error && error->empty())
        error = nullptr;
    if (!code && !error)
        return Answered(
            HttpAnswer(400, "Bad Request", "No sign-in result", "This request carries no sign-in result."));

    // A result that is not this sign-in's is refused and the sign-in goes on waiting: another
    // local program, a stale tab or a mix-up with another provider must not end it.
    const std::string* state = FindParameter(query, "state");
    // Checked before anything from the request is shown or stored, so provider texts under a wrong
    // state reach neither a page nor a result.
    if (!state || *state != expected.state)
        return Answered(HttpAnswer(400, "Bad Request", "Sign-in failed", kNotThisSignIn));
    const std::string* issuer = FindParameter(query, "iss");
    // An issuer that is present must match when one is expected; one that is absent is refused
    // only if the provider promised to send it.
    if ((issuer && !expected.issuer.empty() && *issuer != expected.issuer) || (!issuer && expected.issuerRequired))
        return Answered(HttpAnswer(400, "Bad Request", "Sign-in failed",
                                   "This answer does not come from the provider of the sign-in in progress. "
                                   "You may close this window and return to the product."));

    RedirectRequestVerdict verdict;
    verdict.kind = RedirectRequestVerdict::Kind::kResult;
    RedirectResult& r = verdict.result;
    // If a request carries both an error and a code, the error wins and the code is dropped.
    if (error) {
        const std::string* description = FindParameter(query, "error_description");
        r.outcome = RedirectResult::Outcome::kProviderError;
        r.error = ProviderText(*error);
        r.errorDescription = description ? ProviderText(*description) : std::string();
        const std::string said =
            r.error + (r.errorDescription.empty() ? std::string() : " (" + r.errorDescription + ")");
        // The texts in the result are not HTML-escaped; only the page built from them is. Whoever
        // shows them in markup has to escape them.
        r.message = "the provider refused the sign-in: " + said;
        verdict.answer = HttpAnswer(
            200, "OK", "Sign-in failed",
            "The provider said: " + said + ". You may close this window and return to the product.");
    } else {
        r.outcome = RedirectResult::Outcome::kCode;
        // The code goes into this field alone, not into the message or the page, since those may
        // be displayed.
        r.code = *code;
        r.message = "the provider sent the authorization code";
        verdict.answer =
            HttpAnswer(200, "OK", "Signed in",
                       "You are signed in. You may close this window and return to the product.");
    }
    return verdict;
}

}  // namespace Oidc
}  // namespace Quorvane
