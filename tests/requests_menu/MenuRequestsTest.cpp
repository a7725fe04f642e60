// Login button menu and application-frame requests against the simulated user-interface
// library: a table of executor calls checked against the arguments the library recorded, the
// menu answered as nested JSON (with texts cut as the copy cuts them), concurrent menu requests
// on several handler threads, and requests through the dispatcher.
#include "ProtocolTestSupport.h"
#include "TestEnvironment.h"
#include "sso/requests/RequestTable.h"
#include "text/TextHelpers.h"
#include "webservices/WebServicesPrivate.h"
#include "webservices/WebServicesSimulator.h"
#include "webservices/WebServicesUIPrivate.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Quorvane::SSO::FindRequestExecutor;
using Quorvane::Text::WriteJson;
using Quorvane::WebServices::SimulatedCall;
using Quorvane::WebServices::WebServicesPrivate;
using Quorvane::WebServices::WebServicesSimulator;
using Quorvane::WebServicesUI::WebServicesUIPrivate;
using QvProtocolTest::Execute;
using QvProtocolTest::Executed;
using QvProtocolTest::ExpectOnlyCall;
using QvProtocolTest::ParsedJson;

constexpr const char* kClientKey = "client-menu-\xc3\xa9";  // UTF-8 bytes reach the library as they are

// Registers its own client under kClientKey and runs executors directly for it; only the
// dispatcher test shakes hands and uses a session of its own.
class MenuRequestsTest : public QvProtocolTest::ProtocolTest {
protected:
    void SetUp() override {
        ProtocolTest::SetUp();
        AddClient();
    }

    // Kept apart from SetUp because a test that resets the simulator has to register the client
    // again. The calls are cleared last, so the registration is not counted.
    void AddClient() {
        ASSERT_TRUE(WebServicesPrivate::AddClient(QString::fromUtf8(kClientKey), getpid(),
                                                  QString::fromStdString(exePath), "MenuProduct"));
        WebServicesSimulator::ClearCalls();
    }

    static Executed Run(const std::string& name, const Json::Value& body) {
        return Execute(QString::fromUtf8(kClientKey), name, body);
    }

    // Static, so that lambdas in the case table can call it without holding the fixture. A failed
    // ASSERT leaves only this function, not the test.
    static void SignIn() { ASSERT_TRUE(WebServicesSimulator::SignIn(L"ann", L"secret-pw-123")); }
};

// Checks the whole menu: every level has all fields with their JSON types, "ActionUrl" is ""
// (the interface has no getter for it), and "SubMenu" is null or a non-empty array.
void ExpectWellFormedMenu(const Json::Value& item, const std::string& path) {
    ASSERT_TRUE(item.isObject()) << path;
    // Five flags, five texts and "SubMenu" make eleven, so a field added to the answer fails here
    // until the lists below know it.
    EXPECT_EQ(11u, item.size()) << path;
    for (const char* flag : {"IsSeparator", "IsCheckable", "IsChecked", "IsVisible", "IsEnabled"}) {
        EXPECT_TRUE(item[flag].isBool()) << path << " " << flag;
    }
    for (const char* text : {"Text", "Id", "ImageURL", "Description", "ActionUrl"}) {
        EXPECT_TRUE(item[text].isString()) << path << " " << text;
    }
    EXPECT_EQ("", item["ActionUrl"].asString()) << path;
    const Json::Value& subMenu = item["SubMenu"];
    // An item without children must answer null; an empty array is an error.
    ASSERT_TRUE(subMenu.isNull() || (subMenu.isArray() && subMenu.size() > 0)) << path;
    // A null value has size 0, so the recursion ends at items without children. The path grows
    // with each level, for example "root/signIn", to show in a failure message which item is
    // wrong.
    for (Json::ArrayIndex i = 0; i < subMenu.size(); ++i) {
        ExpectWellFormedMenu(subMenu[i], path + "/" + subMenu[i]["Id"].asString());
    }
}

