// The account, token and cache requests against the simulated library: what each answers, and
// what the library was asked (the recorded calls with their arguments), in one table; then the
// conversions that fail a request before the library is asked, and the cases a table row cannot
// show (state carried from one request to the next, texts from a locale).
#include "FamilyTestSupport.h"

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

// Runs account, token and cache requests directly against the simulated library and compares the
// result, the response body and the recorded calls. The library's state is process-wide: sign-in,
// forced results, cache switches and the call record last from one request to the next, so it is
// reset before each test and again wherever a test needs a clean start. The usual order is reset,
// sign-in, forced results, request. One test uses the lasting state on purpose, to see a cache
// switch take effect in later requests.
class AccountRequestsTest : public ::testing::Test {
protected:
    void SetUp() override { FamilyTest::ResetLibrary(); }
};

// One request with its starting state and everything expected from it. The label tells apart rows
// that share a request name and may be empty.
struct Case {
    const char* label;
    const char* name;
    const char* body;
    bool signedIn;
    // A std::function rather than a plain pointer, because some rows capture the long texts below;
    // nullptr leaves it empty.
    std::function<void()> arrange;  // forced results, set after sign-in
    // The result of the request itself, which is not always the library's answer: the row where
    // the library refuses EnableCache still expects true.
    bool result;
    std::string response;  // the expected response body as JSON ("null": nothing added)
    // The calls in order with their arguments as text, so booleans appear as true or false and
    // numbers as digits.
    std::vector<Call> calls;
};

// Makes the named library call return this text, which lets a row test values that the simulated
// account would not give, such as over-long names.
void Force(const char* name, const std::string& value) {
    WebServicesSimulator::ForceResult(name, value);
}

