// Two-step sign-in and sign-out requests against the simulated library: the four answer fields of
// "InitiateLogin" with the coarse error code, "CompleteLogin" with and without cookies (also
// cookies the library rejects), "InitiateLogout" with its cookie object, a full browser sign-in
// and sign-out through the dispatcher, and cookie values kept out of every log line.
#include "ProtocolTestSupport.h"

#include "shared/qvlog/LogText.h"
#include "sso/requests/TwoStepLoginRequests.h"
#include "text/TextHelpers.h"
#include "webservices/NetworkCookieJar.h"
#include "webservices/WebServicesManagerEx.h"
#include "webservices/WebServicesSimulator.h"

#include <json/writer.h>
#include <log4cplus/loglevel.h>

#include <climits>
#include <string>
#include <vector>

using Quorvane::WebServices::NetworkCookie;
using Quorvane::WebServices::NetworkCookieJar;
using Quorvane::WebServices::SimulatedCall;
using Quorvane::WebServices::WebServicesManagerEx;
using Quorvane::WebServices::WebServicesSimulator;

namespace QvProtocolTest {
namespace {

// Runs each request twice over: straight through the executor with `Execute`, which shows the
// answer body and the library call without an envelope, and once as a whole round with `Send` and
// `Dispatch`. `SetUp` makes a session, and a test then checks three records of the same request:
// its answer, the simulator's list of calls and the captured log. The simulator's calls and the
// capture pile up over a test, so one that makes the same call again clears them before it uses
// `OnlyCall` or `LevelOf`, which accept exactly one match.
class TwoStepLoginTest : public ProtocolTest {
protected:
    void SetUp() override {
        ProtocolTest::SetUp();
        session = Handshake();
        // Cleared after the handshake, so that whatever it called or logged is not counted with
        // the test's own requests.
        WebServicesSimulator::ClearCalls();
        capture.Clear();
    }

    // The executor called as a handler thread calls it, without the envelope around it.
    Executed Execute(const std::string& name, const Json::Value& body = Json::Value(Json::objectValue)) {
        // The qualified name is needed: inside the class, plain `Execute` finds this member, which
        // hides the function of the namespace.
        return QvProtocolTest::Execute(QString::fromStdString(session), name, body);
    }

    // A count other than one fails the test but does not stop it. With no call at all the caller
    // gets a default object to compare, since `front()` of an empty vector is undefined.
    static SimulatedCall OnlyCall(const std::string& name) {
        const std::vector<SimulatedCall> calls = WebServicesSimulator::GetCalls(name);
        EXPECT_EQ(1u, calls.size()) << name;
        return calls.empty() ? SimulatedCall() : calls.front();
    }

    // The level of the one record whose message contains `text` (-1 unless exactly one does).
    int LevelOf(const std::string& text) const {
        int level = -1;
        int found = 0;
        for (const QvTest::LogRecord& record : capture.Records()) {
            if (record.message.find(text) != std::string::npos) {
                level = record.level;
                ++found;
            }
        }
        // The count decides, not `level`: after two matches `level` holds the later record's, and
        // a line logged twice must fail a level check just as a missing one does.
        return found == 1 ? level : -1;
    }

    // Asks the manager about the session itself, so a request that merely answers success does not
    // pass for a sign-in.
    bool LoggedIn() {
        return WebServicesManagerEx::GetInstanceEx()->IsLoggedIn(QString::fromStdString(session));
    }

    // Starts a sign-in and lets the simulated browser sign in at its URL.
    NetworkCookieJar BrowserSignIn() {
        Json::Value body(Json::objectValue);
        body["DomainKey"] = "";
        Executed started = Execute("InitiateLogin", body);
        // EXPECT and not ASSERT throughout this helper, because gtest's fatal assertions can only
        // be used in functions that return void.
        EXPECT_TRUE(started.result);
        NetworkCookieJar jar;
        EXPECT_TRUE(WebServicesSimulator::BrowserLogin(
            Quorvane::Text::Utf8ToWide(started.body["Url"].asString()), L"ann", L"secret-pw-123", jar));
        // Callers compare this count with the log and loop over the cookies. With an empty jar
        // those loops would check nothing and still pass.
        EXPECT_GT(jar.GetCookieCount(), 0);
        return jar;
    }

