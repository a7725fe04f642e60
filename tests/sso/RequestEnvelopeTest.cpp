// The request envelope: timestamp window, signature over the server's own JSON layout of the
// payload, envelopes of unexpected shapes, and the response envelope's exact bytes.
#include "sso/RequestEnvelope.h"

#include "LogCapture.h"
#include "TestEnvironment.h"
#include "crypto/KeyMaterial.h"
#include "crypto/ProcessCryptor.h"
#include "shared/qvlog/LoggerWrapper.h"
#include "text/TextHelpers.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <algorithm>
#include <memory>
#include <string>

using Quorvane::Text::Base64Encode;
using Quorvane::Text::ParseJson;
using Quorvane::Text::WriteJson;
using Quorvane::WebServices::IRsaCryptor;

namespace {

// Calls DecodeRequestAt, EncodeResponse and IsSignedRequest directly, with no request manager
// involved. The decoding tests build a payload, sign it with a key pair made once for the suite,
// wrap it in an envelope and pass the text to Decode along with this fixed current time, so the
// real clock plays no part. Failures come in two kinds: malformed envelopes and stale timestamps
// give a reason in the error output, while a missing signature or one that does not verify leaves
// it empty and shows up in the log capture.
constexpr int64_t kNow = 1700000000;

// The cryptor is static and shared by the suite, whereas the capture and the logger are ordinary
// members and therefore new for each test.
class RequestEnvelopeTest : public ::testing::Test {
protected:
    // The same cryptor signs in the tests and verifies inside DecodeRequestAt, so a failed
    // verification comes from the message and not from mismatched keys.
    static void SetUpTestSuite() {
        const std::string dir = QvTest::MakeTempDir("envelope-keys");
        std::string error;
        ASSERT_TRUE(Quorvane::Crypto::GenerateKeyMaterial(dir, 1024, &error)) << error;
        cryptor = CreateCryptorFromKeyDirectory(dir);
        ASSERT_TRUE(cryptor);
    }
    static void TearDownTestSuite() { cryptor.reset(); }

    // Returns the raw signature bytes, which callers still have to pass through Base64Encode. The
    // string is cut to the length that the cryptor reports, not to the size of the buffer. EXPECT
    // is used because a fatal ASSERT cannot stand in a function that returns a value.
    static std::string Sign(const std::string& text) {
        uint8_t signature[512];
        size_t length = 0;
        EXPECT_TRUE(cryptor->Sign(reinterpret_cast<const uint8_t*>(text.data()), text.size(), signature,
                                  sizeof(signature), &length));
        return std::string(reinterpret_cast<char*>(signature), length);
    }

    // The session id is fixed at 12345, the value that the timestamp test expects back.
    static Json::Value Payload(const std::string& name,
                               const Json::Value& body = Json::Value(Json::objectValue)) {
        Json::Value payload(Json::objectValue);
        payload["MessageId"] = name;
        payload["SessionId"] = "12345";
        payload["Body"] = body;
        return payload;
    }

    // An envelope with the payload signed over WriteJson, as a product sends it.
    static std::string Envelope(const Json::Value& payload, int64_t timestamp, bool sign) {
        Json::Value envelope(Json::objectValue);
        envelope["Authorization"]["Timestamp"] = Json::Int64(timestamp);
        // Without sign the Signature member is left out altogether, not written as an empty
        // string.
        if (sign) {
            envelope["Authorization"]["Signature"] = Base64Encode(Sign(WriteJson(payload)));
        }
        envelope["Payload"] = payload;
        return WriteJson(envelope);
    }

    struct Outcome {
        bool ok = false;
        std::string sessionId, name, error;
        Json::Value body;
    };

    // Fills the outputs with "stale" before the call. An empty string or a null body afterwards
    // therefore proves that DecodeRequestAt reset it, and an output it never touched shows up in
    // the comparison.
    Outcome Decode(const std::string& text, int64_t now = kNow) {
        Outcome o;
        o.sessionId = o.name = o.error = "stale";
        o.body = "stale";
        o.ok = DecodeRequestAt(text, now, &o.sessionId, &o.name, &o.body, &o.error, cryptor.get(), &logger);
        return o;
    }

