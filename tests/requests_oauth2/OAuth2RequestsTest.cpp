// The OAuth2 token requests against the simulated library: answers and recorded library calls
// in one table; the token as it leaves the server (encrypted with the process cryptor, Base64
// or the library's JSON form) and the failures around it; the retry schedule through the
// library and back; and no token text in any log line.
#include "FamilyTestSupport.h"

#include "crypto/ProcessCryptor.h"
#include "tests/support/LogCapture.h"
#include "text/TextHelpers.h"
#include "webservices/WebServicesSimulator.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <functional>
#include <string>
#include <vector>

using FamilyTest::Call;
using FamilyTest::kClientKey;
using FamilyTest::Parse;
using FamilyTest::Write;
using Quorvane::WebServices::WebServicesSimulator;

namespace {

// Each test of this fixture starts from a reset library. Three of the table tests call the same
// reset again for each row, because a result forced for one row, or a call recorded by it, would
// otherwise reach the expectations of the next.
class OAuth2RequestsTest : public ::testing::Test {
protected:
    void SetUp() override { FamilyTest::ResetLibrary(); }
};

// One row: a request, its body, what is arranged before it and what must come back. The rows run
// in order but do not build on each other, so a row can be added or moved freely.
struct Case {
    const char* label;
    const char* name;
    const char* body;
    // Runs after the library reset and before the request. A nullptr in the table becomes an empty
    // std::function, which the loop tests before calling.
    std::function<void()> arrange;
    bool result;
    // JSON text of the whole response body; "null" stands for a request that leaves no body, which
    // happens on success as well as on failure.
    std::string response;
    // The complete list in order, not a subset: a row that reads a token spec lists that read
    // before the request's own call.
    std::vector<Call> calls;
};

// The name under which the library records the reading of a token spec. It is recorded without
// arguments, and it is recorded even when the spec is rejected, as the "rejected spec" rows show.
constexpr const char* kSpecRead = "JsonToOAuth2TokenSpec";

// Pins down the defaults as well as the answers: a missing "Enable" or "WaitToFinish" reaches the
// library as "false", a missing token spec as "(default)", and a missing schedule as period 0 with
// 0 steps. Values beyond 32 bits matter too: the period 8589934592 is 2^33 and must come back
// unchanged.
TEST_F(OAuth2RequestsTest, AnswersAndLibraryCalls) {
    const std::string key = kClientKey;
    // Labels need not be unique, since the trace prints the request name with them. The label
    // "rejected spec" is more than a description, though: the loop compares it to decide whether a
    // log line is expected, so renaming it changes what is checked.
    const std::vector<Case> cases = {
        {"",
         "IsOAuth2Enabled",
         "{}",
         nullptr,
         true,
         R"({"IsOAuth2Enabled": false})",
         {{"IsOAuth2Enabled", {key}}}},
        {"switch on",
         "EnableOAuth2",
         R"({"Enable": true})",
         nullptr,
         true,
         "null",
         {{"EnableOAuth2", {key, "true"}}}},
        {"no fields: off", "EnableOAuth2", "{}", nullptr, true, "null", {{"EnableOAuth2", {key, "false"}}}},
        {"library refuses",
         "EnableOAuth2",
         R"({"Enable": true})",
         [] { WebServicesSimulator::ForceFailure("EnableOAuth2"); },
         false,
         "null",
         {{"EnableOAuth2", {key, "true"}}}},
        // A token spec wins over "Enable"; a rejected one fails without asking the manager.
        {"spec over Enable",
         "EnableOAuth2",
         R"({"OAuth2TokenSpec": {"name": "files"}, "Enable": false})",
         nullptr,
         true,
         "null",
         {{kSpecRead, {}}, {"EnableOAuth2", {key, "files"}}}},
        {"rejected spec",
         "EnableOAuth2",
         R"({"OAuth2TokenSpec": {"type": 1}, "Enable": true})",
         nullptr,
         false,
         "null",
         {{kSpecRead, {}}}},
        {"null spec",
         "EnableOAuth2",
         R"({"OAuth2TokenSpec": null, "Enable": true})",
         nullptr,
         true,
         "null",
         {{"EnableOAuth2", {key, "true"}}}},
        {"default token",
         "IsOAuth2TokenExpired",
         "{}",
         nullptr,
         true,
         R"({"IsOAuth2TokenExpired": true})",
         {{"IsOAuth2TokenExpired", {key, "(default)"}}}},
        {"named token",
         "IsOAuth2TokenExpired",
         R"({"OAuth2TokenSpec": {"name": "files", "type": 2}})",
         [] { WebServicesSimulator::ForceResult("IsOAuth2TokenExpired", "false"); },
         true,
         R"({"IsOAuth2TokenExpired": false})",
         {{kSpecRead, {}}, {"IsOAuth2TokenExpired", {key, "files"}}}},
        {"largest",
         "GetOAuth2TokenExpiryDate",
         "{}",
         [] { WebServicesSimulator::ForceResult("GetOAuth2TokenExpiryDate", "4294967295"); },
         true,
         R"({"OAuth2TokenExpiryDate": 4294967295})",
         {{"GetOAuth2TokenExpiryDate", {key, "(default)"}}}},
        // A rejected token spec: the default token is asked about.
        {"rejected spec",
         "IsOAuth2TokenAvailable",
         R"({"OAuth2TokenSpec": {"name": ""}})",
         nullptr,
         true,
         R"({"IsOAuth2TokenAvailable": false})",
         {{kSpecRead, {}}, {"IsOAuth2TokenAvailable", {key, "(default)"}}}},
        {"not enabled",
         "RefreshOAuth2Token",
         R"({"WaitToFinish": true})",
         nullptr,
         false,
         "null",
         {{"RefreshOAuth2Token", {key, "(default)", "true"}}}},
        {"forced",
         "RefreshOAuth2Token",
         R"({"OAuth2TokenSpec": {"name": "files"}})",
         [] { WebServicesSimulator::ForceResult("RefreshOAuth2Token", "true"); },
         true,
         "null",
         {{kSpecRead, {}}, {"RefreshOAuth2Token", {key, "files", "false"}}}},
        {"library default",
         "GetActiveOAuth2TokenRefreshRetrySchedule",
         "{}",
         nullptr,
         true,
         R"({"RetrySchedule": {"maxRetryPeriod": 3600000, "RetrySteps": [
             {"maxPeriod": 60000, "interval": 5000}, {"maxPeriod": 600000, "interval": 60000}]}})",
         {{"GetActiveOAuth2TokenRefreshRetrySchedule", {key, "(default)"}}}},
        {"no steps",
         "GetActiveOAuth2TokenRefreshRetrySchedule",
         R"({"OAuth2TokenSpec": {"name": "files"}})",
         [] { WebServicesSimulator::ForceResult("GetActiveOAuth2TokenRefreshRetrySchedule", "8589934592"); },
         true,
         R"({"RetrySchedule": {"RetrySteps": null, "maxRetryPeriod": 8589934592}})",
         {{kSpecRead, {}}, {"GetActiveOAuth2TokenRefreshRetrySchedule", {key, "files"}}}},
        {"one step",
         "SetOAuth2TokenRefreshRetrySchedule",
         R"({"RetrySchedule": {"maxRetryPeriod": 120, "RetrySteps": [{"maxPeriod": 60, "interval": 5}]}})",
         nullptr,
         true,
         "null",
         {{"SetOAuth2TokenRefreshRetrySchedule", {key, "(default)", "120", "1"}}}},
        {"no steps",
         "SetOAuth2TokenRefreshRetrySchedule",
         R"({"RetrySchedule": {"maxRetryPeriod": 9}})",
         nullptr,
         true,
         "null",
         {{"SetOAuth2TokenRefreshRetrySchedule", {key, "(default)", "9", "0"}}}},
        {"no schedule",
         "SetOAuth2TokenRefreshRetrySchedule",
         "{}",
         nullptr,
         true,
         "null",
         {{"SetOAuth2TokenRefreshRetrySchedule", {key, "(default)", "0", "0"}}}},
        {"library refuses",
         "SetOAuth2TokenRefreshRetrySchedule",
         R"({"RetrySchedule": {"maxRetryPeriod": -1}})",
         nullptr,
         false,
         "null",
         {{"SetOAuth2TokenRefreshRetrySchedule", {key, "(default)", "-1", "0"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.label);
        // Must come before the row's arrange step, which may force a result that the reset would
        // take away again.
        FamilyTest::ResetLibrary();
        if (c.arrange) {
            c.arrange();
        }
        // Created after the arrange step and destroyed at the end of the iteration, so the count
        // below covers this row's request alone.
        QvTest::LogCapture log;
        FamilyTest::ExpectAnswer(c.name, c.body, c.result, c.response, c.calls);
        // Only a rejected token spec outside "EnableOAuth2" is worth a line.
        const bool rejectedSpec =
            std::string(c.label) == "rejected spec" && std::string(c.name) != "EnableOAuth2";
        // Counts exactly one line or none. "EnableOAuth2" with a rejected spec fails the request
        // without this line, while "IsOAuth2TokenAvailable" logs it, goes on with the default
        // token and still succeeds.
        EXPECT_EQ(log.Count("Failed to read json into OAuth2TokenSpec object: "), rejectedSpec ? 1 : 0)
            << log.Dump();
    }
}

// Each body holds a value of a kind that its field cannot be read from, such as the text "on" for
// a flag or an object for an interval. The last rows go outward from the field: a schedule that is
// a text, steps that are not objects, and a body that is an array. Compare the null token spec in
// the table above, which is accepted and counts as absent.
TEST_F(OAuth2RequestsTest, UnreadableFieldsFailBeforeTheLibraryIsAsked) {
    const FamilyTest::Rejected cases[] = {
        {"EnableOAuth2", R"({"Enable": "on"})"},
        {"GetOAuth2AccessToken", R"({"FormatVersion": "2"})"},
        {"GetOAuth2AccessToken", R"({"QueryIfNotAvailable": []})"},
        {"RefreshOAuth2Token", R"({"WaitToFinish": "yes"})"},
        {"SetOAuth2TokenRefreshRetrySchedule", R"({"RetrySchedule": {"maxRetryPeriod": "60"}})"},
        {"SetOAuth2TokenRefreshRetrySchedule", R"({"RetrySchedule": {"RetrySteps": [{"interval": {}}]}})"},
        {"SetOAuth2TokenRefreshRetrySchedule", R"({"RetrySchedule": "fast"})"},
        {"SetOAuth2TokenRefreshRetrySchedule", R"({"RetrySchedule": {"RetrySteps": [7, null]}})"},
        {"SetOAuth2TokenRefreshRetrySchedule", "[1]"},
    };
    for (const FamilyTest::Rejected& c : cases) {
        FamilyTest::ExpectRejected(c);
    }
}

// Round trip through two requests: the first hands a schedule to the library, the second must
// answer the same one. The second half then replaces it, which shows that a set overwrites the
// earlier steps and does not add to them.
TEST_F(OAuth2RequestsTest, ScheduleSetIsTheScheduleReadBack) {
    Json::Value response;
    const std::string schedule =
        R"({"maxRetryPeriod": 120, "RetrySteps": [{"maxPeriod": 60, "interval": 5}, {"maxPeriod": 120, "interval": 30}]})";
    // Both requests are built from this one text, so that the schedule is stored for and read from
    // the same token. A difference in name or scope between them could address another token.
    const std::string spec = R"("OAuth2TokenSpec": {"name": "files", "scope": "read"})";
    ASSERT_TRUE(FamilyTest::Run("SetOAuth2TokenRefreshRetrySchedule",
                                Parse("{" + spec + R"(, "RetrySchedule": )" + schedule + "}"), response));
    ASSERT_TRUE(
        FamilyTest::Run("GetActiveOAuth2TokenRefreshRetrySchedule", Parse("{" + spec + "}"), response));
    // Both sides go through the same writer after parsing, so spacing and the order of members in
    // the literal do not matter. The order of the steps does, because they are an array.
    EXPECT_EQ(Write(response["RetrySchedule"]), Write(Parse(schedule)));

    // Without steps, and read back with the member present and null.
    ASSERT_TRUE(FamilyTest::Run("SetOAuth2TokenRefreshRetrySchedule",
                                Parse("{" + spec + R"(, "RetrySchedule": {"maxRetryPeriod": 5})" + "}"),
                                response));
    // This reads the same token again, so the two steps stored above would show up here if the set
    // without steps had left them in place.
    ASSERT_TRUE(
        FamilyTest::Run("GetActiveOAuth2TokenRefreshRetrySchedule", Parse("{" + spec + "}"), response));
    // Compares the whole response and not just the schedule, so an extra member beside
    // "RetrySchedule" would fail too.
    EXPECT_EQ(Write(response),
              Write(Parse(R"({"RetrySchedule": {"RetrySteps": null, "maxRetryPeriod": 5}})")));
}

// --- The token itself ---

std::string DecryptToken(const std::string& cipher, bool rsa) {
    // Uses the same process-wide cryptor that the server encrypts with, so the tests can open a
    // token without having keys of their own.
    auto cryptor = GetProcessCryptor();
    // The output has 16 bytes, one AES block, more than the cipher text. The real size of the
    // plain text arrives in length, and only that many bytes are returned.
    std::vector<uint8_t> out(cipher.size() + 16);
    size_t length = 0;
    const auto* in = reinterpret_cast<const uint8_t*>(cipher.data());
    // The caller states which scheme it expects, and nothing is detected from the bytes. A token
    // encrypted with the wrong scheme therefore shows up as a failed call or as a text that does
    // not match.
    const bool ok = rsa ? cryptor->Decrypt(in, cipher.size(), out.data(), out.size(), &length)
                        : cryptor->DecryptAes(in, cipher.size(), out.data(), out.size(), &length);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns a string.
    EXPECT_TRUE(ok);
    return std::string(reinterpret_cast<const char*>(out.data()), length);
}

// The separate success flag is needed because an empty result alone could not tell an empty input
// from an invalid one. A failed decode is reported here, and the test goes on with whatever bytes
// came back.
std::string DecodeBase64(const std::string& text) {
    bool ok = false;
    const std::string bytes = Quorvane::Text::Base64Decode(text, &ok);
    EXPECT_TRUE(ok) << text;
    return bytes;
}

// Two choices are independent of each other. The format version picks the shape: 0 or missing and
// 1 give a Base64 text in "OAuth2AccessToken", while 2 and 7 give the library's object in
// "OAuth2Token". The token type picks the cipher: a spec of type 1 gives RSA, and the other rows
// give AES.
TEST_F(OAuth2RequestsTest, TokenLeavesEncryptedInTheFormAskedFor) {
    struct Case {
        const char* label;
        const char* body;
        std::string token;  // forced token text
        bool rsa;
        bool jsonForm;
        // The token name as the library records it; "(default)" when the body has no spec or its
        // spec was rejected.
        std::string specArg;
        std::string queryArg;
    };
    const std::string shortToken = "qvs.short-token-of-forty-bytes-0123456";
    // Longer than a single RSA block could hold, so these rows show that tokens that are not short
    // ones have no such limit. The first row carries the two UTF-8 bytes of an accented letter,
    // which must survive the round trip unchanged.
    const std::string longToken(700, 'L');
    const std::vector<Case> cases = {
        {"no fields", "{}", "qvo2.plain-\xC3\xA9-token", false, false, "(default)", "false"},
        {"version 1", R"({"FormatVersion": 1, "QueryIfNotAvailable": true})", longToken, false, false,
         "(default)", "true"},
        {"version 2", R"({"FormatVersion": 2})", "qvo2.json-form", false, true, "(default)", "false"},
        {"version 7", R"({"FormatVersion": 7, "OAuth2TokenSpec": {"name": "files"}})", longToken, false, true,
         "files", "false"},
        {"short, version 0", R"({"OAuth2TokenSpec": {"name": "short", "type": 1}})", shortToken, true, false,
         "short", "false"},
        {"short, version 2", R"({"FormatVersion": 2, "OAuth2TokenSpec": {"name": "short", "type": 1}})",
         shortToken, true, true, "short", "false"},
        // A rejected token spec: the default token, which is not a short one.
        {"rejected spec", R"({"OAuth2TokenSpec": {"name": "short", "type": "1"}})", "qvo2.default", false,
         false, "(default)", "false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FamilyTest::ResetLibrary();
        // Makes the library hand out a known text without a sign-in, so the decrypted token can be
        // compared byte for byte.
        WebServicesSimulator::ForceResult("GetOAuth2AccessToken", c.token);
        QvTest::LogCapture log;
        Json::Value response;
        ASSERT_TRUE(FamilyTest::Run("GetOAuth2AccessToken", Parse(c.body), response)) << log.Dump();
        ASSERT_TRUE(response.isObject());
        // Exactly one member: a response never carries both the plain form and the object form,
        // nor anything beside them.
        EXPECT_EQ(response.size(), 1u) << Write(response);
        std::string cipher;
        if (c.jsonForm) {
            ASSERT_TRUE(response["OAuth2Token"].isObject()) << Write(response);
            // The receiver learns the cipher from this member in the object form. In the plain
            // form nothing in the response says it.
            EXPECT_EQ(response["OAuth2Token"]["encryption"].asString(), c.rsa ? "rsa" : "aes");
            cipher = DecodeBase64(response["OAuth2Token"]["encryptedToken"].asString());
        } else {
            ASSERT_TRUE(response["OAuth2AccessToken"].isString()) << Write(response);
            const std::string text = response["OAuth2AccessToken"].asString();
            // 1024 bits are 128 bytes. Base64 writes 4 characters for each group of 3 bytes,
            // rounded up, so 128 bytes make 43 groups and 43 * 4 = 172 characters.
            if (c.rsa) {
                // One block of the 1024-bit key.
                EXPECT_EQ(text.size(), 172u);
            }
            cipher = DecodeBase64(text);
        }
        EXPECT_EQ(DecryptToken(cipher, c.rsa), c.token);

        std::vector<Call> expected;
        // Searches the body text for the member name, so a rejected spec counts as well: it is
        // still handed to the library for reading before the default token is used.
        if (std::string(c.body).find("OAuth2TokenSpec") != std::string::npos) {
            expected.push_back({kSpecRead, {}});
        }
        expected.push_back({"GetOAuth2AccessToken", {kClientKey, c.specArg, "(callback)", c.queryArg}});
        // The object form costs a second library call, made after the token was obtained.
        if (c.jsonForm) {
            expected.push_back({"OAuth2TokenToJson", {"(callback)"}});
        }
        const std::vector<Call> calls = FamilyTest::Calls();
        EXPECT_EQ(calls, expected) << FamilyTest::Describe(calls);
        EXPECT_EQ(log.Count("Failed to read json into OAuth2TokenSpec object: "),
                  std::string(c.label) == "rejected spec" ? 1 : 0)
            << log.Dump();
        // Looks for the whole token as one text, in a log that covers the complete request.
        EXPECT_FALSE(log.Contains(c.token)) << log.Dump();
    }
}

// Each way to end without a token must leave the response null, so a caller can never take a
// partial answer for a token. Only the library's own refusal is silent; the server's failures log
// a single error.
TEST_F(OAuth2RequestsTest, NoTokenOrNoEncryptionAnswersNothing) {
    struct Case {
        const char* label;
        const char* body;
        std::function<void()> arrange;
        const char* logged;  // nullptr: nothing at all is logged
    };
    // With PKCS #1 v1.5 padding, which takes at least 11 bytes, a 128-byte block holds 117 bytes
    // of text, so 118 is one too many.
    const std::string tooLongForOneBlock(118, 'S');
    const std::vector<Case> cases = {
        {"no token", "{}", [] { WebServicesSimulator::ForceFailure("GetOAuth2AccessToken"); }, nullptr},
        {"short token too long, version 0", R"({"OAuth2TokenSpec": {"name": "short", "type": 1}})",
         [&] { WebServicesSimulator::ForceResult("GetOAuth2AccessToken", tooLongForOneBlock); },
         "Failed to encrypt OAuth2 token. Error: "},
        // The library's form is not asked for when the server's own encryption fails.
        {"short token too long, version 2",
         R"({"FormatVersion": 2, "OAuth2TokenSpec": {"name": "short", "type": 1}})",
         [&] { WebServicesSimulator::ForceResult("GetOAuth2AccessToken", tooLongForOneBlock); },
         "Failed to encrypt OAuth2 token. Error: "},
        // A token object without its token would be no answer.
        {"library form fails", R"({"FormatVersion": 2})",
         [] {
             // The token itself must be obtained first. Without this forced result the request
             // could end before the conversion that this row is about.
             WebServicesSimulator::ForceResult("GetOAuth2AccessToken", "qvo2.x");
             WebServicesSimulator::ForceFailure("OAuth2TokenToJson");
         },
         "Failed to convert OAuth2 token to JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FamilyTest::ResetLibrary();
        c.arrange();
        QvTest::LogCapture log;
        Json::Value response;
        EXPECT_FALSE(FamilyTest::Run("GetOAuth2AccessToken", Parse(c.body), response));
        // Checks for null and not just for a missing token, since an empty object would also be a
        // wrong answer here.
        EXPECT_TRUE(response.isNull()) << Write(response);
        if (c.logged == nullptr) {
            EXPECT_TRUE(log.Records().empty()) << log.Dump();
            continue;
        }
        ASSERT_EQ(log.Records().size(), 1u) << log.Dump();
        const std::string message = log.Records()[0].message;
        EXPECT_EQ(log.Records()[0].levelName, "ERROR");
        // Searching backwards from position 0 can match at the start only, so this is a "starts
        // with" test.
        EXPECT_EQ(message.rfind(c.logged, 0), 0u) << message;
        // Selects the rows whose failure lies in the encryption. The conversion message has no
        // reason appended, so the length check below would not hold for it.
        if (std::string(c.logged).find("encrypt") != std::string::npos) {
            // The cryptor's reason follows, and the format's placeholder is gone.
            EXPECT_GT(message.size(), std::string(c.logged).size()) << message;
            EXPECT_EQ(message.find('%'), std::string::npos) << message;
            EXPECT_EQ(FamilyTest::Calls().back().name, "GetOAuth2AccessToken");
        }
        EXPECT_FALSE(log.Contains(tooLongForOneBlock)) << log.Dump();
    }
}

// No result is forced here: the simulated library issues the tokens itself once a user is signed
// in and OAuth2 is enabled. The steps build on each other, and the queries at the end ask about
// the short token obtained before them.
TEST_F(OAuth2RequestsTest, SignedInProductGetsItsTokensFromTheLibrary) {
    FamilyTest::SignIn();
    Json::Value response;
    ASSERT_TRUE(FamilyTest::Run("EnableOAuth2", Parse(R"({"Enable": true})"), response));
    // A null body is accepted where the request has no fields to read.
    ASSERT_TRUE(FamilyTest::Run("IsOAuth2Enabled", Json::Value(), response));
    EXPECT_TRUE(response["IsOAuth2Enabled"].asBool());

    QvTest::LogCapture log;
    // A fresh response for each token request, so that a token left from an earlier answer cannot
    // satisfy the checks.
    response = Json::Value();
    ASSERT_TRUE(FamilyTest::Run("GetOAuth2AccessToken", Parse(R"({"QueryIfNotAvailable": true})"), response));
    // Opened as AES, since the body has no spec and the default token is not a short one. The
    // prefix tells the two kinds apart: "qvo2." here and "qvs." for the short token below.
    const std::string standard = DecryptToken(DecodeBase64(response["OAuth2AccessToken"].asString()), false);
    EXPECT_EQ(standard.rfind("qvo2.", 0), 0u) << standard;

    // The library signs its query for a new short token with the signing callback.
    response = Json::Value();
    const Json::Value shortBody =
        Parse(R"({"QueryIfNotAvailable": true, "OAuth2TokenSpec": {"name": "short", "type": 1}})");
    ASSERT_TRUE(FamilyTest::Run("GetOAuth2AccessToken", shortBody, response));
    const std::string shortText = response["OAuth2AccessToken"].asString();
    EXPECT_EQ(shortText.size(), 172u);
    const std::string shortToken = DecryptToken(DecodeBase64(shortText), true);
    EXPECT_EQ(shortToken.rfind("qvs.", 0), 0u) << shortToken;

    // These three answers belong together: after the query above the token is available, has an
    // expiry date other than 0 and is not yet expired.
    response = Json::Value();
    ASSERT_TRUE(FamilyTest::Run("IsOAuth2TokenAvailable", shortBody, response));
    EXPECT_TRUE(response["IsOAuth2TokenAvailable"].asBool());
    ASSERT_TRUE(FamilyTest::Run("GetOAuth2TokenExpiryDate", shortBody, response));
    EXPECT_GT(response["OAuth2TokenExpiryDate"].asUInt(), 0u);
    ASSERT_TRUE(FamilyTest::Run("IsOAuth2TokenExpired", shortBody, response));
    EXPECT_FALSE(response["IsOAuth2TokenExpired"].asBool());

    // The tokens are known only after decryption, so the log is searched at the end. It was opened
    // before the first token request and covers both.
    EXPECT_FALSE(log.Contains(standard)) << log.Dump();
    EXPECT_FALSE(log.Contains(shortToken)) << log.Dump();
}

}  // namespace
