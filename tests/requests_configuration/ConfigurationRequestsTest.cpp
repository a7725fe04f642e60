// Configuration, server and URL requests against the simulated library: the twelve fields of the
// configuration record in both directions (each JSON field tied to its own member of the
// library's record), "SetConfiguration" on the host's main thread, the environment, URLs by key
// or by code, and the URL-override maps.
#include "ProtocolTestSupport.h"

#include "sso/requests/ConfigurationRequests.h"
#include "sso/requests/RequestTable.h"
#include "text/TextHelpers.h"
#include "webservices/WebServicesConfiguration.h"
#include "webservices/WebServicesManagerEx.h"
#include "webservices/WebServicesPrivate.h"
#include "webservices/WebServicesSimulator.h"

#include <json/writer.h>

#include <string>
#include <vector>

using Quorvane::WebServices::SimulatedCall;
using Quorvane::WebServices::UrlOverrideMap;
using Quorvane::WebServices::WebServicesConfiguration;
using Quorvane::WebServices::WebServicesManagerEx;
using Quorvane::WebServices::WebServicesPrivate;
using Quorvane::WebServices::WebServicesSimulator;

namespace QvProtocolTest {
namespace {

// The text fields of the record; "server" is left out because it is checked as an integer.
const char* const kTextFields[] = {
    "encryptedConsumerKey",
    "encryptedConsumerSecret",
    "productLineCode",
    "upiRelease",
    "upiMaster",
    "upiBuild",
    "featureName",
    "featureVersion",
    "encryptedOAuth2ConsumerKey",
    "encryptedOAuth2ConsumerSecret",
    "oauth2AccessTokenScope",
};

// A record whose every text is different, built with the library's own setters, and the JSON
// object that must stand for it.
WebServicesConfiguration DistinctRecord() {
    // As no two values are equal, a codec that swapped two fields, such as consumer key and
    // secret, would fail the comparison.
    WebServicesConfiguration c;
    c.SetServer(3);
    c.SetConsumerKey(L"ck");
    c.SetConsumerSecret(L"cs");
    c.SetProductLineCode(L"plc");
    c.SetUPIRelease(L"rel");
    c.SetUPIMaster(L"mst");
    c.SetUPIBuild(L"bld");
    c.SetFeatureName(L"fn\u00e9");
    c.SetFeatureVersion(L"fv");
    c.SetOAuth2ConsumerKey(L"ock");
    c.SetOAuth2ConsumerSecret(L"ocs");
    c.SetOAuth2AccessTokenScope(L"scope");
    return c;
}

Json::Value DistinctJson() {
    Json::Value v(Json::objectValue);
    v["server"] = 3;
    v["encryptedConsumerKey"] = "ck";
    v["encryptedConsumerSecret"] = "cs";
    v["productLineCode"] = "plc";
    v["upiRelease"] = "rel";
    v["upiMaster"] = "mst";
    v["upiBuild"] = "bld";
    // The UTF-8 bytes of the U+00E9 that DistinctRecord sets as a wide character, so the texts
    // match only if they are converted between encodings.
    v["featureName"] = "fn\xC3\xA9";
    v["featureVersion"] = "fv";
    v["encryptedOAuth2ConsumerKey"] = "ock";
    v["encryptedOAuth2ConsumerSecret"] = "ocs";
    v["oauth2AccessTokenScope"] = "scope";
    return v;
}

class ConfigurationRequestsTest : public ProtocolTest {
protected:
    // The handshake yields the session under which the library keeps this client's record. Calls
    // and log are cleared after it, so a test counts only what it causes itself.
    void SetUp() override {
        ProtocolTest::SetUp();
        session = Handshake();
        key = QString::fromStdString(session);
        WebServicesSimulator::ClearCalls();
        capture.Clear();
    }

    Executed Execute(const std::string& name, const Json::Value& body = Json::Value(Json::objectValue)) {
        return QvProtocolTest::Execute(key, name, body);
    }

    // Calls the executor function directly on the test's own thread instead of looking it up by
    // name; the test that uses Send covers the thread switch.
    Executed SetConfiguration(const Json::Value& body) {
        Executed executed;
        executed.result = Quorvane::SSO::ExecuteSetConfiguration(key, body, executed.body);
        return executed;
    }

    // Expects exactly one recorded call of this name, so a test that repeats a request must clear
    // the calls in between. With no call it reports the failure and returns an empty list, since
    // back() on an empty vector is undefined.
    static std::vector<std::string> Args(const std::string& name) {
        const std::vector<SimulatedCall> calls = WebServicesSimulator::GetCalls(name);
        EXPECT_EQ(1u, calls.size()) << name;
        return calls.empty() ? std::vector<std::string>() : calls.back().args;
    }

