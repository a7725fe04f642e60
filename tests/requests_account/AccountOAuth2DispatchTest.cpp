// The account and OAuth2 token requests as a product sends them, through
// RequestManager::DispatchRequest: a signed-in product reads its user fields and gets an OAuth2
// token it can decrypt, with the library called under its session's client key; requests from
// several handler threads at once; and no token text in any log line on the way.
#include "ProtocolTestSupport.h"

#include "crypto/ProcessCryptor.h"
#include "text/TextHelpers.h"
#include "webservices/WebServicesSimulator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using Quorvane::WebServices::WebServicesSimulator;

namespace QvProtocolTest {
namespace {

// Signs a simulated user in, sends requests in envelopes bound to one handshaken session, and
// checks the answers, the recorded library calls and the captured log. The set-up order matters:
// the handshake yields the session that goes into the envelopes, and the call record is emptied
// after the sign-in so that it holds just what a test causes. Encrypted tokens are opened with the
// process cryptor of the test itself. The second test sends prepared envelopes from several
// threads to the same manager.
class AccountOAuth2DispatchTest : public ProtocolTest {
protected:
    void SetUp() override {
        ProtocolTest::SetUp();
        session = Handshake();
        ASSERT_FALSE(session.empty());
        ASSERT_TRUE(WebServicesSimulator::SignIn(L"ann", L"secret-pw-123"));
        WebServicesSimulator::ClearCalls();
    }

    // A body that does not parse is reported with EXPECT, since ASSERT cannot be used in a
    // function that returns a value.
    Answer Request(const std::string& name, const std::string& body = "{}") {
        Json::Value value;
        EXPECT_TRUE(Quorvane::Text::ParseJson(body, value)) << body;
        return Dispatch(*manager, Envelope(name, session, value));
    }

    std::string session;
};

// Undoes the Base64 layer, then decrypts with RSA or AES as the caller says. The buffer is 16
// bytes larger than the cipher text, and the result is cut to the length that the cryptor reports.
std::string DecryptBase64Token(const std::string& text, bool rsa) {
    const std::string cipher = Quorvane::Text::Base64Decode(text);
    std::vector<uint8_t> out(cipher.size() + 16);
    size_t length = 0;
    auto cryptor = GetProcessCryptor();
    const auto* in = reinterpret_cast<const uint8_t*>(cipher.data());
    const bool ok = rsa ? cryptor->Decrypt(in, cipher.size(), out.data(), out.size(), &length)
                        : cryptor->DecryptAes(in, cipher.size(), out.data(), out.size(), &length);
    EXPECT_TRUE(ok) << text;
    return std::string(reinterpret_cast<const char*>(out.data()), length);
}

TEST_F(AccountOAuth2DispatchTest, SignedInProductReadsItsAccountAndGetsATokenItCanDecrypt) {
    Answer answer = Request("GetUserEmail");
    EXPECT_TRUE(answer.result);
    EXPECT_EQ(answer.body["UserEmail"].asString(), "ann@example.com");
    // The library was asked on behalf of the session.
    const auto calls = WebServicesSimulator::GetCalls("GetUserEmail");
    ASSERT_EQ(calls.size(), 1u);
    // The session serves as the client key; 256 is the size of the text buffer offered to the
    // library.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{session, "256"}));

    answer = Request("GetSessionState");
    EXPECT_TRUE(answer.result);
    EXPECT_TRUE(answer.body["SessionState"].isObject()) << answer.text;
    EXPECT_TRUE(answer.body["SessionState"]["loggedIn"].asBool()) << answer.text;

    // A failing quota call: Result false and an empty body object.
    WebServicesSimulator::ForceFailure("GetCloudStorageQuota", 1);
    answer = Request("GetCloudStorageQuota");
    EXPECT_FALSE(answer.result);
    // The raw text is searched because the written form of the empty object is what counts here.
    EXPECT_NE(answer.text.find("\"Body\" : {},"), std::string::npos) << answer.text;

    answer = Request("EnableOAuth2", R"({"Enable": true})");
    ASSERT_TRUE(answer.result) << answer.text;
    // "GetOAuth2AccessToken" is a signed request; the envelope helper signs it.
    answer = Request("GetOAuth2AccessToken", R"({"QueryIfNotAvailable": true})");
    ASSERT_TRUE(answer.result) << answer.text;
    // The plain answer has no field naming its encryption; this token is opened with AES, while
    // the short one further down needs RSA.
    const std::string token = DecryptBase64Token(answer.body["OAuth2AccessToken"].asString(), false);
    EXPECT_EQ(token.rfind("qvo2.", 0), 0u);

    // Format 2 puts the token in an object that names its own encryption, and leaves out the old
    // field. Decrypting it must give the same token as the request before.
    answer = Request("GetOAuth2AccessToken", R"({"FormatVersion": 2})");
    ASSERT_TRUE(answer.result) << answer.text;
    EXPECT_FALSE(answer.body.isMember("OAuth2AccessToken"));
    const Json::Value& object = answer.body["OAuth2Token"];
    ASSERT_TRUE(object.isObject()) << answer.text;
    EXPECT_EQ(DecryptBase64Token(object["encryptedToken"].asString(), object["encryption"] == "rsa"), token);

    answer = Request("GetOAuth2AccessToken", R"({"OAuth2TokenSpec": {"name": "short", "type": 1},
                                                 "QueryIfNotAvailable": true})");
    ASSERT_TRUE(answer.result) << answer.text;
    const std::string shortText = answer.body["OAuth2AccessToken"].asString();
    // 128 bytes, the size of a 1024-bit RSA block, take 43 Base64 groups of four characters: 43 *
    // 4 = 172.
    EXPECT_EQ(shortText.size(), 172u);
    const std::string shortToken = DecryptBase64Token(shortText, true);
    EXPECT_EQ(shortToken.rfind("qvs.", 0), 0u);

