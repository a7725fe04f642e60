// No secret in the log, whatever the input: a sign-in with a password, access and OAuth2 tokens,
// login cookies, the two-step sign-in with browser cookies and proxy credentials, followed by
// bad input that carries the same secrets (stale, unsigned, malformed, wrongly typed, cut-off
// and unknown requests), all with every level of both server loggers enabled. Not one record
// may contain a password, a token or a cookie value.
#include "StressSupport.h"

#include "LogCapture.h"
#include "crypto/ProcessCryptor.h"
#include "sso/requests/TwoStepLoginRequests.h"
#include "text/TextHelpers.h"
#include "webservices/WebServicesSimulator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using Quorvane::WebServices::WebServicesSimulator;
using QvTest::Pumped;
using QvTest::Reply;

namespace {

constexpr const char* kProxyPassword = "Proxy-pw-91d3";

class SecretLogStressTest : public QvStress::InProcessServerTest {
protected:
    Reply Call(QvTest::TestProduct& product, const std::string& name, const Json::Value& body) {
        return Pumped([&] { return product.Call(name, body); });
    }

    // The token in an "OAuth2AccessToken" answer, decrypted with the products' key material.
    static std::string DecryptToken(const std::string& encoded) {
        auto cryptor = CreateCryptorFromKeyDirectory(QvTest::ProductKeyDirectory());
        const std::string cipher = Quorvane::Text::Base64Decode(encoded);
        std::vector<uint8_t> plain(cipher.size() + 16);
        size_t length = 0;
        const auto* in = reinterpret_cast<const uint8_t*>(cipher.data());
        if (cryptor->DecryptAes(in, cipher.size(), plain.data(), plain.size(), &length) ||
            cryptor->Decrypt(in, cipher.size(), plain.data(), plain.size(), &length))
            return std::string(reinterpret_cast<const char*>(plain.data()), length);
        return std::string();
    }

