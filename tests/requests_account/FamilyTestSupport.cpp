/*
 * Starts one simulated library and one process cryptor for the whole test process, and drives
 * request executors against them. A test calls ResetLibrary, which triggers the one-time start
 * through KeyDirectory, then SignIn if it needs a user, and then ExpectAnswer or ExpectRejected,
 * which reach the executor through Run. The simulator's call log is shared by the whole process,
 * so a test that skips the reset sees what earlier tests left. ResetLibrary and SignIn clear that
 * log last, which leaves only the request's own calls to compare.
 */
#include "FamilyTestSupport.h"

#include "crypto/KeyMaterial.h"
#include "crypto/ProcessCryptor.h"
#include "sso/requests/RequestTable.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"
#include "text/TextHelpers.h"
#include "webservices/WebServicesManager.h"
#include "webservices/WebServicesPrivate.h"
#include "webservices/WebServicesSimulator.h"

#include <gtest/gtest.h>

#include <QString>

#include <fstream>
#include <sstream>

using Quorvane::WebServices::WebServicesSimulator;

namespace FamilyTest {

namespace {

// Failures are reported with EXPECT because ASSERT needs a function returning void; the key
// directory is returned even after a failure.
std::string StartOnce() {
    const std::string keys = QvTest::MakeTempDir("family-keys");
    std::string error;
    EXPECT_TRUE(Quorvane::Crypto::GenerateKeyMaterial(keys, 1024, &error)) << error;
    EXPECT_TRUE(SetProcessKeyDirectory(keys));

    const std::string accounts = QvTest::MakeTempDir("family-accounts") + "/accounts.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Initialize reads it.
    std::ofstream(accounts) << R"({"users": [{"userName": ")" << kUserName << R"(", "password": ")"
                            << kPassword
                            << R"(", "userId": "U-1815", "email": "ada@example.invalid", "firstName": "Ada",
                                "lastName": "Lovelace", "domainKey": "corp", "storageTotal": )"
                            << kStorageTotal << R"(, "storageUsed": )" << kStorageUsed << "}]}";
    EXPECT_TRUE(WebServicesSimulator::Initialize(accounts, &error)) << error;
    return keys;
}

}  // namespace

const std::string& KeyDirectory() {
    // A function-local static runs StartOnce on the first call only, so later resets keep the same
    // keys.
    static const std::string keys = StartOnce();
    return keys;
}

void ResetLibrary() {
    KeyDirectory();
    WebServicesSimulator::ClearForcedResults();
    WebServicesSimulator::SignOut();
    // Removed first so that AddClient registers the key anew; the result is ignored because the
    // first reset has no client to remove.
    Quorvane::WebServices::WebServicesPrivate::RemoveClient(kClientKey);
    ASSERT_TRUE(Quorvane::WebServices::WebServicesPrivate::AddClient(kClientKey, 4242,
                                                                     "/opt/product/bin/product", "Product"));
    Quorvane::WebServices::WebServicesManager::SetSupportFileSearchPaths(L"");
    WebServicesSimulator::ClearCalls();
}

void SignIn() {
    // A failed ASSERT leaves only SignIn; the calling test goes on.
    ASSERT_TRUE(
        WebServicesSimulator::SignIn(QString(kUserName).toStdWString(), QString(kPassword).toStdWString()));
    WebServicesSimulator::ClearCalls();
}

Json::Value Parse(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(Quorvane::Text::ParseJson(text, value)) << text;
    return value;
}

std::string Write(const Json::Value& value) {
    return Quorvane::Text::WriteJson(value);
}

bool Run(const std::string& name, const Json::Value& body, Json::Value& response) {
    Quorvane::SSO::RequestExecutor executor = Quorvane::SSO::FindRequestExecutor(name);
    EXPECT_NE(executor, nullptr) << name;
    // EXPECT does not stop the function, so this return keeps a null executor from being called.
    if (executor == nullptr) {
        return false;
    }
    return executor(QString(kClientKey), body, response);
}

std::vector<Call> Calls() {
    std::vector<Call> calls;
    for (const auto& call : WebServicesSimulator::GetCalls()) {
        calls.push_back({call.name, call.args});
    }
    return calls;
}

std::string Describe(const std::vector<Call>& calls) {
    std::ostringstream text;
    for (const Call& call : calls) {
        text << call.name << "(";
        for (size_t i = 0; i < call.args.size(); ++i) {
            text << (i ? ", " : "") << call.args[i];
        }
        text << ") ";
    }
    return text.str();
}

void ExpectAnswer(const std::string& name, const std::string& body, bool result, const std::string& response,
                  const std::vector<Call>& calls) {
    Json::Value answer;
    EXPECT_EQ(Run(name, Parse(body), answer), result);
    // Both sides pass through the same writer, so spacing in the expected text does not matter,
    // and "null" matches an answer the executor left untouched.
    EXPECT_EQ(Write(answer), Write(Parse(response)));
    const std::vector<Call> recorded = Calls();
    EXPECT_EQ(recorded, calls) << Describe(recorded);
}

void ExpectRejected(const Rejected& request) {
    SCOPED_TRACE(std::string(request.name) + " " + request.body);
    QvTest::LogCapture log;
    Json::Value response;
    EXPECT_FALSE(Run(request.name, Parse(request.body), response));
    EXPECT_TRUE(response.isNull());
    EXPECT_TRUE(Calls().empty()) << Describe(Calls());
    EXPECT_TRUE(log.Contains(std::string("Request ") + request.name + " rejected: ")) << log.Dump();
}

}  // namespace FamilyTest
