// Signing, encryption and proxy-credential requests against the simulated web-services library:
// the records built from "Params", a table of executor calls checked against the arguments the
// library recorded, OAuth signatures recomputed here from the bytes the records must carry, and
// a few requests through the dispatcher with the log checked for the secrets they carry.
#include "ProtocolTestSupport.h"
#include "crypto/ProcessCryptor.h"
#include "sso/requests/SigningRequests.h"
#include "text/TextHelpers.h"
#include "webservices/WebServicesManagerEx.h"
#include "webservices/WebServicesPrivate.h"
#include "webservices/WebServicesSimulator.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using Quorvane::SSO::JsonToRequestParams;
using Quorvane::SSO::RequestParamList;
using Quorvane::Text::Base64Decode;
using Quorvane::Text::Base64Encode;
using Quorvane::Text::WriteJson;
using Quorvane::WebServices::SimulatedCall;
using Quorvane::WebServices::WebServicesConfiguration;
using Quorvane::WebServices::WebServicesManagerEx;
using Quorvane::WebServices::WebServicesPrivate;
using Quorvane::WebServices::WebServicesSimulator;
using QvProtocolTest::Execute;
using QvProtocolTest::Executed;
using QvProtocolTest::ExpectOnlyCall;
using QvProtocolTest::ParsedJson;

// --- The records built from "Params" ---

struct ParamsCase {
    const char* params;  // JSON text of the "Params" value; nullptr: the field is missing
    // When this is false, the list must also end up empty, so records stays empty in those cases.
    bool ok;
    // Raw bytes in order. std::string carries its length, so a name with a zero byte can be
    // expected.
    std::vector<std::pair<std::string, std::string>> records;
};

TEST(JsonToRequestParamsTest, BuildsRecordsWithTheReceivedUtf8Bytes) {
    const std::vector<ParamsCase> cases = {
        {nullptr, true, {}},
        {"null", true, {}},
        {"[]", true, {}},
        {"{\"Name\": \"a\", \"Value\": \"b\"}", true, {}},
        {"\"a=b\"", true, {}},
        {"[{\"Name\": \"a\", \"Value\": \"\"}]", true, {{"a", ""}}},
        {"[{\"Name\": \"city\", \"Value\": \"Z\\u00fcrich \\u2713\"}, {\"Name\": \"n\", \"Value\": \"2\"}]",
         true,
         {{"city", "Z\xc3\xbcrich \xe2\x9c\x93"}, {"n", "2"}}},
        {"[{\"Value\": \"v\"}, {\"Name\": \"k\"}, null, {}]",
         true,
         {{"", "v"}, {"k", ""}, {"", ""}, {"", ""}}},
        {"[{\"Name\": 5, \"Value\": true}]", true, {{"5", "true"}}},
        {"[{\"Name\": \"a\\u0000b\", \"Value\": \"x\"}]", true, {{std::string("a\0b", 3), "x"}}},
        {"[{\"Name\": {}, \"Value\": \"x\"}]", false, {}},
        {"[{\"Name\": \"a\", \"Value\": [1]}]", false, {}},
        {"[{\"Name\": \"a\", \"Value\": \"b\"}, \"c\"]", false, {}},
    };
    for (const ParamsCase& c : cases) {
        const std::string label = c.params == nullptr ? "(missing)" : c.params;
        Json::Value body(Json::objectValue);
        // When the member is not set, body["Params"] below inserts a null, because the non-const
        // operator[] of jsoncpp creates missing members. A missing field and an explicit null thus
        // reach the function alike.
        if (c.params != nullptr) {
            body["Params"] = ParsedJson(c.params);
        }
        RequestParamList params;
        ASSERT_TRUE(params.Add("stale", "record"));  // a reused list starts over
        // No partial list is left behind: in the last case the first element converts and the
        // second fails, and the count must still be 0.
        EXPECT_EQ(c.ok, JsonToRequestParams(body["Params"], params)) << label;
        ASSERT_EQ(static_cast<int>(c.records.size()), params.Count()) << label;
        // An empty list hands out a null pointer, not a pointer to zero records.
        if (c.records.empty()) {
            EXPECT_EQ(nullptr, params.Records()) << label;
            continue;
        }
        ASSERT_NE(nullptr, params.Records()) << label;
        for (size_t i = 0; i < c.records.size(); ++i) {
            const Quorvane::WebServices::RequestParam& record = params.Records()[i];
            ASSERT_NE(nullptr, record.name) << label;
            ASSERT_NE(nullptr, record.value) << label;
            // Reads by the stored length, not up to a terminator, so a zero byte inside the name
            // is compared too.
            EXPECT_EQ(c.records[i].first, std::string(record.name, static_cast<size_t>(record.nameLength)))
                << label;
            EXPECT_EQ(c.records[i].second, std::string(record.value, static_cast<size_t>(record.valueLength)))
                << label;
        }
    }
}

