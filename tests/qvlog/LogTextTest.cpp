/*
 * Checks the helpers that prepare text for the log: MaskForLog and MaskUrlParameters replace
 * secret values, TruncateForLog limits the length and FormatDuration prints milliseconds. Several
 * of the masking tests feed the masked text back through Parsed, which proves that it is still
 * JSON and lets them compare single members. Others compare the exact text, so a change of layout
 * fails there. The tests share the constant kEnvelope and no changing state, so their order does
 * not matter.
 */
#include "shared/qvlog/LogText.h"
#include "text/TextHelpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using Quorvane::Log::FormatDuration;
using Quorvane::Log::kMaskText;
using Quorvane::Log::MaskForLog;
using Quorvane::Log::TruncateForLog;

// A parse failure is recorded without stopping the test, so the caller goes on with whatever the
// value then holds and its own comparisons may fail as well.
Json::Value Parsed(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(Quorvane::Text::ParseJson(text, value)) << text;
    return value;
}

// Holds secrets as a string, an array, an object and a number at several depths. None of the
// searched secrets occurs inside a value that stays readable, so a plain find over the whole
// masked text is enough.
const char* const kEnvelope = R"({
  "Authorization": {"Timestamp": 1700000000, "Signature": "c2lnbmF0dXJl"},
  "Payload": {
    "MessageId": "Login", "SessionId": "session-1",
    "Body": {"UserName": "alice", "Password": "hunter2", "Remember": true,
             "Accounts": [{"AccessToken": "tok-123", "LoginCookies": ["cookie-one", "cookie-two"]},
                          {"Nested": {"LoginCookie": {"Value": "cookie-three"}, "Password": 12345}}]}
  }
})";

TEST(MaskForLog, NamedMembersAtAnyDepth) {
    const std::string masked = MaskForLog(kEnvelope, false);
    // The raw search also catches a secret that survives under a member that the comparisons below
    // do not look at.
    for (const char* secret : {"hunter2", "tok-123", "cookie-one", "cookie-two", "cookie-three", "12345"})
        EXPECT_EQ(masked.find(secret), std::string::npos) << secret << "\n" << masked;
    // With a const value, jsoncpp answers a missing member with null instead of adding it, so a
    // member that masking dropped fails its comparison.
    const Json::Value v = Parsed(masked);
    const Json::Value& body = v["Payload"]["Body"];
    EXPECT_EQ(body["UserName"], "alice");
    EXPECT_EQ(body["Password"], kMaskText);
    EXPECT_EQ(body["Remember"], true);
    EXPECT_EQ(body["Accounts"][0]["AccessToken"], kMaskText);
    // A masked member's value is replaced whole, whatever its type.
    EXPECT_EQ(body["Accounts"][0]["LoginCookies"], kMaskText);
    EXPECT_EQ(body["Accounts"][1]["Nested"]["LoginCookie"], kMaskText);
    // The number 12345 turns into the mask string, so the type of a masked member can change.
    EXPECT_EQ(body["Accounts"][1]["Nested"]["Password"], kMaskText);
    EXPECT_EQ(v["Payload"]["MessageId"], "Login");
    EXPECT_EQ(v["Authorization"]["Timestamp"], 1700000000);
    // "Signature" is masked wherever it stands: a signed request's answer carries a token in it.
    EXPECT_EQ(v["Authorization"]["Signature"], kMaskText);
}

TEST(MaskForLog, AllValuesMasksEveryStringAndKeepsNames) {
    const Json::Value v = Parsed(MaskForLog(kEnvelope, true));
    EXPECT_EQ(v["Payload"]["MessageId"], kMaskText);
    EXPECT_EQ(v["Payload"]["Body"]["UserName"], kMaskText);
    // In this mode containers keep their shape and each string inside is masked by itself. With
    // false, the same LoginCookies array collapses into one string.
    EXPECT_EQ(v["Payload"]["Body"]["Accounts"][0]["LoginCookies"][1], kMaskText);
    EXPECT_EQ(v["Payload"]["Body"]["Accounts"][1]["Nested"]["LoginCookie"]["Value"], kMaskText);
    EXPECT_EQ(v["Authorization"]["Signature"], kMaskText);
    // Numbers and booleans are not string values.
    EXPECT_EQ(v["Authorization"]["Timestamp"], 1700000000);
    EXPECT_EQ(v["Payload"]["Body"]["Remember"], true);
    EXPECT_TRUE(v["Payload"]["Body"].isMember("Password"));
}

