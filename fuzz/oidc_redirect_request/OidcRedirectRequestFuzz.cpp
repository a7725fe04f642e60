// Fuzz target: what a local process sends to the sign-in redirect listener. The first byte sets
// the size of the pieces the rest arrives in (as recv hands them to the listener: 8 to 2048
// bytes); after each piece the request so far is judged against the state "fuzz-state", as the
// listener does. A request still waiting for more never holds more than the 8 KiB limit plus
// one piece; every answer is a well-formed HTTP answer whose page has no markup from the
// request; the page for a code is the same whatever the code (it never shows it); the
// provider's texts are cut and one line. The same bytes are also judged as for a provider that
// promised to name itself: what that stricter judge takes as a result, the plain one takes as
// the same result.
// The whole input after the first byte is also read as a pasted redirect (OidcClient).
#include "fuzz/FuzzSupport.h"
#include "fuzz/OidcFuzzSupport.h"
#include "webservices/oidc/OidcClient.h"
#include "webservices/oidc/RedirectRequest.h"

#include <string>

namespace {

using namespace Quorvane::Oidc;
using QvFuzz::Broken;
using QvFuzz::RequireOneLine;
using Kind = RedirectRequestVerdict::Kind;
using Outcome = RedirectResult::Outcome;

const char* const kState = "fuzz-state";
const char* const kIssuer = "https://id.fuzz.test";
constexpr size_t kLimit = 8 * 1024;
constexpr size_t kLargestPiece = 2048;

void CheckAnswer(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
        Broken("an answer that is not HTTP: " + answer.substr(0, 80));
    const std::string head = answer.substr(0, end);
    const std::string body = answer.substr(end + 4);
    const size_t length = head.find("\r\nContent-Length: ");
    if (length == std::string::npos || head.substr(length + 18) != std::to_string(body.size()))
        Broken("an answer whose Content-Length is not its page's size");
    // The page's texts sit between <h1> and </p>; the request's bytes reach them only escaped.
    const size_t textStart = body.find("<h1>");
    const size_t textEnd = body.rfind("</p>");
    if (textStart == std::string::npos || textEnd == std::string::npos || textEnd < textStart)
        Broken("an answer without its page");
    const std::string texts = body.substr(textStart + 4, textEnd - textStart - 4);
    std::string rest;
    for (char c : texts) {
        if (c == '<' || c == '>' || c == '"')
            rest += c;
    }
    if (rest != "<><>")
        Broken("a page with markup from the request: " + texts);
}

void CheckResult(const RedirectResult& result, const std::string& answer) {
    RequireOneLine(result.message, "the redirect message");
    RequireOneLine(result.error, "the provider's error");
    RequireOneLine(result.errorDescription, "the provider's error description");
    if (result.error.size() > 303 || result.errorDescription.size() > 303)
        Broken("the provider's texts were not cut");
    switch (result.outcome) {
        case Outcome::kCode: {
            static const std::string kCodePage =
                JudgeRedirectRequest("GET /callback?code=c&state=fuzz-state HTTP/1.1\r\n\r\n", kState).answer;
            if (result.code.empty() || answer != kCodePage)
                Broken("a code result without the code, or with the code in its page");
            break;
        }
        case Outcome::kProviderError:
            if (!result.code.empty())
                Broken("a provider error with a code");
            break;
        default:
            Broken("the request judge gave a listener outcome");
    }
}

void CheckPastedRedirect(const std::string& text) {
    RedirectParameters parameters;
    if (!OidcClient::ParseRedirect(text, parameters))
        return;
    if (parameters.code.empty() && parameters.error.empty())
        Broken("a pasted redirect read without code or error");
    RequireOneLine(parameters.error, "the pasted redirect's error");
    RequireOneLine(parameters.errorDescription, "the pasted redirect's error description");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QvFuzz::InitEnvironment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QvFuzz::InputReader in(data, size);
    const uint8_t pieceByte = in.Byte();
    const size_t piece = pieceByte == 0 ? kLargestPiece : static_cast<size_t>(pieceByte) * 8;
    const std::string input = in.Rest();

    std::string received;
    for (size_t at = 0; at < input.size(); at += piece) {
        received.append(input, at, piece);
        const RedirectRequestVerdict verdict = JudgeRedirectRequest(received, kState);
        if (verdict.kind == Kind::kIncomplete) {
            if (received.size() > kLimit + kLargestPiece || !verdict.answer.empty())
                Broken("a request waits for more beyond the limit");
            continue;
        }
        CheckAnswer(verdict.answer);
        if (verdict.kind == Kind::kResult)
            CheckResult(verdict.result, verdict.answer);
        RedirectExpectations strict;
        strict.state = kState;
        strict.issuer = kIssuer;
        strict.issuerRequired = true;
        const RedirectRequestVerdict strictVerdict = JudgeRedirectRequest(received, strict);
        CheckAnswer(strictVerdict.answer);
        if (strictVerdict.kind == Kind::kResult) {
            CheckResult(strictVerdict.result, strictVerdict.answer);
            if (verdict.kind != Kind::kResult || verdict.result.outcome != strictVerdict.result.outcome ||
                verdict.result.code != strictVerdict.result.code)
                Broken("a result for the strict judge that the plain one does not take alike");
        }
        break;
    }
    CheckPastedRedirect(input);
    return 0;
}