// The records hold pointers to text that the list owns. If growing moved that text, the records
// added earlier would dangle.
TEST(JsonToRequestParamsTest, RecordBytesKeepTheirAddressesWhileTheListGrows) {
    RequestParamList params;
    ASSERT_TRUE(params.Add("first", "value"));
    // Short on purpose: a std::string usually keeps so short a text inside the object itself, so
    // moving the string objects would change this address, while a long text on the heap would
    // hide the move.
    const char* name = params.Records()[0].name;
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(params.Add("n" + std::to_string(i), "v"));
    }
    // Compares the two addresses, not the texts. The record is fetched again because the record
    // array itself may have moved.
    EXPECT_EQ(name, params.Records()[0].name);
    EXPECT_EQ("first", std::string(params.Records()[0].name, 5));
}

// --- Executors against the simulated library ---

constexpr const char* kClientKey = "client-signing-1";
// Both values come back in the expected answers below, and "cs-plain" is also the key of two
// recomputed signatures, so they must change together.
constexpr const wchar_t* kConsumerKey = L"ck-plain";
constexpr const wchar_t* kConsumerSecret = L"cs-plain";

// Gives each test a registered client with a consumer key and secret. Run goes straight to an
// executor under that client key, without a session, while StoreProxyCredentials goes straight to
// the library to arrange state that the executors then read.
class SigningRequestsTest : public QvProtocolTest::ProtocolTest {
protected:
    void SetUp() override {
        ProtocolTest::SetUp();
        // Registers this test process, by pid and executable path, as the client. The
        // configuration set next is stored under the same client key.
        ASSERT_TRUE(WebServicesPrivate::AddClient(kClientKey, getpid(), QString::fromStdString(exePath),
                                                  "SigningProduct"));
        WebServicesConfiguration configuration;
        configuration.SetConsumerKey(kConsumerKey);
        configuration.SetConsumerSecret(kConsumerSecret);
        ASSERT_TRUE(WebServicesManagerEx::GetInstanceEx()->SetConfiguration(kClientKey, configuration));
        // Whatever the setup itself recorded must not be counted as a call made by a test.
        WebServicesSimulator::ClearCalls();
    }

    static Executed Run(const std::string& name, const Json::Value& body) {
        return Execute(QString::fromLatin1(kClientKey), name, body);
    }

    // Bypasses the SetProxyAuthentication request and with it the limit of 4095 characters, which
    // lets a test store credentials that the request would refuse.
    static bool StoreProxyCredentials(const wchar_t* host, int port, const wchar_t* user,
                                      const wchar_t* password) {
        return WebServicesManagerEx::GetInstanceEx()->SetProxyAuthentication(host, port, user, password,
                                                                             &SignDataCallback);
    }
};

// One request: what happens before it, its body, what it answers and the call the library saw
// (nullptr: no call at all).
struct ExecutorCase {
    const char* label;
    // May be empty. It runs before the recorded calls are cleared, so its own library calls do not
    // count.
    std::function<void()> before;
    const char* request;
    const char* body;
    // Tells whether the request succeeded, not what it found: HasProxyAuthentication succeeds with
    // a false answer in its body.
    bool result;
    const char* response;  // JSON text of the whole response body ("null": none)
    const char* call;
    // The arguments as the library recorded them, in order. Passwords, secrets and the text to
    // encrypt appear as "***", the callback as "(callback)".
    std::vector<std::string> args;
};