    // A field that cannot be read: answered false with an empty body.
    answer = Request("EnableCache", R"({"Enable": "yes"})");
    // The request is still answered; it is the result that says it failed.
    EXPECT_TRUE(answer.answered);
    EXPECT_FALSE(answer.result);
    EXPECT_EQ(answer.body, Json::Value(Json::objectValue));

    // Checked last, so that the log of the requests above is covered, with both tokens in their
    // decrypted form.
    EXPECT_FALSE(capture.Contains(token)) << capture.Dump();
    EXPECT_FALSE(capture.Contains(shortToken)) << capture.Dump();
}

TEST_F(AccountOAuth2DispatchTest, RequestsFromSeveralHandlerThreadsAtOnce) {
    // Done once before the threads start, because the mix asks for OAuth2 tokens but does not
    // enable them itself.
    ASSERT_TRUE(Request("EnableOAuth2", R"({"Enable": true})").result);
    const std::vector<std::pair<std::string, std::string>> mix = {
        {"IsLoggedIn", "{}"},
        {"GetLoginUserName", "{}"},
        {"GetAccessToken", R"({"WaitToGetValidToken": true})"},
        {"GetOAuth2AccessToken", R"({"QueryIfNotAvailable": true})"},
        {"GetOAuth2AccessToken", R"({"FormatVersion": 2})"},
        {"GetOAuth2AccessToken",
         R"({"OAuth2TokenSpec": {"name": "short", "type": 1}, "QueryIfNotAvailable": true})"},
        {"IsOAuth2TokenExpired", R"({"OAuth2TokenSpec": {"name": "short", "type": 1}})"},
        {"SetOAuth2TokenRefreshRetrySchedule", R"({"RetrySchedule": {"maxRetryPeriod": 60}})"},
        {"GetActiveOAuth2TokenRefreshRetrySchedule", "{}"},
        {"EnableCache", R"({"CacheType": 2, "Enable": true})"},
        {"GetSessionState", "{}"},
    };
    // The envelopes are built up front on this thread, so the workers share them read-only and run
    // nothing but the dispatch at the same time.
    std::vector<std::string> envelopes;
    for (const auto& request : mix) {
        Json::Value body;
        ASSERT_TRUE(Quorvane::Text::ParseJson(request.second, body));
        envelopes.push_back(Envelope(request.first, session, body));
    }
    constexpr int kThreads = 6;
    constexpr int kRounds = 8;
    // A starting gate: the workers spin until all six have arrived, so that their requests overlap
    // instead of running one thread after another.
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            for (int round = 0; round < kRounds; ++round) {
                // Starting points are shifted by thread: thread 0 sends entries 0 to 7, thread 5
                // sends 5 to 10 and then 0 and 1. Together the 48 requests reach all 11 entries.
                const std::string& envelope = envelopes[static_cast<size_t>(t + round) % envelopes.size()];
                const Answer answer = Dispatch(*manager, envelope);
                if (!answer.answered || !answer.result) {
                    // Workers only count failures; the check is made on the main thread.
                    failures.fetch_add(1);
                }
            }
        });
    }
    // The workers hold references to locals of this test, so they must have ended before it
    // returns and before the count is read.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0) << capture.Dump();
}

}  // namespace
}  // namespace QvProtocolTest