    static std::shared_ptr<IRsaCryptor> cryptor;
    // The capture and the logger below name the same logger, which is how lines written by
    // DecodeRequestAt can be counted here.
    QvTest::LogCapture capture{"VeDEDIdaruv"};
    Quorvane::Log::LoggerWrapper logger{std::make_shared<Quorvane::Log::Logger>(L"VeDEDIdaruv")};
};

std::shared_ptr<IRsaCryptor> RequestEnvelopeTest::cryptor;

TEST_F(RequestEnvelopeTest, TimestampWindowIsInclusiveAndCheckedBeforeTheSignature) {
    struct Case {
        const char* name;
        // Seconds added to kNow, negative for a message from the past. With kNow at 1700000000, a
        // timestamp of 1699999940 is accepted and 1699999939 is not; ahead of the clock,
        // 1700000060 passes and 1700000061 does not.
        int64_t offset;
        bool sign;
        bool accepted;
    } cases[] = {
        {"IsLoggedIn", 0, false, true},    {"IsLoggedIn", -60, false, true}, {"IsLoggedIn", 60, false, true},
        {"IsLoggedIn", -61, false, false}, {"IsLoggedIn", 61, false, false}, {"Login", 0, true, true},
        {"Login", -61, true, false},  // a stale signed request reports the timestamp
        {"login", 0, false, true},    // names are case-sensitive: not a signed request
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " offset " + std::to_string(c.offset));
        Outcome o = Decode(Envelope(Payload(c.name), kNow + c.offset, c.sign));
        EXPECT_EQ(c.accepted, o.ok) << o.error;
        // The name is handed out on refusal too, which lets the dispatcher's log line say which
        // request failed to decode.
        EXPECT_EQ(c.name, o.name);
        if (c.accepted) {
            EXPECT_EQ("12345", o.sessionId);
            EXPECT_TRUE(o.error.empty());
            EXPECT_EQ(Json::Value(Json::objectValue), o.body);
        } else {
            EXPECT_EQ("Timestamp verification failed. Message timestamp: " + std::to_string(kNow + c.offset) +
                          " Current time: " + std::to_string(kNow),
                      o.error);
            // On refusal the session id and the body are reset, so a caller cannot take up data
            // from a message that was turned down.
            EXPECT_TRUE(o.sessionId.empty());
            EXPECT_TRUE(o.body.isNull());
        }
    }
}

TEST_F(RequestEnvelopeTest, MissingAuthorizationReadsAsTimestampZero) {
    Json::Value envelope;
    envelope["Payload"] = Payload("IsLoggedIn");
    Outcome o = Decode(WriteJson(envelope));
    EXPECT_FALSE(o.ok);
    // There is no special error for the missing member: 0 is simply far outside the 60 seconds
    // around kNow, and the ordinary timestamp check refuses it.
    EXPECT_EQ("Timestamp verification failed. Message timestamp: 0 Current time: " + std::to_string(kNow),
              o.error);
    EXPECT_EQ("IsLoggedIn", o.name);
}

TEST_F(RequestEnvelopeTest, SignedRequestWithoutSignatureIsLoggedNotReported) {
    Outcome o = Decode(Envelope(Payload("Login"), kNow, false));
    EXPECT_FALSE(o.ok);
    // The caller learns only that decoding failed. This is why the dispatcher's own line for such
    // a request has nothing between the name and the request text.
    EXPECT_TRUE(o.error.empty());
    EXPECT_EQ("Login", o.name);
    EXPECT_EQ(1, capture.Count("Failed to verify signature. Error: Signature not found in the payload"))
        << capture.Dump();
}

