// Sign-in through the stand-in's user-interface library: credentials checked without a dialog,
// the headless dialog driven by the simulator, completion on the main thread, and forced
// outcomes of the control API.
#include "SimTestFixture.h"

#include "webservices/WebServicesManagerEx.h"
#include "webservices/WebServicesPrivate.h"
#include "webservices/WebServicesUIManagerEx.h"
#include "webservices/WebServicesUIPrivate.h"

#include <QCoreApplication>
#include <QThread>

#include <optional>

namespace QvWsTest {
namespace {

using namespace Quorvane::WebServices;
using namespace Quorvane::WebServicesUI;

// Plays both sides of a sign-in from the main thread: a test starts a modeless login, acts as the
// user through WebServicesSimulator, then pumps the event loop until the callback has filled an
// optional Outcome. An optional that is still empty means that the callback has not run, which
// differs from a reported failure. Session, dialog and forced results are kept by the library, so
// the steps inside a test build on each other and their order matters. SimTest resets the library
// around each test.
struct Outcome {
    bool success = false;
    std::wstring error;
    bool onMainThread = false;
};

// A LoginFinished callback that stores what it was told.
LoginFinishedCallback Capture(std::optional<Outcome>& into) {
    // Holds a reference, so the optional must live until the callback has run or been dropped.
    // SimTest::TearDown pumps the event loop after the test body's locals are gone, so a login
    // must not be left pending at the end of a test.
    return [&into](bool ok, std::wstring error) {
        // The thread is compared inside the callback, because only there is the current thread the
        // one the library delivers on.
        into =
            Outcome{ok, std::move(error), QThread::currentThread() == QCoreApplication::instance()->thread()};
    };
}

// The client key is spelled out because SimTest::kClient is protected and out of reach for a free
// function. The call's result is not looked at: the zeroed buffer makes a call that writes nothing
// read as an empty name.
std::wstring UserName() {
    wchar_t buffer[256] = {};
    WebServicesManagerEx::GetInstanceEx()->GetLoginUserName(QStringLiteral("client-1"), buffer, 256);
    return buffer;
}

using StandInSignInTest = SimTest;

TEST_F(StandInSignInTest, CredentialsAreCheckedAndTheOutcomeArrivesLaterOnTheMainThread) {
    struct Case {
        const wchar_t* user;
        const wchar_t* password;
        bool acceptTOS;
        bool success;
        const wchar_t* error;
    };
    // Row order matters. The refused bob row runs while his account still has the tosAccepted
    // value false from the accounts file, and the accepting bob row comes last because the check
    // after the loop expects him to be signed in.
    const Case cases[] = {
        {L"alice", L"correct horse", false, true, L""},
        {L"ALICE", L"correct horse", false, true, L""},  // user names ignore case
        {L"alice", L"wrong", false, false, L"The user name or password is incorrect."},
        {L"nobody", L"correct horse", false, false, L"The user name or password is incorrect."},
        {L"bob", L"hunter2", false, false, L"The terms of service must be accepted to sign in."},
        {L"bob", L"hunter2", true, true, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::fromWCharArray(c.user).toStdString() + "/" +
                     QString::fromWCharArray(c.password).toStdString());
        // Ends the session of the row before. Otherwise the ALICE sign-in could still be in force
        // when the alice/wrong row expects IsLoggedIn to be false.
        WebServicesSimulator::SignOut();
        std::optional<Outcome> outcome;
        // A true result only says that the attempt was started: the alice/wrong row also gets true
        // here and learns of its failure through the callback. The last argument, false, keeps
        // refused credentials from opening the dialog.
        ASSERT_TRUE(WebServicesUIPrivate::LoginModeless(0, "client-1", L"", Capture(outcome), c.user,
                                                        c.password, c.acceptTOS, false));
        EXPECT_FALSE(outcome.has_value()) << "the callback must not run inside the call";
        EXPECT_FALSE(WebServicesUIPrivate::IsLoginDialogVisible());
        // Has to be an ASSERT, since reading through an empty optional below would be undefined
        // behaviour.
        ASSERT_TRUE(PumpUntil([&] { return outcome.has_value(); }));
        EXPECT_EQ(outcome->success, c.success);
        EXPECT_EQ(outcome->error, c.error);
        EXPECT_TRUE(outcome->onMainThread);
        EXPECT_EQ(WebServicesManagerEx::GetInstanceEx()->IsLoggedIn(kClient), c.success);
        EXPECT_EQ(WebServicesUIManagerEx::GetInstanceEx()->IsLoginValid(kClient), c.success);
    }
    // Signing out happens at the start of a row, so the session of the last row is still there.
    EXPECT_EQ(UserName(), L"bob");
}

TEST_F(StandInSignInTest, WrongCredentialsOpenTheDialogWhenAskedToShowIt) {
    std::optional<Outcome> outcome;
    // With the last argument true, a refusal turns into an open dialog instead of a failed
    // outcome.
    ASSERT_TRUE(WebServicesUIPrivate::LoginModeless(0, "client-1", L"", Capture(outcome), L"alice", L"wrong",
                                                    false, true));
    // There is no condition to wait for when nothing should happen, so queued work gets a short
    // chance to run before the callback is checked to be silent.
    PumpBriefly();
    EXPECT_FALSE(outcome.has_value());
    EXPECT_TRUE(WebServicesUIPrivate::IsLoginDialogVisible());
    // The dialog took over the callback of the original call, so a correct entry here fills the
    // same outcome.
    EXPECT_TRUE(WebServicesSimulator::SubmitLoginDialog(L"alice", L"correct horse"));
    ASSERT_TRUE(PumpUntil([&] { return outcome.has_value(); }));
    EXPECT_TRUE(outcome->success);
}

TEST_F(StandInSignInTest, HeadlessDialogStaysOpenUntilTheUserSignsInWithTheRightPassword) {
    std::optional<Outcome> outcome;
    // Null credentials open the dialog within the call itself: it is visible below without any
    // pumping.
    ASSERT_TRUE(WebServicesUIPrivate::LoginModeless(0, "client-1", L"domain-7", Capture(outcome), nullptr,
                                                    nullptr, false, false));
    EXPECT_TRUE(WebServicesUIPrivate::IsLoginDialogVisible());
    EXPECT_EQ(WebServicesSimulator::GetLoginDialogClientKey(), "client-1");
    EXPECT_TRUE(WebServicesUIPrivate::ActivateLoginDialog());
    // Activated twice so that the count of 2 shows that repeated activations of an open dialog add
    // up.
    EXPECT_TRUE(WebServicesUIPrivate::ActivateLoginDialog());
    EXPECT_EQ(WebServicesSimulator::GetLoginDialogActivationCount(), 2);

    // A refused entry is told to the simulator by the false result, not to the callback, which
    // stays pending for another try.
    EXPECT_FALSE(WebServicesSimulator::SubmitLoginDialog(L"alice", L"wrong"));
    PumpBriefly();
    EXPECT_FALSE(outcome.has_value());
    EXPECT_TRUE(WebServicesUIPrivate::IsLoginDialogVisible());

    EXPECT_TRUE(WebServicesSimulator::SubmitLoginDialog(L"alice", L"correct horse"));
    ASSERT_TRUE(PumpUntil([&] { return outcome.has_value(); }));
    EXPECT_TRUE(outcome->success);
    EXPECT_TRUE(outcome->onMainThread);
    EXPECT_FALSE(WebServicesUIPrivate::IsLoginDialogVisible());
    // With the dialog gone there is nothing to bring to the front, and the call says so.
    EXPECT_FALSE(WebServicesUIPrivate::ActivateLoginDialog());
    EXPECT_EQ(UserName(), L"alice");
    // The accounts file gives alice the domain key "example-domain", so reading "domain-7" shows
    // that the key passed to LoginModeless is the one reported.
    wchar_t domain[64] = {};
    WebServicesManager::GetInstance()->GetLdapDomainKey(domain, 64);
    EXPECT_STREQ(domain, L"domain-7");
}

TEST_F(StandInSignInTest, CancelReportsFailureWhileCloseAndTakeOverDropTheCallback) {
    std::optional<Outcome> cancelled;
    // Empty credentials open the dialog just as null ones do; otherwise there would be nothing to
    // cancel below.
    ASSERT_TRUE(
        WebServicesUIPrivate::LoginModeless(0, "client-1", L"", Capture(cancelled), L"", L"", false, false));
    EXPECT_TRUE(WebServicesSimulator::CancelLoginDialog());
    ASSERT_TRUE(PumpUntil([&] { return cancelled.has_value(); }));
    EXPECT_FALSE(cancelled->success);
    EXPECT_EQ(cancelled->error, L"The sign-in was cancelled.");

    // A completion already on its way is dropped by a close (the owner of the callback may be
    // going away), and an open dialog taken over by a newer sign-in forgets the older callback.
    std::optional<Outcome> closed;
    ASSERT_TRUE(
        WebServicesUIPrivate::LoginModeless(0, "client-1", L"", Capture(closed), L"", L"", false, false));
    EXPECT_TRUE(WebServicesSimulator::SubmitLoginDialog(L"alice", L"correct horse"));
    // No event loop runs between the submit and this close. Pumping in between would deliver the
    // success and fill `closed`.
    WebServicesUIPrivate::CloseLoginDialog();
    std::optional<Outcome> older;
    std::optional<Outcome> newer;
    ASSERT_TRUE(
        WebServicesUIPrivate::LoginModeless(0, "client-1", L"", Capture(older), L"", L"", false, false));
    // A second login while a dialog is open is accepted, and the dialog then belongs to client-2.
    ASSERT_TRUE(
        WebServicesUIPrivate::LoginModeless(0, "client-2", L"", Capture(newer), L"", L"", false, false));
    EXPECT_EQ(WebServicesSimulator::GetLoginDialogClientKey(), "client-2");
    EXPECT_TRUE(WebServicesSimulator::SubmitLoginDialog(L"alice", L"correct horse"));
    ASSERT_TRUE(PumpUntil([&] { return newer.has_value(); }));
    // Pumps on after the newer outcome so that a late delivery to one of the two dropped callbacks
    // would still show up.
    PumpBriefly();
    EXPECT_FALSE(closed.has_value());
    EXPECT_FALSE(older.has_value());
    EXPECT_TRUE(newer->success);
}

TEST_F(StandInSignInTest, AccountSettingsNeedASignInAndReportTheirCloseOnTheMainThread) {
    bool closedOnMain = false;
    int closedCount = 0;
    // Shared by the modeless calls below, so closedCount adds up over the whole test. A stray call
    // from the refused attempt would push the later count past 1.
    auto closed = [&] {
        ++closedCount;
        closedOnMain = QThread::currentThread() == QCoreApplication::instance()->thread();
    };
    EXPECT_FALSE(WebServicesUIPrivate::ShowAccountSettingsModeless(0, "client-1", closed));
    EXPECT_FALSE(WebServicesUIManagerEx::GetInstanceEx()->ShowAccountSettings(kClient));
    ASSERT_TRUE(WebServicesSimulator::SignIn(L"alice", L"correct horse"));

    ASSERT_TRUE(WebServicesUIPrivate::ShowAccountSettingsModeless(0, "client-1", closed));
    EXPECT_TRUE(WebServicesUIPrivate::IsAccountSettingsDialogVisible());
    EXPECT_TRUE(WebServicesUIPrivate::ActivateAccountSettingsDialog());
    EXPECT_TRUE(WebServicesSimulator::CloseAccountSettingsDialogAsUser());
    ASSERT_TRUE(PumpUntil([&] { return closedCount == 1; }));
    EXPECT_TRUE(closedOnMain);
    EXPECT_FALSE(WebServicesUIPrivate::IsAccountSettingsDialogVisible());

    // Closed by the server: the callback is dropped.
    ASSERT_TRUE(WebServicesUIPrivate::ShowAccountSettingsModeless(0, "client-1", closed));
    WebServicesUIPrivate::CloseAccountSettingsDialog();
    PumpBriefly();
    EXPECT_EQ(closedCount, 1);

    // The modal form returns at once unless held, and then when the user closes it.
    EXPECT_TRUE(WebServicesUIManagerEx::GetInstanceEx()->ShowAccountSettings(kClient));
    // From here the modal call blocks its thread until the dialog is closed, so the closing has to
    // come from a second thread.
    WebServicesSimulator::SetHoldModalDialogs(true);
    std::thread user([] {
        // Waits until the dialog is open. A close sent too early would find nothing to close and
        // could leave the main thread blocked in ShowAccountSettings.
        while (!WebServicesSimulator::IsAccountSettingsDialogOpen())
            std::this_thread::yield();
        WebServicesSimulator::CloseAccountSettingsDialogAsUser();
    });
    EXPECT_TRUE(WebServicesUIManagerEx::GetInstanceEx()->ShowAccountSettings(kClient));
    // A std::thread that is still joinable when destroyed ends the program.
    user.join();
    EXPECT_FALSE(WebServicesUIPrivate::IsAccountSettingsDialogVisible());

    EXPECT_TRUE(WebServicesUIManagerEx::GetInstanceEx()->Logout(kClient));
    EXPECT_FALSE(WebServicesUIManagerEx::GetInstanceEx()->IsLoggedIn(kClient));
    // The session is already gone, so a second logout has nothing to end and returns false.
    EXPECT_FALSE(WebServicesUIManagerEx::GetInstanceEx()->Logout(kClient));
}

TEST_F(StandInSignInTest, CallsAreRecordedWithoutSecretsAndCanBeForced) {
    std::optional<Outcome> outcome;
    WebServicesSimulator::ClearCalls();
    // The owner value, domain key and flags differ from each other, so arguments recorded in the
    // wrong place would be noticed below.
    ASSERT_TRUE(WebServicesUIPrivate::LoginModeless(77, "client-1", L"dk", Capture(outcome), L"alice",
                                                    L"correct horse", true, false));
    const auto calls = WebServicesSimulator::GetCalls("LoginModeless");
    ASSERT_EQ(calls.size(), 1u);
    // Numbers and flags are recorded as text, the callback as a fixed word and the password as
    // "***", so the call log can be printed without giving a password away.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"77", "client-1", "dk", "(callback)", "alice", "***",
                                                       "true", "false"}));
    EXPECT_TRUE(calls[0].onMainThread);
    // Also needed for what follows: the unforced IsLoggedIn call can only return true once this
    // sign-in is complete.
    ASSERT_TRUE(PumpUntil([&] { return outcome.has_value(); }));

    auto* manager = WebServicesManagerEx::GetInstanceEx();
    // The count of 1 limits the forced result to one call: the first IsLoggedIn gives false, the
    // second gives the real answer, true.
    WebServicesSimulator::ForceResult("IsLoggedIn", "false", 1);
    EXPECT_FALSE(manager->IsLoggedIn(kClient));
    EXPECT_TRUE(manager->IsLoggedIn(kClient));
    WebServicesSimulator::ForceResult("GetLoginUserName", "forced name");
    EXPECT_EQ(UserName(), L"forced name");
    WebServicesSimulator::ForceFailure("GetLoginButtonMenu");
    // For a call that returns a pointer, a forced failure means null. Once the forcing is cleared,
    // the same call gives a menu again.
    EXPECT_EQ(WebServicesUIPrivate::GetLoginButtonMenu("client-1"), nullptr);
    WebServicesSimulator::ForceResult("LoginModeless", "false");
    // The forced result replaces the real work as well: empty credentials would normally open the
    // dialog, but none is visible afterwards. `outcome` still holds the first login's result, so
    // it is not checked here.
    EXPECT_FALSE(
        WebServicesUIPrivate::LoginModeless(0, "client-1", L"", Capture(outcome), L"", L"", false, false));
    EXPECT_FALSE(WebServicesUIPrivate::IsLoginDialogVisible());
    WebServicesSimulator::ClearForcedResults();
    EXPECT_EQ(UserName(), L"alice");
    EXPECT_NE(WebServicesUIPrivate::GetLoginButtonMenu("client-1"), nullptr);
}

}  // namespace
}  // namespace QvWsTest
