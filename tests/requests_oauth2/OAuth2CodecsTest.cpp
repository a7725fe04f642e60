// The codecs of the OAuth2 token requests on their own: the retry schedule in both directions,
// the token spec of a body (read by the simulated library), and the token encryption
// with the room it gives the cryptor.
#include "sso/requests/OAuth2Codecs.h"

#include "crypto/KeyMaterial.h"
#include "crypto/ProcessCryptor.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"
#include "text/TextHelpers.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

using Quorvane::StdUtil::RetrySchedule;
using Quorvane::StdUtil::RetryStep;
using Quorvane::WebServices::IRsaCryptor;
namespace SSO = Quorvane::SSO;

namespace {

// A broken literal is reported with its text, but the test continues, since a fatal assertion
// cannot be used in a function that returns a value.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(Quorvane::Text::ParseJson(text, value)) << text;
    return value;
}

TEST(RetryScheduleCodec, ToJsonKeepsStepsInOrderAndNullsAnEmptyList) {
    RetrySchedule none;
    none.maxRetryPeriod = 600000;
    EXPECT_EQ(SSO::RetryScheduleToJson(none), Parse(R"({"maxRetryPeriod": 600000, "RetrySteps": null})"));
    // The member is there, and null: a product reads it as "no steps", not as missing.
    EXPECT_TRUE(SSO::RetryScheduleToJson(none).isMember("RetrySteps"));

    RetrySchedule two;
    // The low 32 bits of this value and of the interval below are zero, so narrowing to 32 bits
    // anywhere would turn them into 0. The int64_t has to come before the shift, because shifting
    // a plain int that far is undefined.
    two.maxRetryPeriod = int64_t(1) << 40;
    two.steps = {{60000, 5000}, {-1, int64_t(1) << 35}};
    const Json::Value json = SSO::RetryScheduleToJson(two);
    EXPECT_EQ(json, Parse(R"({"maxRetryPeriod": 1099511627776,
        "RetrySteps": [{"maxPeriod": 60000, "interval": 5000}, {"maxPeriod": -1, "interval": 34359738368}]})"));
    // The way back must restore the same steps in the same order, including the negative period.
    EXPECT_EQ(SSO::JsonToRetrySchedule(json), two);
}

TEST(RetryScheduleCodec, FromJsonReadsWhatIsThereAndZeroesTheRest) {
    struct Case {
        const char* json;
        RetrySchedule expected;
        std::string fault;  // empty: nothing to tell
    };
    const std::string notAnObject = "RetrySchedule is not an object";
    const std::string badStep = "RetrySchedule holds a step that is not an object";
    const std::string badNumber = "RetrySchedule holds a number that cannot be read";
    // Missing and null members read as zero without a fault, and so does a "RetrySteps" that is
    // not an array. Numbers are converted leniently: 2.9 becomes 2 and true becomes 1. A string is
    // a fault even when it holds digits, and a bad step keeps its place as zeros while later steps
    // are still read. In the last row the period is read before the steps, so its fault is the one
    // reported.
    const Case cases[] = {
        {"null", {}, ""},
        {"{}", {}, ""},
        {R"({"maxRetryPeriod": 30})", {30, {}}, ""},
        {R"({"maxRetryPeriod": 30, "RetrySteps": null})", {30, {}}, ""},
        {R"({"RetrySteps": {"maxPeriod": 1, "interval": 2}})", {0, {}}, ""},
        {R"({"RetrySteps": "steps"})", {0, {}}, ""},
        {R"({"RetrySteps": [{"maxPeriod": 60, "interval": 5}]})", {0, {{60, 5}}}, ""},
        {R"({"maxRetryPeriod": 2.9, "RetrySteps": [{"maxPeriod": true, "interval": null}]})",
         {2, {{1, 0}}},
         ""},
        {R"({"maxRetryPeriod": -9223372036854775808})", {INT64_MIN, {}}, ""},
        // What would silently become zeros: still zeros, and told (the first fault found).
        {"[1, 2]", {}, notAnObject},
        {R"("fast")", {}, notAnObject},
        {R"({"RetrySteps": [{"interval": 5}, 7, {"maxPeriod": 9}]})", {0, {{0, 5}, {0, 0}, {9, 0}}}, badStep},
        {R"({"RetrySteps": [null]})", {0, {{0, 0}}}, badStep},
        {R"({"maxRetryPeriod": "60"})", {0, {}}, badNumber},
        {R"({"RetrySteps": [{"maxPeriod": 60, "interval": {}}]})", {0, {{60, 0}}}, badNumber},
        {R"({"maxRetryPeriod": 1e30})", {0, {}}, badNumber},
        {R"({"maxRetryPeriod": "1", "RetrySteps": [3]})", {0, {{0, 0}}}, badNumber},
    };
    for (const Case& c : cases) {
        // The old text must be gone after a clean read, so a caller can reuse the string and test
        // it for being empty.
        std::string fault = "stale";
        EXPECT_EQ(SSO::JsonToRetrySchedule(Parse(c.json), &fault), c.expected) << c.json;
        EXPECT_EQ(fault, c.fault) << c.json;
        // Without the report it still never fails.
        EXPECT_EQ(SSO::JsonToRetrySchedule(Parse(c.json)), c.expected) << c.json;
    }
}