TEST_F(SigningRequestsTest, ExecutorsPassTheirFieldsAndAnswerAsTheLibraryDoes) {
    // The o-umlaut in the password shows that the wide text is answered as proper UTF-8. A failed
    // ASSERT leaves this lambda only, and the case then goes on without stored credentials.
    auto store = [] {
        ASSERT_TRUE(StoreProxyCredentials(L"proxy.local", 8080, L"proxy-user", L"pr\u00f6xy-pw"));
    };
    // Missing fields arrive as an empty text, 0 or false, so an empty SignRequest body still
    // reaches the library. The two 256 are the sizes offered for the user name and the password.
    // For SignRequest the number after the URL is the count of records: two in the forced case,
    // where the empty object counts as a record as well. A forced result of "true" leaves both
    // credentials empty, and the executor still answers them as empty texts. IsEncoded 1 is
    // converted to true.
    const std::vector<ExecutorCase> cases = {
        {"proxy credentials absent",
         nullptr,
         "GetProxyAuthentication",
         R"({"HostName": "proxy.local", "Port": 8080})",
         false,
         "null",
         "GetProxyAuthentication",
         {"proxy.local", "8080", "256", "256", "(callback)"}},
        {"proxy credentials stored",
         store,
         "GetProxyAuthentication",
         R"({"HostName": "proxy.local", "Port": 8080})",
         true,
         R"({"UserName": "proxy-user", "Password": "pr\u00f6xy-pw"})",
         "GetProxyAuthentication",
         {"proxy.local", "8080", "256", "256", "(callback)"}},
        {"proxy credentials of another port",
         store,
         "GetProxyAuthentication",
         R"({"HostName": "proxy.local", "Port": 8081})",
         false,
         "null",
         "GetProxyAuthentication",
         {"proxy.local", "8081", "256", "256", "(callback)"}},
        {"proxy credentials forced true",
         [] { WebServicesSimulator::ForceResult("GetProxyAuthentication", "true"); },
         "GetProxyAuthentication",
         R"({"HostName": "h", "Port": 1})",
         true,
         R"({"UserName": "", "Password": ""})",
         "GetProxyAuthentication",
         {"h", "1", "256", "256", "(callback)"}},
        {"has proxy authentication without port",
         nullptr,
         "HasProxyAuthentication",
         R"({"HostName": "proxy.local"})",
         true,
         R"({"HasProxyAuthentication": false})",
         "HasProxyAuthentication",
         {"proxy.local", "0"}},
        {"has proxy authentication stored",
         store,
         "HasProxyAuthentication",
         R"({"HostName": "proxy.local", "Port": 8080})",
         true,
         R"({"HasProxyAuthentication": true})",
         "HasProxyAuthentication",
         {"proxy.local", "8080"}},
        {"set proxy authentication",
         nullptr,
         "SetProxyAuthentication",
         R"({"HostName": "proxy.local", "Port": 3128, "UserName": "u", "Password": "p"})",
         true,
         "null",
         "SetProxyAuthentication",
         {"proxy.local", "3128", "u", "***", "(callback)"}},
        {"set proxy authentication refused",
         nullptr,
         "SetProxyAuthentication",
         R"({"UserName": "u"})",
         false,
         "null",
         "SetProxyAuthentication",
         {"", "0", "u", "***", "(callback)"}},
        {"has proxy info",
         nullptr,
         "HasProxyInfo",
         "{}",
         true,
         R"({"HasProxyInfo": false})",
         "HasProxyInfo",
         {}},
        {"has proxy info configured",
         [] { WebServicesSimulator::SetProxyInfo(L"proxy.local", 8080); },
         "HasProxyInfo",
         "{}",
         true,
         R"({"HasProxyInfo": true})",
         "HasProxyInfo",
         {}},
        {"clear proxy info", nullptr, "ClearProxyInfo", "{}", true, "null", "ClearProxyInfo", {}},
        {"clear proxy info failing",
         [] { WebServicesSimulator::ForceFailure("ClearProxyInfo"); },
         "ClearProxyInfo",
         "{}",
         false,
         "null",
         "ClearProxyInfo",
         {}},
        {"consumer key",
         nullptr,
         "GetCurrentConfigurationConsumerKey",
         "{}",
         true,
         R"({"ConsumerKey": "ck-plain", "EncryptedConsumerSecret": "cs-plain"})",
         "GetCurrentConfigurationConsumerKey",
         {kClientKey}},
        {"consumer key failing",
         [] { WebServicesSimulator::ForceFailure("GetCurrentConfigurationConsumerKey"); },
         "GetCurrentConfigurationConsumerKey",
         "{}",
         false,
         "null",
         "GetCurrentConfigurationConsumerKey",
         {kClientKey}},
        {"encrypt failing",
         [] { WebServicesSimulator::ForceFailure("Encrypt"); },
         "Encrypt",
         R"({"Text": "abc"})",
         false,
         "null",
         "Encrypt",
         {"***"}},
        {"sign request without params",
         nullptr,
         "SignRequest",
         R"({"Url": "not a url", "HttpMethod": 7, "ParsingMode": 1, "EncryptedConsumerKey": "ek"})",
         false,
         "null",
         "SignRequest",
         {kClientKey, "not a url", "0", "7", "1", "ek", "***", "(callback)"}},
        {"sign request with empty body",
         nullptr,
         "SignRequest",
         "{}",
         false,
         "null",
         "SignRequest",
         {kClientKey, "", "0", "0", "0", "", "***", "(callback)"}},
        {"sign request forced",
         [] { WebServicesSimulator::ForceResult("SignRequest", "OAuth x=\"1\""); },
         "SignRequest",
         R"({"Url": "https://a.example", "Params": [{"Name": "a", "Value": ""}, {}]})",
         true,
         R"({"Signature": "OAuth x=\"1\""})",
         "SignRequest",
         {kClientKey, "https://a.example", "2", "0", "0", "", "***", "(callback)"}},
        {"sign url signed out",
         nullptr,
         "SignUrlForBrowser",
         R"({"Url": "https://www.example.com/a"})",
         false,
         "null",
         "SignUrlForBrowser",
         {kClientKey, "https://www.example.com/a", "false", "(callback)"}},
        {"sign url forced",
         [] { WebServicesSimulator::ForceResult("SignUrlForBrowser", "https://s.example/?sig=1"); },
         "SignUrlForBrowser",
         R"({"Url": "https://www.example.com/a", "IsEncoded": 1})",
         true,
         R"({"Signature": "https://s.example/?sig=1"})",
         "SignUrlForBrowser",
         {kClientKey, "https://www.example.com/a", "true", "(callback)"}},
        // Fields that cannot be converted fail the request before the library is asked.
        {"port not a number",
         nullptr,
         "HasProxyAuthentication",
         R"({"HostName": "h", "Port": "eighty"})",
         false,
         "null",
         nullptr,
         {}},
        {"password not a text",
         nullptr,
         "SetProxyAuthentication",
         R"({"HostName": "h", "Password": {}})",
         false,
         "null",
         nullptr,
         {}},
        {"params element not an object",
         nullptr,
         "SignRequest",
         R"({"Url": "https://a.example", "Params": ["a=b"]})",
         false,
         "null",
         nullptr,
         {}},
        {"body not an object",
         nullptr,
         "SignUrlForBrowser",
         R"(["https://a.example"])",
         false,
         "null",
         nullptr,
         {}},
    };
    for (const ExecutorCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Drops the proxy address and the credentials stored by an earlier case, as the cases
        // share one library.
        WebServicesManagerEx::GetInstanceEx()->ClearProxyInfo();
        WebServicesSimulator::ClearForcedResults();
        if (c.before) {
            c.before();
        }
        // The clean-up and the preparation call the library too. Clearing right before the request
        // leaves just the executor's own calls for the check below.
        WebServicesSimulator::ClearCalls();
        const Executed outcome = Run(c.request, ParsedJson(c.body));
        EXPECT_EQ(c.result, outcome.result);
        EXPECT_EQ(WriteJson(ParsedJson(c.response)), WriteJson(outcome.body));
        // A null call means that the library must not have been asked. A fatal failure inside the
        // helper would end only the helper, so the macro passes it on and ends the test.
        ASSERT_NO_FATAL_FAILURE(ExpectOnlyCall(c.call, c.args));
    }
}