TEST_F(RequestEnvelopeTest, VouchedPeerNeedsNoSignatureButAGivenOneIsStillChecked) {
    const Json::Value payload = Payload("Login");
    Json::Value forged = Json::Value(Json::objectValue);
    forged["Authorization"]["Timestamp"] = Json::Int64(kNow);
    forged["Authorization"]["Signature"] = Base64Encode(Sign("something else"));
    forged["Payload"] = payload;
    struct Case {
        const char* what;
        std::string text;
        bool vouched;
        bool ok;
    };
    const Case cases[] = {
        {"unsigned, vouched", Envelope(payload, kNow, false), true, true},
        {"unsigned, not vouched", Envelope(payload, kNow, false), false, false},
        {"signed, vouched", Envelope(payload, kNow, true), true, true},
        {"wrong signature, vouched", WriteJson(forged), true, false},
        {"stale, vouched", Envelope(payload, kNow - 61, false), true, false},
    };
    for (const Case& c : cases) {
        std::string sessionId, name, error;
        Json::Value body;
        EXPECT_EQ(DecodeRequestAt(c.text, kNow, &sessionId, &name, &body, &error, cryptor.get(), &logger,
                                  c.vouched),
                  c.ok)
            << c.what << ": " << error;
    }
}

TEST_F(RequestEnvelopeTest, SignatureCoversTheServersLayoutOfThePayload) {
    Json::Value body;
    body["UserName"] = "ann";
    body["Nested"]["B"] = 2;
    // Set after B, yet written before it: Json::Value keeps object members sorted by name, so the
    // order of insertion has no influence on the text that is signed.
    body["Nested"]["A"] = 1;
    const Json::Value payload = Payload("Login", body);
    // The server parses the message and writes the payload out again in this layout before it
    // verifies, so the signature has to match this text and not the bytes that were sent.
    const std::string canonical = WriteJson(payload);
    const std::string signature = Base64Encode(Sign(canonical));

    // Member order and whitespace of the envelope as sent do not matter.
    const std::string reordered =
        "{ \"Payload\" : {\"Body\":{\"Nested\":{\"A\":1,\"B\":2},\"UserName\":\"ann\"},  "
        "\"SessionId\":\"12345\","
        "\"MessageId\":\"Login\"},\n\"Authorization\":{\"Signature\":\"" +
        signature + "\",\"Timestamp\":" + std::to_string(kNow) + "}}";
    Outcome o = Decode(reordered);
    EXPECT_TRUE(o.ok) << capture.Dump();
    EXPECT_EQ(body, o.body);

    // A sender that signed its compact text instead of the server's layout fails.
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    const std::string compactText = Json::writeString(compact, payload);
    // If both layouts were the same text, the signature below would verify and the case would test
    // nothing.
    ASSERT_NE(compactText, canonical);
    Json::Value envelope;
    envelope["Authorization"]["Timestamp"] = Json::Int64(kNow);
    // The payload in this envelope is the valid one; only the text under the signature differs
    // from what the server rebuilds.
    envelope["Authorization"]["Signature"] = Base64Encode(Sign(compactText));
    envelope["Payload"] = payload;
    capture.Clear();
    o = Decode(WriteJson(envelope));
    EXPECT_FALSE(o.ok);
    EXPECT_TRUE(o.error.empty());
    // The expected text ends at 0x, so the error code that follows is left open.
    EXPECT_EQ(1, capture.Count("Failed to verify signature. Error: CryptVerifySignature failed: 0x"))
        << capture.Dump();

    // Little-endian signature bytes fail with the cryptor's text.
    std::string reversed = Sign(canonical);
    // The right text is signed with the right key, and only the byte order is wrong. Windows
    // CryptoAPI produces RSA signatures in this reversed order, so a sender using it has to turn
    // the bytes round before encoding them.
    std::reverse(reversed.begin(), reversed.end());
    envelope["Authorization"]["Signature"] = Base64Encode(reversed);
    capture.Clear();
    o = Decode(WriteJson(envelope));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(1, capture.Count("Failed to verify signature. Error: CryptVerifySignature failed: 0x"))
        << capture.Dump();
}

