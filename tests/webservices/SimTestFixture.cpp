// Shared set-up of the web-services stand-in tests.
#include "SimTestFixture.h"

#include "TestEnvironment.h"
#include "webservices/WebServicesManager.h"
#include "webservices/WebServicesPrivate.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <cstring>
#include <fstream>

namespace QvWsTest {

namespace {

// The application object lives on the thread that runs main(), as a host's does.
class AppEnvironment : public ::testing::Environment {
public:
    void SetUp() override { app = new QCoreApplication(argc, argv); }
    void TearDown() override {
        // Resets the library while the application object still exists, since the library delivers
        // work through the main thread's event loop.
        Quorvane::WebServices::WebServicesSimulator::Reset();
        delete app;
        app = nullptr;
    }

private:
    // QCoreApplication keeps references to argc and argv, so they are members that outlive `app`
    // instead of locals of SetUp.
    int argc = 1;
    char name[16] = "qvws_test";
    char* argv[2] = {name, nullptr};
    QCoreApplication* app = nullptr;
};

// The comma expression exists for its side effect: it registers the environment during static
// initialisation, before main() runs the tests. GoogleTest takes ownership of the object.
const bool registered = (::testing::AddGlobalTestEnvironment(new AppEnvironment), true);

// Guards the two variables below, whichever thread the signing callback is called on.
std::mutex signLock;
int signCalls = 0;
std::string lastSigned;

}  // namespace

const QString SimTest::kClient = QStringLiteral("client-1");

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the time, so one that already holds succeeds without running
    // any event, and one met by the last round still counts.
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        // The 10 ms are an upper limit. The call returns once nothing is pending, so `done` is
        // tested again soon.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

void PumpBriefly() {
    // Takes about 25 ms at most, and far less when the queue is empty. Several rounds let work
    // queued by earlier work run too.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

std::string WriteAccountsFile(const std::string& dir) {
    const std::string path = dir + "/accounts.json";
    std::ofstream out(path);
    // Tests lean on these values: they advance the clock past the lifetimes and need bob's terms
    // to be unaccepted. SetUp expects Initialize to succeed despite the entry with an empty
    // userName.
    out << R"({"tokenLifetime": 3600, "loginLifetime": 86400, "users": [
      {"userName": "alice", "password": "correct horse", "userId": "U-1001", "email": "alice@example.invalid",
       "firstName": "Alice", "lastName": "Example", "domainKey": "example-domain"},
      {"userName": "bob", "password": "hunter2", "userId": "U-1002", "email": "bob@example.invalid",
       "firstName": "Bob", "lastName": "Builder", "tosAccepted": false},
      {"userName": "", "password": "skipped"}
    ]})";
    return path;
}

std::vector<RecordingObserver::Event> RecordingObserver::Events() const {
    // Hands out a copy made under the lock, so a caller can walk through it while another thread
    // adds events.
    std::lock_guard<std::mutex> guard(lock);
    return events;
}

std::vector<std::string> RecordingObserver::Names() const {
    std::vector<std::string> names;
    // An event without a key gives "TokenRefreshed", one with a null key "TokenRefreshed((null))".
    // An empty key looks the same as no key.
    for (const Event& e : Events())
        names.push_back(e.key.empty() ? e.name : e.name + "(" + e.key + ")");
    return names;
}

void RecordingObserver::Clear() {
    std::lock_guard<std::mutex> guard(lock);
    events.clear();
}

void RecordingObserver::Add(const char* name) {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back({name, std::string(), std::this_thread::get_id()});
}

void RecordingObserver::Add(const char* name, const wchar_t* key) {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back({name, key == nullptr ? "(null)" : QString::fromWCharArray(key).toStdString(),
                      std::this_thread::get_id()});
}

int CountingSignData(const char* data, int dataLen, char* out, int outCapacity, void*) {
    // Refused calls return before the counter and so are not counted. The fixed result needs 64
    // bytes of room.
    if (data == nullptr || dataLen < 0 || outCapacity < 64)
        return -1;
    std::lock_guard<std::mutex> guard(signLock);
    ++signCalls;
    lastSigned.assign(data, static_cast<size_t>(dataLen));
    std::memset(out, 0x5A, 64);
    return 64;
}

int FailingSignData(const char*, int, char*, int, void*) {
    std::lock_guard<std::mutex> guard(signLock);
    // Failed attempts count too, so SignDataCallCount gives the total over both callbacks. The
    // last signed data is left as it was.
    ++signCalls;
    return -1;
}

int SignDataCallCount() {
    std::lock_guard<std::mutex> guard(signLock);
    return signCalls;
}

std::string LastSignedData() {
    std::lock_guard<std::mutex> guard(signLock);
    return lastSigned;
}

void ResetSignData() {
    std::lock_guard<std::mutex> guard(signLock);
    signCalls = 0;
    lastSigned.clear();
}

void SimTest::SetUp() {
    using namespace Quorvane::WebServices;
    // Drops whatever an earlier test left in the library before new files are set up.
    WebServicesSimulator::Reset();
    ResetSignData();
    dir = QvTest::MakeTempDir("webservices");
    accountsFile = WriteAccountsFile(dir);
    std::string error;
    ASSERT_TRUE(WebServicesSimulator::Initialize(accountsFile, &error)) << error;
    ASSERT_TRUE(WebServicesManager::IsInitialized());
    ASSERT_TRUE(WebServicesPrivate::AddClient(kClient, 4242, QStringLiteral("/opt/product/bin/product"),
                                              QStringLiteral("Product")));
    WebServicesManager::GetInstance()->AddObserver(&observer);
}

void SimTest::TearDown() {
    using namespace Quorvane::WebServices;
    // The library was given the address of a fixture member, so the observer is removed before the
    // fixture is destroyed. Queued main-thread work then runs out before the library is reset.
    WebServicesManager::GetInstance()->RemoveObserver(&observer);
    PumpBriefly();
    WebServicesSimulator::Reset();
}

}  // namespace QvWsTest
