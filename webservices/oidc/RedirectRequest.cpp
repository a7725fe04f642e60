/*
 * Turns the raw bytes of one HTTP request into a verdict: read on, send a page and keep waiting,
 * or send a page and end with a result. The checks run in a fixed order (end of headers, request
 * line, path, method, query) and the first that fails picks the page, so later steps can rely on
 * earlier ones. Once a code or an error is present, the state decides before either is used.
 * Nothing is kept between calls, so the caller passes the whole request received so far each time.
 */
#include "webservices/oidc/RedirectRequest.h"

#include "webservices/oidc/ProviderAnswer.h"
#include "webservices/oidc/Url.h"

namespace Quorvane {
namespace Oidc {

namespace {

// Applied only while the blank line is still absent: 8192 bytes without it still read on, 8193 are
// refused, and a longer request that is already complete is judged as usual.
constexpr size_t kMaxRequestBytes = 8 * 1024;

// Works in one pass over the input, so an ampersand written as part of an entity is not escaped
// again.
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

// `heading` and `text` are escaped here, so callers pass plain text. `reason` goes into the status
// line as it is and must not contain line breaks. Content-Length counts the bytes of the body
// after escaping.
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

}  // namespace

RedirectRequestVerdict JudgeRedirectRequest(const std::string& received, const std::string& expectedState) {
    if (received.find("\r\n\r\n") == std::string::npos) {
        if (received.size() > kMaxRequestBytes)
            return Answered(HttpAnswer(431, "Request Header Fields Too Large", "Request too large",
                                       "This address only takes the sign-in redirect."));
        return RedirectRequestVerdict();
    }
    const size_t lineEnd = received.find("\r\n");
    const std::string line = received.substr(0, lineEnd);
    const size_t sp1 = line.find(' ');
    // Without a first space, sp1 + 1 would wrap to 0 and the search would start over, so that case
    // is settled first. For "GET /callback?code=a&state=s HTTP/1.1" sp1 is 3 and sp2 is 28, which
    // leaves 24 characters as the target.
    const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || line.compare(sp2 + 1, 5, "HTTP/") != 0)
        return Answered(
            HttpAnswer(400, "Bad Request", "Bad request", "This address only takes the sign-in redirect."));
    const std::string method = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const size_t question = target.find('?');
    const std::string path = target.substr(0, question);
    if (path != kRedirectCallbackPath)
        return Answered(
            HttpAnswer(404, "Not Found", "Not found", "This address only takes the sign-in redirect."));
    if (method != "GET")
        return Answered(
            HttpAnswer(405, "Method Not Allowed", "Not allowed", "The sign-in redirect is a GET request."));
    Parameters query;
    // Both point into `query`, which must stay unchanged while they are in use.
    const std::string* code = nullptr;
    const std::string* error = nullptr;
    // A bad escape can leave `query` partly filled; both pointers then stay null and the request
    // ends as one without a result.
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

    RedirectRequestVerdict verdict;
    verdict.kind = RedirectRequestVerdict::Kind::kResult;
    RedirectResult& r = verdict.result;
    const std::string* state = FindParameter(query, "state");
    // A missing state counts as a wrong one. This comes before error and code are told apart, so a
    // redirect with a foreign state gets neither its code nor its error text into the result or
    // the page.
    if (!state || *state != expectedState) {
        r.outcome = RedirectResult::Outcome::kWrongState;
        r.message = "the sign-in redirect carried a state that does not belong to this sign-in";
        verdict.answer =
            HttpAnswer(400, "Bad Request", "Sign-in failed",
                       "This answer does not belong to the sign-in in progress. You may close this "
                       "window and return to the product.");
    } else if (error) {
        // An error wins over a code sent along with it; that code is not copied into the result.
        const std::string* description = FindParameter(query, "error_description");
        r.outcome = RedirectResult::Outcome::kProviderError;
        r.error = ProviderText(*error);
        r.errorDescription = description ? ProviderText(*description) : std::string();
        const std::string said =
            r.error + (r.errorDescription.empty() ? std::string() : " (" + r.errorDescription + ")");
        r.message = "the provider refused the sign-in: " + said;
        verdict.answer = HttpAnswer(
            200, "OK", "Sign-in failed",
            "The provider said: " + said + ". You may close this window and return to the product.");
    } else {
        r.outcome = RedirectResult::Outcome::kCode;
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