TEST_F(RequestEnvelopeTest, SignatureCoversThePayloadButNotTheTimestamp) {
    // What products sign is fixed by the protocol: the payload alone. A signature taken from one
    // envelope therefore verifies under any later timestamp, and under no other payload.
    Json::Value body(Json::objectValue);
    body["UserName"] = "ann";
    const Json::Value payload = Payload("Login", body);
    const std::string signature = Base64Encode(Sign(WriteJson(payload)));
    // This copy and the next one each change a single member, while the signature remains the one
    // made for the original payload.
    Json::Value otherSession = payload;
    otherSession["SessionId"] = "67890";
    Json::Value otherBody = payload;
    otherBody["Body"]["UserName"] = "bob";
    const struct {
        const char* what;
        Json::Value payload;
        // Serves both as the timestamp in the envelope and as the current time passed to Decode.
        // The window check therefore passes in each row, for example 1700086400 against
        // 1700086400, and the signature alone decides.
        int64_t now;
        bool accepted;
    } cases[] = {
        {"as captured", payload, kNow, true},
        {"re-sent a day later with a fresh timestamp", payload, kNow + 86400, true},
        {"another session id", otherSession, kNow, false},
        {"another body", otherBody, kNow, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value envelope(Json::objectValue);
        envelope["Authorization"]["Timestamp"] = Json::Int64(c.now);
        envelope["Authorization"]["Signature"] = signature;
        envelope["Payload"] = c.payload;
        EXPECT_EQ(Decode(WriteJson(envelope), c.now).ok, c.accepted);
    }
}

TEST_F(RequestEnvelopeTest, BodyOfAnyTypeIsHandedOnAsItIs) {
    Json::Value array(Json::arrayValue);
    array.append(1);
    array.append("two");
    // The null value belongs in this list: a null body comes back as null and is not turned into
    // an empty object. Decoding leaves the judgement about the body's shape to later steps.
    for (const Json::Value& body : {Json::Value("text"), array, Json::Value(), Json::Value(7)}) {
        Outcome o = Decode(Envelope(Payload("IsLoggedIn", body), kNow, false));
        EXPECT_TRUE(o.ok) << o.error;
        EXPECT_EQ(body, o.body);
    }
}

TEST_F(RequestEnvelopeTest, MalformedEnvelopesFailWithAReason) {
    // A timestamp inside the window, so the rows that use it fail because of their shape and not
    // because of their age.
    const std::string ts = std::to_string(kNow);
    struct Case {
        std::string text;
        std::string error;  // exact text, or empty: any non-empty reason
        // The name is filled whenever MessageId can be read, even if another part is at fault:
        // Authorization given as a string still yields IsLoggedIn, while a Payload given as a
        // string yields an empty name.
        std::string name;   // expected name output
    } cases[] = {
        {"", "Empty json string", ""},
        {"{\"Payload\":", "Failed to convert string to json. Json is invalid.", ""},
        {"[1,2]", "", ""},
        {"42", "", ""},
        {"\"text\"", "", ""},
        {"{\"Authorization\":\"x\",\"Payload\":{\"MessageId\":\"IsLoggedIn\"}}", "", "IsLoggedIn"},
        {"{\"Authorization\":{\"Timestamp\":" + ts + "},\"Payload\":\"IsLoggedIn\"}", "", ""},
        {"{\"Authorization\":{\"Timestamp\":\"" + ts + "\"},\"Payload\":{\"MessageId\":\"IsLoggedIn\"}}", "",
         "IsLoggedIn"},
        {"{\"Authorization\":{\"Timestamp\":1e300},\"Payload\":{\"MessageId\":\"IsLoggedIn\"}}", "",
         "IsLoggedIn"},
        {"{\"Authorization\":{\"Timestamp\":" + ts + "},\"Payload\":{\"MessageId\":{\"a\":1}}}", "", ""},
        {"{\"Authorization\":{\"Timestamp\":" + ts +
             "},\"Payload\":{\"MessageId\":\"IsLoggedIn\",\"SessionId\":[1]}}",
         "", "IsLoggedIn"},
        {"{\"Authorization\":{\"Timestamp\":" + ts +
             ",\"Signature\":{}},\"Payload\":{\"MessageId\":\"Login\"}}",
         "", "Login"},
        {"{\"Authorization\":{\"Timestamp\":" + ts +
             ",\"Signature\":\"not base64!\"},\"Payload\":{\"MessageId\":\"Login\"}}",
         "", "Login"},
    };
    // Each row must end in an ordinary failure, without an exception. The timestamp 1e300, for
    // instance, is a valid JSON number but does not fit a 64-bit integer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Outcome o = Decode(c.text);
        EXPECT_FALSE(o.ok);
        if (c.error.empty()) {
            // Signature text that is not Base64 belongs here as well: it gives a reason in the
            // error output, unlike a well-formed signature that fails to verify.
            EXPECT_FALSE(o.error.empty());
        } else {
            EXPECT_EQ(c.error, o.error);
        }
        EXPECT_EQ(c.name, o.name);
        EXPECT_TRUE(o.sessionId.empty());
        EXPECT_TRUE(o.body.isNull());
    }
}