// Writes and reads through requests, so the conversion to wide text and the one back must agree.
TEST_F(SigningRequestsTest, ProxyCredentialsStoredThroughTheServerAreReadBack) {
    const Json::Value set = ParsedJson(
        R"({"HostName": "proxy.local", "Port": 3128, "UserName": "\u00e5sa", "Password": "p\u00e4ss"})");
    ASSERT_TRUE(Run("SetProxyAuthentication", set).result);
    const Executed read =
        Run("GetProxyAuthentication", ParsedJson(R"({"HostName": "proxy.local", "Port": 3128})"));
    EXPECT_TRUE(read.result);
    // U+00E5 is C3 A5 in UTF-8, and U+00E4 in the password is C3 A4.
    EXPECT_EQ("\xc3\xa5sa", read.body["UserName"].asString());
    EXPECT_EQ("p\xc3\xa4ss", read.body["Password"].asString());
    // ClearProxyInfo forgets stored credentials as well, not just the proxy address; the table
    // test relies on this between its cases.
    EXPECT_TRUE(Run("ClearProxyInfo", Json::Value(Json::objectValue)).result);
    EXPECT_FALSE(
        Run("GetProxyAuthentication", ParsedJson(R"({"HostName": "proxy.local", "Port": 3128})")).result);
}

