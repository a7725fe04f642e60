// Shared set-up of the web-services stand-in tests: a QCoreApplication on the test's main
// thread, a fresh simulated library initialised from an accounts file in a private folder,
// a registered client, a recording observer and helpers to run the main thread's event loop.
#pragma once

#include "webservices/IWebServicesObserver.h"
#include "webservices/WebServicesSimulator.h"

#include <gtest/gtest.h>

#include <QString>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace QvWsTest {

// Runs the main thread's event loop until `done` holds or `timeoutMs` passed.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);
// Runs queued main-thread work for a short moment.
void PumpBriefly();

// Accounts used by the tests: "alice"/"correct horse" (Alice Example), "bob"/"hunter2"
// (terms of service not accepted).
std::string WriteAccountsFile(const std::string& dir);

// Every callback of the chain, recorded with its name, key (or "(null)") and thread.
class RecordingObserver : public Quorvane::WebServices::IWebServicesSSOObserverPrivate {
public:
    struct Event {
        std::string name;
        std::string key;  // "" without key argument
        std::thread::id thread;
    };
    std::vector<Event> Events() const;
    std::vector<std::string> Names() const;
    void Clear();

    void LoggedIn() override { Add("LoggedIn"); }
    void LoggedOut() override { Add("LoggedOut"); }
    void AccountCreated() override { Add("AccountCreated"); }
    void TokenRefreshed() override { Add("TokenRefreshed"); }
    void ServerChanged() override { Add("ServerChanged"); }
    void AboutToLogout() override { Add("AboutToLogout"); }
    void LoggingOut() override { Add("LoggingOut"); }
    void LoginDialogTimeoutInVeDEDIdaruv() override { Add("LoginDialogTimeoutInVeDEDIdaruv"); }
    void TokenAvailable() override { Add("TokenAvailable"); }
    void OAuth2TokenAvailable() override { Add("OAuth2TokenAvailable"); }
    void OAuth2TokenRefreshed() override { Add("OAuth2TokenRefreshed"); }
    void OAuth2TokenDiscarded() override { Add("OAuth2TokenDiscarded"); }
    void TokenQueryFailed() override { Add("TokenQueryFailed"); }
    void OAuth2TokenQueryFailed() override { Add("OAuth2TokenQueryFailed"); }
    void TokenAvailable(const wchar_t* k) override { Add("TokenAvailable", k); }
    void TokenQueryFailed(const wchar_t* k) override { Add("TokenQueryFailed", k); }
    void TokenRefreshed(const wchar_t* k) override { Add("TokenRefreshed", k); }
    void OAuth2TokenAvailable(const wchar_t* k) override { Add("OAuth2TokenAvailable", k); }
    void OAuth2TokenQueryFailed(const wchar_t* k) override { Add("OAuth2TokenQueryFailed", k); }
    void OAuth2TokenRefreshed(const wchar_t* k) override { Add("OAuth2TokenRefreshed", k); }
    void OAuth2TokenDiscarded(const wchar_t* k) override { Add("OAuth2TokenDiscarded", k); }

private:
    void Add(const char* name);
    void Add(const char* name, const wchar_t* key);
    mutable std::mutex lock;
    std::vector<Event> events;
};

// A counting signing callback: fills `out` with a fixed 64-byte pattern, or fails on demand.
int CountingSignData(const char* data, int dataLen, char* out, int outCapacity, void* context);
int FailingSignData(const char* data, int dataLen, char* out, int outCapacity, void* context);
int SignDataCallCount();
std::string LastSignedData();
void ResetSignData();

class SimTest : public ::testing::Test {
protected:
    static const QString kClient;  // registered in SetUp

    void SetUp() override;
    void TearDown() override;

    std::string dir;
    std::string accountsFile;
    RecordingObserver observer;
};

}  // namespace QvWsTest