TEST(OAuth2TokenSpecCodec, ReadsTheBodysSpecificationOrNone) {
    // In place before the first read, because the check further down counts what all the reads up
    // to there have logged.
    QvTest::LogCapture log;
    auto spec = SSO::ReadOAuth2TokenSpec(
        Parse(R"({"OAuth2TokenSpec": {"name": "files", "type": 1, "scope": "read", "audience": "store"}})"));
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->GetType(), 1);
    EXPECT_EQ(std::wstring(spec->GetName()), L"files");
    EXPECT_EQ(std::wstring(spec->GetScope()), L"read");
    EXPECT_EQ(std::wstring(spec->GetAudience()), L"store");

    // No token spec: the default token, and nothing to say about it.
    for (const char* body : {"{}", R"({"OAuth2TokenSpec": null})", "null", "[1]", R"("text")"}) {
        // The list includes bodies that are not objects: jsoncpp does not allow looking up a
        // member by name in an array or a string, so the kind of the body has to be checked first.
        EXPECT_FALSE(SSO::ReadOAuth2TokenSpec(Parse(body))) << body;
    }
    EXPECT_EQ(log.Count("Failed to read json"), 0) << log.Dump();

    // Rejected by the library: logged with the text the library was given, then no token spec.
    struct Rejected {
        const char* body;
        const char* logged;
    };
    // The logged text is compared as a prefix, so the rows with a wrong type of name and with an
    // array fix only the beginning of the message.
    const Rejected rejected[] = {
        {R"({"OAuth2TokenSpec": {"type": 1}})",
         "Failed to read json into OAuth2TokenSpec object: {\n\t\"type\" : 1\n}"},
        {R"({"OAuth2TokenSpec": {"name": ""}})",
         "Failed to read json into OAuth2TokenSpec object: {\n\t\"name\" : \"\"\n}"},
        {R"({"OAuth2TokenSpec": {"name": 5}})", "Failed to read json into OAuth2TokenSpec object: "},
        {R"({"OAuth2TokenSpec": "files"})", "Failed to read json into OAuth2TokenSpec object: \"files\""},
        {R"({"OAuth2TokenSpec": [{"name": "files"}]})", "Failed to read json into OAuth2TokenSpec object: ["},
    };
    for (const Rejected& r : rejected) {
        log.Clear();
        EXPECT_FALSE(SSO::ReadOAuth2TokenSpec(Parse(r.body))) << r.body;
        // Fatal, because the next lines index the first record. Exactly one line per rejected spec
        // is expected.
        ASSERT_EQ(log.Records().size(), 1u) << log.Dump();
        EXPECT_EQ(log.Records()[0].levelName, "ERROR");
        // Searching backwards from position 0 can only match at the very start, which makes this a
        // "starts with" test.
        EXPECT_EQ(log.Records()[0].message.rfind(r.logged, 0), 0u) << log.Dump();
    }

    // The conversion without the log line, as "EnableOAuth2" uses it.
    log.Clear();
    std::string text;
    // The argument here is the spec itself, not a body that contains it. The rejected text goes to
    // the caller through the second parameter instead of the log.
    EXPECT_FALSE(SSO::ConvertOAuth2TokenSpec(Parse(R"({"type": 2})"), &text));
    EXPECT_EQ(text, "{\n\t\"type\" : 2\n}");
    // The text parameter may be left out.
    EXPECT_TRUE(SSO::ConvertOAuth2TokenSpec(Parse(R"({"name": "x"})")));
    EXPECT_EQ(log.Records().size(), 0u) << log.Dump();
}