// Long proxy credentials are answered whole, whatever room the first read offered; beyond the
// most that can be kept they are refused with a reason instead of being cut.
TEST_F(SigningRequestsTest, ProxyCredentialsAreAnsweredWholeOrRefused) {
    // The lengths lie around the limits. 255 characters and a terminator fill the 256 offered by
    // the first read, 256 is the first length that does not fit, 300 is clearly beyond it, and
    // 4095 is the most that is accepted.
    for (const size_t length : {size_t{255}, size_t{256}, size_t{300}, size_t{4095}}) {
        const std::string password(length, 'x');
        const std::string user(length, 'u');
        Json::Value set(Json::objectValue);
        set["HostName"] = "proxy.local";
        // The port stays the same in each round, so a new pair must replace the one stored before;
        // an old pair would show up as a wrong length.
        set["Port"] = 1;
        set["UserName"] = user;
        set["Password"] = password;
        ASSERT_TRUE(Run("SetProxyAuthentication", set).result) << length;
        const Executed read =
            Run("GetProxyAuthentication", ParsedJson(R"({"HostName": "proxy.local", "Port": 1})"));
        EXPECT_TRUE(read.result) << length;
        // Compares inside EXPECT_TRUE so that a failure prints the length and not thousands of
        // characters.
        EXPECT_TRUE(password == read.body["Password"].asString()) << length;
        EXPECT_TRUE(user == read.body["UserName"].asString()) << length;
    }

    Json::Value tooLong(Json::objectValue);
    tooLong["HostName"] = "proxy.local";
    // A port of its own: nothing was stored for it before, so the later HasProxyAuthentication
    // shows whether the refused request stored anything.
    tooLong["Port"] = 2;
    tooLong["UserName"] = "u";
    // One character more than the limit.
    tooLong["Password"] = std::string(4096, 'x');
    const Executed refused = Run("SetProxyAuthentication", tooLong);
    EXPECT_FALSE(refused.result);
    // Unlike the failures in the table above, which leave the body null, this refusal puts its
    // reason into the response.
    EXPECT_EQ("The proxy user name and password may hold at most 4095 characters each",
              refused.body["ErrorMessage"].asString());
    EXPECT_FALSE(Run("HasProxyAuthentication", ParsedJson(R"({"HostName": "proxy.local", "Port": 2})"))
                     .body["HasProxyAuthentication"]
                     .asBool());

    // Stored past the limit by other means: refused on reading, never cut.
    const std::wstring huge(5000, L'x');
    // 5000 characters get in because this call goes to the library directly.
    ASSERT_TRUE(StoreProxyCredentials(L"proxy.local", 3, L"u", huge.c_str()));
    const Executed read = Run("GetProxyAuthentication", ParsedJson(R"({"HostName": "proxy.local", "Port": 3})"));
    EXPECT_FALSE(read.result);
    // No part of the password may be in the answer, since a cut one could not be told from a real
    // one.
    EXPECT_FALSE(read.body.isMember("Password"));
    EXPECT_EQ("The stored proxy credentials are longer than 4095 characters", read.body["ErrorMessage"].asString());
}