TEST_F(AccountRequestsTest, AnswersAndLibraryCalls) {
    const std::string key = kClientKey;
    // Longer than the text buffers of 256 and 128 characters. One place goes to the terminating
    // zero, so 300 characters come back as 255 or 127, which is what the two cut texts hold.
    const std::string longText(300, 'x');
    const std::string cut255(255, 'x');
    const std::string cut127(127, 'x');
    // The same for the search paths: of 5000 characters, a buffer of 4096 keeps 4095.
    const std::string longPaths(5000, 'p');
    // Asked of the simulator, since the location is not fixed here. It is pasted into the expected
    // JSON as it is, so it must hold no quote or backslash and fit in 255 characters.
    const std::string stateFile = WebServicesSimulator::GetStateFile();
    // The rows fix how values are converted. A forced expiry of -1 comes back as 4294967295, its
    // unsigned 32-bit form. A cache type of 2.9 is passed on as 2, a WaitToFinish of 7 as true,
    // and a missing field as 0 or false. The calls show what reached the library: mostly the
    // client key first, then a buffer size or the converted fields. A session state that is not
    // JSON gives a null field but still a true result, while a cookie of no length fails the
    // request.
    const std::vector<Case> cases = {
        // State queries: a boolean of the call's answer, Result true either way.
        {"signed out",
         "IsLoggedIn",
         "{}",
         false,
         nullptr,
         true,
         R"({"IsLoggedIn": false})",
         {{"IsLoggedIn", {key}}}},
        {"signed in",
         "IsLoggedIn",
         "{}",
         true,
         nullptr,
         true,
         R"({"IsLoggedIn": true})",
         {{"IsLoggedIn", {key}}}},
        {"",
         "IsLoginValid",
         "{}",
         true,
         nullptr,
         true,
         R"({"IsLoginValid": true})",
         {{"IsLoginValid", {key}}}},
        {"",
         "IsLoginInProgress",
         "{}",
         false,
         [] { Force("IsLoginDialogVisible", "true"); },
         true,
         R"({"IsLoginInProgress": true})",
         {{"IsLoginDialogVisible", {}}}},
        {"",
         "IsTokenAvailable",
         "{}",
         true,
         nullptr,
         true,
         R"({"IsTokenAvailable": true})",
         {{"IsTokenAvailable", {key}}}},
        {"",
         "IsTokenExpired",
         "{}",
         false,
         nullptr,
         true,
         R"({"IsTokenExpired": true})",
         {{"IsTokenExpired", {key}}}},
        {"",
         "IsLoginExpired",
         "{}",
         false,
         [] { Force("IsLoginExpired", "true"); },
         true,
         R"({"IsLoginExpired": true})",
         {{"IsLoginExpired", {}}}},
        // Expiry dates are unsigned 32-bit: the top of the range, never a negative number.
        {"largest",
         "GetTokenExpiryDate",
         "{}",
         false,
         [] { Force("GetTokenExpiryDate", "4294967295"); },
         true,
         R"({"TokenExpiryDate": 4294967295})",
         {{"GetTokenExpiryDate", {key}}}},
        {"minus one",
         "GetTokenExpiryDate",
         "{}",
         false,
         [] { Force("GetTokenExpiryDate", "-1"); },
         true,
         R"({"TokenExpiryDate": 4294967295})",
         {{"GetTokenExpiryDate", {key}}}},
        {"",
         "GetLoginExpiryDate",
         "{}",
         false,
         [] { Force("GetLoginExpiryDate", "3000000000"); },
         true,
         R"({"LoginExpiryDate": 3000000000})",
         {{"GetLoginExpiryDate", {}}}},
        {"signed out",
         "GetLoginExpiryDate",
         "{}",
         false,
         nullptr,
         true,
         R"({"LoginExpiryDate": 0})",
         {{"GetLoginExpiryDate", {}}}},
        // Texts of 256-character buffers.
        {"",
         "GetLoginUserName",
         "{}",
         true,
         nullptr,
         true,
         R"({"LoginUserName": "ada@example.invalid"})",
         {{"GetLoginUserName", {key, "256"}}}},
        {"signed out",
         "GetLoginUserName",
         "{}",
         false,
         nullptr,
         true,
         R"({"LoginUserName": ""})",
         {{"GetLoginUserName", {key, "256"}}}},
        {"", "GetUserId", "{}", true, nullptr, true, R"({"UserId": "U-1815"})", {{"GetUserId", {"256"}}}},
        {"cut",
         "GetUserId",
         "{}",
         false,
         [&] { Force("GetUserId", longText); },
         true,
         R"({"UserId": ")" + cut255 + R"("})",
         {{"GetUserId", {"256"}}}},
        {"",
         "GetUserEmail",
         "{}",
         true,
         nullptr,
         true,
         R"({"UserEmail": "ada@example.invalid"})",
         {{"GetUserEmail", {key, "256"}}}},
        {"non-ASCII",
         "GetUserFirstName",
         "{}",
         false,
         [] { Force("GetUserFirstName", "Zo\xC3\xAB \xE4\xB8\xAD"); },
         true,
         "{\"UserFirstName\": \"Zo\xC3\xAB \xE4\xB8\xAD\"}",
         {{"GetUserFirstName", {key, "256"}}}},
        {"cut",
         "GetUserLastName",
         "{}",
         false,
         [&] { Force("GetUserLastName", longText); },
         true,
         R"({"UserLastName": ")" + cut255 + R"("})",
         {{"GetUserLastName", {key, "256"}}}},
        {"",
         "GetLoginStateFile",
         "{}",
         false,
         nullptr,
         true,
         R"({"LoginStateFile": ")" + stateFile + R"("})",
         {{"GetLoginStateFile", {"256"}}}},
        {"",
         "GetLdapDomainKey",
         "{}",
         false,
         [&] { Force("GetLdapDomainKey", longText); },
         true,
         R"({"LdapDomainKey": ")" + cut255 + R"("})",
         {{"GetLdapDomainKey", {"256"}}}},
        // Texts the library returns in memory of its own.
        {"",
         "GetLoginInfo",
         "{}",
         false,
         [] { Force("GetLoginInfo", "{\"info\": \"\xC3\xA9\"}"); },
         true,
         "{\"LoginInfo\": \"{\\\"info\\\": \\\"\xC3\xA9\\\"}\"}",
         {{"GetLoginInfo", {key, "(callback)"}}}},
        {"",
         "GetUserInfo",
         "{}",
         false,
         [] { Force("GetUserInfo", "{\"userId\": \"U-\xC3\xA9\"}"); },
         true,
         "{\"UserInfo\": \"{\\\"userId\\\": \\\"U-\xC3\xA9\\\"}\"}",
         {{"GetUserInfo", {key}}}},
        {"signed out", "GetUserInfo", "{}", false, nullptr, false, "null", {{"GetUserInfo", {key}}}},
        {"",
         "GetCloudStorageQuota",
         "{}",
         true,
         nullptr,
         true,
         R"({"TotalQuota": 5000000000000, "UsedQuota": 1250000000})",
         {{"GetCloudStorageQuota", {key}}}},
        {"failing",
         "GetCloudStorageQuota",
         "{}",
         true,
         [] { WebServicesSimulator::ForceFailure("GetCloudStorageQuota"); },
         false,
         "null",
         {{"GetCloudStorageQuota", {key}}}},
        {"forced text",
         "GetLoginCookie",
         "{}",
         false,
         [] { Force("GetLoginCookie", "qv_sso_session=abc; Path=/"); },
         true,
         R"({"LoginCookie": "qv_sso_session=abc; Path=/"})",
         {{"GetLoginCookie", {key}}}},
        {"count 0",
         "GetLoginCookie",
         "{}",
         true,
         [] { Force("GetLoginCookie", ""); },
         false,
         "null",
         {{"GetLoginCookie", {key}}}},
        {"signed out", "GetLoginCookie", "{}", false, nullptr, false, "null", {{"GetLoginCookie", {key}}}},
        // Legacy token.
        {"cut",
         "GetAccessToken",
         "{}",
         false,
         [&] { Force("GetAccessToken", longText); },
         true,
         R"({"AccessToken": ")" + cut127 + R"("})",
         {{"GetAccessToken", {key, "128", "false"}}}},
        {"waiting, none",
         "GetAccessToken",
         R"({"WaitToGetValidToken": true})",
         false,
         nullptr,
         true,
         R"({"AccessToken": ""})",
         {{"GetAccessToken", {key, "128", "true"}}}},
        {"number as boolean",
         "RefreshToken",
         R"({"WaitToFinish": 7})",
         true,
         nullptr,
         true,
         "null",
         {{"RefreshToken", {key, "true"}}}},
        {"failing", "RefreshToken", "{}", false, nullptr, false, "null", {{"RefreshToken", {key, "false"}}}},
        // Caches: the type passed on unchecked, missing fields as 0 and false.
        {"no body",
         "IsCacheEnabled",
         "null",
         false,
         nullptr,
         true,
         R"({"IsCacheEnabled": true})",
         {{"IsCacheEnabled", {key, "0"}}}},
        {"unknown type",
         "IsCacheEnabled",
         R"({"CacheType": -17})",
         false,
         nullptr,
         true,
         R"({"IsCacheEnabled": true})",
         {{"IsCacheEnabled", {key, "-17"}}}},
        {"no Enable",
         "EnableCache",
         R"({"CacheType": 1})",
         false,
         nullptr,
         true,
         "null",
         {{"EnableCache", {key, "1", "false"}}}},
        {"library refuses",
         "EnableCache",
         R"({"CacheType": 2, "Enable": true})",
         false,
         [] { WebServicesSimulator::ForceFailure("EnableCache"); },
         true,
         "null",
         {{"EnableCache", {key, "2", "true"}}}},
        {"",
         "IsCacheAvailable",
         R"({"CacheType": 3})",
         true,
         nullptr,
         true,
         R"({"IsCacheAvailable": true})",
         {{"IsCacheAvailable", {key, "3"}}}},
        {"",
         "InvalidateCache",
         R"({"CacheType": 2.9})",
         false,
         nullptr,
         true,
         "null",
         {{"InvalidateCache", {key, "2"}}}},
        // Process-wide settings, events and state.
        {"cut",
         "GetSupportFileSearchPaths",
         "{}",
         false,
         [&] { Force("GetSupportFileSearchPaths", longPaths); },
         true,
         R"({"Paths": ")" + std::string(4095, 'p') + R"("})",
         {{"GetSupportFileSearchPaths", {"4096"}}}},
        {"",
         "SetSupportFileSearchPaths",
         "{\"Paths\": \"/opt/a;/opt/\xC3\x9F\"}",
         false,
         nullptr,
         true,
         "null",
         {{"SetSupportFileSearchPaths", {"/opt/a;/opt/\xC3\x9F"}}}},
        {"empty",
         "SetSupportFileSearchPaths",
         "{}",
         false,
         nullptr,
         true,
         "null",
         {{"SetSupportFileSearchPaths", {""}}}},
        // The library's answer: it knows no event 999.
        {"unknown event",
         "RaiseEvent",
         R"({"WebServicesEvent": 999})",
         false,
         nullptr,
         false,
         "null",
         {{"RaiseEvent", {key, "999"}}}},
        {"no event", "RaiseEvent", "{}", false, nullptr, true, "null", {{"RaiseEvent", {key, "0"}}}},
        {"object",
         "GetSessionState",
         "{}",
         false,
         [] { Force("GetSessionState", R"({"loggedIn": false, "clientCount": 1})"); },
         true,
         R"({"SessionState": {"clientCount": 1, "loggedIn": false}})",
         {{"GetSessionState", {}}}},
        {"array",
         "GetSessionState",
         "{}",
         false,
         [] { Force("GetSessionState", "[1, \"two\"]"); },
         true,
         R"({"SessionState": [1, "two"]})",
         {{"GetSessionState", {}}}},
        {"not JSON",
         "GetSessionState",
         "{}",
         false,
         [] { Force("GetSessionState", "state: ok"); },
         true,
         R"({"SessionState": null})",
         {{"GetSessionState", {}}}},
    };
    for (const Case& c : cases) {
        // The request name comes first because many labels are empty.
        SCOPED_TRACE(std::string(c.name) + " " + c.label);
        // SetUp has run just once for the whole table, so without this reset a row would inherit
        // the sign-in, the forced results and the recorded calls of the row before.
        FamilyTest::ResetLibrary();
        // The sign-in has to follow the reset, which is what returns the library to the signed-out
        // state that later rows count on. It precedes the forced results so that these apply to
        // the request alone.
        if (c.signedIn) {
            FamilyTest::SignIn();
        }
        // Calling an empty std::function would throw, and rows without arrangements hold nullptr.
        if (c.arrange) {
            c.arrange();
        }
        // Compares the result, the response and the calls in one step; a request that adds nothing
        // leaves the response null, hence the word null in those rows.
        FamilyTest::ExpectAnswer(c.name, c.body, c.result, c.response, c.calls);
    }
}

