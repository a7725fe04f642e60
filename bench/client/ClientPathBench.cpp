// qvsso-bench-client: "IsLoggedIn" from a product to the host program (qvsso-server, started
// in a private environment), measured in one run as:
//   Library            SSOClient::Call over loopback TCP, as a product makes it;
//   SignEveryRequest   the same envelope signed with the key material although the server does
//                      not verify it, sent and read on the library's own kind of connection;
//   PreparedFrame      an envelope encoded once, sent and read on such a connection: the floor
//                      of any client over TCP;
//   LibrarySocket, PreparedFrameSocket   the same two over the server's UNIX socket.
// At the end the ratios of the medians (wall time, and the CPU time of this process) are printed.
//
//   qvsso-bench-client [--server PROGRAM] [benchmark options]
#include "MedianReporter.h"
#include "bench/e2e/HostLauncher.h"
#include "client/FrameConnection.h"
#include "client/QvSSOClient.h"
#include "client/RequestEnvelope.h"
#include "crypto/ProcessCryptor.h"
#include "ipc/registry/ProcessCheck.h"
#include "ipc/transport/MessageHeader.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using Quorvane::Client::CallResult;
using Quorvane::Client::ClientOptions;
using Quorvane::Client::FrameConnection;
using Quorvane::Client::SSOClient;

