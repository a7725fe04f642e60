// Tokens of the stand-in: the legacy access token and OAuth2 tokens expire with the library's
// clock and are refreshed into new opaque texts; new OAuth2 tokens are queried with the
// caller's signing callback; token JSON never carries the token in clear; JSON forms of token
// specifications and retry schedules.
#include "SimTestFixture.h"

#include "crypto/IRsaCryptor.h"
#include "webservices/WebServicesManagerEx.h"
#include "webservices/WebServicesPrivate.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstring>

namespace QvWsTest {
namespace {

using namespace Quorvane::WebServices;

using StandInTokenTest = SimTest;

// Reads the legacy token through a zeroed buffer, so a call that stores nothing yields an empty
// string. The result of GetAccessToken is dropped and callers compare the text instead. The
// literal must name the same client as kClient, a protected member of the fixture that a free
// function cannot reach.
std::wstring AccessToken(bool wait) {
    wchar_t buffer[128] = {};
    WebServicesManagerEx::GetInstanceEx()->GetAccessToken(QStringLiteral("client-1"), buffer, 128, wait);
    return buffer;
}

TEST_F(StandInTokenTest, LegacyTokenExpiresAndIsRefreshedIntoANewOne) {
    auto* manager = WebServicesManagerEx::GetInstanceEx();
    EXPECT_FALSE(manager->IsTokenAvailable(kClient));
    EXPECT_EQ(AccessToken(true), L"");
    // Must come before the sign-in: the token issued there is the one whose 100-second life is
    // checked below.
    WebServicesSimulator::SetTokenLifetime(100);
    ASSERT_TRUE(WebServicesSimulator::SignIn(L"alice", L"correct horse"));

    const std::wstring first = AccessToken(false);
    // The upper bound shows that the text and its terminator fit the 128-character buffer of the
    // helper.
    EXPECT_GE(first.size(), 20u);
    EXPECT_LT(first.size(), 128u);
    EXPECT_TRUE(manager->IsTokenAvailable(kClient));
    EXPECT_FALSE(manager->IsTokenExpired(kClient));
    // The clock is read after the token was issued, so a second may have passed in between. A
    // token issued at 1000 expires at 1100; with now read as 1001 that is now + 99.
    const int64_t now = WebServicesSimulator::Now();
    EXPECT_GE(static_cast<int64_t>(manager->GetTokenExpiryDate(kClient)), now + 99);
    EXPECT_LE(static_cast<int64_t>(manager->GetTokenExpiryDate(kClient)), now + 100);

    WebServicesSimulator::AdvanceClock(101);
    EXPECT_TRUE(manager->IsTokenExpired(kClient));
    // Without waiting, nothing stale is handed out; a refresh starts in the background.
    EXPECT_EQ(AccessToken(false), L"");
    // The background refresh has to finish first; without this wait the checks below would race
    // with it.
    ASSERT_TRUE(WebServicesSimulator::WaitForNotifications(5000));
    EXPECT_FALSE(manager->IsTokenExpired(kClient));
    const std::wstring second = AccessToken(false);
    EXPECT_FALSE(second.empty());
    EXPECT_NE(second, first);

    // Expires the second token too. This time the call waits, so the new token comes back from the
    // same call that found the old one stale.
    WebServicesSimulator::AdvanceClock(101);
    const std::wstring third = AccessToken(true);
    EXPECT_FALSE(third.empty());
    EXPECT_NE(third, second);

    // Notifications of the previous refresh must be delivered before the list is cleared, or they
    // would turn up in the exact comparison below.
    ASSERT_TRUE(WebServicesSimulator::WaitForNotifications(5000));
    observer.Clear();
    EXPECT_TRUE(manager->RefreshToken(kClient, true));
    EXPECT_NE(AccessToken(false), third);
    ASSERT_TRUE(WebServicesSimulator::WaitForNotifications(5000));
    // One refresh reaches both overloads, the one without a key first. The legacy token has no
    // key, so the second overload gets null, which the observer records as "(null)".
    EXPECT_EQ(observer.Names(), (std::vector<std::string>{"TokenRefreshed", "TokenRefreshed((null))"}));

    // The login itself expires: the user stays signed in, but nothing is refreshed any more.
    WebServicesSimulator::AdvanceClock(86400);
    EXPECT_TRUE(manager->IsLoggedIn(kClient));
    EXPECT_FALSE(manager->IsLoginValid(kClient));
    EXPECT_TRUE(WebServicesManager::GetInstance()->IsLoginExpired());
    EXPECT_FALSE(manager->RefreshToken(kClient, true));
    // Even a waiting call returns nothing now, since a new token would need a login that is still
    // valid.
    EXPECT_EQ(AccessToken(true), L"");
}

TEST_F(StandInTokenTest, OAuth2TokensPerSpecificationAreQueriedWithTheCallbackAndRefreshed) {
    auto* manager = WebServicesManagerEx::GetInstanceEx();
    ASSERT_TRUE(WebServicesSimulator::SignIn(L"alice", L"correct horse"));
    OAuth2Token token;
    EXPECT_FALSE(manager->GetOAuth2AccessToken(token, kClient, nullptr, CountingSignData, true))
        << "not enabled";
    ASSERT_TRUE(manager->EnableOAuth2(kClient, true));
    ASSERT_TRUE(manager->GetOAuth2AccessToken(token, kClient, nullptr, CountingSignData, false));
    const std::wstring defaultToken = token.GetToken();
    // The count also covers the refused call before EnableOAuth2, which must not have asked for a
    // signature either.
    EXPECT_EQ(SignDataCallCount(), 0) << "the default token came with the sign-in";

    OAuth2TokenSpec files;
    files.SetName(L"files");
    files.SetType(OAuth2TokenShort);
    EXPECT_FALSE(manager->IsOAuth2TokenAvailable(kClient, &files));
    EXPECT_FALSE(manager->GetOAuth2AccessToken(token, kClient, &files, CountingSignData, false));
    // The object still held the default token from the earlier call, so null here shows that a
    // failed request clears it.
    EXPECT_EQ(token.GetToken(), nullptr);
    EXPECT_FALSE(manager->GetOAuth2AccessToken(token, kClient, &files, FailingSignData, true));
    ASSERT_TRUE(manager->GetOAuth2AccessToken(token, kClient, &files, CountingSignData, true));
    // Serves as the baseline for the repeated request below, which must leave the count at 2.
    EXPECT_EQ(SignDataCallCount(), 2);
    EXPECT_NE(LastSignedData().find("files"), std::string::npos);
    // Kept as a wstring copy because the token object is filled again by later calls; it also
    // makes the comparisons go by text and not by pointer.
    const std::wstring filesToken = token.GetToken();
    EXPECT_NE(filesToken, defaultToken);
    // 64 ASCII characters take 64 bytes, well under the 117 that a 1024-bit key can encrypt with
    // PKCS#1 v1.5 padding (128 - 11).
    EXPECT_LE(filesToken.size(), 64u) << "a short token must fit one RSA block";
    EXPECT_EQ(token.GetSpec(), files);

    ASSERT_TRUE(manager->GetOAuth2AccessToken(token, kClient, &files, CountingSignData, true));
    EXPECT_EQ(token.GetToken(), filesToken);
    EXPECT_EQ(SignDataCallCount(), 2) << "an available token needs no query";

    WebServicesSimulator::AdvanceClock(3601);
    EXPECT_TRUE(manager->IsOAuth2TokenExpired(kClient, &files));
    // Unlike the first query for a specification, replacing an expired token succeeds without
    // waiting.
    ASSERT_TRUE(manager->GetOAuth2AccessToken(token, kClient, &files, CountingSignData, false));
    EXPECT_NE(token.GetToken(), filesToken);
    EXPECT_FALSE(manager->IsOAuth2TokenExpired(kClient, &files));
    EXPECT_EQ(static_cast<int64_t>(manager->GetOAuth2TokenExpiryDate(kClient, &files)),
              token.GetExpiryTime());
    ASSERT_TRUE(manager->RefreshOAuth2Token(kClient, nullptr, true));
    ASSERT_TRUE(manager->GetOAuth2AccessToken(token, kClient, nullptr, CountingSignData, false));
    EXPECT_NE(token.GetToken(), defaultToken);

    ASSERT_TRUE(WebServicesSimulator::WaitForNotifications(5000));
    const auto names = observer.Names();
    // The failed query comes from FailingSignData above. Just the presence of each name is
    // checked, so other notifications may lie between them.
    EXPECT_NE(std::find(names.begin(), names.end(), "OAuth2TokenQueryFailed((null))"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "OAuth2TokenAvailable((null))"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "OAuth2TokenRefreshed((null))"), names.end());

    EXPECT_TRUE(manager->EnableOAuth2(kClient, false));
    EXPECT_FALSE(manager->IsOAuth2TokenAvailable(kClient, &files));
}

// Encrypts by reversing the bytes and records the calls, so that a test sees what the library
// asked for. RSA capacity rules as a real 1024-bit key has them.
class FakeCryptor : public IRsaCryptor {
public:
    size_t GetKeySize() override { return 128; }
    bool Sign(const uint8_t*, size_t, uint8_t*, size_t, size_t* len) override { return *len = 0, false; }
    bool Verify(const uint8_t*, size_t, const uint8_t*, size_t) override { return false; }
    // Counts the call and notes the capacity before any check, so refused calls are recorded as
    // well. Output is one full 128-byte block: "abc" becomes "cba" followed by 125 zero bytes.
    bool Encrypt(const uint8_t* in, size_t inLen, uint8_t* out, size_t cap, size_t* outLen) override {
        ++rsaCalls;
        rsaCapacity = cap;
        *outLen = 0;
        if (fail || inLen > 117 || cap < 128)
            return false;
        std::memset(out, 0, 128);
        std::reverse_copy(in, in + inLen, out);
        *outLen = 128;
        return true;
    }
    bool Decrypt(const uint8_t*, size_t, uint8_t*, size_t, size_t* len) override { return *len = 0, false; }
    bool EncryptAes(const uint8_t* in, size_t inLen, uint8_t* out, size_t cap, size_t* outLen) override {
        ++aesCalls;
        *outLen = 0;
        // Size after PKCS#7 style padding, which adds at least one byte: 5 bytes give 16, and 16
        // bytes give 32 because a full block is added.
        const size_t padded = (inLen / 16 + 1) * 16;
        if (fail || cap < padded)
            return false;
        // Fills the whole output first, so the bytes after the reversed input stay 0x10. An input
        // of 5 bytes is followed by 11 of them.
        std::memset(out, 0x10, padded);
        std::reverse_copy(in, in + inLen, out);
        *outLen = padded;
        return true;
    }
    bool DecryptAes(const uint8_t*, size_t, uint8_t*, size_t, size_t* len) override {
        return *len = 0, false;
    }
    bool HmacSha1(const uint8_t*, size_t, const uint8_t*, size_t, uint8_t*, size_t*) override {
        return false;
    }
    unsigned int GetErrorText(char*, size_t) override { return 0; }