    // Reads the record from the library without going through JSON, so the same mistake in both
    // directions of the codec cannot cancel itself out.
    WebServicesConfiguration LibraryRecord() {
        return WebServicesManagerEx::GetInstanceEx()->GetConfiguration(key);
    }

    std::string session;
    QString key;
};

TEST_F(ConfigurationRequestsTest, GetConfigurationAnswersTheTwelveFields) {
    Executed empty = Execute("GetConfiguration");
    ASSERT_TRUE(empty.result);
    const Json::Value& fields = empty.body["WebServicesConfiguration"];
    // Twelve is "server" plus the eleven names in kTextFields: the size catches an extra field,
    // and the type checks below catch a missing one, which reads as null.
    ASSERT_EQ(12u, fields.size()) << fields;
    EXPECT_TRUE(fields["server"].isInt()) << fields;
    for (const char* name : kTextFields) {
        EXPECT_TRUE(fields[name].isString()) << name;
        EXPECT_EQ("", fields[name].asString()) << name;
    }

    // Each JSON field comes from its own member of the record.
    ASSERT_TRUE(WebServicesManagerEx::GetInstanceEx()->SetConfiguration(key, DistinctRecord()));
    Executed filled = Execute("GetConfiguration");
    EXPECT_TRUE(filled.result);
    EXPECT_EQ(DistinctJson(), filled.body["WebServicesConfiguration"]);
    // Two requests have run by now, so the newest call is taken; Args would fail on the count.
    EXPECT_EQ((std::vector<std::string>{session}),
              WebServicesSimulator::GetCalls("GetConfiguration").back().args);
}

TEST_F(ConfigurationRequestsTest, SetConfigurationSetsEachMemberFromItsField) {
    Json::Value body(Json::objectValue);
    body["WebServicesConfiguration"] = DistinctJson();
    EXPECT_TRUE(SetConfiguration(body).result);
    EXPECT_TRUE(DistinctRecord() == LibraryRecord());
    // The recorded arguments show only the session, the server and the product line code, so the
    // other fields are covered by comparing records above.
    EXPECT_EQ((std::vector<std::string>{session, "3", "plc"}), Args("SetConfiguration"));

    // Only "server": every setter is still called, so the texts set before are gone.
    Json::Value serverOnly(Json::objectValue);
    serverOnly["WebServicesConfiguration"]["server"] = 2;
    EXPECT_TRUE(SetConfiguration(serverOnly).result);
    // A fresh record with only the server set: had "plc" or another text survived from the first
    // request, the comparison would fail.
    WebServicesConfiguration expected;
    expected.SetServer(2);
    EXPECT_TRUE(expected == LibraryRecord());

    // No record at all: server 0 and empty texts.
    EXPECT_TRUE(SetConfiguration(Json::Value(Json::objectValue)).result);
    EXPECT_TRUE(WebServicesConfiguration() == LibraryRecord());
}

TEST_F(ConfigurationRequestsTest, ConfigurationTextsAreCutToTheBuffer) {
    // 255 characters fit a buffer of 256; longer texts are cut there. Numbers read as their text.
    Json::Value body(Json::objectValue);
    // Indexing through a non-const value creates the member, so what is written through this
    // reference lands in the body.
    Json::Value& record = body["WebServicesConfiguration"];
    record["featureName"] = std::string(255, 'f');
    record["upiBuild"] = std::string(300, 'b');
    record["upiRelease"] = 2024;
    // A limit counted in UTF-8 bytes would cut this text, so getting it back whole shows that
    // characters are counted.
    record["featureVersion"] = "\xE2\x82\xAC" + std::string(254, 'v');  // 255 characters, 257 bytes
    ASSERT_TRUE(SetConfiguration(body).result);
    const Json::Value answered = Execute("GetConfiguration").body["WebServicesConfiguration"];
    EXPECT_EQ(std::string(255, 'f'), answered["featureName"].asString());
    EXPECT_EQ(std::string(255, 'b'), answered["upiBuild"].asString());
    EXPECT_EQ("2024", answered["upiRelease"].asString());
    EXPECT_EQ("\xE2\x82\xAC" + std::string(254, 'v'), answered["featureVersion"].asString());
}

TEST_F(ConfigurationRequestsTest, SetConfigurationRejectsWhatCannotBeRead) {
    // The library starts with a known, filled record, so that a rejected request which had written
    // even one field would show up below.
    ASSERT_TRUE(WebServicesManagerEx::GetInstanceEx()->SetConfiguration(key, DistinctRecord()));
    Json::Value textServer(Json::objectValue);
    textServer["WebServicesConfiguration"]["server"] = "two";
    // This field is readable by itself; it is there so that the log check after the loop has a
    // secret to look for.
    textServer["WebServicesConfiguration"]["encryptedConsumerSecret"] = "do-not-log-this-secret";
    Json::Value objectText(Json::objectValue);
    objectText["WebServicesConfiguration"]["featureName"] = Json::Value(Json::objectValue);
    Json::Value recordNotObject(Json::objectValue);
    recordNotObject["WebServicesConfiguration"] = "text";
    // Four kinds of bad input: a server that is no number, an object in place of a text, a record
    // that is no object, and a body that is an array.
    const Json::Value cases[] = {textServer, objectText, recordNotObject, Json::Value(Json::arrayValue)};
    for (const Json::Value& body : cases) {
        SCOPED_TRACE(Quorvane::Text::WriteJson(body));
        // The count below covers the calls since the last clear, so it is set back for every body.
        WebServicesSimulator::ClearCalls();
        EXPECT_FALSE(SetConfiguration(body).result);
        EXPECT_EQ(0, WebServicesSimulator::CountCalls("SetConfiguration"));
        EXPECT_TRUE(DistinctRecord() == LibraryRecord());
    }
    EXPECT_TRUE(capture.Contains("Request SetConfiguration rejected")) << capture.Dump();
    // The capture holds the log of the whole loop. A rejection may name the request but must not
    // quote the values of its body.
    EXPECT_FALSE(capture.Contains("do-not-log-this-secret")) << capture.Dump();

    // The codec leaves the record untouched when a field cannot be read.
    WebServicesConfiguration record = DistinctRecord();
    // Calls the codec alone with the server "two": it has to report failure and leave its output
    // argument as it was, which the executor test above cannot show for a local record.
    EXPECT_FALSE(
        Quorvane::SSO::JsonToWebServicesConfiguration(textServer["WebServicesConfiguration"], record));
    EXPECT_TRUE(DistinctRecord() == record);
}

TEST_F(ConfigurationRequestsTest, SetConfigurationRunsOnTheMainThreadThroughTheDispatcher) {
    Json::Value body(Json::objectValue);
    body["WebServicesConfiguration"] = DistinctJson();
    Answer answer = Send("SetConfiguration", session, body);
    ASSERT_TRUE(answer.answered);
    EXPECT_TRUE(answer.result) << answer.text;
    const std::vector<SimulatedCall> calls = WebServicesSimulator::GetCalls("SetConfiguration");
    ASSERT_EQ(1u, calls.size());
    // The simulator notes for each call whether it ran on the main thread; here the request was
    // sent through the dispatcher, not run directly as in the tests above.
    EXPECT_TRUE(calls[0].onMainThread);
    EXPECT_TRUE(DistinctRecord() == LibraryRecord());

    Answer read = Send("GetConfiguration", session);
    EXPECT_TRUE(read.result);
    EXPECT_EQ(DistinctJson(), read.body["WebServicesConfiguration"]) << read.text;
    // Reading, unlike setting, stays off the main thread. The newest call is the one made by the
    // request just sent.
    EXPECT_FALSE(WebServicesSimulator::GetCalls("GetConfiguration").back().onMainThread);

    // The library refusing the record is the request's failure.
    WebServicesSimulator::ForceResult("SetConfiguration", "false", 1);
    EXPECT_FALSE(Send("SetConfiguration", session, body).result);
}

TEST_F(ConfigurationRequestsTest, ServerIsReadAndSwitched) {
    Json::Value two(Json::objectValue);
    // This request spells the field "Server", while the configuration record uses "server"; JSON
    // names are case-sensitive, so the two cannot be interchanged.
    two["Server"] = 2;
    EXPECT_TRUE(Execute("SetServer", two).result);
    EXPECT_EQ((std::vector<std::string>{session, "2"}), Args("SetServer"));
    Executed read = Execute("GetServer");
    EXPECT_TRUE(read.result);
    EXPECT_EQ(2, read.body["Server"].asInt());
    EXPECT_TRUE(read.body["Server"].isInt());

    // Args wants exactly one "SetServer" call, so the first one has to go before the request is
    // repeated.
    WebServicesSimulator::ClearCalls();
    EXPECT_TRUE(Execute("SetServer").result);  // missing: environment 0
    EXPECT_EQ((std::vector<std::string>{session, "0"}), Args("SetServer"));

    WebServicesSimulator::ForceResult("SetServer", "false", 1);
    EXPECT_FALSE(Execute("SetServer", two).result);
    // Two failures look alike to the caller: the forced one above comes from the library, while
    // this unreadable value must fail before the library is called.
    Json::Value wrong(Json::objectValue);
    wrong["Server"] = "two";
    WebServicesSimulator::ClearCalls();
    EXPECT_FALSE(Execute("SetServer", wrong).result);
    EXPECT_EQ(0, WebServicesSimulator::CountCalls("SetServer"));
}

TEST_F(ConfigurationRequestsTest, GetUrlAsksByKeyOrElseByCode) {
    // A null argument leaves its field out of the body, which keeps a missing key distinct from an
    // empty one.
    auto body = [](const Json::Value& urlKey, const Json::Value& urlCode) {
        Json::Value b(Json::objectValue);
        if (!urlKey.isNull()) {
            b["UrlKey"] = urlKey;
        }
        if (!urlCode.isNull()) {
            b["UrlCode"] = urlCode;
        }
        return b;
    };
    // The recorded argument tells which lookup was used: a key arrives as itself and a code as
    // decimal text. So "login" with 5 is asked as "login", but an empty key with 5 as "5". A key
    // with invalid UTF-8 counts as no key, and the code 1 is asked.
    struct Case {
        const char* what;
        Json::Value body;
        std::string asked;  // the argument the library received
    } cases[] = {
        {"key wins over code", body("login", 5), "login"},
        {"empty key: by code", body("", 5), "5"},
        {"nothing: code 0", Json::Value(Json::objectValue), "0"},
        {"number as key", body(12, Json::Value()), "12"},
        {"key that is not UTF-8", body("\xFF\xFE", 1), "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WebServicesSimulator::ClearCalls();
        Executed executed = Execute("GetUrl", c.body);
        EXPECT_TRUE(executed.result);
        EXPECT_EQ((std::vector<std::string>{c.asked}), Args("GetUrl"));
        EXPECT_TRUE(executed.body["Url"].isString()) << executed.body;
    }

    // The expected URL is asked from the library itself, so the test does not depend on how the
    // simulator builds its URLs.
    EXPECT_EQ(WebServicesPrivate::GetUrl(QStringLiteral("login")).toStdString(),
              Execute("GetUrl", body("login", Json::Value())).body["Url"].asString());
    EXPECT_EQ(WebServicesPrivate::GetUrl(5).toStdString(),
              Execute("GetUrl", body("", 5)).body["Url"].asString());
    // A non-ASCII answer has to come back as the same UTF-8 bytes after its way through the
    // library's string type.
    WebServicesSimulator::ForceResult("GetUrl", "https://h\xC3\xA9st.invalid/p", 1);
    EXPECT_EQ("https://h\xC3\xA9st.invalid/p",
              Execute("GetUrl", body("x", Json::Value())).body["Url"].asString());
}

TEST_F(ConfigurationRequestsTest, UrlOverridesPerEnvironment) {
    // Without overrides the field is there, and null.
    Executed none = Execute("GetUrlOverrides");
    EXPECT_TRUE(none.result);
    // Comparing whole bodies tells a field holding null from a body without the field, which a
    // lookup alone would not.
    Json::Value nullOverrides(Json::objectValue);
    nullOverrides["UrlOverrides"] = Json::Value();
    EXPECT_EQ(nullOverrides, none.body);
    // The map is kept per environment, not per client: the only argument is the environment, 0
    // when "Server" is missing, and no session is passed.
    EXPECT_EQ((std::vector<std::string>{"0"}), Args("GetUrlOverrides"));

    Json::Value set(Json::objectValue);
    set["Server"] = 1;
    set["UrlOverrides"]["a"] = "x";
    // A number is accepted as a value and stored as its text, so 1 is read back as "1" below.
    set["UrlOverrides"]["b"] = 1;
    set["UrlOverrides"]["\xC3\xA9t\xC3\xA9"] = "https://summer.invalid";
    EXPECT_TRUE(Execute("SetUrlOverrides", set).result);
    const UrlOverrideMap expected{{L"a", L"x"}, {L"b", L"1"}, {L"\u00e9t\u00e9", L"https://summer.invalid"}};
    EXPECT_EQ(expected, WebServicesPrivate::GetUrlOverrides(1));

    Json::Value one(Json::objectValue);
    one["Server"] = 1;
    Executed read = Execute("GetUrlOverrides", one);
    Json::Value answered(Json::objectValue);
    answered["a"] = "x";
    answered["b"] = "1";
    answered["\xC3\xA9t\xC3\xA9"] = "https://summer.invalid";
    EXPECT_EQ(answered, read.body["UrlOverrides"]);
    EXPECT_EQ(nullOverrides, Execute("GetUrlOverrides").body);  // environment 0 untouched

    // An override is what GetUrl answers for that environment.
    ASSERT_TRUE(Execute("SetServer", one).result);
    Json::Value byKey(Json::objectValue);
    byKey["UrlKey"] = "a";
    EXPECT_EQ("x", Execute("GetUrl", byKey).body["Url"].asString());

    // "ClearUrlOverrides" with an empty body clears environment 0 only.
    ASSERT_TRUE(WebServicesPrivate::SetUrlOverrides(0, {{L"login", L"https://zero.invalid"}}));
    WebServicesSimulator::ClearCalls();
    EXPECT_TRUE(Execute("ClearUrlOverrides").result);
    EXPECT_EQ((std::vector<std::string>{"0"}), Args("ClearUrlOverrides"));
    EXPECT_TRUE(WebServicesPrivate::GetUrlOverrides(0).empty());
    EXPECT_EQ(expected, WebServicesPrivate::GetUrlOverrides(1));
    EXPECT_TRUE(Execute("ClearUrlOverrides", one).result);
    EXPECT_TRUE(WebServicesPrivate::GetUrlOverrides(1).empty());
}

TEST_F(ConfigurationRequestsTest, SetUrlOverridesPassesAnEmptyMapAndRejectsWhatIsNotTexts) {
    // The environment starts with an entry, so the request without a map can be seen to replace it
    // with nothing.
    ASSERT_TRUE(WebServicesPrivate::SetUrlOverrides(2, {{L"login", L"https://two.invalid"}}));
    Json::Value two(Json::objectValue);
    two["Server"] = 2;
    WebServicesSimulator::ClearCalls();
    EXPECT_TRUE(Execute("SetUrlOverrides", two).result);  // missing map: an empty one is passed
    EXPECT_EQ((std::vector<std::string>{"2", "0"}), Args("SetUrlOverrides"));
    EXPECT_TRUE(WebServicesPrivate::GetUrlOverrides(2).empty());

    // Each bad body is a copy with the valid server 2, so the map is the only reason for the
    // rejection: a text, an array, and an object where a text belongs.
    Json::Value text = two;
    text["UrlOverrides"] = "https://not-a-map.invalid";
    Json::Value array = two;
    array["UrlOverrides"] = Json::Value(Json::arrayValue);
    array["UrlOverrides"].append("x");
    Json::Value nested = two;
    nested["UrlOverrides"]["login"]["deeper"] = "x";
    for (const Json::Value& body : {text, array, nested}) {
        SCOPED_TRACE(Quorvane::Text::WriteJson(body));
        WebServicesSimulator::ClearCalls();
        EXPECT_FALSE(Execute("SetUrlOverrides", body).result);
        EXPECT_EQ(0, WebServicesSimulator::CountCalls("SetUrlOverrides"));
    }

    WebServicesSimulator::ForceResult("ClearUrlOverrides", "false", 1);
    EXPECT_FALSE(Execute("ClearUrlOverrides").result);
}

TEST_F(ConfigurationRequestsTest, CodecsForTheOverrideMap) {
    // An empty map becomes null rather than an empty object; this is where the null field of the
    // "GetUrlOverrides" answer comes from.
    EXPECT_TRUE(Quorvane::SSO::UrlOverridesToJson(UrlOverrideMap()).isNull());
    Json::Value members(Json::objectValue);
    members["k"] = Json::Value();  // a null value reads as the empty text
    members["t"] = true;
    // The entry is there to show that reading replaces the map and does not merge into it: "stale"
    // must be gone once "k" and "t" are read.
    UrlOverrideMap map{{L"stale", L"x"}};
    ASSERT_TRUE(Quorvane::SSO::JsonToUrlOverrides(members, map));
    EXPECT_EQ((UrlOverrideMap{{L"k", L""}, {L"t", L"true"}}), map);
    // Null is accepted as no overrides and empties the map, the reverse of what UrlOverridesToJson
    // does with an empty one.
    ASSERT_TRUE(Quorvane::SSO::JsonToUrlOverrides(Json::Value(), map));
    EXPECT_TRUE(map.empty());
}

}  // namespace
}  // namespace QvProtocolTest