namespace {

constexpr std::chrono::milliseconds kLimit{5000};

struct Setup {
    QvLoad::HostLauncher host;
    std::unique_ptr<SSOClient> client;        // loopback TCP
    std::unique_ptr<SSOClient> socketClient;  // the server's socket
    std::shared_ptr<Quorvane::WebServices::IRsaCryptor> cryptor;
};
Setup* setup = nullptr;

ClientOptions Options() {
    ClientOptions options;
    options.keyDirectory = setup->host.KeyDirectory();
    options.productName = "qvsso-bench-client";
    return options;
}

std::string SocketPath() {
    return setup->host.RuntimeFolder() + "/qvsso/qvssoserver.sock";
}

// A connection with its own hand-shake, as the library makes it (signed over TCP).
bool OpenSession(FrameConnection& connection, bool onSocket, std::string* sessionId, std::string* error) {
    const FrameConnection::Status status = onSocket ? connection.ConnectLocal(SocketPath(), kLimit, error)
                                                    : connection.Connect(setup->host.RequestPort(), kLimit, error);
    if (status != FrameConnection::Status::kOk)
        return false;
    Json::Value body(Json::objectValue);
    body["Pid"] = Json::Int64(::getpid());
    body["ProductName"] = "qvsso-bench-client";
    body["ExecutableFile"] = Quorvane::Ipc::CurrentExecutablePath();
    body["QvSSOClientVersion"] = Quorvane::Client::kClientVersion;
    std::string text;
    if (!Quorvane::Client::EncodeRequest("Handshake", "", body, Quorvane::Client::CurrentTimestamp(),
                                         onSocket ? nullptr : setup->cryptor.get(), &text, error))
        return false;
    uint32_t flag = 0;
    std::string answer;
    if (connection.Send(Quorvane::Ipc::MessageHeader::WaitForResult, text, kLimit, error) !=
            FrameConnection::Status::kOk ||
        connection.Receive(&flag, &answer, kLimit, error) != FrameConnection::Status::kOk)
        return false;
    bool result = false;
    Json::Value answerBody;
    if (!Quorvane::Client::DecodeResponse(answer, &result, &answerBody, error) || !result) {
        *error = "hand-shake refused: " + answer;
        return false;
    }
    *sessionId = answerBody["SessionId"].asString();
    return true;
}

bool RoundTrip(FrameConnection& connection, const std::string& text, std::string* error) {
    uint32_t flag = 0;
    std::string answer;
    return connection.Send(Quorvane::Ipc::MessageHeader::WaitForResult, text, kLimit, error) ==
               FrameConnection::Status::kOk &&
           connection.Receive(&flag, &answer, kLimit, error) == FrameConnection::Status::kOk &&
           !answer.empty();
}

void CallLibrary(benchmark::State& state, SSOClient& client) {
    for (auto _ : state) {
        const CallResult answer = client.Call("IsLoggedIn");
        if (!answer.ok || !answer.result) {
            state.SkipWithError(answer.error.c_str());
            break;
        }
    }
}

void BM_Library(benchmark::State& state) {
    CallLibrary(state, *setup->client);
}
BENCHMARK(BM_Library)->UseRealTime();

void BM_LibrarySocket(benchmark::State& state) {
    CallLibrary(state, *setup->socketClient);
}
BENCHMARK(BM_LibrarySocket)->UseRealTime();

void BM_SignEveryRequest(benchmark::State& state) {
    FrameConnection connection;
    std::string sessionId;
    std::string error;
    if (!OpenSession(connection, false, &sessionId, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const Json::Value body(Json::objectValue);
    for (auto _ : state) {
        std::string text;
        if (!Quorvane::Client::EncodeRequest("IsLoggedIn", sessionId, body, Quorvane::Client::CurrentTimestamp(),
                                             setup->cryptor.get(), &text, &error) ||
            !RoundTrip(connection, text, &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
}
BENCHMARK(BM_SignEveryRequest)->UseRealTime();

void PreparedFrame(benchmark::State& state, bool onSocket) {
    FrameConnection connection;
    std::string sessionId;
    std::string error;
    std::string text;
    if (!OpenSession(connection, onSocket, &sessionId, &error) ||
        !Quorvane::Client::EncodeRequest("IsLoggedIn", sessionId, Json::Value(Json::objectValue),
                                         Quorvane::Client::CurrentTimestamp(), nullptr, &text, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        if (!RoundTrip(connection, text, &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
}

void BM_PreparedFrame(benchmark::State& state) {
    PreparedFrame(state, false);
}
BENCHMARK(BM_PreparedFrame)->UseRealTime();

void BM_PreparedFrameSocket(benchmark::State& state) {
    PreparedFrame(state, true);
}
BENCHMARK(BM_PreparedFrameSocket)->UseRealTime();

std::string DefaultServerProgram() {
    std::vector<char> self(4096);
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    const std::string path = n > 0 ? std::string(self.data(), static_cast<size_t>(n)) : std::string();
    return path.substr(0, path.rfind('/') + 1) + "qvsso-server";
}

// Wall time, and this process's CPU time (the client's share of a call).
void PrintRatio(const QvBench::MedianReporter& reporter, const char* label, const std::string& a,
                const std::string& b) {
    for (const bool wall : {true, false}) {
        double x = 0;
        double y = 0;
        if (reporter.Median(a, wall, &x) && reporter.Median(b, wall, &y) && y > 0)
            std::printf("%-40s %-5s %8.2f  (%.1f us / %.1f us)\n", label, wall ? "wall" : "cpu", x / y,
                        x / 1000, y / 1000);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = DefaultServerProgram();
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc)
            program = argv[++i];
        else
            rest.push_back(argv[i]);
    }
    int restCount = static_cast<int>(rest.size());
    Setup state;
    setup = &state;
    std::string error;
    if (!state.host.Start(program, 2, false, error)) {
        std::fprintf(stderr, "qvsso-bench-client: %s\n", error.c_str());
        return 1;
    }
    // This process finds the server as a product of the same user would.
    ::setenv("QVSSO_COMMON_APPDATA", state.host.CommonFolder().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", state.host.RuntimeFolder().c_str(), 1);
    ::unsetenv("QVSSO_SOCKET");
    state.cryptor = CreateCryptorFromKeyDirectory(state.host.KeyDirectory());
    ClientOptions tcp = Options();
    tcp.loopbackOnly = true;
    state.client = std::make_unique<SSOClient>(tcp);
    state.socketClient = std::make_unique<SSOClient>(Options());
    for (SSOClient* client : {state.client.get(), state.socketClient.get()}) {
        const CallResult first = client->Connect();
        if (!first.ok) {
            std::fprintf(stderr, "qvsso-bench-client: %s\n", first.error.c_str());
            return 1;
        }
    }

    QvBench::InitializeRepeated(restCount, rest.data());
    QvBench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nratios of the medians\n");
    PrintRatio(reporter, "library / prepared frame", "BM_Library", "BM_PreparedFrame");
    PrintRatio(reporter, "signing every request / library", "BM_SignEveryRequest", "BM_Library");
    PrintRatio(reporter, "library on the socket / prepared frame there", "BM_LibrarySocket",
               "BM_PreparedFrameSocket");
    PrintRatio(reporter, "library: TCP / socket", "BM_Library", "BM_LibrarySocket");
    state.client.reset();
    state.socketClient.reset();
    state.host.Stop();
    return 0;
}