TEST_F(RequestEnvelopeTest, ScalarMembersReadAsTheirText) {
    // Numbers and booleans where a text is read give their text; a boolean timestamp reads 0 or 1.
    Outcome o = Decode("{\"Authorization\":{\"Timestamp\":" + std::to_string(kNow) +
                       ".75},\"Payload\":{\"MessageId\":\"IsLoggedIn\",\"SessionId\":987}}");
    // The fraction does no harm: 1700000000.75 lies within the window around kNow whichever way it
    // is rounded.
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_EQ("987", o.sessionId);
    // The current time is 1 here, because a timestamp of true reads as 1 and would be far too old
    // against kNow.
    o = Decode("{\"Authorization\":{\"Timestamp\":true},\"Payload\":{\"MessageId\":\"IsLoggedIn\"}}", 1);
    EXPECT_TRUE(o.ok) << o.error;
}

TEST(ResponseEnvelope, ExactBytes) {
    std::string text;
    // A null body goes out as an empty object, not as null.
    ASSERT_TRUE(EncodeResponse(false, Json::Value(), &text));
    // The whole text is compared, so the tabs, the spaces around the colons, the member order and
    // the missing final newline are all fixed by this test.
    EXPECT_EQ("{\n\t\"Body\" : {},\n\t\"Result\" : false,\n\t\"Type\" : \"response\"\n}", text);

    Json::Value body;
    body["IsLoggedIn"] = true;
    ASSERT_TRUE(EncodeResponse(true, body, &text));
    EXPECT_EQ(
        "{\n\t\"Body\" : \n\t{\n\t\t\"IsLoggedIn\" : true\n\t},\n\t\"Result\" : true,\n\t\"Type\" : "
        "\"response\"\n}",
        text);

    // Only null is replaced: an empty array stays an array.
    ASSERT_TRUE(EncodeResponse(true, Json::Value(Json::arrayValue), &text));
    Json::Value parsed;
    ASSERT_TRUE(ParseJson(text, parsed));
    EXPECT_TRUE(parsed["Body"].isArray());
}

TEST(SignedRequests, ExactlyTheTwelveNames) {
    const char* names[] = {"Handshake",
                           "SignRequest",
                           "SignUrlForBrowser",
                           "GetProxyAuthentication",
                           "SetProxyAuthentication",
                           "GetOAuth2AccessToken",
                           "InitiateLogin",
                           "CompleteLogin",
                           "Login",
                           "Logout",
                           "FreezeSSOServerProcess",
                           "GetLoginInfo"};
    for (const char* name : names) {
        EXPECT_TRUE(IsSignedRequest(name)) << name;
    }
    // Near misses and unsigned requests: the match is on the exact name, so another case, a
    // trailing space or an empty string does not count as signed.
    for (const char* name : {"login", "IsLoggedIn", "Goodbye", "", "Login "}) {
        EXPECT_FALSE(IsSignedRequest(name)) << name;
    }
}

}  // namespace