TEST_F(AccountRequestsTest, ResponseFieldsHaveTheirJsonTypes) {
    // Needed for the loop below: signed out, GetUserInfo and GetLoginCookie give a false result,
    // and the ASSERT would end the test there.
    FamilyTest::SignIn();
    Json::Value response;
    // The eight requests write into one response object, each adding fields under names of its
    // own, so the checks can follow after the loop.
    for (const char* name :
         {"GetTokenExpiryDate", "GetLoginExpiryDate", "GetCloudStorageQuota", "GetSessionState",
          "GetUserInfo", "GetLoginCookie", "GetAccessToken", "GetLoginInfo"}) {
        ASSERT_TRUE(FamilyTest::Run(name, Json::Value(), response)) << name;
    }
    // JsonCpp answers true here for a whole number from 0 to 4294967295, so a negative date would
    // be caught. Zero would pass, which is why the next check asks for more than that.
    EXPECT_TRUE(response["TokenExpiryDate"].isUInt());
    EXPECT_GT(response["TokenExpiryDate"].asUInt(), 0u);
    EXPECT_TRUE(response["LoginExpiryDate"].isUInt());
    // Storage sizes need 64 bits: a total of 5000000000000, as in the table above, is far beyond
    // the 32-bit range.
    EXPECT_TRUE(response["TotalQuota"].isInt64());
    EXPECT_EQ(response["TotalQuota"].asInt64(), FamilyTest::kStorageTotal);
    EXPECT_EQ(response["UsedQuota"].asInt64(), FamilyTest::kStorageUsed);
    // The parsed state, not a string holding its text.
    ASSERT_TRUE(response["SessionState"].isObject());
    EXPECT_TRUE(response["SessionState"]["loggedIn"].asBool());
    // Unlike the session state, the user info stays a string that holds JSON text. The search
    // below expects its compact form, with no space after the colon.
    ASSERT_TRUE(response["UserInfo"].isString());
    EXPECT_NE(response["UserInfo"].asString().find("\"userId\":\"U-1815\""), std::string::npos);
    // Searching backwards from position 0 can match at the very start only, so this is a test for
    // the prefix; the rest of the cookie is left open.
    EXPECT_EQ(response["LoginCookie"].asString().rfind("qv_sso_session=", 0), 0u);
    EXPECT_EQ(response["AccessToken"].asString().rfind("qvat.", 0), 0u);
    // Signed with the process cryptor through the signing callback.
    const Json::Value info = Parse(response["LoginInfo"].asString());
    // A signature of 128 bytes in Base64: 42 full groups of three bytes and one padded group make
    // 43 * 4 = 172 characters.
    EXPECT_EQ(info["signature"].asString().size(), 172u);
}