// One row of the table: `before` prepares the simulator and may be empty, and the response is
// compared as a whole, inspected by `check`, or both. `call` is the name the library records,
// which can differ from the request: "ExecuteApplicationFrameCommand" is recorded as
// "ExecuteCommand".
struct ExecutorCase {
    const char* label;
    std::function<void()> before;
    const char* request;
    const char* body;
    bool result;
    const char* response;  // JSON text of the whole response; nullptr: checked by `check`
    std::function<void(const Json::Value&)> check;
    const char* call;  // nullptr: the library is not called
    std::vector<std::string> args;
};

TEST_F(MenuRequestsTest, ExecutorsPassTheirFieldsAndAnswerAsTheLibraryDoes) {
    auto signIn = [] { SignIn(); };
    // The rows fix a difference in how failures are answered. Without a menu or a signed URL the
    // request fails, but a command that is unknown or refused by the library still succeeds, so
    // callers cannot learn from the result whether it ran.
    const std::vector<ExecutorCase> cases = {
        {"menu signed out",
         nullptr,
         "GetLoginButtonMenu",
         "{}",
         true,
         nullptr,
         [](const Json::Value& response) {
             // The menu must be the only member of the response. The signed-out menu starts with a
             // sign-in item without children, followed by a separator.
             ASSERT_EQ(1u, response.size());
             const Json::Value& menu = response["LoginButtonMenu"];
             ExpectWellFormedMenu(menu, "root");
             EXPECT_EQ("loginButton", menu["Id"].asString());
             ASSERT_TRUE(menu["SubMenu"].isArray());
             EXPECT_EQ("signIn", menu["SubMenu"][0]["Id"].asString());
             EXPECT_TRUE(menu["SubMenu"][0]["SubMenu"].isNull());
             EXPECT_TRUE(menu["SubMenu"][1]["IsSeparator"].asBool());
         },
         "GetLoginButtonMenu",
         {kClientKey}},
        {"menu signed in",
         signIn,
         "GetLoginButtonMenu",
         "{}",
         true,
         nullptr,
         [](const Json::Value& response) {
             const Json::Value& menu = response["LoginButtonMenu"];
             ExpectWellFormedMenu(menu, "root");
             EXPECT_EQ("Ann Lee", menu["Text"].asString());
             EXPECT_EQ("ann@example.com", menu["Description"].asString());
             EXPECT_FALSE(menu["ImageURL"].asString().empty());
             // With a user signed in, the first entry is still in the menu but disabled.
             EXPECT_FALSE(menu["SubMenu"][0]["IsEnabled"].asBool());
         },
         "GetLoginButtonMenu",
         {kClientKey}},
        {"no menu",
         [] { WebServicesSimulator::ForceFailure("GetLoginButtonMenu"); },
         "GetLoginButtonMenu",
         "{}",
         false,
         "null",
         nullptr,
         "GetLoginButtonMenu",
         {kClientKey}},
        {"signed url signed out",
         nullptr,
         "GetSignedExchangeUrlForBrowser",
         R"({"ProductLine": "QVX", "Release": "2025"})",
         false,
         "null",
         nullptr,
         "GetSignedExchangeUrlForBrowser",
         {kClientKey, "QVX", "2025"}},
        {"signed url signed in",
         signIn,
         "GetSignedExchangeUrlForBrowser",
         R"({"ProductLine": "Q\u00e9X", "Release": 2025})",
         true,
         nullptr,
         [](const Json::Value& response) {
             ASSERT_EQ(1u, response.size());
             const std::string url = response["SignedUrl"].asString();
             // Only parts of the URL are compared, because the value after "code=" is not fixed by
             // this test.
             EXPECT_NE(std::string::npos, url.find("/exchange?code=")) << url;
             // The product line's U+00E9 is the UTF-8 bytes C3 A9 and appears percent-encoded as
             // %C3%A9, while the library call below receives it unencoded. The release was sent as
             // the number 2025 and arrives as text.
             EXPECT_NE(std::string::npos, url.find("product=Q%C3%A9X&release=2025")) << url;
         },
         "GetSignedExchangeUrlForBrowser",
         {kClientKey, "Q\xc3\xa9X", "2025"}},
        {"signed url without fields",
         [] { WebServicesSimulator::ForceResult("GetSignedExchangeUrlForBrowser", "u"); },
         "GetSignedExchangeUrlForBrowser",
         "{}",
         true,
         R"({"SignedUrl": "u"})",
         nullptr,
         "GetSignedExchangeUrlForBrowser",
         {kClientKey, "", ""}},
        {"known command",
         nullptr,
         "ExecuteApplicationFrameCommand",
         R"({"CommandId": "help"})",
         true,
         "null",
         nullptr,
         "ExecuteCommand",
         {kClientKey, "help"}},
        {"unknown command",
         nullptr,
         "ExecuteApplicationFrameCommand",
         R"({"CommandId": "no.such.command"})",
         true,
         "null",
         nullptr,
         "ExecuteCommand",
         {kClientKey, "no.such.command"}},
        {"command without id",
         nullptr,
         "ExecuteApplicationFrameCommand",
         "{}",
         true,
         "null",
         nullptr,
         "ExecuteCommand",
         {kClientKey, ""}},
        {"command refused by the library",
         [] { WebServicesSimulator::ForceFailure("ExecuteCommand"); },
         "ExecuteApplicationFrameCommand",
         R"({"CommandId": "help"})",
         true,
         "null",
         nullptr,
         "ExecuteCommand",
         {kClientKey, "help"}},
        // Fields that cannot be converted fail the request before the library is asked.
        {"command id not a text",
         nullptr,
         "ExecuteApplicationFrameCommand",
         R"({"CommandId": {"id": 1}})",
         false,
         "null",
         nullptr,
         nullptr,
         {}},
        {"release not a text",
         nullptr,
         "GetSignedExchangeUrlForBrowser",
         R"({"Release": [2025]})",
         false,
         "null",
         nullptr,
         nullptr,
         {}},
    };
    for (const ExecutorCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The simulator is shared by the rows, so the user and the forced results of the previous
        // row are dropped before this row prepares its own.
        WebServicesSimulator::SignOut();
        WebServicesSimulator::ClearForcedResults();
        if (c.before) {
            c.before();
        }
        // Cleared after the preparation, so that ExpectOnlyCall sees just what the request did.
        WebServicesSimulator::ClearCalls();
        const Executed outcome = Run(c.request, ParsedJson(c.body));
        EXPECT_EQ(c.result, outcome.result);
        if (c.response != nullptr) {
            // Both sides are written by the same writer, so the layout of the table's JSON text
            // does not matter. "null" stands for a response to which the executor added nothing.
            EXPECT_EQ(WriteJson(ParsedJson(c.response)), WriteJson(outcome.body));
        }
        if (c.check) {
            c.check(outcome.body);
        }
        // A null name means that no call may have been recorded. A fatal failure in the helper
        // ends the whole table here, whereas one inside `check` leaves only that lambda.
        ASSERT_NO_FATAL_FAILURE(ExpectOnlyCall(c.call, c.args));
    }
}