    std::vector<std::string> secrets;
    std::vector<std::string> labels;
    void Keep(const std::string& secret, const std::string& what) {
        EXPECT_FALSE(secret.empty()) << what;
        if (!secret.empty()) {
            secrets.push_back(secret);
            labels.push_back(what);
        }
    }
};

TEST_F(SecretLogStressTest, NoSecretReachesTheLog) {
    QvTest::LogCapture capture("VeDEDIdaruv", 0);  // every level, both loggers
    StartServer(2);
    ASSERT_TRUE(WebServicesSimulator::SignOut());
    std::unique_ptr<QvTest::TestProduct> product = Product("SecretProduct");
    Keep(QvStress::kPassword, "password");
    Keep(kProxyPassword, "proxy password");

    // Sign-in with a password on the server's main thread.
    Json::Value login(Json::objectValue);
    login["UserName"] = QvStress::kUser;
    login["Password"] = QvStress::kPassword;
    login["AcceptTOS"] = true;
    ASSERT_TRUE(Call(*product, "Login", login).result);

    // Tokens and cookies handed to the product.
    const Reply access = Call(*product, "GetAccessToken", Json::Value(Json::objectValue));
    ASSERT_TRUE(access.result) << access.frame.payload;
    Keep(access.body["AccessToken"].asString(), "access token");
    Json::Value enable(Json::objectValue);
    enable["Enable"] = true;
    ASSERT_TRUE(Call(*product, "EnableOAuth2", enable).result);
    Json::Value query(Json::objectValue);
    query["QueryIfNotAvailable"] = true;
    const Reply oauth2 = Call(*product, "GetOAuth2AccessToken", query);
    ASSERT_TRUE(oauth2.result) << oauth2.frame.payload;
    Keep(DecryptToken(oauth2.body["OAuth2AccessToken"].asString()), "OAuth2 token");
    const Reply cookie = Call(*product, "GetLoginCookie", Json::Value(Json::objectValue));
    ASSERT_TRUE(cookie.result) << cookie.frame.payload;
    Keep(cookie.body["LoginCookie"].asString(), "login cookie");

    // Proxy credentials, set and read back.
    Json::Value proxy(Json::objectValue);
    proxy["HostName"] = "proxy.example.invalid";
    proxy["Port"] = 8080;
    proxy["UserName"] = "proxy-user";
    proxy["Password"] = kProxyPassword;
    EXPECT_TRUE(Call(*product, "SetProxyAuthentication", proxy).result);
    proxy.removeMember("UserName");
    proxy.removeMember("Password");
    const Reply proxyBack = Call(*product, "GetProxyAuthentication", proxy);
    EXPECT_EQ(proxyBack.body["Password"].asString(), kProxyPassword) << proxyBack.frame.payload;

    // Sign-out and the two-step sign-in, with the cookies of both directions.
    const Reply logout = Call(*product, "InitiateLogout", Json::Value(Json::objectValue));
    ASSERT_TRUE(logout.result) << logout.frame.payload;
    for (const Json::Value& c : logout.body["LoginCookies"]["cookies"])
        Keep(c["value"].asString(), "logout cookie");
    ASSERT_TRUE(Call(*product, "CompleteLogout", Json::Value(Json::objectValue)).result);
    Json::Value domain(Json::objectValue);
    domain["DomainKey"] = "";
    const Reply started = Call(*product, "InitiateLogin", domain);
    ASSERT_TRUE(started.result) << started.frame.payload;
    Quorvane::WebServices::NetworkCookieJar jar;
    ASSERT_TRUE(WebServicesSimulator::BrowserLogin(Quorvane::Text::Utf8ToWide(started.body["Url"].asString()),
                                                   Quorvane::Text::Utf8ToWide(QvStress::kUser),
                                                   Quorvane::Text::Utf8ToWide(QvStress::kPassword), jar));
    for (const auto& c : jar.GetCookies()) {
        // The state cookie repeats the state parameter of the sign-in URL, which is no secret.
        if (c.name != L"qv_login_state")
            Keep(Quorvane::Text::WideToUtf8(c.value), "browser cookie " + Quorvane::Text::WideToUtf8(c.name));
    }
    Json::Value completion(Json::objectValue);
    ASSERT_TRUE(Quorvane::SSO::CookieJarToJson(jar, completion["LoginCookies"]));
    EXPECT_TRUE(Call(*product, "CompleteLogin", completion).result);

    // Bad input carrying the same secrets. None of it is answered with success, and none of it
    // may be logged in the clear either.
    Json::Value body(Json::objectValue);
    body["UserName"] = QvStress::kUser;
    body["Password"] = QvStress::kPassword;
    body["LoginCookies"] = completion["LoginCookies"];
    const std::vector<std::string> badEnvelopes = {
        product->Envelope("Login", body, -120),    // stale
        product->Envelope("Login", body, 0, 0),    // signature missing
        product->Envelope("NoSuchRequest", body),  // unknown
        product->Envelope("SetProxyAuthentication", body) + "}}",
        "{\"Payload\": {\"MessageId\": \"Login\", \"Body\": {\"Password\": \"" +
            std::string(QvStress::kPassword),
        "{\"Authorization\": 5, \"Payload\": {\"MessageId\": [], \"SessionId\": {}, \"Body\": {\"Password\": "
        "\"" +
            std::string(QvStress::kPassword) + "\", \"AccessToken\": \"" + secrets[2] + "\"}}}",
        "Password=" + std::string(QvStress::kPassword) + "&cookie=" + secrets.back(),
    };
    for (const std::string& envelope : badEnvelopes) {
        const Reply reply = Pumped([&] { return product->SendEnvelope(envelope, true, 3000); });
        EXPECT_FALSE(reply.result) << envelope;
    }
    Json::Value typed = body;
    typed["UserName"] = Json::Value(Json::arrayValue);
    typed["Port"] = "not a port";
    typed["HostName"] = 7;
    EXPECT_FALSE(Call(*product, "SetProxyAuthentication", typed).result);
    EXPECT_FALSE(Call(*product, "CompleteLogin", typed).result);
    // A frame cut off in the middle of its payload, then the connection closed.
    {
        QvTest::FrameConnection cut;
        ASSERT_TRUE(cut.Connect(requestPort));
        std::string header(56, '\0');
        const uint64_t headerSize = 56, messageSize = 4000;
        const int32_t flag = 1;
        std::memcpy(&header[0], &headerSize, 8);
        std::memcpy(&header[8], &messageSize, 8);
        std::memcpy(&header[16], &flag, 4);
        ASSERT_TRUE(cut.SendRaw(header + product->Envelope("Login", body).substr(0, 300)));
    }
    EXPECT_TRUE(Call(*product, "IsLoggedIn", Json::Value(Json::objectValue)).result);
    QvStress::Pump([] { return false; }, 200);

    const std::vector<QvTest::LogRecord> records = capture.Records();
    ASSERT_GT(records.size(), 100u) << "Trace logging did not reach the capture";
    for (const QvTest::LogRecord& record : records) {
        for (size_t i = 0; i < secrets.size(); ++i)
            EXPECT_EQ(record.message.find(secrets[i]), std::string::npos)
                << "the " << labels[i] << " in a " << record.levelName << " record of " << record.logger
                << ":\n"
                << record.message.substr(0, 3000);
    }
}

}  // namespace