// Forwards to a real cryptor and notes the room each encryption was given.
class RoomRecordingCryptor : public IRsaCryptor {
public:
    // In the initializer the parameter hides the member of the same name, so the argument is moved
    // into the member; code added to the body would see the emptied parameter.
    explicit RoomRecordingCryptor(std::shared_ptr<IRsaCryptor> inner) : inner(std::move(inner)) {}
    size_t GetKeySize() override { return inner->GetKeySize(); }
    // Signing, verifying and decrypting pass straight through; only the two encryption calls are
    // recorded.
    bool Sign(const uint8_t* d, size_t n, uint8_t* s, size_t c, size_t* l) override {
        return inner->Sign(d, n, s, c, l);
    }
    bool Verify(const uint8_t* d, size_t n, const uint8_t* s, size_t l) override {
        return inner->Verify(d, n, s, l);
    }
    bool Encrypt(const uint8_t* p, size_t n, uint8_t* o, size_t c, size_t* l) override {
        // Noted before forwarding, so an attempt that the inner cryptor refuses is recorded as
        // well.
        rsaRoom.push_back(c);
        return inner->Encrypt(p, n, o, c, l);
    }
    bool Decrypt(const uint8_t* p, size_t n, uint8_t* o, size_t c, size_t* l) override {
        return inner->Decrypt(p, n, o, c, l);
    }
    bool EncryptAes(const uint8_t* p, size_t n, uint8_t* o, size_t c, size_t* l) override {
        aesRoom.push_back(c);
        return inner->EncryptAes(p, n, o, c, l);
    }
    bool DecryptAes(const uint8_t* p, size_t n, uint8_t* o, size_t c, size_t* l) override {
        return inner->DecryptAes(p, n, o, c, l);
    }
    bool HmacSha1(const uint8_t* k, size_t kn, const uint8_t* d, size_t dn, uint8_t* o, size_t* l) override {
        return inner->HmacSha1(k, kn, d, dn, o, l);
    }
    unsigned int GetErrorText(char* b, size_t c) override { return inner->GetErrorText(b, c); }

    std::shared_ptr<IRsaCryptor> inner;
    // One entry per call, so comparing the whole vector checks the number of calls as well as the
    // room.
    std::vector<size_t> rsaRoom;
    std::vector<size_t> aesRoom;
};

std::shared_ptr<IRsaCryptor> Cryptor1024() {
    // The static initializer runs on the first call only, so the key pair is generated once and
    // every later caller shares the same cryptor. Encrypting and decrypting need that same key to
    // match.
    static const std::shared_ptr<IRsaCryptor> cryptor = [] {
        const std::string dir = QvTest::MakeTempDir("codec-keys");
        std::string error;
        EXPECT_TRUE(Quorvane::Crypto::GenerateKeyMaterial(dir, 1024, &error)) << error;
        return CreateCryptorFromKeyDirectory(dir);
    }();
    return cryptor;
}