TEST_F(MenuRequestsTest, LongMenuTextsAreCutTo127Characters) {
    // A user whose name makes the menu's root text 200 characters long.
    const std::string firstName(150, 'F');
    // 150 characters, the space between the names and these 49 make the 200 of the root text.
    const std::string lastName(49, 'L');
    const std::string dir = QvTest::MakeTempDir("menu-accounts");
    // The temporary stream closes the file at the end of this statement, before Initialize opens
    // it.
    std::ofstream(dir + "/accounts.json")
        << "{\"users\":[{\"userName\":\"long\",\"password\":\"pw-long-1\","
           "\"userId\":\"7\",\"email\":\"long@example.com\",\"firstName\":\""
        << firstName << "\",\"lastName\":\"" << lastName << "\"}]}";
    // The simulator is reset before it is given the other accounts file; the client is then
    // registered anew, and only after that does the user sign in.
    WebServicesSimulator::Reset();
    std::string error;
    ASSERT_TRUE(WebServicesSimulator::Initialize(dir + "/accounts.json", &error)) << error;
    AddClient();
    ASSERT_TRUE(WebServicesSimulator::SignIn(L"long", L"pw-long-1"));
    const Executed outcome = Run("GetLoginButtonMenu", Json::Value(Json::objectValue));
    ASSERT_TRUE(outcome.result);
    // The first 127 of the 200 characters lie within the first name, so the expected text is 127
    // times 'F'.
    EXPECT_EQ((firstName + " " + lastName).substr(0, 127),
              outcome.body["LoginButtonMenu"]["Text"].asString());
}