// Pins the layout byte by byte: tabs, a space on both sides of the colon and no newline at the
// end. Members come out sorted by name, so Password precedes UserName although the input has them
// the other way round.
TEST(MaskForLog, OutputIsTheSystemWriterLayout) {
    EXPECT_EQ(MaskForLog(R"({"UserName":"u","Password":"p"})", false),
              "{\n\t\"Password\" : \"***MASKED***\",\n\t\"UserName\" : \"u\"\n}");
    EXPECT_EQ(MaskForLog(R"(["a",1])", true), "[\n\t\"***MASKED***\",\n\t1\n]");
    // A string at the root has no member name, so masking by name leaves it as it is.
    EXPECT_EQ(MaskForLog(R"("plain")", false), "\"plain\"");
    // Names are exact: other spellings are ordinary members.
    EXPECT_EQ(Parsed(MaskForLog(R"({"password":"p"})", false))["password"], "p");
}

TEST(MaskForLog, SecretsOfTheRequestFamiliesAreMasked) {
    // Response and request fields that carry tokens, consumer secrets or sign-in grants.
    const Json::Value v = Parsed(MaskForLog(R"({"Body":{
        "OAuth2AccessToken":"t1", "OAuth2Token":{"token":"t2"}, "EncryptedConsumerSecret":"s1",
        "WebServicesConfiguration":{"encryptedConsumerSecret":"s2","encryptedOAuth2ConsumerSecret":"s3",
                                    "encryptedConsumerKey":"k"},
        "Signature":"OAuth oauth_token=t3", "SignedUrl":"https://x/?sig=1", "Text":"clear secret",
        "UserName":"alice"}})", false))["Body"];
    for (const char* name : {"OAuth2AccessToken", "OAuth2Token", "EncryptedConsumerSecret", "Signature",
                             "SignedUrl", "Text"})
        EXPECT_EQ(v[name], kMaskText) << name;
    EXPECT_EQ(v["WebServicesConfiguration"]["encryptedConsumerSecret"], kMaskText);
    EXPECT_EQ(v["WebServicesConfiguration"]["encryptedOAuth2ConsumerSecret"], kMaskText);
    // Differs from the masked encryptedConsumerSecret just in its last word, which shows that a
    // shared beginning of the name is not enough.
    EXPECT_EQ(v["WebServicesConfiguration"]["encryptedConsumerKey"], "k");
    EXPECT_EQ(v["UserName"], "alice");
}

TEST(MaskForLog, TextThatIsNotJsonIsMaskedWhole) {
    // Deep nesting too: logging a hostile payload must not cost a copy per level.
    const std::string deep = std::string(900, '[') + "\"hunter2\"" + std::string(900, ']');
    // Taking deep through c_str() gives the list one element type, const char*. The nested text is
    // well-formed, yet it is expected to come back as the bare mask, so 900 levels lie beyond what
    // MaskForLog works through.
    for (const std::string text : {"", "not json", "Password=hunter2", "{\"Password\":\"hunter2\"", "{'a':1}",
                                   deep.c_str()}) {
        // The failure message shows 20 characters at most, as the nested text is 1809 long.
        EXPECT_EQ(MaskForLog(text, false), kMaskText) << text.substr(0, 20);
        EXPECT_EQ(MaskForLog(text, true), kMaskText) << text.substr(0, 20);
    }
}

// Unlike the texts in the test before, this one parses. The output is written from the parsed
// values, so neither the comment nor the text after the closing brace can reach it.
TEST(MaskForLog, CommentsAndTrailingTextAreDropped) {
    const std::string masked = MaskForLog("{\"a\" : 1 /* Password hunter2 */} Password=hunter2", false);
    EXPECT_EQ(masked, "{\n\t\"a\" : 1\n}");
}

TEST(TruncateForLog, Boundaries) {
    EXPECT_EQ(TruncateForLog(""), "");
    EXPECT_EQ(TruncateForLog("short"), "short");
    // The limit is 1000 bytes plus the 15 of the "... <truncated>" marker. A text of 1015 bytes
    // stays whole, as cutting it would save nothing; one of 1016 becomes 1015.
    const std::string exact(1015, 'a');
    EXPECT_EQ(TruncateForLog(exact), exact);
    for (size_t length : {size_t(1016), size_t(5000)}) {
        std::string text;
        // Running through the alphabet makes a cut that starts at the wrong place visible, which a
        // text of equal letters would hide.
        for (size_t i = 0; i < length; ++i)
            text += static_cast<char>('a' + i % 26);
        const std::string cut = TruncateForLog(text);
        EXPECT_EQ(cut.size(), 1015u);
        EXPECT_EQ(cut, text.substr(0, 1000) + "... <truncated>");
    }
}

// The text has 999 + 10 * 2 = 1019 bytes, so it is cut. Byte 1000 is the first half of a two-byte
// character: it stays and its second half goes.
TEST(TruncateForLog, CutsByBytes) {
    std::string text(999, 'a');
    for (int i = 0; i < 10; ++i)
        text += "\xC3\xA9";
    const std::string cut = TruncateForLog(text);
    // Must stop the test on failure, as substr(998, 3) throws when the text is shorter than 998
    // bytes.
    ASSERT_EQ(cut.size(), 1015u);
    EXPECT_EQ(cut.substr(998, 3), "a\xC3.");
}

