// Fuzz target: one product message through RequestManager::DispatchRequest (DecodeRequest, the
// session look-up, the request table, the executors and EncodeResponse) against the simulated
// web-services library. The first input byte selects repairs that let mutated envelopes get
// past the checks a fuzzer cannot pass by chance: a current timestamp, a valid signature over
// the payload, the session id of a product that shook hands, a signed-in user. The rest is the
// envelope text. Every input gets a fresh library state and request manager, so a crash
// reproduces from its input alone.
//
// The message is dispatched on a worker thread (a request handler thread) while this thread
// runs the Qt event loop (the host's main thread). Whatever the message, a response that is
// produced must be a response envelope whose "Result" is the dispatcher's result.
#include "crypto/KeyMaterial.h"
#include "crypto/ProcessCryptor.h"
#include "fuzz/FuzzSupport.h"
#include "ipc/registry/ProcessCheck.h"
#include "sso/RequestEnvelope.h"
#include "sso/RequestManager.h"
#include "text/TextHelpers.h"
#include "webservices/WebServicesSimulator.h"

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using Quorvane::WebServices::WebServicesSimulator;

namespace {

constexpr uint8_t kRefreshTimestamp = 0x01;
constexpr uint8_t kSign = 0x02;
constexpr uint8_t kUseSession = 0x04;
constexpr uint8_t kWaitForResult = 0x08;
constexpr uint8_t kSignIn = 0x10;

constexpr const char* kUser = "ann";
constexpr const wchar_t* kUserWide = L"ann";
constexpr const wchar_t* kPasswordWide = L"fuzz-pw-123";

std::string accountsFile;

[[noreturn]] void Fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "dispatch invariant broken: %s\n%s\n", what, text.c_str());
    std::abort();
}

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Applies the repairs of `mode` to an envelope that parses as an object; other texts go as
// they are.
std::string Repair(const std::string& text, uint8_t mode, const std::string& sessionId) {
    if ((mode & (kRefreshTimestamp | kSign | kUseSession)) == 0)
        return text;
    Json::Value envelope;
    if (!Quorvane::Text::ParseJson(text, envelope) || !envelope.isObject())
        return text;
    Json::Value& authorization = envelope["Authorization"];
    if (!authorization.isObject())
        authorization = Json::Value(Json::objectValue);
    Json::Value& payload = envelope["Payload"];
    if ((mode & kUseSession) && payload.isObject())
        payload["SessionId"] = sessionId;
    if (mode & kRefreshTimestamp)
        authorization["Timestamp"] = Json::Int64(Now());
    if (mode & kSign) {
        const std::string signedText = Quorvane::Text::WriteJson(payload);
        uint8_t signature[512];
        size_t length = 0;
        if (GetProcessCryptor()->Sign(reinterpret_cast<const uint8_t*>(signedText.data()), signedText.size(),
                                      signature, sizeof signature, &length))
            authorization["Signature"] =
                Quorvane::Text::Base64Encode(std::string(reinterpret_cast<const char*>(signature), length));
    }
    return Quorvane::Text::WriteJson(envelope);
}

void CheckResponse(bool result, const std::vector<char>& response) {
    if (response.empty())
        return;
    const std::string text(response.begin(), response.end());
    Json::Value envelope;
    if (!Quorvane::Text::ParseJson(text, envelope) || !envelope.isObject())
        Fail("response is not a JSON object", text);
    if (envelope["Type"] != "response" || !envelope["Result"].isBool() || envelope["Body"].isNull())
        Fail("response envelope", text);
    if (envelope["Result"].asBool() != result)
        Fail("response Result differs from the dispatcher's result", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    QvFuzz::InitEnvironment();
    static int appArgc = 1;
    static char* appArgv[] = {(*argc > 0 ? (*argv)[0] : const_cast<char*>("fuzz_request_dispatch")), nullptr};
    new QCoreApplication(appArgc, appArgv);

    std::string error;
    if (!Quorvane::Crypto::GenerateKeyMaterial(GetProcessKeyDirectory(), 1024, &error))
        Fail("key material", error);
    if (!GetProcessCryptor())
        Fail("process cryptor", "");
    accountsFile = QvFuzz::Root() + "/accounts.json";
    std::ofstream(accountsFile) << "{\"users\":[{\"userName\":\"" << kUser
                                << "\",\"password\":\"fuzz-pw-123\",\"userId\":\"1001\",\"email\":"
                                   "\"ann@example.com\",\"firstName\":\"Ann\",\"lastName\":\"Lee\"}]}";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QvFuzz::InputReader input(data, size);
    const uint8_t mode = input.Byte();
    const std::string text = input.Rest();

    WebServicesSimulator::Reset();
    std::remove(WebServicesSimulator::GetStateFile().c_str());
    std::string error;
    if (!WebServicesSimulator::Initialize(accountsFile, &error))
        Fail("simulator", error);
    std::remove(WebServicesSimulator::GetStateFile().c_str());
    if (mode & kSignIn)
        WebServicesSimulator::SignIn(kUserWide, kPasswordWide);

    auto manager = std::make_shared<RequestManager>("QvSSOFuzzServer", "QvSSOFuzzEvents");
    // Main-thread requests and dialogs give up quickly; nobody answers a dialog here.
    manager->SetAsyncTimeLimits(1000, 200);
    Json::Value handshake(Json::objectValue), handshakeResponse;
    handshake["Pid"] = Json::Int64(::getpid());
    handshake["ProductName"] = "FuzzProduct";
    handshake["ExecutableFile"] = Quorvane::Ipc::CurrentExecutablePath();
    handshake["QvSSOClientVersion"] = "1.0";
    if (!manager->HandleHandshake(handshake, handshakeResponse))
        Fail("handshake", "");
    const std::string message = Repair(text, mode, handshakeResponse["SessionId"].asString());

    std::atomic<bool> done{false};
    bool result = false;
    std::vector<char> response;
    std::thread handler([&] {
        result = manager->DispatchRequest(std::vector<char>(message.begin(), message.end()),
                                          (mode & kWaitForResult) != 0, response);
        done = true;
    });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    handler.join();
    CheckResponse(result, response);

    // Whatever the request left behind (open dialogs, parked or queued requests) ends here.
    manager->Shutdown();
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    manager.reset();
    WebServicesSimulator::Reset();
    return 0;
}
