// Sign-in, sign-out and account-settings requests on the main thread: parking until the
// dialog reports back, cancellation by a newer dialog request whose dialog was shown, dialogs
// the library takes over, the dispatcher's early answers, and shut-down with a dialog open.
#include "ProtocolTestSupport.h"

#include "webservices/WebServicesSimulator.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <functional>

#include <unistd.h>

using Quorvane::WebServices::WebServicesSimulator;

namespace QvProtocolTest {
namespace {

// Most tests here follow one pattern: park a request on its own thread, change the dialog state
// from the main thread, then finish the request and check its answer. A parked request can only be
// answered while the main thread pumps events or the manager shuts down.
class DialogRequestsTest : public ProtocolTest {
protected:
    static Json::Value Modeless(bool modeless) {
        Json::Value body(Json::objectValue);
        body["ShowDialogAsModeless"] = modeless;
        return body;
    }
    // Tests compare this with the complete answer body, so a canceled request that also carried
    // another member, such as ErrorMessage, would fail them.
    static Json::Value Canceled() {
        Json::Value body(Json::objectValue);
        body["CanceledByAnotherProcess"] = true;
        return body;
    }
    // Starts a dialog request and runs the main thread until the request is parked.
    std::unique_ptr<ThreadedDispatch> Park(const std::string& name, const std::string& id,
                                           const Json::Value& body = Json::Value(Json::objectValue)) {
        // The count is taken before the thread starts because the capture may already hold the
        // same line from an earlier request. When a second Login is parked, for example, `before`
        // is 1 and the wait ends at 2, not at once on the first request's line.
        const int before = capture.Count("Finished executing asynchronous request " + name);
        auto dispatch = std::make_unique<ThreadedDispatch>(manager, Envelope(name, id, body));
        EXPECT_TRUE(PumpUntil(
            [&] { return capture.Count("Finished executing asynchronous request " + name) > before; }));
        // Parked means both things together: the main thread has finished executing the request,
        // and DispatchRequest is still blocked on its own thread.
        EXPECT_FALSE(dispatch->Done());
        return dispatch;
    }
    // Runs the main thread until everything posted to it so far has run.
    static void DrainPostedEvents() {
        bool reached = false;
        // The connection has to be queued. A direct call would run at once on this thread and
        // prove nothing, while a queued one lands behind the events already posted, so they have
        // run by the time `reached` is set.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [&reached] { reached = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(PumpUntil([&reached] { return reached; }));
    }
    // The body that parks a dialog request ("Login" or "ShowAccountSettings"); the account
    // settings open only for a signed-in user, so that request signs the user in first.
    static Json::Value DialogBody(const std::string& name) {
        // Login parks only while nobody is signed in, since the dispatcher answers it by itself
        // otherwise. The sign-in below is therefore kept to the account settings.
        if (name == "Login") {
            return Json::Value(Json::objectValue);
        }
        EXPECT_TRUE(WebServicesSimulator::SignIn(L"ann", L"secret-pw-123"));
        return Modeless(true);
    }
    // The user ends the open dialog of request `name` the way that reports success; `dispatch`,
    // the request the dialog belongs to, answers Result true with an empty body.
    static void ExpectEndedByItsUser(const std::string& name, ThreadedDispatch& dispatch) {
        // Each kind of dialog has its own successful end: correct credentials for the sign-in, a
        // plain close for the account settings.
        ASSERT_TRUE(name == "Login" ? WebServicesSimulator::SubmitLoginDialog(L"ann", L"secret-pw-123")
                                    : WebServicesSimulator::CloseAccountSettingsDialogAsUser());
        Answer answer = dispatch.Finish();
        EXPECT_TRUE(answer.result) << answer.text;
        EXPECT_EQ(Json::Value(Json::objectValue), answer.body);
        // Both endings leave the user signed in. Signing out restores the state the next table row
        // starts from, which matters when that row parks a Login.
        ASSERT_TRUE(WebServicesSimulator::SignOut());
    }
};

// Only a dialog that was really shown may cancel the parked request. Each row lets a second
// product's request fail before that point and then shows that the first dialog still works for
// its owner.
TEST_F(DialogRequestsTest, ADialogRequestThatFailsLeavesTheParkedOneAlone) {
    struct Case {
        const char* label;
        std::string parked;
        std::function<void()> arrange;  // makes the second request fail
        std::string failing;
        Json::Value failingBody;
    };
    const Case cases[] = {
        {"account settings while signed out", "Login", nullptr, "ShowAccountSettings", Modeless(true)},
        {"a sign-in whose dialog cannot be shown", "ShowAccountSettings",
         [] {
             // All three settings apply once. The first gets the request past the "already logged
             // in" answer, and the third makes showing the dialog fail. Without the middle one the
             // request would answer true, because the user is in fact signed in;
             // LoginModelessFailingAnswersWithTheLoginState shows that outcome.
             WebServicesSimulator::ForceResult("IsLoginValid", "false", 1);  // passes the early answer
             WebServicesSimulator::ForceResult("UI.IsLoginValid", "false", 1);
             WebServicesSimulator::ForceFailure("LoginModeless", 1);
         },
         "Login", Json::Value(Json::objectValue)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string a = Handshake("ProductA");
        const std::string b = Handshake("ProductB");
        // DialogBody is evaluated before Park runs, so the user is signed in by the time the
        // account settings request is sent.
        auto parked = Park(c.parked, a, DialogBody(c.parked));
        if (c.arrange) {
            // This has to follow the parking: the forced results count down from 1, and an earlier
            // request could use them up.
            c.arrange();
        }
        EXPECT_FALSE(Send(c.failing, b, c.failingBody).result);
        // A wrong cancellation might still be waiting in the main thread's queue. Draining it
        // first gives the check below something to catch.
        DrainPostedEvents();
        EXPECT_FALSE(parked->Done());
        ExpectEndedByItsUser(c.parked, *parked);
    }
}

// Three products take part. The first loses its dialog to the library, the second takes over the
// library's dialog, and the third displaces the second. Each step may end one request only, and
// the last one must still get the user's own result.
TEST_F(DialogRequestsTest, ADialogTakenOverByTheLibraryEndsItsOwnRequestOnly) {
    struct Case {
        std::string name;
        const char* frameCommand;  // makes the library take the dialog over
        Json::Value givenUp;       // the body the first product gets
    };
    Json::Value noMessage(Json::objectValue);
    noMessage["ErrorMessage"] = "";
    const Case cases[] = {
        {"Login", "signIn", noMessage},
        {"ShowAccountSettings", "accountSettings", Json::Value(Json::objectValue)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Called once per row, as it may sign the user in; the same body then serves all three
        // parked requests.
        const Json::Value body = DialogBody(c.name);
        const std::string a = Handshake("ProductA");
        const std::string b = Handshake("ProductB");
        const std::string d = Handshake("ProductC");
        auto first = Park(c.name, a, body);
        Json::Value command(Json::objectValue);
        command["CommandId"] = c.frameCommand;
        // The command comes from the second product although the dialog belongs to the first, so
        // the takeover works across sessions.
        EXPECT_TRUE(Send("ExecuteApplicationFrameCommand", b, command).result);
        Answer givenUp = first->Finish();  // at once, not after the long limit
        EXPECT_FALSE(givenUp.result);
        // Being taken over by the library is not reported as a cancellation: neither expected body
        // has CanceledByAnotherProcess. Login answers with an empty ErrorMessage, the account
        // settings with an empty object.
        EXPECT_EQ(c.givenUp, givenUp.body);

        // The dialog the next request takes over reports back to that request only: not to
        // the one parked after it.
        auto second = Park(c.name, b, body);
        auto third = Park(c.name, d, body);
        Answer canceled = second->Finish();
        EXPECT_FALSE(canceled.result);
        EXPECT_EQ(Canceled(), canceled.body);
        // The second request's dialog has just ended. Any report of that end has to be processed
        // before the third request can be said to have stayed parked.
        DrainPostedEvents();
        EXPECT_FALSE(third->Done());
        ExpectEndedByItsUser(c.name, *third);
    }
}

TEST_F(DialogRequestsTest, ANewerLoginCancelsTheParkedOne) {
    const std::string a = Handshake("ProductA");
    const std::string b = Handshake("ProductB");
    auto first = Park("Login", a);
    ASSERT_TRUE(WebServicesSimulator::IsLoginDialogOpen());
    // Parking the second login pumps the main thread, which is where its dialog displaces the
    // first one.
    auto second = Park("Login", b);

    Answer canceled = first->Finish();
    EXPECT_FALSE(canceled.result);
    EXPECT_EQ(Canceled(), canceled.body);
    // The cancellation must reach the older request alone; the newer one goes on waiting for the
    // user.
    EXPECT_FALSE(second->Done());

    ASSERT_TRUE(WebServicesSimulator::SubmitLoginDialog(L"ann", L"secret-pw-123"));
    Answer signedIn = second->Finish();
    EXPECT_TRUE(signedIn.result) << signedIn.text;
    EXPECT_EQ(Json::Value(Json::objectValue), signedIn.body);
}

TEST_F(DialogRequestsTest, LoginWithCredentialsReportsTheLibrarysOutcome) {
    const std::string id = Handshake();
    Json::Value wrong(Json::objectValue);
    wrong["UserName"] = kUser;
    wrong["Password"] = "wrong-password";
    // With credentials in the body the request does not park: Send gets the final answer without
    // anyone touching a dialog.
    Answer failed = Send("Login", id, wrong);
    EXPECT_FALSE(failed.result);
    EXPECT_FALSE(failed.body["ErrorMessage"].asString().empty()) << failed.text;
    // The password must stay out of the log for a failed sign-in too, not only for the successful
    // one further down.
    EXPECT_FALSE(capture.Contains("wrong-password"));

    Json::Value right(Json::objectValue);
    right["UserName"] = kUser;
    right["Password"] = kPassword;
    right["AcceptTOS"] = true;
    Answer ok = Send("Login", id, right);
    EXPECT_TRUE(ok.result) << ok.text;
    EXPECT_FALSE(ok.body.isMember("ErrorMessage"));
    auto calls = WebServicesSimulator::GetCalls("LoginModeless");
    // One call for the wrong password and one for the right one, so calls[1] is the successful
    // attempt. It ran on the main thread although the request was dispatched from another.
    ASSERT_EQ(2u, calls.size());
    EXPECT_TRUE(calls[1].onMainThread);
    EXPECT_FALSE(capture.Contains(kPassword));

    // Signed in now: the dispatcher answers by itself.
    capture.Clear();
    Answer again = Send("Login", id);
    EXPECT_TRUE(again.result);
    EXPECT_EQ(1, capture.Count("Ignoring login request. Already logged in."));
    // Still 2: the third request never reached the library.
    EXPECT_EQ(2, WebServicesSimulator::CountCalls("LoginModeless"));
}

TEST_F(DialogRequestsTest, ADialogFailureTextReachesTheProductInUtf8) {
    const std::string id = Handshake();
    auto login = Park("Login", id);
    // The report is made directly on the manager to control its exact text. The accented letter
    // U+00E9 must become the two bytes C3 A9, and the dash U+2013 the three bytes E2 80 93.
    manager->LoginFinished(false, L"Mot de passe \u00e9rron\u00e9 \u2013 r\u00e9essayez");
    Answer answer = login->Finish();
    EXPECT_FALSE(answer.result);
    // The literal is split after \xa9 because a hex escape takes in as many hex digits as follow;
    // the "e" of "essayez" would otherwise become part of it.
    EXPECT_EQ(
        "Mot de passe \xc3\xa9rron\xc3\xa9 \xe2\x80\x93 r\xc3\xa9"
        "essayez",
        answer.body["ErrorMessage"].asString());

    // A late report with nothing parked changes nothing.
    manager->LoginFinished(false, L"ignored");
    manager->AccountSettingsDialogClosed();
    EXPECT_FALSE(manager->IsBusy());
}

TEST_F(DialogRequestsTest, LoginModelessFailingAnswersWithTheLoginState) {
    const std::string id = Handshake();
    // When the dialog cannot be opened there is nothing to wait for, so the answer is simply
    // whether a user is signed in: false here, true in the second half.
    WebServicesSimulator::ForceFailure("LoginModeless", 1);
    Answer notSignedIn = Send("Login", id);
    EXPECT_FALSE(notSignedIn.result);
    Json::Value empty(Json::objectValue);
    empty["ErrorMessage"] = "";
    EXPECT_EQ(empty, notSignedIn.body);

    ASSERT_TRUE(WebServicesSimulator::SignIn(L"ann", L"secret-pw-123"));
    WebServicesSimulator::ForceResult("IsLoginValid", "false", 1);  // passes the dispatcher's early answer
    WebServicesSimulator::ForceFailure("LoginModeless", 1);
    Answer signedIn = Send("Login", id);
    EXPECT_TRUE(signedIn.result) << signedIn.text;
    EXPECT_EQ(Json::Value(Json::objectValue), signedIn.body);
}

// A modal request that fails must not disturb the parked login, while a modeless one that opens
// its dialog cancels it, even though both come from the same session.
TEST_F(DialogRequestsTest, ModelessAccountSettingsCancelsAParkedLoginButAModalOneDoesNot) {
    const std::string id = Handshake();
    auto login = Park("Login", id);

    // Modal, nobody signed in: fails at once, the parked login stays.
    Answer modal = Send("ShowAccountSettings", id, Modeless(false));
    EXPECT_FALSE(modal.result);
    EXPECT_FALSE(login->Done());

    // Signing in behind the dialog's back does not complete the parked login. It is still waiting
    // when the account settings open, and so ends as canceled instead of successful.
    ASSERT_TRUE(WebServicesSimulator::SignIn(L"ann", L"secret-pw-123"));
    auto settings = Park("ShowAccountSettings", id, Modeless(true));
    Answer canceled = login->Finish();
    EXPECT_FALSE(canceled.result);
    EXPECT_EQ(Canceled(), canceled.body);

    ASSERT_TRUE(WebServicesSimulator::IsAccountSettingsDialogOpen());
    EXPECT_TRUE(Send("ActivateAccountSettingsDialog", id).result);
    ASSERT_TRUE(WebServicesSimulator::CloseAccountSettingsDialogAsUser());
    EXPECT_TRUE(settings->Finish().result);
    // The same request succeeded a moment ago; with the dialog closed there is nothing left to
    // activate.
    EXPECT_FALSE(Send("ActivateAccountSettingsDialog", id).result);
}

TEST_F(DialogRequestsTest, ANewerAccountSettingsRequestCancelsTheParkedOne) {
    ASSERT_TRUE(WebServicesSimulator::SignIn(L"ann", L"secret-pw-123"));
    const std::string id = Handshake();
    // Both requests use one session id, so cancellation does not depend on the newer request
    // coming from another product.
    auto first = Park("ShowAccountSettings", id, Modeless(true));
    auto second = Park("ShowAccountSettings", id, Modeless(true));
    Answer canceled = first->Finish();
    EXPECT_FALSE(canceled.result);
    EXPECT_EQ(Canceled(), canceled.body);
    ASSERT_TRUE(WebServicesSimulator::CloseAccountSettingsDialogAsUser());
    EXPECT_TRUE(second->Finish().result);
}

TEST_F(DialogRequestsTest, LogoutAndTheSimpleDialogRequests) {
    const std::string id = Handshake();
    // Signed out: answered by the dispatcher, the library's Logout is not called.
    Answer notLoggedIn = Send("Logout", id);
    EXPECT_TRUE(notLoggedIn.result);
    EXPECT_EQ(1, capture.Count("Ignoring logout request. Not logged in."));
    EXPECT_EQ(0, WebServicesSimulator::CountCalls("Logout"));

    EXPECT_FALSE(Send("ActivateLoginDialog", id).result);  // no dialog open
    Json::Value force(Json::objectValue);
    force["ForceReload"] = true;
    // The answer is ignored on purpose of this check: what counts is that the library received the
    // session id and the flag, recorded as the text "true".
    Send("RestoreLogin", id, force);
    auto restore = WebServicesSimulator::GetCalls("RestoreLogin");
    ASSERT_EQ(1u, restore.size());
    EXPECT_EQ((std::vector<std::string>{id, "true"}), restore[0].args);

    ASSERT_TRUE(WebServicesSimulator::SignIn(L"ann", L"secret-pw-123"));
    Answer loggedOut = Send("Logout", id);
    EXPECT_TRUE(loggedOut.result);
    EXPECT_EQ(1, WebServicesSimulator::CountCalls("Logout"));
    EXPECT_FALSE(WebServicesSimulator::IsLoginDialogOpen());

    // A login can park here only because the Logout above took effect.
    auto login = Park("Login", id);
    EXPECT_TRUE(Send("ActivateLoginDialog", id).result);
    // Exactly 1, so the earlier attempt with no dialog open was not counted.
    EXPECT_EQ(1, WebServicesSimulator::GetLoginDialogActivationCount());
    ASSERT_TRUE(WebServicesSimulator::CancelLoginDialog());
    EXPECT_FALSE(login->Finish().result);
}

TEST_F(DialogRequestsTest, FieldsOfTheWrongTypeFailTheRequest) {
    const std::string id = Handshake();
    Json::Value badParent(Json::objectValue);
    badParent["ParentWindow"] = "not a handle";
    Json::Value badFlag(Json::objectValue);
    badFlag["ShowDialogAsModeless"] = "yes";
    Json::Value badForce(Json::objectValue);
    badForce["ForceReload"] = Json::Value(Json::arrayValue);
    EXPECT_FALSE(Send("Login", id, badParent).result);
    EXPECT_FALSE(Send("ShowAccountSettings", id, badFlag).result);
    EXPECT_FALSE(Send("RestoreLogin", id, badForce).result);
    // A field of the wrong type is rejected before the library is called, and no request stays
    // behind to keep the manager busy.
    EXPECT_EQ(0, WebServicesSimulator::CountCalls("LoginModeless"));
    EXPECT_EQ(0, WebServicesSimulator::CountCalls("RestoreLogin"));
    EXPECT_FALSE(manager->IsBusy());
}

TEST_F(DialogRequestsTest, ParkedRequestsDoNotKeepTheServerBusy) {
    // The process id is the largest 32-bit signed value, far above what Linux hands out, so this
    // client counts as dead. It is registered directly, without a handshake, which gives it the
    // fixed session id "77".
    auto dead = std::make_shared<ConnectedClient>("77", 2147483647, "Gone", exePath, "1", "77");
    ASSERT_TRUE(manager->ClientConnected(dead));
    auto login = Park("Login", "77");
    // Removes the only session while its login is still parked. The server must then count as
    // idle, with a start time, or an abandoned dialog would keep it running.
    manager->CheckDeadProducts();
    EXPECT_EQ(0u, manager->SessionCount());
    EXPECT_TRUE(manager->IsIdle());
    EXPECT_FALSE(manager->GetIdleStartTime().isNull());
    // The parked request outlives its session and still gets an answer when the dialog ends.
    ASSERT_TRUE(WebServicesSimulator::CancelLoginDialog());
    EXPECT_FALSE(login->Finish().result);
}

TEST_F(DialogRequestsTest, ShutdownClosesTheDialogAndReleasesTheParkedRequest) {
    const std::string id = Handshake();
    auto login = Park("Login", id);
    ASSERT_TRUE(WebServicesSimulator::IsLoginDialogOpen());
    // TearDown calls Shutdown again, so a second call has to be harmless.
    manager->Shutdown();
    EXPECT_FALSE(WebServicesSimulator::IsLoginDialogOpen());
    // Join does not pump events, so the answer cannot depend on the main thread any more: Shutdown
    // itself must have released the request.
    Answer answer = login->Join();  // released at once, not after the 300 s limit
    EXPECT_FALSE(answer.result);
}

}  // namespace
}  // namespace QvProtocolTest
