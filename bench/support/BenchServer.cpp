/*
 * Runs a request manager inside the benchmark process and plays the product that talks to it.
 * Prepare comes first, since the accounts file, the keys and the redirected home all lie in its
 * folder; StartSimulation and then Connect follow. Connect stores the session id that Envelope
 * writes into each payload, and Measure and Call pass such envelopes straight to DispatchRequest,
 * without a socket. The environment variables and the key directory are set for the whole process,
 * so they outlast the object.
 */
#include "BenchServer.h"

#include "crypto/KeyMaterial.h"
#include "crypto/ProcessCryptor.h"
#include "sso/RequestEnvelope.h"
#include "text/TextHelpers.h"
#include "webservices/WebServicesSimulator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

BenchServer::~BenchServer() {
    Stop();
}

bool BenchServer::Prepare(const std::string& tag, std::string& error) {
    std::string pattern = "/tmp/qvsso-bench-" + tag + "-XXXXXX";
    if (!mkdtemp(&pattern[0])) {
        error = "no temporary folder";
        return false;
    }
    // `root` is set only once the folder exists, so Stop has nothing to remove after a failed
    // mkdtemp. When a later step fails, `root` is already set and Stop still clears the folder
    // away.
    root = pattern;
    for (const char* sub : {"/common", "/home"})
        mkdir((root + sub).c_str(), 0700);
    // The last argument 1 replaces values already in the environment. This has to happen before
    // Connect creates the manager, so that it starts with the private folders.
    setenv("QVSSO_COMMON_APPDATA", (root + "/common").c_str(), 1);
    setenv("HOME", (root + "/home").c_str(), 1);
    if (!Quorvane::Crypto::GenerateKeyMaterial(root + "/keys", 1024, &error))
        return false;
    // The directory is set first, then the cryptor is fetched once, so that keys that do not load
    // are reported here and not at the first signature in Envelope.
    if (!SetProcessKeyDirectory(root + "/keys") || !GetProcessCryptor()) {
        error = "the key material does not load";
        return false;
    }
    return true;
}

bool BenchServer::StartSimulation(std::string& error) {
    const std::string accounts = root + "/accounts.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Initialize is given its path. The name and password must match those passed to
    // SignIn below.
    std::ofstream(accounts)
        << "{\"users\":[{\"userName\":\"bench\",\"password\":\"bench-pw\",\"userId\":\"1\","
           "\"email\":\"bench@example.invalid\",\"firstName\":\"B\",\"lastName\":\"U\"}]}";
    if (!Quorvane::WebServices::WebServicesSimulator::Initialize(accounts, &error))
        return false;
    if (!Quorvane::WebServices::WebServicesSimulator::SignIn(L"bench", L"bench-pw")) {
        error = "the simulation's user does not sign in";
        return false;
    }
    return true;
}

bool BenchServer::Connect(std::string& error) {
    manager = std::make_unique<RequestManager>("QvSSOBenchServer", "QvSSOBenchEvents");
    Json::Value handshake(Json::objectValue), response;
    // Client and server are the same process here, so the pid and /proc/self/exe both describe the
    // running benchmark.
    handshake["Pid"] = Json::Int64(getpid());
    handshake["ProductName"] = "BenchProduct";
    handshake["ExecutableFile"] = "/proc/self/exe";
    handshake["QvSSOClientVersion"] = "1.0";
    if (!manager->HandleHandshake(handshake, response)) {
        error = "the hand-shake failed";
        return false;
    }
    sessionId = response["SessionId"].asString();
    return true;
}

// May be called more than once, as happens when a benchmark stops the server and the destructor
// does so again: the manager is null and `root` empty by then. The manager goes first, while its
// folder still exists. If the removal fails, `root` is kept and the next call tries again.
void BenchServer::Stop() {
    if (manager) {
        manager->Shutdown();
        manager.reset();
    }
    if (!root.empty()) {
        const std::string command = "rm -rf '" + root + "'";
        if (std::system(command.c_str()) != 0)
            return;
        root.clear();
    }
}

// IsSignedRequest decides by the name whether a signature is made. For an unsigned request
// `signedText` and `signature` are left untouched; for a signed one `signature` receives the raw
// bytes, not the Base64 text in the envelope.
std::string BenchServer::Envelope(const std::string& name, const Json::Value& body, std::string* signedText,
                                  std::string* signature) const {
    Json::Value payload(Json::objectValue);
    payload["MessageId"] = name;
    payload["SessionId"] = sessionId;
    payload["Body"] = body;
    Json::Value envelope(Json::objectValue);
    envelope["Authorization"]["Timestamp"] = Json::Int64(Now());
    if (IsSignedRequest(name)) {
        const std::string text = Quorvane::Text::WriteJson(payload);
        uint8_t bytes[512];
        size_t length = 0;
        GetProcessCryptor()->Sign(reinterpret_cast<const uint8_t*>(text.data()), text.size(), bytes,
                                  sizeof bytes, &length);
        const std::string signatureBytes(reinterpret_cast<char*>(bytes), length);
        envelope["Authorization"]["Signature"] = Quorvane::Text::Base64Encode(signatureBytes);
        if (signedText != nullptr)
            *signedText = text;
        if (signature != nullptr)
            *signature = signatureBytes;
    }
    envelope["Payload"] = payload;
    return Quorvane::Text::WriteJson(envelope);
}

void BenchServer::Measure(benchmark::State& state, const std::string& name, const Json::Value& body) {
    const std::string text = Envelope(name, body);
    const std::vector<char> request(text.begin(), text.end());
    std::vector<char> response;
    for (auto _ : state) {
        // Emptied each time so that the check below cannot take the previous iteration's answer
        // for a new one.
        response.clear();
        if (!manager->DispatchRequest(request, true, response) || response.empty()) {
            state.SkipWithError("request failed");
            break;
        }
        benchmark::DoNotOptimize(response.data());
    }
}

// False means a failed dispatch, an answer that does not parse, or a Result that is false or
// absent. In the last case `answerBody` has already been replaced by the answer's Body, which is
// null if there was none.
bool BenchServer::Call(const std::string& name, const Json::Value& body, Json::Value& answerBody) {
    const std::string text = Envelope(name, body);
    std::vector<char> response;
    if (!manager->DispatchRequest(std::vector<char>(text.begin(), text.end()), true, response))
        return false;
    Json::Value answer;
    if (!Quorvane::Text::ParseJson(std::string(response.begin(), response.end()), answer))
        return false;
    answerBody = answer["Body"];
    return answer["Result"].asBool();
}