std::string Decrypt(IRsaCryptor& cryptor, bool rsa, const std::string& cipher) {
    // Decrypted text is no longer than its cipher text, so this is enough for both kinds, with 16
    // bytes to spare.
    std::vector<uint8_t> out(cipher.size() + 16);
    size_t length = 0;
    const auto* in = reinterpret_cast<const uint8_t*>(cipher.data());
    const bool ok = rsa ? cryptor.Decrypt(in, cipher.size(), out.data(), out.size(), &length)
                        : cryptor.DecryptAes(in, cipher.size(), out.data(), out.size(), &length);
    EXPECT_TRUE(ok);
    // Cut to the reported length, since the buffer is larger than the text.
    return std::string(reinterpret_cast<const char*>(out.data()), length);
}

TEST(OAuth2TokenEncryption, ShortTokensTakeOneRsaBlockOthersAes) {
    struct Case {
        int type;
        size_t plainLength;
        size_t room;  // what the cryptor is offered
        size_t cipherLength;
    };
    // Only type 1 takes the RSA path here; 0, 2 and even -7 take AES. Padding fills up to the next
    // multiple of 16, and a text that already is one gets a whole block more: 40 gives 48, 100
    // gives 112 and 16 gives 32. The room is twice the text but at least 16, so 16 bytes get 32,
    // which is just enough.
    const Case cases[] = {
        {1, 40, 129, 128},  // one RSA block of the 1024-bit key, one byte to spare
        {0, 40, 80, 48},    // twice the text
        {2, 1000, 2000, 1008}, {-7, 100, 200, 112},
        {0, 3, 16, 16},  // twice three bytes cannot hold a cipher block
        {0, 16, 32, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << c.plainLength << " bytes");
        // A new recorder for each case, so the vectors hold this case's calls only; the key behind
        // it is shared.
        RoomRecordingCryptor cryptor(Cryptor1024());
        std::string plain(c.plainLength, 'x');
        // A running alphabet instead of one repeated letter: 26 is not a multiple of 16, so
        // neighbouring blocks differ and a swapped or repeated one would show after decryption.
        for (size_t i = 0; i < plain.size(); ++i) {
            plain[i] = static_cast<char>('a' + i % 26);
        }
        std::string encrypted = "stale";
        ASSERT_TRUE(SSO::EncryptOAuth2Token(cryptor, c.type, plain, &encrypted));
        EXPECT_EQ(encrypted.size(), c.cipherLength);
        const bool rsa = c.type == 1;
        // Exactly one encryption, with exactly this room; a second attempt with a larger buffer
        // would add an entry and fail.
        EXPECT_EQ(rsa ? cryptor.rsaRoom : cryptor.aesRoom, std::vector<size_t>{c.room});
        EXPECT_TRUE((rsa ? cryptor.aesRoom : cryptor.rsaRoom).empty());
        EXPECT_EQ(Decrypt(cryptor, rsa, encrypted), plain);
        if (rsa) {
            // Base64 turns each started group of 3 bytes into 4 characters: 128 bytes make 43
            // groups, hence 172, with no line breaks added.
            EXPECT_EQ(Quorvane::Text::Base64Encode(encrypted).size(), 172u);
        }
    }
}

TEST(OAuth2TokenEncryption, ATokenTooLongForOneBlockFails) {
    RoomRecordingCryptor cryptor(Cryptor1024());
    std::string encrypted = "stale";
    // PKCS#1 v1.5 padding needs at least 11 bytes, so a 128-byte block holds at most 117 bytes of
    // text and 118 is the first length that fails.
    EXPECT_FALSE(SSO::EncryptOAuth2Token(cryptor, 1, std::string(118, 't'), &encrypted));
    // A failure empties the output, so the earlier content cannot be taken for a result.
    EXPECT_TRUE(encrypted.empty());
    char text[256] = {};
    // Asked for before the next encryption, while the failure above is still the latest one; the
    // text comes from the inner cryptor through the recorder.
    EXPECT_GT(cryptor.GetErrorText(text, sizeof text), 0u);
    // The largest text one PKCS#1 v1.5 block of 128 bytes holds.
    EXPECT_TRUE(SSO::EncryptOAuth2Token(cryptor, 1, std::string(117, 't'), &encrypted));
}

}  // namespace