    // Makes both encryption methods return false with an output length of 0; a test may switch it
    // on after earlier successful calls.
    bool fail = false;
    int rsaCalls = 0;
    int aesCalls = 0;
    size_t rsaCapacity = 0;
};

TEST_F(StandInTokenTest, TokenJsonIsEncryptedWithTheGivenCryptor) {
    OAuth2Token token;
    token.SetToken(L"plain-token-text");
    token.SetExpiryTime(1700000000);
    OAuth2TokenSpec spec;
    spec.SetName(L"files");
    spec.SetType(OAuth2TokenShort);
    token.SetSpec(spec);

    auto cryptor = std::make_shared<FakeCryptor>();
    QJsonObject json;
    ASSERT_TRUE(WebServicesPrivate::OAuth2TokenToJson(token, json, cryptor));
    EXPECT_EQ(cryptor->rsaCalls, 1);
    // The library offers one byte more than the 128-byte RSA block.
    EXPECT_EQ(cryptor->rsaCapacity, 129u);
    EXPECT_EQ(json.value("encryption").toString(), "rsa");
    // Base64 turns 128 bytes into 43 groups of four characters, the last one padded: 43 * 4 = 172.
    EXPECT_EQ(json.value("encryptedToken").toString().size(), 172);
    EXPECT_EQ(json.value("expiresAt").toDouble(), 1700000000.0);
    EXPECT_EQ(json.value("spec").toObject().value("name").toString(), "files");
    const QByteArray text = QJsonDocument(json).toJson();
    EXPECT_FALSE(text.contains("plain-token-text"));

    // The token type selects the cipher: the short type above went through RSA, the standard type
    // goes through AES.
    spec.SetType(OAuth2TokenStandard);
    token.SetSpec(spec);
    QJsonObject aes;
    ASSERT_TRUE(WebServicesPrivate::OAuth2TokenToJson(token, aes, cryptor));
    EXPECT_EQ(cryptor->aesCalls, 1);
    EXPECT_EQ(aes.value("encryption").toString(), "aes");

    cryptor->fail = true;
    // A new object, so an encryptedToken left by the earlier conversions cannot blur the check
    // that a failure writes none.
    QJsonObject failed;
    EXPECT_FALSE(WebServicesPrivate::OAuth2TokenToJson(token, failed, cryptor));
    EXPECT_FALSE(failed.contains("encryptedToken"));
    EXPECT_FALSE(WebServicesPrivate::OAuth2TokenToJson(token, failed, nullptr));
    // Uses a new cryptor because the shared one is still set to fail; the refusal must come from
    // the token having no text.
    EXPECT_FALSE(
        WebServicesPrivate::OAuth2TokenToJson(OAuth2Token(), failed, std::make_shared<FakeCryptor>()));
}

TEST_F(StandInTokenTest, TokenSpecificationJson) {
    struct Case {
        const char* json;
        bool ok;
    };
    // Only the name is required, and it must be a non-empty string. The other members may be
    // absent, but one of the wrong JSON type, or a fractional type number, rejects the whole
    // specification.
    const Case cases[] = {
        {R"({"name": "files", "type": 1, "scope": "read write", "audience": "storage"})", true},
        {R"({"name": "files"})", true},
        {R"({"name": "files", "scope": "read", "resource": "https://files.example.test"})", true},
        {R"({"name": "files", "resource": 5})", false},
        {R"({})", false},
        {R"({"name": ""})", false},
        {R"({"name": 5})", false},
        {R"({"name": "files", "type": "1"})", false},
        {R"({"name": "files", "type": 1.5})", false},
        {R"({"name": "files", "scope": ["a"]})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        OAuth2TokenSpec spec;
        // A marker value: a rejected specification must leave the caller's object as it was.
        spec.SetName(L"untouched");
        // Keep the case texts well-formed. Qt yields an empty object for text it cannot parse, and
        // that is rejected just like the {} case, whatever the case meant to test.
        const QJsonObject json = QJsonDocument::fromJson(c.json).object();
        EXPECT_EQ(WebServicesPrivate::JsonToOAuth2TokenSpec(json, spec), c.ok);
        if (!c.ok) {
            EXPECT_STREQ(spec.GetName(), L"untouched");
            continue;
        }
        // Accepted specifications are written out and read back, so a member lost in either
        // direction shows up as a difference, provided the equality operator compares it.
        QJsonObject back;
        ASSERT_TRUE(WebServicesPrivate::OAuth2TokenSpecToJson(spec, back));
        OAuth2TokenSpec again;
        ASSERT_TRUE(WebServicesPrivate::JsonToOAuth2TokenSpec(back, again));
        EXPECT_EQ(again, spec);
    }
}

TEST_F(StandInTokenTest, RetrySchedulesAreKeptPerClientAndSpecification) {
    OAuth2TokenSpec files;
    files.SetName(L"files");
    // Read before anything is set, so this is the default schedule. The default token's schedule
    // is compared with it later, to show that setting one for "files" changes nothing else.
    const Quorvane::StdUtil::RetrySchedule initial =
        WebServicesPrivate::GetActiveOAuth2TokenRefreshRetrySchedule(kClient, &files);
    EXPECT_GT(initial.maxRetryPeriod, 0);
    EXPECT_FALSE(initial.steps.empty());

    Quorvane::StdUtil::RetrySchedule schedule;
    schedule.maxRetryPeriod = 120000;
    schedule.steps = {{60, 5}};
    ASSERT_TRUE(WebServicesPrivate::SetOAuth2TokenRefreshRetrySchedule(kClient, &files, schedule));
    EXPECT_EQ(WebServicesPrivate::GetActiveOAuth2TokenRefreshRetrySchedule(kClient, &files), schedule);
    EXPECT_EQ(WebServicesPrivate::GetActiveOAuth2TokenRefreshRetrySchedule(kClient, nullptr), initial);

    // A schedule without steps is accepted and kept as it is; reading it back must not fall back
    // to the default steps.
    Quorvane::StdUtil::RetrySchedule none;
    none.maxRetryPeriod = 7;
    ASSERT_TRUE(WebServicesPrivate::SetOAuth2TokenRefreshRetrySchedule(kClient, nullptr, none));
    EXPECT_TRUE(WebServicesPrivate::GetActiveOAuth2TokenRefreshRetrySchedule(kClient, nullptr).steps.empty());
    EXPECT_FALSE(
        WebServicesPrivate::SetOAuth2TokenRefreshRetrySchedule(QStringLiteral("unknown"), nullptr, none));
}

}  // namespace
}  // namespace QvWsTest