TEST_F(SigningRequestsTest, EncryptedTextIsAcceptedBackAsConsumerSecret) {
    const Executed encrypted = Run("Encrypt", ParsedJson(R"({"Text": "cs-other"})"));
    ASSERT_TRUE(encrypted.result);
    const std::string text = encrypted.body["EncryptedText"].asString();
    EXPECT_FALSE(text.empty());
    // The answer must not carry the plain text inside the encrypted one.
    EXPECT_EQ(std::string::npos, text.find("cs-other"));
    // The library can read back what it encrypted for us: the consumer key stored encrypted is
    // answered in clear.
    WebServicesConfiguration configuration;
    // The encrypted text goes into the key field because the library answers that field in clear,
    // which makes the result comparable. SetConfiguration below replaces what SetUp stored for
    // this client.
    configuration.SetConsumerKey(QString::fromStdString(text).toStdWString().c_str());
    configuration.SetConsumerSecret(kConsumerSecret);
    ASSERT_TRUE(WebServicesManagerEx::GetInstanceEx()->SetConfiguration(kClientKey, configuration));
    const Executed key = Run("GetCurrentConfigurationConsumerKey", Json::Value(Json::objectValue));
    EXPECT_TRUE(key.result);
    EXPECT_EQ("cs-other", key.body["ConsumerKey"].asString());
}

// --- OAuth signatures recomputed from what the records must carry ---

