// qvsso-bench-protocol: the request envelope (decoding an unsigned and a signed request,
// encoding a response) and the round trip of a main-thread request (handler thread -> queued
// signal -> main thread -> completion seen by the waiting handler thread), and a hand-shake
// beside many sessions.
#include "crypto/KeyMaterial.h"
#include "crypto/ProcessCryptor.h"
#include "sso/RequestEnvelope.h"
#include "sso/RequestManager.h"
#include "text/TextHelpers.h"

#include <benchmark/benchmark.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <QCoreApplication>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// The static is filled by the first call and shared afterwards, so one key pair serves the whole
// run. Decode calls this before its timed loop, which keeps key generation out of the measured
// time. The pointer is null when the temporary folder cannot be made.
std::shared_ptr<Quorvane::WebServices::IRsaCryptor> BenchCryptor() {
    static std::shared_ptr<Quorvane::WebServices::IRsaCryptor> cryptor = [] {
        char dir[] = "/tmp/qvsso-bench-protocol-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            return std::shared_ptr<Quorvane::WebServices::IRsaCryptor>();
        }
        Quorvane::Crypto::GenerateKeyMaterial(std::string(dir) + "/keys", 1024, nullptr);
        return CreateCryptorFromKeyDirectory(std::string(dir) + "/keys");
    }();
    return cryptor;
}

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// With `sign`, the signature covers the WriteJson text of the payload alone. The Authorization
// part, with its Timestamp, lies outside the signed text. Without `sign` the envelope has no
// Signature member.
std::string MakeEnvelope(const std::string& name, bool sign) {
    Json::Value payload;
    payload["MessageId"] = name;
    payload["SessionId"] = "123456789";
    payload["Body"]["UserName"] = "ann";
    payload["Body"]["DomainKey"] = "";
    Json::Value envelope;
    envelope["Authorization"]["Timestamp"] = Json::Int64(Now());
    if (sign) {
        const std::string text = Quorvane::Text::WriteJson(payload);
        // A 1024-bit RSA key gives a signature of 128 bytes, so the buffer has room to spare, and
        // only the first `length` bytes are encoded.
        uint8_t signature[512];
        size_t length = 0;
        BenchCryptor()->Sign(reinterpret_cast<const uint8_t*>(text.data()), text.size(), signature,
                             sizeof(signature), &length);
        envelope["Authorization"]["Signature"] =
            Quorvane::Text::Base64Encode(std::string(reinterpret_cast<char*>(signature), length));
    }
    envelope["Payload"] = payload;
    return Quorvane::Text::WriteJson(envelope);
}

// The envelope is made once, before the loop, while Now() is read again at every iteration. The
// stamp therefore ages during the run: three seconds in, the decoder gets a time about 3 greater
// than the Timestamp. The clock read is part of the measured time.
void Decode(benchmark::State& state, const std::string& name, bool sign) {
    const std::string text = MakeEnvelope(name, sign);
    auto cryptor = BenchCryptor();
    std::string sessionId, requestName, error;
    Json::Value body;
    for (auto _ : state) {
        const bool ok =
            DecodeRequestAt(text, Now(), &sessionId, &requestName, &body, &error, cryptor.get(), nullptr);
        if (!ok) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(body);
    }
}

void BM_DecodeUnsigned(benchmark::State& state) {
    Decode(state, "IsLoggedIn", false);
}
void BM_DecodeSigned(benchmark::State& state) {
    Decode(state, "Login", true);
}

void BM_EncodeResponse(benchmark::State& state) {
    Json::Value body;
    body["SessionId"] = "123456789";
    body["ServerVersion"] = "10.22.00.1800";
    std::string text;
    for (auto _ : state) {
        EncodeResponse(true, body, &text);
        benchmark::DoNotOptimize(text);
    }
}

// One main-thread request per iteration: a persistent "handler" thread hands a "Goodbye" for an
// unknown session over and waits for it; the benchmark's (main) thread runs the event loop
// until the handler thread has seen the completion.
void BM_MainThreadRoundTrip(benchmark::State& state) {
    RequestManager manager("bench", "bench-events");
    std::mutex mutex;
    std::condition_variable wake;
    int requested = 0, finished = 0;
    bool quit = false;
    // The handler keeps the mutex except while it waits or has a request under way. The predicate
    // is tested before sleeping, so a request counted before this thread first waits is not lost.
    std::thread handler([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return quit || requested > finished; });
            if (quit) {
                return;
            }
            // The mutex must be free during the request. The main thread takes it after each
            // processEvents, and if it blocked there it could not run the event loop that
            // completes the request, so both threads would hang.
            lock.unlock();
            bool result = false;
            Json::Value response;
            manager.HandleAsyncRequest("Goodbye", "0", "", "bench", Json::Value(), true, result, response);
            lock.lock();
            ++finished;
            wake.notify_all();
        }
    });
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++requested;
        }
        wake.notify_all();
        // The main thread polls instead of waiting on `wake`, because the request completes
        // through its own event loop. With requested at 1 and finished at 0 it goes on processing
        // events; once the handler has raised finished to 1 the iteration ends.
        for (;;) {
            QCoreApplication::processEvents();
            std::lock_guard<std::mutex> lock(mutex);
            if (finished == requested) {
                break;
            }
        }
    }
    {
        // Setting `quit` under the mutex keeps the handler from missing it between its test and
        // its sleep. The join comes before Shutdown because the handler thread uses the manager.
        std::lock_guard<std::mutex> lock(mutex);
        quit = true;
    }
    wake.notify_all();
    handler.join();
    manager.Shutdown();
}

// One hand-shake of this process on the main thread beside `range(0)` sessions of another live
// process: what the hand-shake costs as the session table grows (the ratio of the two counts is
// the figure; 1 means the table's size does not matter).
void BM_HandshakeBesideSessions(benchmark::State& state) {
    RequestManager manager("bench", "bench-events");
    const int64_t other = static_cast<int64_t>(::getppid());
    for (int64_t i = 0; i < state.range(0); ++i) {
        const std::string id = manager.NewSessionId();
        manager.ClientConnected(
            std::make_shared<ConnectedClient>(id, other, "Other", "/usr/bin/other-product", "1.0", id));
    }
    std::vector<char> exe(4096);
    const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    Json::Value body(Json::objectValue);
    body["Pid"] = Json::Int64(::getpid());
    body["ProductName"] = "Bench";
    body["ExecutableFile"] = n > 0 ? std::string(exe.data(), static_cast<size_t>(n)) : std::string("bench");
    for (auto _ : state) {
        Json::Value response;
        benchmark::DoNotOptimize(manager.HandleHandshake(body, response));
    }
    manager.Shutdown();
}

BENCHMARK(BM_DecodeUnsigned);
BENCHMARK(BM_DecodeSigned);
BENCHMARK(BM_EncodeResponse);
BENCHMARK(BM_MainThreadRoundTrip)->UseRealTime();
BENCHMARK(BM_HandshakeBesideSessions)->Arg(0)->Arg(3000);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The server's info and debug lines are not what is measured here.
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
