// The stand-in's longer flows through the public interface: two-step sign-in and sign-out
// with cookie jars, the cookie-jar JSON round trip, the login state file across a restart,
// OAuth 1.0a signing with the caller's signing callback, and the login button menu.
#include "SimTestFixture.h"

#include "webservices/WebServicesManagerEx.h"
#include "webservices/WebServicesPrivate.h"
#include "webservices/WebServicesUIPrivate.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace QvWsTest {
namespace {

using namespace Quorvane::WebServices;
using namespace Quorvane::WebServicesUI;

using StandInFlowTest = SimTest;

// Takes sign-in, sign-out, cookies, request signing and the login menu through whole flows and
// checks what the caller gets back. Sign-in passes a URL from InitiateLogin to BrowserLogin, which
// fills a cookie jar that CompleteLogin accepts once; RoundTrip sends such a jar through JSON text
// on the way. The signing test works out the OAuth base string and HMAC itself, with Encode and
// ParseAuthorization, and compares them with the library's header. The manager and the simulator
// are shared by the whole process, so the order of calls within a test matters: many checks expect
// a refusal just before the step that makes the same call succeed.
NetworkCookieJar RoundTrip(const NetworkCookieJar& jar, bool* ok = nullptr) {
    QJsonObject json;
    EXPECT_TRUE(WebServicesPrivate::NetworkCookieJarToJson(jar, json));
    // Through text, as the server carries it.
    const QJsonObject parsed = QJsonDocument::fromJson(QJsonDocument(json).toJson()).object();
    NetworkCookieJar back;
    const bool read = WebServicesPrivate::JsonToNetworkCookieJar(parsed, back);
    if (ok != nullptr)
        *ok = read;
    return back;
}

// Tries CompleteLogin five times: before the browser step, with a forged ticket, with the real
// cookies, and again with the used ones. The first two refusals must leave the pending login
// usable, or the real attempt would fail.
TEST_F(StandInFlowTest, TwoStepSignInWithTheCookiesTheBrowserReceived) {
    auto* manager = WebServicesManagerEx::GetInstanceEx();
    wchar_t url[1024] = {};
    // Starting at -1 means the 200 expected below can only have been written by the call.
    int errorEx = -1;
    int http = -1;
    ASSERT_TRUE(manager->InitiateLogin(kClient, L"dk", url, 1024, &errorEx, &http));
    EXPECT_EQ(errorEx, LoginErrorNone);
    EXPECT_EQ(http, 200);
    const std::wstring loginUrl = url;
    // rfind with position 0 can match only at index 0, so this is a prefix test; a match further
    // on gives npos.
    EXPECT_EQ(loginUrl.rfind(L"https://accounts.quorvane.invalid/login?", 0), 0u)
        << QString::fromStdWString(loginUrl).toStdString();

    NetworkCookieJar cookies;
    EXPECT_FALSE(manager->CompleteLogin(kClient, cookies)) << "nobody signed in at the browser yet";
    // A wrong password must not spend the login URL, because the next call signs in with the same
    // one.
    EXPECT_FALSE(WebServicesSimulator::BrowserLogin(loginUrl, L"alice", L"wrong", cookies));
    ASSERT_TRUE(WebServicesSimulator::BrowserLogin(loginUrl, L"alice", L"correct horse", cookies));
    EXPECT_EQ(cookies.GetCookieCount(), 2);

    // The forgery is made on a copy, so the genuine cookies are still there for the attempt that
    // must succeed.
    NetworkCookieJar forged = cookies;
    NetworkCookie wrong;
    forged.FindCookie(L"qv_login_ticket", wrong.value);
    wrong.name = L"qv_login_ticket";
    wrong.value += L"x";
    // In this jar a cookie with the same name, domain and path replaces the old one. Reusing the
    // jar's own domain and path lets the altered ticket take the place of the real one instead of
    // standing beside it.
    wrong.domain = forged.GetCookies()[0].domain;
    wrong.path = forged.GetCookies()[0].path;
    forged.SetCookie(wrong);
    EXPECT_FALSE(manager->CompleteLogin(kClient, forged));
    EXPECT_FALSE(manager->IsLoggedIn(kClient));

    ASSERT_TRUE(manager->CompleteLogin(kClient, RoundTrip(cookies)));
    EXPECT_TRUE(manager->IsLoginValid(kClient));
    // The domain key given to InitiateLogin becomes readable here once the login is complete.
    wchar_t domain[64] = {};
    manager->GetLdapDomainKey(domain, 64);
    EXPECT_STREQ(domain, L"dk");
    EXPECT_FALSE(manager->CompleteLogin(kClient, cookies)) << "a ticket is used once";

    // Refusals keep their reason.
    EXPECT_FALSE(manager->InitiateLogin(QStringLiteral("unregistered"), L"", url, 1024, &errorEx, &http));
    EXPECT_EQ(errorEx, LoginErrorUnknownClient);
    // The client is a registered one, so the error and the status 401 checked below come from this
    // simulated failure.
    WebServicesSimulator::SimulateLoginFailure(LoginErrorUnauthorized, 401);
    EXPECT_FALSE(manager->InitiateLogin(kClient, L"", url, 1024, &errorEx, &http));
    EXPECT_EQ(errorEx, LoginErrorUnauthorized);
    EXPECT_EQ(http, 401);
    // The expected URL prefix alone has 40 characters, so a buffer of 16 cannot hold the URL and
    // the call must fail instead of truncating.
    EXPECT_FALSE(manager->InitiateLogin(kClient, L"", url, 16, &errorEx, &http)) << "a cut URL is useless";
}

// Walks through the states in order: signed out, signed in but not initiated, initiation refused
// by the signing callback, initiated, completed. Each early call must fail without disturbing the
// session the later ones need.
TEST_F(StandInFlowTest, TwoStepSignOutHandsOutTheSessionCookies) {
    auto* manager = WebServicesManagerEx::GetInstanceEx();
    wchar_t url[4096] = {};
    NetworkCookieJar cookies;
    EXPECT_FALSE(manager->InitiateLogout(kClient, url, 4096, cookies, CountingSignData)) << "signed out";
    ASSERT_TRUE(WebServicesSimulator::SignIn(L"alice", L"correct horse"));
    EXPECT_FALSE(manager->CompleteLogout(kClient)) << "not initiated";
    // When the callback cannot sign, the initiation fails as a whole, and the user stays signed in
    // for the next attempt.
    EXPECT_FALSE(manager->InitiateLogout(kClient, url, 4096, cookies, FailingSignData));
    ASSERT_TRUE(manager->InitiateLogout(kClient, url, 4096, cookies, CountingSignData));
    EXPECT_EQ(std::wstring(url).rfind(L"https://accounts.quorvane.invalid/logout?", 0), 0u);
    EXPECT_EQ(cookies.GetCookieCount(), 2);
    std::wstring session;
    ASSERT_TRUE(cookies.FindCookie(L"qv_sso_session", session));
    char* loginCookie = nullptr;
    // The call hands out memory that the caller releases with FreeWebServicesMemory. The returned
    // length leaves out the terminating null, as strlen does.
    const int length = manager->GetLoginCookie(kClient, &loginCookie);
    ASSERT_NE(loginCookie, nullptr);
    EXPECT_EQ(std::string(loginCookie), "qv_sso_session=" + QString::fromStdWString(session).toStdString());
    EXPECT_EQ(length, static_cast<int>(std::strlen(loginCookie)));
    FreeWebServicesMemory(loginCookie);

    ASSERT_TRUE(manager->CompleteLogout(kClient));
    EXPECT_FALSE(manager->IsLoggedIn(kClient));
    // Without a session the length is 0 and the pointer is null, so there is nothing to free.
    EXPECT_EQ(manager->GetLoginCookie(kClient, &loginCookie), 0);
    EXPECT_EQ(loginCookie, nullptr);
}

TEST_F(StandInFlowTest, CookieJarJsonRoundTrip) {
    NetworkCookieJar jar;
    // The value contains a semicolon and an equals sign, which are separators in a cookie header
    // but must pass through JSON unchanged.
    jar.SetCookie({L"a", L"value with spaces; and = signs", L"accounts.quorvane.invalid", L"/", 1700000000,
                   true, true});
    // A non-ASCII name with empty value, domain and path is still a cookie: it is stored and must
    // come back as it was.
    jar.SetCookie({L"\u00e9t\u00e9", L"", L"", L"", 0, false, false});
    // Has the name, domain and path of the first cookie and so replaces it: three calls leave two
    // cookies.
    jar.SetCookie({L"a", L"replaced", L"accounts.quorvane.invalid", L"/", 1, false, false});
    ASSERT_EQ(jar.GetCookieCount(), 2);
    bool ok = false;
    const NetworkCookieJar back = RoundTrip(jar, &ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(back.GetCookieCount(), 2);
    for (int i = 0; i < 2; ++i) {
        // Comparing by index also requires the order of the cookies to survive the trip.
        const NetworkCookie& x = jar.GetCookies()[i];
        const NetworkCookie& y = back.GetCookies()[i];
        EXPECT_EQ(x.name, y.name);
        EXPECT_EQ(x.value, y.value);
        EXPECT_EQ(x.domain, y.domain);
        EXPECT_EQ(x.path, y.path);
        EXPECT_EQ(x.expires, y.expires);
        EXPECT_EQ(x.secure, y.secure);
        EXPECT_EQ(x.httpOnly, y.httpOnly);
    }

    struct Case {
        const char* json;
        bool ok;
        int cookies;
    };
    // A missing array is an empty jar, but an object in its place is an error. A bad entry makes
    // the result false without losing the good ones: in the fourth case the empty name and the
    // number 3 are dropped and one cookie remains. In the fifth, "secure" is a string instead of a
    // boolean, which also leaves one of two.
    const Case cases[] = {
        {R"({})", true, 0},
        {R"({"cookies": []})", true, 0},
        {R"({"cookies": {}})", false, 0},
        {R"({"cookies": [{"name": "n", "value": "v"}, {"name": "", "value": "v"}, 3]})", false, 1},
        {R"({"cookies": [{"name": "n", "value": "v", "secure": "yes"}, {"name": "m", "value": "w"}]})", false,
         1},
    };
    for (const Case& c : cases) {
        // All cases share the same two checks, so the trace is what tells which JSON failed.
        SCOPED_TRACE(c.json);
        NetworkCookieJar read;
        EXPECT_EQ(WebServicesPrivate::JsonToNetworkCookieJar(QJsonDocument::fromJson(c.json).object(), read),
                  c.ok);
        EXPECT_EQ(read.GetCookieCount(), c.cookies);
    }
}

// A file that cannot be opened gives an empty string. The caller therefore also looks for text
// that must be present, since searches for absent text would succeed on nothing.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Plays a restart with Reset and Initialize over the same files. What RestoreLogin brings back
// afterwards can only come from the disk.
TEST_F(StandInFlowTest, SignInSurvivesARestartThroughThePrivateStateFile) {
    auto* manager = WebServicesManagerEx::GetInstanceEx();
    EXPECT_FALSE(WebServicesPrivate::RestoreLogin(kClient, false)) << "no state file yet";
    ASSERT_TRUE(WebServicesSimulator::SignIn(L"alice", L"correct horse"));
    const std::wstring tokenBefore = [&] {
        wchar_t b[128] = {};
        manager->GetAccessToken(kClient, b, 128, false);
        return std::wstring(b);
    }();
    char* cookie = nullptr;
    manager->GetLoginCookie(kClient, &cookie);
    // The cookie text is the 15-character prefix followed by the session value. Cutting the prefix
    // off lets the search below find the bare value under whatever name it might be stored.
    const std::string sessionCookie = std::string(cookie).substr(std::strlen("qv_sso_session="));
    FreeWebServicesMemory(cookie);

    wchar_t path[512] = {};
    WebServicesManager::GetInstance()->GetLoginStateFile(path, 512);
    const std::string stateFile = QString::fromWCharArray(path).toStdString();
    EXPECT_EQ(stateFile, WebServicesSimulator::GetStateFile());
    EXPECT_EQ(stateFile.rfind(dir + "/", 0), 0u) << "kept beside the accounts file";
    struct stat st {};
    ASSERT_EQ(stat(stateFile.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string content = ReadFile(stateFile);
    // Finding the user name shows that the file was read and holds the sign-in, which gives the
    // three absence checks after it their meaning.
    EXPECT_NE(content.find("alice"), std::string::npos);
    EXPECT_EQ(content.find("correct horse"), std::string::npos);
    EXPECT_EQ(content.find(QString::fromStdWString(tokenBefore).toStdString()), std::string::npos);
    EXPECT_EQ(content.find(sessionCookie), std::string::npos);

    // A restart of the process: a fresh library over the same files.
    WebServicesSimulator::Reset();
    ASSERT_TRUE(WebServicesSimulator::Initialize(accountsFile));
    ASSERT_TRUE(WebServicesPrivate::AddClient(kClient, 1, QStringLiteral("/bin/p"), QStringLiteral("P")));
    // Still signed out after registering the client, so the valid login below is the work of
    // RestoreLogin.
    EXPECT_FALSE(manager->IsLoggedIn(kClient));
    ASSERT_TRUE(WebServicesPrivate::RestoreLogin(kClient, false));
    EXPECT_TRUE(manager->IsLoginValid(kClient));
    wchar_t user[64] = {};
    manager->GetLoginUserName(kClient, user, 64);
    EXPECT_STREQ(user, L"alice");
    wchar_t token[128] = {};
    manager->GetAccessToken(kClient, token, 128, false);
    EXPECT_NE(std::wstring(token), tokenBefore) << "tokens are issued anew, never stored";
    // The inequality above would also hold for an empty token; this check rules that out.
    EXPECT_NE(std::wstring(token), L"");

    // A state file others may read or write is not trusted; an expired sign-in is not restored.
    WebServicesSimulator::Reset();
    ASSERT_TRUE(WebServicesSimulator::Initialize(accountsFile));
    ASSERT_EQ(chmod(stateFile.c_str(), 0644), 0);
    EXPECT_FALSE(WebServicesPrivate::RestoreLogin(kClient, false));
    // With the permissions put back, the next refusal can only be due to the advanced clock.
    ASSERT_EQ(chmod(stateFile.c_str(), 0600), 0);
    WebServicesSimulator::AdvanceClock(86401);
    EXPECT_FALSE(WebServicesPrivate::RestoreLogin(kClient, false));
    EXPECT_FALSE(manager->IsLoggedIn(kClient));
}

// Percent-encodes the way OAuth 1.0a demands: letters, digits and - . _ ~ stay, every other byte
// becomes % and two upper-case hex digits. The bytes of "x y\xC3\xA9" become "x%20y%C3%A9".
std::string Encode(const std::string& s) {
    std::string out;
    // Must be unsigned: a negative char is outside the range isalnum accepts, and %02X would print
    // 0xC3 as FFFFFFC3.
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two digits and the terminating null.
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Splits a header of the form OAuth name="value", name="value" into decoded fields. Splitting at
// commas works because a comma inside a value is percent-encoded as %2C.
std::map<std::string, std::string> ParseAuthorization(const std::string& header) {
    std::map<std::string, std::string> fields;
    EXPECT_EQ(header.rfind("OAuth ", 0), 0u);
    std::stringstream in(header.substr(6));
    std::string part;
    while (std::getline(in, part, ',')) {
        const size_t start = part.find_first_not_of(' ');
        const size_t eq = part.find('=');
        const std::string name = part.substr(start, eq - start);
        const std::string quoted = part.substr(eq + 1);
        // Drops the surrounding quotes first and decodes afterwards, so that a quote encoded
        // inside the value is not taken for the closing one.
        fields[name] =
            QByteArray::fromPercentEncoding(QByteArray::fromStdString(quoted.substr(1, quoted.size() - 2)))
                .toStdString();
    }
    return fields;
}

// Rebuilds the signature from the inputs and the header's own nonce and timestamp fields, so it
// needs no fixed values. The same base string must reach the signing callback.
TEST_F(StandInFlowTest, SignRequestProducesAVerifiableOAuth1SignatureAndUsesTheCallback) {
    auto* manager = WebServicesManagerEx::GetInstanceEx();
    const std::wstring key = WebServicesPrivate::Encrypt(QStringLiteral("consumer-key")).toStdWString();
    // The ampersand matters: it also separates the two halves of the HMAC key, so an unencoded
    // secret would give a different signature.
    const std::wstring secret = WebServicesPrivate::Encrypt(QStringLiteral("consumer&secret")).toStdWString();
    ASSERT_EQ(key.rfind(L"qvenc1:", 0), 0u);
    QString clearKey;
    QString storedSecret;
    WebServicesConfiguration configuration;
    configuration.SetConsumerKey(key.c_str());
    configuration.SetConsumerSecret(secret.c_str());
    ASSERT_TRUE(manager->SetConfiguration(kClient, configuration));
    ASSERT_TRUE(WebServicesPrivate::GetCurrentConfigurationConsumerKey(kClient, clearKey, storedSecret));
    EXPECT_EQ(clearKey, "consumer-key");
    // The key is returned in clear, while the secret comes back in the encrypted form it was
    // configured with.
    EXPECT_EQ(storedSecret.toStdWString(), secret);

    const std::string value = "x y\xC3\xA9";  // UTF-8 bytes as a product sends them
    // The name "a" is also in the URL's query with another value. Both must be signed, since OAuth
    // keeps duplicate parameters.
    const RequestParam params[] = {{1, "c", static_cast<int32_t>(value.size()), value.data()},
                                   {1, "a", 1, "0"}};
    // The upper-case host and the default port 443 are there to be normalized: the expected base
    // string has the host in lower case, no port and no query.
    wchar_t* header = manager->SignRequest(kClient, L"https://API.Quorvane.invalid:443/v1/items?b=2&a=1",
                                           params, 2, HttpPost, ParseUrlQuery, L"", L"", CountingSignData);
    ASSERT_NE(header, nullptr);
    auto fields = ParseAuthorization(QString::fromWCharArray(header).toStdString());
    FreeWebServicesMemory(header);
    EXPECT_EQ(fields["oauth_consumer_key"], "consumer-key");
    EXPECT_EQ(fields["oauth_signature_method"], "HMAC-SHA1");
    EXPECT_EQ(fields.count("oauth_token"), 0u) << "nobody is signed in";

    std::vector<std::pair<std::string, std::string>> all = {{"b", "2"}, {"a", "1"}, {"c", value}, {"a", "0"}};
    // Every other header field is part of the signed parameters; the two signatures cannot cover
    // themselves.
    for (const auto& f : fields) {
        if (f.first != "oauth_signature" && f.first != "xoauth_client_signature")
            all.emplace_back(f.first, f.second);
    }
    for (auto& p : all)
        p = {Encode(p.first), Encode(p.second)};
    // Sorting comes after encoding and orders by name, then value, as OAuth requires. The list
    // therefore starts a=0, a=1, b=2, c=x%20y%C3%A9, with the oauth fields after it.
    std::sort(all.begin(), all.end());
    std::string normalized;
    for (const auto& p : all)
        normalized += (normalized.empty() ? "" : "&") + p.first + "=" + p.second;
    // The parameter string is encoded a second time here, so the %20 of the space appears as %2520
    // in the base string.
    const std::string base =
        "POST&" + Encode("https://api.quorvane.invalid/v1/items") + "&" + Encode(normalized);
    unsigned char mac[20];
    unsigned int macLen = 0;
    // The token secret would follow the ampersand. With nobody signed in it is empty, but the
    // ampersand stays: consumer%26secret&.
    const std::string hmacKey = Encode("consumer&secret") + "&";
    HMAC(EVP_sha1(), hmacKey.data(), static_cast<int>(hmacKey.size()),
         reinterpret_cast<const unsigned char*>(base.data()), base.size(), mac, &macLen);
    EXPECT_EQ(
        fields["oauth_signature"],
        QByteArray(reinterpret_cast<const char*>(mac), static_cast<int>(macLen)).toBase64().toStdString());
    EXPECT_EQ(SignDataCallCount(), 1);
    EXPECT_EQ(LastSignedData(), base);
    EXPECT_EQ(fields["xoauth_client_signature"], QByteArray(64, 0x5A).toBase64().toStdString());

    // A failing callback yields no header at all, not one that lacks the client signature.
    EXPECT_EQ(manager->SignRequest(kClient, L"https://api.quorvane.invalid/", nullptr, 0, HttpGet,
                                   ParseUrlQuery, L"", L"", FailingSignData),
              nullptr);
    EXPECT_EQ(manager->SignRequest(kClient, L"not a url", nullptr, 0, HttpGet, ParseUrlQuery, L"", L"",
                                   CountingSignData),
              nullptr);

    // Browser URLs and login information need a signed-in user, and the callback.
    EXPECT_EQ(manager->SignUrlForBrowser(kClient, L"https://accounts.quorvane.invalid/p?q=1", false,
                                         CountingSignData),
              nullptr);
    ASSERT_TRUE(WebServicesSimulator::SignIn(L"alice", L"correct horse"));
    wchar_t* signedUrl = manager->SignUrlForBrowser(kClient, L"https://accounts.quorvane.invalid/p?q=1",
                                                    false, CountingSignData);
    ASSERT_NE(signedUrl, nullptr);
    const std::wstring urlText = signedUrl;
    FreeWebServicesMemory(signedUrl);
    // The URL's own query is kept and the signing parameters follow it after an ampersand.
    EXPECT_EQ(urlText.rfind(L"https://accounts.quorvane.invalid/p?q=1&", 0), 0u);
    EXPECT_NE(urlText.find(L"oauth_token="), std::wstring::npos);
    EXPECT_NE(urlText.find(L"oauth_signature="), std::wstring::npos);

    const int before = SignDataCallCount();
    const QJsonObject info =
        QJsonDocument::fromJson(WebServicesPrivate::GetLoginInfo(kClient, CountingSignData).toUtf8())
            .object();
    EXPECT_EQ(SignDataCallCount(), before + 1);
    // The value of "info" is a string that itself holds JSON, hence the second parse. As a string
    // it keeps the exact text that was signed, which the next check compares.
    EXPECT_EQ(
        QJsonDocument::fromJson(info.value("info").toString().toUtf8()).object().value("userId").toString(),
        "U-1001");
    EXPECT_EQ(info.value("info").toString().toStdString(), LastSignedData());
    EXPECT_TRUE(WebServicesPrivate::GetLoginInfo(kClient, FailingSignData).isEmpty());
}

std::wstring Text(const IWebServicesMenuItem* item) {
    wchar_t buffer[128] = {};
    item->GetText(buffer, 128);
    return buffer;
}

std::wstring Id(const IWebServicesMenuItem* item) {
    wchar_t buffer[128] = {};
    item->GetId(buffer, 128);
    return buffer;
}

// Flattens one menu level to its identifiers, with "-" for a separator, so a whole layout can be
// compared at once.
std::vector<std::wstring> ChildIds(const IWebServicesMenuItem* item) {
    std::vector<std::wstring> ids;
    for (int i = 0; i < item->GetSubMenuCount(); ++i)
        ids.push_back(item->GetSubMenuItem(i)->IsSeparator() ? L"-" : Id(item->GetSubMenuItem(i)));
    return ids;
}

TEST_F(StandInFlowTest, LoginButtonMenuFollowsTheSignIn) {
    IWebServicesMenuItem* out = WebServicesUIPrivate::GetLoginButtonMenu("client-1");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(ChildIds(out), (std::vector<std::wstring>{L"signIn", L"-", L"help"}));
    // Indexes outside 0 to count - 1, on either side, give null.
    EXPECT_EQ(out->GetSubMenuItem(-1), nullptr);
    EXPECT_EQ(out->GetSubMenuItem(out->GetSubMenuCount()), nullptr);
    const IWebServicesMenuItem* help = out->GetSubMenuItem(2);
    EXPECT_TRUE(help->HasSubMenu());
    EXPECT_EQ(help->GetSubMenuCount(), 2);
    EXPECT_FALSE(help->GetSubMenuItem(0)->HasSubMenu());
    // A null buffer asks for the length of the full text, without the terminating null.
    EXPECT_EQ(out->GetText(nullptr, 0), 7);  // "Sign In"
    wchar_t small[4] = {};
    // Four places hold three characters and the terminating null, and the result counts only the
    // characters written.
    EXPECT_EQ(out->GetText(small, 4), 3);
    EXPECT_STREQ(small, L"Sig");
    // A real buffer of size 0 takes nothing and returns 0, unlike the length query with a null
    // buffer.
    EXPECT_EQ(out->GetText(small, 0), 0);

    ASSERT_TRUE(WebServicesSimulator::SignIn(L"alice", L"correct horse"));
    IWebServicesMenuItem* in = WebServicesUIPrivate::GetLoginButtonMenu("client-1");
    ASSERT_NE(in, nullptr);
    // The sign-in produces a new tree, while the old pointer stays usable for the check further
    // down.
    EXPECT_NE(in, out);
    EXPECT_EQ(Text(in), L"Alice Example");
    EXPECT_EQ(ChildIds(in),
              (std::vector<std::wstring>{L"account", L"-", L"accountSettings", L"signOut", L"-", L"help"}));
    EXPECT_FALSE(in->GetSubMenuItem(0)->IsEnabled());
    EXPECT_EQ(Text(in->GetSubMenuItem(0)), L"Signed in as alice");
    EXPECT_EQ(WebServicesUIPrivate::GetLoginButtonMenu("client-1"), in) << "trees stay valid and are shared";
    EXPECT_EQ(ChildIds(out).size(), 3u) << "an earlier tree is left as it was";

    EXPECT_TRUE(WebServicesUIPrivate::ExecuteCommand("client-1", L"signOut"));
    EXPECT_FALSE(WebServicesManagerEx::GetInstanceEx()->IsLoggedIn(kClient));
    EXPECT_FALSE(WebServicesUIPrivate::ExecuteCommand("client-1", L"no.such.command"));
    WebServicesSimulator::Reset();
    EXPECT_EQ(WebServicesUIPrivate::GetLoginButtonMenu("client-1"), nullptr) << "not initialised";
}

}  // namespace
}  // namespace QvWsTest