std::string PercentEncode(const std::string& bytes) {
    std::string out;
    // The loop variable must be unsigned. As a signed char the byte C3 would be negative and print
    // as FFFFFFC3 instead of C3.
    for (unsigned char c : bytes) {
        // These are the characters that OAuth 1.0 leaves as they are. Everything else is escaped
        // with upper-case digits, so a space becomes %20 and not a plus sign.
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two digits and the terminator.
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

std::string PercentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Needs two more characters after the percent sign: "%41" passes with 0 + 2 < 3 and gives
        // "A", while the percent sign in "a%4" is copied as it is. A plus sign is not turned into
        // a space.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The encoded name="value" pairs of an "OAuth ..." authorization header.
std::map<std::string, std::string> HeaderParams(const std::string& header) {
    std::map<std::string, std::string> params;
    // Searching backwards from position 0 can match at the very start only, so this is a prefix
    // test.
    EXPECT_EQ(0u, header.rfind("OAuth ", 0)) << header;
    // The length of "OAuth ".
    size_t pos = 6;
    while (pos < header.size()) {
        // For the header OAuth a="1", b="2" the first round finds eq at 7 and end at 10. The name
        // is the one character from 6, the value the 10 - 7 - 2 = 1 character from 9, and the next
        // name starts at 13.
        const size_t eq = header.find("=\"", pos);
        const size_t end = header.find('"', eq + 2);
        // Both results are checked because a missing eq does not make end fail: npos + 2 wraps
        // round to 1, and the search for the quote then starts near the front.
        if (eq == std::string::npos || end == std::string::npos) {
            ADD_FAILURE() << header;
            break;
        }
        params[header.substr(pos, eq - pos)] = header.substr(eq + 2, end - eq - 2);
        pos = end + 1;
        // After the last pair pos equals the size. compare accepts that position and finds no
        // separator, and the loop ends.
        if (header.compare(pos, 2, ", ") == 0) {
            pos += 2;
        }
    }
    return params;
}

struct SignatureCase {
    const char* label;
    // nullptr stands for the body built at run time, whose encrypted secret cannot be written into
    // the table.
    const char* body;
    // Must match HttpMethod in the body: 1 is POST, 2 is PUT and a missing field is GET.
    const char* method;
    // The URL without its query, which is what the signature covers; a signed query shows up among
    // the parameters instead.
    const char* baseUri;
    std::vector<std::pair<std::string, std::string>> signedParams;  // raw bytes, besides the oauth_ ones
    std::string consumerSecret;
};

// Takes the header that the library produced, puts back together the text it must have signed, and
// compares both signatures with that text. A wrong byte in a record, or a record left out, changes
// the text and fails the comparison.
TEST_F(SigningRequestsTest, SignaturesCoverTheRecordBytesAndTheServersCallback) {
    // Encrypted by the library itself, since the request expects the consumer secret in that form.
    const std::string encryptedSecret =
        WebServicesPrivate::Encrypt(QStringLiteral("cs-from-body")).toStdString();
    ASSERT_FALSE(encryptedSecret.empty());
    Json::Value withSecret = ParsedJson(R"({"Url": "https://api.example.com/x", "HttpMethod": 2})");
    withSecret["EncryptedConsumerSecret"] = encryptedSecret;
    // ParsingMode 1 keeps q=1 out of the signature in the first case; without that field the
    // second case has q=1 signed with the records. The third has no parameters of its own and must
    // use the secret from the body instead of the configured "cs-plain".
    const std::vector<SignatureCase> cases = {
        {"query ignored, non-ASCII and empty values as UTF-8 bytes",
         R"({"Url": "https://api.example.com/v1/items?q=1", "HttpMethod": 1, "ParsingMode": 1,
             "Params": [{"Name": "a", "Value": ""}, {"Name": "city", "Value": "Z\u00fcrich \u2713"}]})",
         "POST",
         "https://api.example.com/v1/items",
         {{"a", ""}, {"city", "Z\xc3\xbcrich \xe2\x9c\x93"}},
         "cs-plain"},
        {"query signed along",
         R"({"Url": "https://api.example.com/v1/items?q=1", "Params": [{"Name": "n", "Value": "2"}]})",
         "GET",
         "https://api.example.com/v1/items",
         {{"q", "1"}, {"n", "2"}},
         "cs-plain"},
        {"consumer secret from the body", nullptr, "PUT", "https://api.example.com/x", {}, "cs-from-body"},
    };
    for (const SignatureCase& c : cases) {
        SCOPED_TRACE(c.label);
        const Executed outcome = Run("SignRequest", c.body != nullptr ? ParsedJson(c.body) : withSecret);
        ASSERT_TRUE(outcome.result);
        std::map<std::string, std::string> header = HeaderParams(outcome.body["Signature"].asString());
        // Checked before the lookups, because operator[] on a map inserts a missing name with an
        // empty value.
        ASSERT_EQ(1u, header.count("oauth_signature"));
        ASSERT_EQ(1u, header.count("xoauth_client_signature"));
        EXPECT_EQ("ck-plain", PercentDecode(header["oauth_consumer_key"]));
        const std::string signature = PercentDecode(header["oauth_signature"]);
        // Two layers come off: the percent-encoding of the header, then Base64. What remains is
        // the raw signature that Verify takes.
        const std::string clientSignature = Base64Decode(PercentDecode(header["xoauth_client_signature"]));
        // A signature cannot cover itself, so both are removed before the remaining header values
        // are collected.
        header.erase("oauth_signature");
        header.erase("xoauth_client_signature");
        std::vector<std::pair<std::string, std::string>> pairs(header.begin(), header.end());
        for (const auto& p : c.signedParams) {
            // The header values are still encoded, so the raw pairs are encoded here to match.
            // Each part is then encoded once before sorting.
            pairs.emplace_back(PercentEncode(p.first), PercentEncode(p.second));
        }
        // OAuth orders by encoded name and then by encoded value, which is how std::pair compares.
        // In the second case n=2 comes before the oauth_ parameters and q=1 after them.
        std::sort(pairs.begin(), pairs.end());
        std::string normalized;
        for (const auto& p : pairs) {
            normalized += (normalized.empty() ? "" : "&") + p.first + "=" + p.second;
        }
        // The joined parameters are encoded a second time as a whole: the %C3 of a value becomes
        // %253C3 only if encoded wrongly, and %25C3 when right.
        const std::string base =
            std::string(c.method) + "&" + PercentEncode(c.baseUri) + "&" + PercentEncode(normalized);
        // The part after "&" would be the token secret. It is empty because no user token takes
        // part, but the "&" still belongs to the key.
        const std::string key = PercentEncode(c.consumerSecret) + "&";
        // An HMAC-SHA1 result has 20 bytes.
        uint8_t mac[20];
        size_t macLength = 0;
        auto cryptor = GetProcessCryptor();
        ASSERT_TRUE(cryptor->HmacSha1(reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                                      reinterpret_cast<const uint8_t*>(base.data()), base.size(), mac,
                                      &macLength));
        EXPECT_EQ(Base64Encode(mac, macLength), signature) << base;
        // The library had the base string signed through the callback we passed: the server's key.
        EXPECT_TRUE(cryptor->Verify(reinterpret_cast<const uint8_t*>(base.data()), base.size(),
                                    reinterpret_cast<const uint8_t*>(clientSignature.data()),
                                    clientSignature.size()))
            << base;
    }
}

TEST_F(SigningRequestsTest, BrowserUrlIsSignedForTheSignedInUser) {
    // Signing a browser URL needs a signed-in user; without one the same request fails, as in the
    // table above.
    ASSERT_TRUE(WebServicesSimulator::SignIn(L"ann", L"secret-pw-123"));
    const Executed outcome =
        Run("SignUrlForBrowser", ParsedJson(R"({"Url": "https://www.example.com/a?b=c"})"));
    ASSERT_TRUE(outcome.result);
    const std::string url = outcome.body["Signature"].asString();
    // The URL already has a query, so the OAuth parameters follow after "&" and the original text
    // stays unchanged in front.
    EXPECT_EQ(0u, url.rfind("https://www.example.com/a?b=c&", 0)) << url;
    EXPECT_NE(std::string::npos, url.find("oauth_signature=")) << url;
}

// --- Through the dispatcher ---

TEST_F(SigningRequestsTest, SignedProxyRequestsThroughTheDispatcherKeepThePasswordOutOfTheLog) {
    const std::string session = Handshake();
    ASSERT_FALSE(session.empty());
    const Json::Value set = ParsedJson(
        R"({"HostName": "proxy.local", "Port": 3128, "UserName": "proxy-user", "Password": "Pw-7f3a9c"})");
    EXPECT_TRUE(Send("SetProxyAuthentication", session, set).result);
    const QvProtocolTest::Answer read =
        Send("GetProxyAuthentication", session, ParsedJson(R"({"HostName": "proxy.local", "Port": 3128})"));
    EXPECT_TRUE(read.result) << read.text;
    EXPECT_EQ("Pw-7f3a9c", read.body["Password"].asString());
    // An unsigned copy of a signed request is refused before it reaches the library.
    WebServicesSimulator::ClearCalls();
    // Built by hand with the real session and the same body, so that the missing signature is what
    // sets it apart from the request that succeeded.
    Json::Value payload(Json::objectValue);
    payload["MessageId"] = "SetProxyAuthentication";
    payload["SessionId"] = session;
    payload["Body"] = set;
    Json::Value envelope(Json::objectValue);
    // The current time, so that an outdated request cannot be the reason for the refusal.
    envelope["Authorization"]["Timestamp"] = Json::Int64(time(nullptr));
    envelope["Payload"] = payload;
    // Expects no answer whatsoever, which is different from an answer whose result is false.
    EXPECT_FALSE(QvProtocolTest::Dispatch(*manager, WriteJson(envelope)).answered);
    EXPECT_EQ(0, WebServicesSimulator::CountCalls("SetProxyAuthentication"));
    // Shows that the capture did receive the dispatcher's log; without this, the absence of the
    // password below would prove nothing.
    EXPECT_TRUE(capture.Contains("Request GetProxyAuthentication finished from product")) << capture.Dump();
    EXPECT_FALSE(capture.Contains("Pw-7f3a9c")) << capture.Dump();
}

TEST_F(SigningRequestsTest, SignRequestThroughTheDispatcherUsesTheSessionsClientKey) {
    // The handshake makes a client of its own, separate from the one that SetUp configured under
    // kClientKey.
    const std::string session = Handshake();
    ASSERT_FALSE(session.empty());
    // Leaves the one SignRequest call below as the only one of its kind to be counted.
    WebServicesSimulator::ClearCalls();
    const QvProtocolTest::Answer answer = Send(
        "SignRequest", session,
        ParsedJson(
            R"({"Url": "https://api.example.com/v1", "EncryptedConsumerKey": "k", "EncryptedConsumerSecret": "s"})"));
    EXPECT_TRUE(answer.answered);
    // The session's client has no configuration of its own, but the consumer texts of the body
    // are enough to sign.
    EXPECT_TRUE(answer.result) << answer.text;
    EXPECT_EQ(0u, answer.body["Signature"].asString().rfind("OAuth ", 0)) << answer.text;
    const std::vector<SimulatedCall> calls = WebServicesSimulator::GetCalls("SignRequest");
    ASSERT_EQ(1u, calls.size());
    // The first recorded argument of SignRequest is the client key, so the session id itself must
    // have been passed to the library as that key.
    EXPECT_EQ(session, calls[0].args.at(0));
}

}  // namespace