    // The session's id as text. It is also the first argument that the simulator records for each
    // sign-in and sign-out call checked here.
    std::string session;
};

TEST_F(TwoStepLoginTest, InitiateLoginAnswersAllFourFieldsWithTheCoarseCode) {
    struct Case {
        // 3 and 4 are answered as 1, everything else in the table as 2, the negative codes
        // included. The HTTP status is passed on as it is and does not decide: {4, 401} gives 1
        // and {2, 503} gives 2.
        int loginErrorEx, httpCode, loginError;
    } cases[] = {
        {3, 0, 1}, {4, 401, 1}, {1, 0, 2},  {2, 503, 2},     {5, 0, 2},
        {6, 0, 2}, {7, 0, 2},   {-1, 0, 2}, {INT_MIN, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loginErrorEx);
        // Set anew for each case, before the request that is to fail with it.
        WebServicesSimulator::SimulateLoginFailure(c.loginErrorEx, c.httpCode);
        Executed executed = Execute("InitiateLogin");
        EXPECT_FALSE(executed.result);
        Json::Value expected(Json::objectValue);
        expected["Url"] = "";
        expected["LoginErrorEx"] = c.loginErrorEx;
        expected["LoginError"] = c.loginError;
        expected["HttpCode"] = c.httpCode;
        // Comparing whole objects also catches a field too many, and it demands "Url" as an empty
        // text where leaving it out would be easy to overlook.
        EXPECT_EQ(expected, executed.body);
        EXPECT_TRUE(executed.body["LoginErrorEx"].isInt());
    }
    // 0 cannot be in the table, whose cases all fail, so the function is asked directly. INT_MAX
    // completes the range at the end opposite to INT_MIN.
    EXPECT_EQ(0, Quorvane::SSO::CoarseLoginError(0));
    EXPECT_EQ(2, Quorvane::SSO::CoarseLoginError(INT_MAX));
}

TEST_F(TwoStepLoginTest, InitiateLoginPassesTheDomainKeyAndTheBufferSize) {
    Json::Value body(Json::objectValue);
    // The last letter takes two bytes in UTF-8, so a conversion that loses or doubles them on the
    // way to the library shows up in the recorded argument below.
    body["DomainKey"] = "corp\xC3\xA9";
    Executed executed = Execute("InitiateLogin", body);
    EXPECT_TRUE(executed.result);
    EXPECT_EQ(0, executed.body["LoginErrorEx"].asInt());
    EXPECT_EQ(0, executed.body["LoginError"].asInt());
    EXPECT_TRUE(executed.body["HttpCode"].isInt());
    // `find` returning 0 means that the text begins with the scheme; a missing one gives `npos`
    // and fails.
    EXPECT_EQ(0u, executed.body["Url"].asString().find("https://")) << executed.body;
    // The simulator records arguments as text, so the buffer size appears as "1024". The outer
    // parentheses keep the commas of the list from being read as separate macro arguments.
    EXPECT_EQ((std::vector<std::string>{session, "corp\xC3\xA9", "1024"}), OnlyCall("InitiateLogin").args);

    // Missing "DomainKey" reads as the empty text.
    WebServicesSimulator::ClearCalls();
    // A null body is passed instead of the helper's default empty object: it too counts as a
    // request without the field, not as one that cannot be read.
    Execute("InitiateLogin", Json::Value());
    EXPECT_EQ((std::vector<std::string>{session, "", "1024"}), OnlyCall("InitiateLogin").args);
}

TEST_F(TwoStepLoginTest, BodiesThatCannotBeReadFailWithoutCallingTheLibrary) {
    // An object has no text form, so the field is there but cannot be read as a key. The other
    // cases fail one step earlier, as the body itself is a text, an array or a number.
    Json::Value objectKey(Json::objectValue);
    objectKey["DomainKey"] = Json::Value(Json::objectValue);
    struct Case {
        std::string name;
        Json::Value body;
    } cases[] = {
        {"InitiateLogin", objectKey},
        {"InitiateLogin", Json::Value("text")},
        {"CompleteLogin", Json::Value(Json::arrayValue)},
        {"CompleteLogin", Json::Value(7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + Quorvane::Text::WriteJson(c.body));
        Executed executed = Execute(c.name, c.body);
        EXPECT_FALSE(executed.result);
        // Calls are not cleared between the cases, as the count has to stay at zero through all of
        // them.
        EXPECT_EQ(0, WebServicesSimulator::CountCalls(c.name));
        EXPECT_TRUE(capture.Contains("Request " + c.name + " rejected")) << capture.Dump();
    }
}

TEST_F(TwoStepLoginTest, CompleteLoginChoosesTheFormByTheCookiesField) {
    Json::Value emptyCookies(Json::objectValue);
    emptyCookies["LoginCookies"] = Json::Value(Json::objectValue);
    // In JSON a null member is present but has no value. The table expects it to be treated like
    // an absent one, whereas an empty object selects the form with a jar.
    Json::Value nullCookies(Json::objectValue);
    nullCookies["LoginCookies"] = Json::Value();
    struct Case {
        const char* what;
        Json::Value body;
        std::vector<std::string> args;  // the form with a jar records its cookie count
        const char* logged;
    } cases[] = {
        {"empty body",
         Json::Value(Json::objectValue),
         {},
         "Login cookies not found in CompleteLogin request"},
        {"null body", Json::Value(), {}, "Login cookies not found in CompleteLogin request"},
        {"null cookies", nullCookies, {}, "Login cookies not found in CompleteLogin request"},
        {"empty cookies", emptyCookies, {"cookies:0"}, "0 login cookies found in CompleteLogin request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both records are emptied for each case, because three of the four cases log the same
        // line and all make the same call.
        WebServicesSimulator::ClearCalls();
        capture.Clear();
        // The result is ignored on purpose: no browser has signed in here, and only the choice of
        // the form is tested.
        Execute("CompleteLogin", c.body);
        // The session comes first in both forms. For "empty cookies" this builds {session,
        // "cookies:0"}, for the other cases just {session}.
        std::vector<std::string> expected{session};
        expected.insert(expected.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(expected, OnlyCall("CompleteLogin").args);
        EXPECT_EQ(log4cplus::INFO_LOG_LEVEL, LevelOf(c.logged)) << capture.Dump();
        // A missing or null field must not be tried as a jar first, which would leave a conversion
        // error in the log of a valid request.
        EXPECT_FALSE(capture.Contains("Failed to read json")) << capture.Dump();
    }
}

TEST_F(TwoStepLoginTest, CompleteLoginSignsInWithTheBrowsersCookiesOrWithoutThem) {
    NetworkCookieJar jar = BrowserSignIn();
    Json::Value body(Json::objectValue);
    // `operator[]` adds the member as null and hands out a reference to it, which the conversion
    // then fills in place.
    ASSERT_TRUE(Quorvane::SSO::CookieJarToJson(jar, body["LoginCookies"]));
    EXPECT_TRUE(Execute("CompleteLogin", body).result);
    EXPECT_TRUE(LoggedIn());
    EXPECT_EQ(1, capture.Count(std::to_string(jar.GetCookieCount()) +
                               " login cookies found in CompleteLogin request"))
        << capture.Dump();
    EXPECT_EQ((std::vector<std::string>{session, "cookies:" + std::to_string(jar.GetCookieCount())}),
              OnlyCall("CompleteLogin").args);

    // The form without a jar relies on the browser's sign-in having reached the library.
    ASSERT_TRUE(WebServicesSimulator::SignOut());
    // The returned jar is dropped, so the request that follows has no cookies to send.
    BrowserSignIn();
    EXPECT_TRUE(Execute("CompleteLogin").result);
    EXPECT_TRUE(LoggedIn());

    // `jar` is from the first sign-in, the one whose cookies went through a request. The capture
    // still holds the lines of both rounds.
    for (const NetworkCookie& cookie : jar.GetCookies()) {
        EXPECT_FALSE(capture.Contains(Quorvane::Text::WideToUtf8(cookie.value))) << capture.Dump();
    }
}

TEST_F(TwoStepLoginTest, CookiesTheLibraryRejectsAreLoggedMaskedAndTheLoginStillCompletes) {
    Json::Value good(Json::objectValue);
    good["name"] = "session";
    good["value"] = "good-cookie-value-9f3";
    Json::Value bad(Json::objectValue);
    // The empty name is what makes this cookie malformed; its value is an ordinary text that could
    // slip into an error message.
    bad["name"] = "";
    bad["value"] = "bad-cookie-value-51c";
    Json::Value mixed(Json::objectValue);
    mixed["cookies"].append(good);
    mixed["cookies"].append(bad);
    // Holds a good cookie but lacks the object with "cookies" around it, so none of it is read.
    Json::Value wrongShape(Json::arrayValue);
    wrongShape.append(good);

    struct Case {
        const char* what;
        Json::Value cookies;
        // How many cookies still reach the library. In `mixed` the bad one is skipped and the good
        // one kept, giving "cookies:1" and a log line that starts with 1.
        int read;
    } cases[] = {
        {"one malformed cookie", mixed, 1},
        {"an array", wrongShape, 0},
        {"a text", Json::Value("loose-cookie-text-77"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WebServicesSimulator::ClearCalls();
        capture.Clear();
        Json::Value body(Json::objectValue);
        body["LoginCookies"] = c.cookies;
        Execute("CompleteLogin", body);
        // The form with a jar is used even when nothing could be read: "cookies:0" is recorded,
        // not the bare session of a request without the field.
        EXPECT_EQ((std::vector<std::string>{session, "cookies:" + std::to_string(c.read)}),
                  OnlyCall("CompleteLogin").args);
        EXPECT_EQ(log4cplus::INFO_LOG_LEVEL,
                  LevelOf(std::to_string(c.read) + " login cookies found in CompleteLogin request"))
            << capture.Dump();
        EXPECT_EQ(log4cplus::ERROR_LOG_LEVEL, LevelOf("Failed to read json into NetworkCookieJar object: "))
            << capture.Dump();
        // The mask must be there as well as the secrets absent: it shows that the rejected input
        // was logged in masked form and not just left out.
        EXPECT_TRUE(capture.Contains(Quorvane::Log::kMaskText)) << capture.Dump();
        // All three values are looked for in each case, so the value of the accepted cookie is
        // covered too.
        for (const char* secret : {"good-cookie-value-9f3", "bad-cookie-value-51c", "loose-cookie-text-77"}) {
            EXPECT_FALSE(capture.Contains(secret)) << capture.Dump();
        }
    }
}

TEST_F(TwoStepLoginTest, InitiateLogoutAnswersTheUrlAndTheCookies) {
    // Signs in directly at the simulator, as this test needs the signed-in state but not the two
    // steps that lead to it.
    ASSERT_TRUE(WebServicesSimulator::SignIn(L"ann", L"secret-pw-123"));
    Executed executed = Execute("InitiateLogout");
    ASSERT_TRUE(executed.result);
    EXPECT_EQ(0u, executed.body["Url"].asString().find("https://")) << executed.body;
    // A reference into `executed.body`, so `executed` has to stay unchanged while it is used.
    const Json::Value& cookies = executed.body["LoginCookies"];
    ASSERT_TRUE(cookies.isObject()) << executed.body;
    ASSERT_TRUE(cookies["cookies"].isArray()) << executed.body;
    const int count = static_cast<int>(cookies["cookies"].size());
    EXPECT_GT(count, 0);
    EXPECT_EQ(log4cplus::INFO_LOG_LEVEL,
              LevelOf("Returning " + std::to_string(count) + " cookies in InitiateLogout request"))
        << capture.Dump();
    // The size of the buffer and a callback follow the session; the simulator notes the callback
    // by a fixed text, as it has no value to compare.
    EXPECT_EQ((std::vector<std::string>{session, "4096", "(callback)"}), OnlyCall("InitiateLogout").args);
    for (const Json::Value& cookie : cookies["cookies"]) {
        EXPECT_FALSE(capture.Contains(cookie["value"].asString())) << capture.Dump();
    }

    // Handed back to "CompleteLogin", the same cookies are counted the same.
    Json::Value body(Json::objectValue);
    body["LoginCookies"] = cookies;
    Execute("CompleteLogin", body);
    EXPECT_EQ(1, capture.Count(std::to_string(count) + " login cookies found in CompleteLogin request"))
        << capture.Dump();

    EXPECT_TRUE(Execute("CompleteLogout").result);
    // `InitiateLogout` only prepares the sign-out; the session's state is checked after the second
    // step.
    EXPECT_FALSE(LoggedIn());
    EXPECT_EQ((std::vector<std::string>{session}), OnlyCall("CompleteLogout").args);
}

TEST_F(TwoStepLoginTest, InitiateLogoutFailures) {
    // Not signed in: the library refuses and nothing is answered.
    Executed refused = Execute("InitiateLogout");
    EXPECT_FALSE(refused.result);
    // A null body and an empty object both count as nothing answered.
    EXPECT_TRUE(refused.body.isNull() || refused.body.empty()) << refused.body;
    EXPECT_FALSE(capture.Contains("cookies in InitiateLogout request")) << capture.Dump();
    EXPECT_FALSE(Execute("CompleteLogout").result);

    // Cookies that cannot be converted: Result false, but the URL is still there.
    ASSERT_TRUE(WebServicesSimulator::SignIn(L"ann", L"secret-pw-123"));
    // Forced after the sign-in, so that the library call succeeds and only the conversion of its
    // cookies fails.
    WebServicesSimulator::ForceFailure("NetworkCookieJarToJson", 1);
    Executed unconverted = Execute("InitiateLogout");
    EXPECT_FALSE(unconverted.result);
    EXPECT_EQ(0u, unconverted.body["Url"].asString().find("https://")) << unconverted.body;
    // Only the presence of the member is required here, not what it holds after a failed
    // conversion.
    EXPECT_TRUE(unconverted.body.isMember("LoginCookies")) << unconverted.body;
}

// The product's whole round through the dispatcher: signed envelopes for the two sign-in steps,
// and no cookie value in any line the server logs on the way.
TEST_F(TwoStepLoginTest, BrowserSignInAndSignOutThroughTheDispatcher) {
    Json::Value domain(Json::objectValue);
    domain["DomainKey"] = "";
    Answer started = Send("InitiateLogin", session, domain);
    // Fatal from here on, because the later steps need the URL and the cookies of the earlier
    // ones.
    ASSERT_TRUE(started.answered);
    ASSERT_TRUE(started.result) << started.text;
    NetworkCookieJar jar;
    ASSERT_TRUE(WebServicesSimulator::BrowserLogin(Quorvane::Text::Utf8ToWide(started.body["Url"].asString()),
                                                   L"ann", L"secret-pw-123", jar));
    Json::Value completion(Json::objectValue);
    ASSERT_TRUE(Quorvane::SSO::CookieJarToJson(jar, completion["LoginCookies"]));
    Answer completed = Send("CompleteLogin", session, completion);
    EXPECT_TRUE(completed.result) << completed.text;
    EXPECT_TRUE(LoggedIn());

    Answer logout = Send("InitiateLogout", session);
    ASSERT_TRUE(logout.result) << logout.text;
    EXPECT_TRUE(logout.body["LoginCookies"]["cookies"].isArray()) << logout.text;
    Answer finished = Send("CompleteLogout", session);
    EXPECT_TRUE(finished.result) << finished.text;
    EXPECT_FALSE(LoggedIn());

    // Shows that the dispatcher's own lines were captured, so the search for secrets below does
    // not pass merely because nothing was logged.
    EXPECT_EQ(1, capture.Count("Request CompleteLogin finished from product")) << capture.Dump();
    std::vector<std::string> secrets;
    for (const NetworkCookie& cookie : jar.GetCookies()) {
        secrets.push_back(Quorvane::Text::WideToUtf8(cookie.value));
    }
    for (const Json::Value& cookie : logout.body["LoginCookies"]["cookies"]) {
        secrets.push_back(cookie["value"].asString());
    }
    for (const std::string& secret : secrets) {
        // An empty text is found in any string, so it would look like a leaked cookie. It is
        // stopped here as the separate error it is.
        ASSERT_FALSE(secret.empty());
        EXPECT_FALSE(capture.Contains(secret)) << capture.Dump();
    }

    // An unsigned "CompleteLogin" never reaches the library.
    WebServicesSimulator::ClearCalls();
    // Built under the name of a request that needs no signature and renamed afterwards, so the
    // envelope names "CompleteLogin" but has none.
    std::string envelope = Envelope("CompleteLogout", session, completion);
    const std::string from = "\"CompleteLogout\"";
    // The quotes are part of the search, so only the whole name is replaced. If it were not found,
    // `replace` would throw on `npos` and the test would fail visibly.
    envelope.replace(envelope.find(from), from.size(), "\"CompleteLogin\"");
    Answer unsigned_ = Dispatch(*manager, envelope);
    // Not even an answer with a false result comes back.
    EXPECT_FALSE(unsigned_.answered);
    EXPECT_EQ(0, WebServicesSimulator::CountCalls("CompleteLogin"));
}

}  // namespace
}  // namespace QvProtocolTest