TEST_F(AccountRequestsTest, UnreadableFieldsFailBeforeTheLibraryIsAsked) {
    // These mark the limit of the lenient conversions in the table. A number may stand for a
    // boolean and a fraction for a whole number, but a string is not read as either, even if it
    // says true or 2. Objects and arrays are refused as numbers, 1e20 lies outside the integer
    // range, and a body that is an array has no fields to read.
    const FamilyTest::Rejected cases[] = {
        {"EnableCache", R"({"CacheType": 1, "Enable": "yes"})"},
        {"IsCacheEnabled", R"({"CacheType": {}})"},
        {"IsCacheAvailable", R"({"CacheType": [3]})"},
        {"InvalidateCache", R"({"CacheType": "2"})"},
        {"GetAccessToken", R"({"WaitToGetValidToken": "true"})"},
        {"RefreshToken", "[true]"},
        {"RaiseEvent", R"({"WebServicesEvent": 1e20})"},
        {"SetSupportFileSearchPaths", R"({"Paths": ["/opt"]})"},
    };
    for (const FamilyTest::Rejected& c : cases) {
        // The rejection must come before the library call, so that a half-read request cannot
        // change a setting.
        FamilyTest::ExpectRejected(c);
    }
    // A request that reads no field answers whatever the body is.
    Json::Value response;
    // An array as the body made RefreshToken fail above; here it does no harm, because no field is
    // looked up.
    EXPECT_TRUE(FamilyTest::Run("IsLoggedIn", Parse("[1, 2]"), response));
    // Both sides go through the same writer, so spacing and member order cannot make equal values
    // differ.
    EXPECT_EQ(Write(response), Write(Parse(R"({"IsLoggedIn": false})")));
}