TEST_F(MenuRequestsTest, LibraryTreeIsLeftAsItWas) {
    // The library's own tree, fetched before the requests. Had a request changed, consumed or
    // rebuilt it, the pointer, the number of children or the second answer would differ
    // afterwards.
    const Quorvane::WebServicesUI::IWebServicesMenuItem* tree =
        WebServicesUIPrivate::GetLoginButtonMenu(kClientKey);
    ASSERT_NE(nullptr, tree);
    const int count = tree->GetSubMenuCount();
    const Executed first = Run("GetLoginButtonMenu", Json::Value(Json::objectValue));
    const Executed second = Run("GetLoginButtonMenu", Json::Value(Json::objectValue));
    ASSERT_TRUE(first.result);
    EXPECT_EQ(WriteJson(first.body), WriteJson(second.body));
    EXPECT_EQ(tree, WebServicesUIPrivate::GetLoginButtonMenu(kClientKey));
    EXPECT_EQ(count, tree->GetSubMenuCount());
    EXPECT_EQ(static_cast<Json::ArrayIndex>(count), first.body["LoginButtonMenu"]["SubMenu"].size());
}

TEST_F(MenuRequestsTest, MenuRequestsOnSeveralHandlerThreadsAgree) {
    SignIn();
    // The reference answer is taken before any thread starts, so the threads are compared with a
    // menu built without concurrency.
    const std::string expected = WriteJson(Run("GetLoginButtonMenu", Json::Value(Json::objectValue)).body);
    std::vector<std::thread> threads;
    // Each thread counts in its own element, and the vector is not resized while they run, so no
    // lock is needed.
    std::vector<int> mismatches(4, 0);
    for (size_t t = 0; t < mismatches.size(); ++t) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference and outlives the threads, which are joined below. Together they
        // make 4 times 50, that is 200 requests.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                Json::Value response;
                // These requests pass a null body where the reference used an empty object; both
                // must give the same menu.
                const bool ok = FindRequestExecutor("GetLoginButtonMenu")(QString::fromUtf8(kClientKey),
                                                                          Json::Value(), response);
                if (!ok || WriteJson(response) != expected) {
                    ++mismatches[t];
                }
            }
        });
    }
    // The counts may be read only after the joins, and destroying a thread that was not joined
    // would end the process.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(std::vector<int>(mismatches.size(), 0), mismatches);
}

TEST_F(MenuRequestsTest, ThroughTheDispatcher) {
    const std::string session = Handshake();
    ASSERT_FALSE(session.empty());
    // Drops what the handshake recorded, so that only the two requests below are counted.
    WebServicesSimulator::ClearCalls();
    const QvProtocolTest::Answer menu = Send("GetLoginButtonMenu", session);
    EXPECT_TRUE(menu.result) << menu.text;
    ExpectWellFormedMenu(menu.body["LoginButtonMenu"], "root");
    const QvProtocolTest::Answer command =
        Send("ExecuteApplicationFrameCommand", session, ParsedJson(R"({"CommandId": "refresh"})"));
    EXPECT_TRUE(command.result) << command.text;
    // Through the dispatcher a command without response fields arrives as an empty object,
    // although the executor itself leaves the response null, as the table above shows.
    EXPECT_EQ(Json::Value(Json::objectValue), command.body);
    const std::vector<SimulatedCall> calls = WebServicesSimulator::GetCalls("ExecuteCommand");
    ASSERT_EQ(1u, calls.size());
    // The library receives the session from the handshake as the client key, not the kClientKey
    // registered in SetUp.
    EXPECT_EQ((std::vector<std::string>{session, "refresh"}), calls[0].args);
    // The command runs off the main thread.
    EXPECT_FALSE(calls[0].onMainThread);
    EXPECT_TRUE(capture.Contains("Request GetLoginButtonMenu finished from product")) << capture.Dump();
}

}  // namespace
