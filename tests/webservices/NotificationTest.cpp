// Notifications of the stand-in and its behaviour under concurrent callers: observers hear
// every change from the library's own thread, in order, with consumer keys; RemoveObserver
// waits for a callback in flight; handler-thread operations run from many threads at once.
#include "SimTestFixture.h"

#include "LogCapture.h"
#include "webservices/WebServicesManagerEx.h"
#include "webservices/WebServicesPrivate.h"
#include "webservices/WebServicesPrivateCore.h"
#include "webservices/WebServicesUIPrivate.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>

namespace QvWsTest {
namespace {

using namespace Quorvane::WebServices;
using namespace Quorvane::WebServicesUI;

using StandInNotificationTest = SimTest;

// Checks how sign-in changes reach observers and how the library bears calls from many threads. A
// notification test causes a change, waits with WaitForNotifications and only then reads what the
// fixture's observer recorded, because delivery happens on another thread. ConfigureConsumerKeys
// supplies the keys that show up in the keyed callbacks. BlockingObserver holds a delivery open so
// that the wait in RemoveObserver can be seen, and the last test runs workers on one shared client
// while the main thread signs out and in.
void ConfigureConsumerKeys(const QString& client, const wchar_t* key, const wchar_t* oauth2Key) {
    WebServicesConfiguration configuration;
    configuration.SetConsumerKey(
        WebServicesPrivate::Encrypt(QString::fromWCharArray(key)).toStdWString().c_str());
    configuration.SetConsumerSecret(L"secret");
    configuration.SetOAuth2ConsumerKey(oauth2Key);  // in clear: the library accepts both
    ASSERT_TRUE(WebServicesManagerEx::GetInstanceEx()->SetConfiguration(client, configuration));
}

// The expected lists fix the order as well as the content: a keyed callback comes right after its
// plain form, as in TokenAvailable and then TokenAvailable(ck-one).
TEST_F(StandInNotificationTest, SignInAndOutAreAnnouncedFromTheLibraryThreadInOrder) {
    ConfigureConsumerKeys(kClient, L"ck-one", L"o2-one");
    // Must precede the sign-in, whose expected list includes the OAuth2 callbacks.
    ASSERT_TRUE(WebServicesManagerEx::GetInstanceEx()->EnableOAuth2(kClient, true));

    ASSERT_TRUE(WebServicesSimulator::SignIn(L"alice", L"correct horse"));
    ASSERT_TRUE(WebServicesSimulator::WaitForNotifications(5000));
    EXPECT_EQ(observer.Names(),
              (std::vector<std::string>{"LoggedIn", "TokenAvailable", "TokenAvailable(ck-one)",
                                        "OAuth2TokenAvailable", "OAuth2TokenAvailable(o2-one)"}));
    // Emptied so that the next list holds the sign-out's callbacks alone.
    observer.Clear();

    ASSERT_TRUE(WebServicesSimulator::SignOut());
    ASSERT_TRUE(WebServicesSimulator::WaitForNotifications(5000));
    EXPECT_EQ(observer.Names(),
              (std::vector<std::string>{"AboutToLogout", "LoggingOut", "OAuth2TokenDiscarded",
                                        "OAuth2TokenDiscarded(o2-one)", "LoggedOut"}));
    observer.Clear();

    // A client without consumer key is named by a null pointer; the event the server raises
    // for a main-thread time-out reaches observers as its own callback.
    ASSERT_TRUE(WebServicesSimulator::RaiseNotification("TokenQueryFailed", L""));
    EXPECT_TRUE(WebServicesPrivate::RaiseEvent(kClient,
                                               WebServicesPrivateCore::EventLoginDialogTimeoutInVeDEDIdaruv));
    EXPECT_EQ(WebServicesPrivateCore::EventLoginDialogTimeoutInVeDEDIdaruv, 19);
    // An unknown event number is refused by the return value and, as the list below shows, reaches
    // no observer.
    EXPECT_FALSE(WebServicesPrivate::RaiseEvent(kClient, 99));
    // Accepted, yet it adds no name to the list below: a true result does not mean that the
    // observer records something.
    EXPECT_TRUE(WebServicesPrivate::RaiseEvent(kClient, WebServicesPrivateCore::EventUserActivity));
    EXPECT_FALSE(WebServicesSimulator::RaiseNotification("NoSuchCallback"));
    EXPECT_FALSE(WebServicesSimulator::RaiseNotification("LoggedIn", L"key"));  // has no keyed form
    ASSERT_TRUE(WebServicesSimulator::WaitForNotifications(5000));
    EXPECT_EQ(observer.Names(),
              (std::vector<std::string>{"TokenQueryFailed((null))", "LoginDialogTimeoutInVeDEDIdaruv"}));

    const auto mainThread = std::this_thread::get_id();
    observer.Clear();
    ASSERT_TRUE(WebServicesSimulator::SignIn(L"alice", L"correct horse"));
    ASSERT_TRUE(WebServicesSimulator::WaitForNotifications(5000));
    const auto events = observer.Events();
    // With no events the loop below would pass without checking a thread.
    ASSERT_FALSE(events.empty());
    for (const auto& e : events)
        EXPECT_NE(e.thread, mainThread) << e.name << " was delivered on the caller's thread";
}

// An observer whose LoggedIn blocks until released.
class BlockingObserver : public IWebServicesObserver {
public:
    // Announces its entry and then sleeps in the wait, which gives up the lock so that WaitEntered
    // and Release can take it. The count rises only after the release. Since `released` is never
    // reset, a later call would run straight through and be counted.
    void LoggedIn() override {
        std::unique_lock<std::mutex> guard(lock);
        entered = true;
        changed.notify_all();
        changed.wait(guard, [this] { return released; });
        ++calls;
    }
    // Returns at once when the callback has already entered, because the flag is tested and not
    // just the signal.
    void WaitEntered() {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [this] { return entered; });
    }
    // Setting the flag under the lock keeps the callback from missing it between testing the flag
    // and going to sleep.
    void Release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    // Atomic because the test reads it without taking the lock.
    std::atomic<int> calls{0};
};

TEST_F(StandInNotificationTest, RemoveObserverReturnsOnlyAfterTheCallbackInFlight) {
    BlockingObserver blocking;
    WebServicesManager::GetInstance()->AddObserver(&blocking);
    // A second entry would call the observer twice, and the final count of 1 would not hold.
    WebServicesManager::GetInstance()->AddObserver(&blocking);  // registered once
    ASSERT_TRUE(WebServicesSimulator::RaiseNotification("LoggedIn"));
    // Without this wait the removal could come before the callback has begun, and would have
    // nothing to wait for.
    blocking.WaitEntered();

    std::atomic<bool> removed{false};
    // Needs a thread of its own: RemoveObserver blocks until Release, which this thread still has
    // to call.
    std::thread remover([&] {
        WebServicesManager::GetInstance()->RemoveObserver(&blocking);
        removed = true;
    });
    // Gives a RemoveObserver that does not wait the time to return and set `removed`, so that the
    // check after it can notice.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(removed.load());
    blocking.Release();
    remover.join();
    EXPECT_TRUE(removed.load());

    // The removed observer must not hear this one; if it did, the count would become 2.
    ASSERT_TRUE(WebServicesSimulator::RaiseNotification("LoggedIn"));
    ASSERT_TRUE(WebServicesSimulator::WaitForNotifications(5000));
    EXPECT_EQ(blocking.calls.load(), 1);
}

TEST_F(StandInNotificationTest, DialogCallsOutsideTheMainThreadLogAnError) {
    QvTest::LogCapture capture("QvWebServices");
    // Joined at once, so both calls have finished before the messages are counted.
    std::thread([] {
        WebServicesUIPrivate::ActivateLoginDialog();
        WebServicesUIPrivate::IsLoginDialogVisible();  // allowed on any thread
    }).join();
    EXPECT_EQ(capture.Count("WebServicesUIPrivate::ActivateLoginDialog must be called on the main thread"), 1)
        << capture.Dump();
    // The wider text matches the complaint of any function, so a count of 1 shows that
    // IsLoginDialogVisible logged none.
    EXPECT_EQ(capture.Count("must be called on the main thread"), 1) << capture.Dump();
    // The same call from the main thread leaves the count at 1.
    WebServicesUIPrivate::ActivateLoginDialog();
    EXPECT_EQ(capture.Count("must be called on the main thread"), 1);
}

// Eight workers make 40 rounds each, 320 in all, on the shared client. Results that depend on
// being signed in at that moment are not asserted inside the loop.
TEST_F(StandInNotificationTest, HandlerThreadOperationsRunConcurrently) {
    ConfigureConsumerKeys(kClient, L"ck", L"o2");
    auto* manager = WebServicesManagerEx::GetInstanceEx();
    ASSERT_TRUE(manager->EnableOAuth2(kClient, true));
    ASSERT_TRUE(WebServicesSimulator::SignIn(L"alice", L"correct horse"));

    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::atomic<int> tokensSeen{0};
    std::vector<std::future<void>> workers;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is copied because the loop changes it while workers run; the other captures are
        // references to locals that outlive the workers.
        workers.push_back(std::async(std::launch::async, [&, t] {
            const QString own = QStringLiteral("worker-%1").arg(t);
            for (int i = 0; i < kRounds; ++i) {
                // Each worker adds and removes a client of its own, so the set of clients keeps
                // changing while the others use the library.
                WebServicesPrivate::AddClient(own, 100 + t, QStringLiteral("/bin/w"), QStringLiteral("W"));
                wchar_t buffer[128] = {};
                // Between a sign-out and the next sign-in there may be no token, so successes are
                // counted and not required.
                if (manager->GetAccessToken(kClient, buffer, 128, true) > 0)
                    ++tokensSeen;
                manager->RefreshToken(kClient, i % 2 == 0);
                OAuth2Token token;
                OAuth2TokenSpec spec;
                // Rounds 0, 3, 6 and so on ask for "default", the rest for "files", which mixes
                // requests for two tokens.
                spec.SetName(i % 3 == 0 ? L"default" : L"files");
                manager->GetOAuth2AccessToken(token, kClient, &spec, CountingSignData, true);
                manager->IsLoginValid(own);
                if (wchar_t* header =
                        manager->SignRequest(kClient, L"https://api.quorvane.invalid/x?a=1", nullptr, 0,
                                             HttpGet, ParseUrlQuery, L"", L"", CountingSignData))
                    FreeWebServicesMemory(header);
                if (IWebServicesMenuItem* menu = WebServicesUIPrivate::GetLoginButtonMenu("client-1")) {
                    wchar_t text[128] = {};
                    for (int k = 0; k < menu->GetSubMenuCount(); ++k)
                        menu->GetSubMenuItem(k)->GetText(text, 128);
                }
                WebServicesPrivate::GetSessionState();
                WebServicesPrivate::RemoveClient(own);
            }
        }));
    }
    // Meanwhile the sign-in changes under their feet.
    for (int i = 0; i < 10; ++i) {
        // Each pass ends with a sign-in, so the loop leaves the user signed in, as the last checks
        // expect.
        WebServicesSimulator::SignOut();
        WebServicesSimulator::SignIn(L"alice", L"correct horse");
        std::this_thread::yield();
    }
    // get() waits for the worker and rethrows an exception it ended with, so the checks below see
    // the final state.
    for (auto& w : workers)
        w.get();
    // How many rounds met a signed-in user depends on timing; only a count of zero would be wrong.
    EXPECT_GT(tokensSeen.load(), 0);
    EXPECT_TRUE(WebServicesSimulator::WaitForNotifications(10000));
    EXPECT_TRUE(manager->IsLoggedIn(kClient));
    wchar_t buffer[128] = {};
    EXPECT_GT(manager->GetAccessToken(kClient, buffer, 128, false), 0);
}

}  // namespace
}  // namespace QvWsTest
