// The dispatcher end to end through RequestManager::DispatchRequest: answers and log lines for
// undecodable messages, session errors, unknown requests and bodies of the wrong shape, the
// session requests, and the freeze gate.
#include "ProtocolTestSupport.h"

#include "shared/qvlog/LogText.h"
#include "sso/ProtocolLog.h"
#include "webservices/WebServicesSimulator.h"

#include <log4cplus/loglevel.h>

#include <unistd.h>

#include <QFileInfo>

using Quorvane::WebServices::WebServicesSimulator;

namespace QvProtocolTest {
namespace {

// Each test hands an envelope to Dispatch and looks at the Answer flags one by one, because a
// refused message can still be answered: a session error leaves returned false but answered true.
// Tests that need a session call Handshake first and put the id it returns into later envelopes.
// Log lines are counted in the fixture's capture, so the loops that count them clear it before
// each dispatch. The last test stands apart and needs no manager: it covers the logging calls that
// take a function instead of a text.
class RequestDispatchTest : public ProtocolTest {};

TEST_F(RequestDispatchTest, NothingIsAnsweredOrLoggedBeforeTheLibraryIsInitialised) {
    // An unknown session would normally be answered with an error, so silence after Reset shows
    // that the initialisation check comes ahead of the session lookup.
    WebServicesSimulator::Reset();
    Answer answer = Dispatch(*manager, Envelope("PingSSOServer", "1"));
    EXPECT_FALSE(answer.returned);
    EXPECT_FALSE(answer.answered);
    EXPECT_TRUE(capture.Records().empty()) << capture.Dump();
}

TEST_F(RequestDispatchTest, UndecodableMessagesAreLoggedMaskedAndNotAnswered) {
    Json::Value credentials(Json::objectValue);
    credentials["UserName"] = kUser;
    credentials["Password"] = kPassword;
    struct Case {
        std::string message;
        // The fixed start of the expected line. The timestamp row stops before the two times,
        // which differ from run to run.
        std::string logged;
    } cases[] = {
        {"", "Failed to decode request : Empty json string Request:\n"},
        {"{not json", "Failed to decode request : Failed to convert string to json. Json is invalid."},
        {Envelope("IsLoggedIn", "1", credentials, -61),
         "Failed to decode request IsLoggedIn: Timestamp verification"},
        // A signed request whose signature is missing: the reason is logged by the decoder.
        {[&] {
             // Built as IsLoggedIn, which needs no signature, and only then renamed to Login,
             // which does, so the message reaches the decoder unsigned. The quotes in the search
             // text make it match the whole JSON string.
             std::string text = Envelope("IsLoggedIn", "1", credentials);
             const std::string from = "\"IsLoggedIn\"";
             return text.replace(text.find(from), from.size(), "\"Login\"");
         }(),
         "Failed to decode request Login:  Request:\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        capture.Clear();
        Answer answer = Dispatch(*manager, c.message);
        EXPECT_FALSE(answer.returned);
        EXPECT_FALSE(answer.answered);
        EXPECT_EQ(1, capture.Count(c.logged)) << capture.Dump();
        EXPECT_FALSE(capture.Contains(kPassword)) << capture.Dump();
    }
    EXPECT_EQ(1, capture.Count("Failed to verify signature. Error: Signature not found in the payload"));
    // The capture was cleared at the start of each round, so after the loop it holds the records
    // of the last case alone. The unsigned Login must have produced both the decoder's reason and
    // a masked request text.
    EXPECT_TRUE(capture.Contains(Quorvane::Log::kMaskText));
}

TEST_F(RequestDispatchTest, SessionErrorsAreAnsweredWithTheirMessage) {
    struct Case {
        std::string name, sessionId, message;
    } cases[] = {
        {"GetUserEmail", "", "No session id"},
        {"PingSSOServer", "", "No session id"},
        {"PingSSOServer", "4711", "Unknown session id 4711"},
        {"NoSuchRequest", "4711", "Unknown session id 4711"},  // the name is looked up after the session
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " / " + c.sessionId);
        capture.Clear();
        Answer answer = Dispatch(*manager, Envelope(c.name, c.sessionId));
        EXPECT_FALSE(answer.returned);
        ASSERT_TRUE(answer.answered);
        EXPECT_FALSE(answer.result);
        // Compared as a whole object, so a member besides ErrorMessage would fail the test too.
        Json::Value expected(Json::objectValue);
        expected["ErrorMessage"] = c.message;
        EXPECT_EQ(expected, answer.body);
        EXPECT_EQ(1, capture.Count("Invalid request " + c.name + " received: " + c.message))
            << capture.Dump();
    }
}

TEST_F(RequestDispatchTest, UnknownRequestsWithASessionAreAnsweredFalse) {
    const std::string sessionId = Handshake();
    // baseName stops at the first dot: app.test.bin becomes app.
    const std::string base = QFileInfo(QString::fromStdString(exePath)).baseName().toStdString();
    // The first name differs from IsLoggedIn in case alone, which shows that the lookup is
    // case-sensitive.
    for (const std::string name : {"isloggedin", "NoSuchRequest"}) {
        SCOPED_TRACE(name);
        capture.Clear();
        Answer answer = Dispatch(*manager, Envelope(name, sessionId));
        ASSERT_TRUE(answer.answered);
        EXPECT_FALSE(answer.result);
        EXPECT_EQ(Json::Value(Json::objectValue), answer.body);
        // The session id is expected at both ends of this product text, with the program's base
        // name and the pid between them.
        EXPECT_EQ(1, capture.Count("Unknown request '" + name + "' received from product " + sessionId + ":" +
                                   base + ":" + std::to_string(getpid()) + ":" + sessionId))
            << capture.Dump();
        const std::string desc = manager->DescribeProduct(sessionId, "").toStdString();
        // An unknown request is still framed by its received and finished lines.
        EXPECT_EQ(1, capture.Count("Request " + name + " received from product " + desc));
        EXPECT_EQ(1, capture.Count("Request " + name + " finished from product " + desc));
    }
}

TEST_F(RequestDispatchTest, BodiesThatAreNotObjectsFailWithoutHarm) {
    const std::string sessionId = Handshake();
    Json::Value array(Json::arrayValue);
    array.append(1);
    for (const Json::Value& body : {Json::Value("text"), array, Json::Value(3)}) {
        // Goodbye must fail before it ends the session. Otherwise the next dispatch would be
        // answered with a session error, and its ErrorMessage would break the comparison with an
        // empty body.
        for (const char* name : {"PingSSOServer", "Goodbye", "Login"}) {
            SCOPED_TRACE(name);
            Answer answer = Dispatch(*manager, Envelope(name, sessionId, body));
            ASSERT_TRUE(answer.answered);
            EXPECT_FALSE(answer.result);
            EXPECT_EQ(Json::Value(Json::objectValue), answer.body);
        }
    }
    EXPECT_EQ(1u, manager->SessionCount());
    // A null body reads as an empty one.
    EXPECT_TRUE(Dispatch(*manager, Envelope("PingSSOServer", sessionId, Json::Value())).result);
}

TEST_F(RequestDispatchTest, PingAndClientInfoDescribeTheServerAndItsSessions) {
    const std::string first = Handshake("ProductOne");
    // This id is not kept: the second session exists to be counted and listed by GetClientInfo.
    Handshake("ProductTwo");

    Answer ping = Dispatch(*manager, Envelope("PingSSOServer", first));
    ASSERT_TRUE(ping.result);
    // The manager runs inside the test process, so the server's pid is the test's own.
    EXPECT_EQ(getpid(), ping.body["ServerPid"].asInt64());
    EXPECT_EQ("QvSSOTestServer", ping.body["ServerName"].asString());
    EXPECT_EQ("QvSSOTestEvents", ping.body["EventServerName"].asString());

    Answer info = Dispatch(*manager, Envelope("GetClientInfo", first));
    ASSERT_TRUE(info.result);
    const Json::Value& instances = info.body["ProductInstanceInfo"];
    EXPECT_EQ(2, instances["NumProductInstances"].asInt());
    ASSERT_EQ(2u, instances["ProductInstances"].size());
    // A set, so that the order of the instances does not matter. With the size already checked to
    // be 2, equality below also means that each name came once.
    std::set<std::string> names;
    for (const Json::Value& instance : instances["ProductInstances"]) {
        EXPECT_EQ(getpid(), instance["Pid"].asInt64());
        EXPECT_EQ(exePath, instance["ProductExeFile"].asString());
        names.insert(instance["ProductName"].asString());
    }
    EXPECT_EQ((std::set<std::string>{"ProductOne", "ProductTwo"}), names);
    // One placeholder entry is expected here even though two sessions are open.
    ASSERT_EQ(1u, info.body["ProductInfo"]["Products"].size());
    EXPECT_EQ("Old format is not supported",
              info.body["ProductInfo"]["Products"][0]["ProductName"].asString());
}

TEST_F(RequestDispatchTest, FreezeHoldsLaterRequestsUntilTheServerStops) {
    const std::string sessionId = Handshake();
    // The freeze request itself is still answered; the gate holds what comes after it.
    Answer freeze = Dispatch(*manager, Envelope("FreezeSSOServerProcess", sessionId));
    EXPECT_TRUE(freeze.answered);
    EXPECT_TRUE(freeze.result);
    EXPECT_TRUE(capture.Contains("Freezing all the IPC handler threads in this SSO process."));

    ThreadedDispatch held(manager, Envelope("PingSSOServer", sessionId));
    // Waiting for the log line makes sure the request has reached the gate. Without it, Done could
    // be false merely because the thread had not got that far.
    ASSERT_TRUE(PumpUntil([&] { return capture.Contains("Freezing this thread"); }));
    EXPECT_FALSE(held.Done());
    // The host's own calls are not affected.
    EXPECT_FALSE(manager->IsIdle());
    EXPECT_TRUE(manager->CheckDeadProducts());

    // Stop has to come before Join, because it releases the held request; the other way round Join
    // would keep waiting. The released request is dropped without an answer.
    manager->Stop();
    Answer answer = held.Join();
    EXPECT_FALSE(answer.answered);
    EXPECT_FALSE(answer.returned);
}

TEST_F(RequestDispatchTest, RequestsClearTheIdleStampAndTheDeadProductCheckSetsIt) {
    EXPECT_TRUE(manager->IsIdle());
    const QDateTime created = manager->GetIdleStartTime();
    ASSERT_FALSE(created.isNull());
    EXPECT_LE(std::llabs(created.secsTo(QDateTime::currentDateTime())), 5);

    Dispatch(*manager, Envelope("PingSSOServer", "4711"));  // any request, answered or not
    // No session was created, so the manager is still idle, yet its stamp is gone. Idleness and
    // the stamp are separate until CheckDeadProducts sets the stamp again.
    EXPECT_TRUE(manager->IsIdle());
    EXPECT_TRUE(manager->GetIdleStartTime().isNull());
    manager->CheckDeadProducts();
    EXPECT_FALSE(manager->GetIdleStartTime().isNull());

    const std::string sessionId = Handshake();
    EXPECT_FALSE(manager->IsIdle());
    EXPECT_TRUE(manager->GetIdleStartTime().isNull());
    EXPECT_TRUE(Send("Goodbye", sessionId).result);
    EXPECT_TRUE(manager->IsIdle());
    // No explicit check is needed this time, because a goodbye looks for dead products itself.
    EXPECT_FALSE(manager->GetIdleStartTime().isNull());
}

TEST(ProtocolLogTest, TextsAreBuiltOnlyForEnabledLevels) {
    QvTest::LogCapture warnings("VeDEDIdaruv", log4cplus::WARN_LOG_LEVEL);
    int built = 0;
    // Counts its own calls, so building a text leaves a trace: built stays 0 through the info and
    // debug calls, which lie below the WARN threshold, and the warning makes it 1.
    auto text = [&built] { return QString("text number %1").arg(++built); };
    LogInfoQ(text);
    LogDebugQ(text);
    EXPECT_EQ(built, 0);
    LogWarnQ(text);
    EXPECT_EQ(built, 1);
    EXPECT_EQ(warnings.Count("text number 1"), 1) << warnings.Dump();
}

}  // namespace
}  // namespace QvProtocolTest