TEST(FormatDuration, Table) {
    struct Case {
        int64_t ms;
        const char* text;
    };
    // Below one second the unit is ms. From there on the parts are days, hours, minutes and
    // seconds, zero parts are left out and the fraction loses its trailing zeros: 61500 is one
    // minute and 1500 ms, so "1m:1.5s". The smallest int64_t has no positive counterpart, so its
    // row, ending in 808 rather than 807, fails if the value is simply negated.
    const Case cases[] = {
        {0, "0ms"},
        {500, "500ms"},
        {999, "999ms"},
        {-999, "-999ms"},
        {1000, "1s"},
        {-1500, "-1.5s"},
        {15000, "15s"},
        {59999, "59.999s"},
        {61500, "1m:1.5s"},
        {300000, "5m"},
        {3600000, "1h"},
        {3601000, "1h:1s"},
        {3600001, "1h:0.001s"},
        {86400000, "1d"},
        {86400000 + 3600000 + 60000 + 1001, "1d:1h:1m:1.001s"},
        {-(86400000LL * 2 + 60000), "-2d:1m"},
        {std::numeric_limits<int64_t>::max(), "106751991167d:7h:12m:55.807s"},
        {std::numeric_limits<int64_t>::min(), "-106751991167d:7h:12m:55.808s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatDuration(c.ms), c.text) << c.ms;
}

}  // namespace

namespace {

TEST(MaskUrlParameters, TokenBearingParametersAreMaskedWhereverTheyStand) {
    using Quorvane::Log::MaskUrlParameters;
    struct Case {
        const char* text;
        const char* masked;
    };
    // As the rows show, a value ends at "&", "#", ";", a space or a quote, and what follows is
    // kept. In "grant_type=refresh_token" the token name stands as a value, so it stays. "code="
    // has nothing to hide and gets no mask.
    const Case cases[] = {
        {"https://idp/logout?id_token_hint=eyJ.a.b&post_logout_redirect_uri=x",
         "https://idp/logout?id_token_hint=***MASKED***&post_logout_redirect_uri=x"},
        {"http://127.0.0.1:1/cb?state=s1&code=c-123#frag", "http://127.0.0.1:1/cb?state=s1&code=***MASKED***#frag"},
        {"grant_type=refresh_token&refresh_token=rt-9&client_secret=cs",
         "grant_type=refresh_token&refresh_token=***MASKED***&client_secret=***MASKED***"},
        {"#access_token=at-1;code_verifier=v-1 done", "#access_token=***MASKED***;code_verifier=***MASKED*** done"},
        {"Open \"https://sim/logout?client_id=c&nonce=n&sig=AbC-_\" now",
         "Open \"https://sim/logout?client_id=c&nonce=n&sig=***MASKED***\" now"},
        // Other names, names inside longer names, and names without "=" stay.
        {"?user_code=UC-1&xcode=2&code_challenge=cc&codes=3", "?user_code=UC-1&xcode=2&code_challenge=cc&codes=3"},
        {"code", "code"},
        {"code=", "code="},
        {"no parameters at all", "no parameters at all"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MaskUrlParameters(c.text), c.masked) << c.text;
}

TEST(MaskForLog, SignedInfoEncryptedTextAndUrlsInAnswersAreMasked) {
    // A JSON text inside a JSON string: the masking has to enter the LoginInfo string, mask
    // signature there and put the text back as a string.
    const std::string info =
        R"({"info":"{\"userId\":\"u1\"}","signature":"c2lnLXNlY3JldA=="})";
    Json::Value answer(Json::objectValue);
    answer["LoginInfo"] = info;
    answer["EncryptedText"] = "ZW7zJHFzM8FouK==";
    answer["Url"] = "https://idp/end?id_token_hint=eyJ.secret.sig&state=s";
    const std::string masked = MaskForLog(Quorvane::Text::WriteJson(answer), false);
    // These secrets contain no quote or backslash, so the escaping of the nested text could not
    // hide one from the search.
    for (const char* secret : {"c2soGNEjV0GvzW==", "ZW7zJHFzM8FouK==", "eyJ.secret.sig"})
        EXPECT_EQ(masked.find(secret), std::string::npos) << secret << "\n" << masked;
    const Json::Value v = Parsed(masked);
    EXPECT_EQ(v["EncryptedText"], kMaskText);
    EXPECT_EQ(v["Url"], "https://idp/end?id_token_hint=***MASKED***&state=s");
    // Parsed a second time, since LoginInfo must still be a string holding valid JSON and not an
    // object.
    const Json::Value inner = Parsed(v["LoginInfo"].asString());
    EXPECT_EQ(inner["signature"], kMaskText);
    EXPECT_EQ(inner["info"], "{\"userId\":\"u1\"}");  // unchanged text, nothing in it to mask
}

}  // namespace