TEST_F(AccountRequestsTest, CacheSwitchesLastFromOneRequestToTheNext) {
    Json::Value response;
    // Enable is missing and therefore read as false, so this request switches cache type 1 off.
    ASSERT_TRUE(FamilyTest::Run("EnableCache", Parse(R"({"CacheType": 1})"), response));
    ASSERT_TRUE(FamilyTest::Run("IsCacheEnabled", Parse(R"({"CacheType": 1})"), response));
    EXPECT_FALSE(response["IsCacheEnabled"].asBool());
    // Without a CacheType the question is about type 0. It is still on, which shows that the
    // switch above touched type 1 and not the others with it.
    ASSERT_TRUE(FamilyTest::Run("IsCacheEnabled", Parse("{}"), response));
    EXPECT_TRUE(response["IsCacheEnabled"].asBool());
    // The number 1 is accepted as true and switches the cache back on. The response object is
    // reused throughout; IsCacheEnabled overwrites its field, so the check sees the latest answer.
    ASSERT_TRUE(FamilyTest::Run("EnableCache", Parse(R"({"CacheType": 1, "Enable": 1})"), response));
    ASSERT_TRUE(FamilyTest::Run("IsCacheEnabled", Parse(R"({"CacheType": 1})"), response));
    EXPECT_TRUE(response["IsCacheEnabled"].asBool());
}

TEST_F(AccountRequestsTest, SearchPathsRoundTripAndUndecodableTextStillReachesTheLibrary) {
    Json::Value response;
    // Holds a two-byte and a three-byte UTF-8 character, to show that neither direction loses or
    // splits them. A hex escape runs on over hex digits, so the character after one matters when
    // this text is edited: the s ends the escape, an a would be swallowed by it.
    const std::string paths = "/opt/qv/support;/home/\xC3\xA5sa/\xE6\x94\xAF";
    Json::Value set;
    set["Paths"] = paths;
    ASSERT_TRUE(FamilyTest::Run("SetSupportFileSearchPaths", set, response));
    // Reads the paths back through the second request, so the text passes through the conversion
    // in both directions.
    ASSERT_TRUE(FamilyTest::Run("GetSupportFileSearchPaths", Json::Value(), response));
    EXPECT_EQ(response["Paths"].asString(), paths);

    // Bytes that are not UTF-8 go through the locale's multibyte conversion; in the C locale
    // they do not convert either, and the library is still called, with an empty text.
    FamilyTest::ResetLibrary();
    Json::Value body;
    // The byte E9 would begin a three-byte sequence in UTF-8, but the text ends right after it, so
    // the string cannot be decoded.
    body["Paths"] = std::string("/opt/caf\xE9");
    ASSERT_TRUE(FamilyTest::Run("SetSupportFileSearchPaths", body, response));
    // Holds the calls since the reset just above; without that reset, the set and get calls of the
    // first half would be in the list too.
    const std::vector<Call> calls = FamilyTest::Calls();
    // The text is dropped as a whole: the library does not receive the readable part before the
    // bad byte. The call looks the same as one from a request without Paths.
    EXPECT_EQ(calls, (std::vector<Call>{{"SetSupportFileSearchPaths", {""}}})) << FamilyTest::Describe(calls);
}

}  // namespace
