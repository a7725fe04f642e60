// qvsso-bench-path: the in-process request path, RequestManager::DispatchRequest (DecodeRequest,
// session look-up, executor, EncodeResponse) for an unsigned request ("IsLoggedIn") and a
// signed one ("GetProxyAuthentication", for which the library asks the server for one RSA
// signature through the signing callback, as it does for most signed requests), beside the parts
// no implementation can avoid, measured in the same run: parsing the same envelope and writing
// it back with JsonCpp's styled writer, plus one RSA signature verification for the signed
// request. At the end the ratio of each path to its parts is printed (medians of the
// repetitions). Runs against the simulated web-services library with a user signed in.
// The unsigned path runs once more with its two Info lines logged, to log4cplus's console
// appender on standard error (a file here) and to the host's default log file, and what each
// adds to a request is printed too.
#include "BenchServer.h"
#include "MedianReporter.h"
#include "crypto/ProcessCryptor.h"
#include "host/HostLogging.h"
#include "text/TextHelpers.h"
#include "webservices/WebServicesSimulator.h"

#include <benchmark/benchmark.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using Quorvane::WebServices::WebServicesSimulator;

namespace {

struct Fixture {
    BenchServer server;
    bool ready = false;
};

Fixture& State() {
    static Fixture fixture;
    return fixture;
}

Json::Value ProxyBody();

bool SetUp() {
    Fixture& f = State();
    std::string error;
    if (!f.server.Prepare("path", error)) {
        std::fprintf(stderr, "set-up: %s\n", error.c_str());
        return false;
    }
    if (!f.server.StartSimulation(error)) {
        std::fprintf(stderr, "web services: %s\n", error.c_str());
        return false;
    }
    if (!f.server.Connect(error)) {
        std::fprintf(stderr, "set-up: %s\n", error.c_str());
        return false;
    }
    // The signed request reads these back.
    Json::Value proxy = ProxyBody();
    proxy["UserName"] = "proxy-user";
    proxy["Password"] = "proxy-pw";
    Json::Value answer;
    if (!f.server.Call("SetProxyAuthentication", proxy, answer))
        return false;
    f.ready = true;
    return true;
}

Json::Value ProxyBody() {
    Json::Value body(Json::objectValue);
    body["HostName"] = "proxy.example.invalid";
    body["Port"] = 8080;
    return body;
}

void Path(benchmark::State& state, const std::string& name, const Json::Value& body) {
    if (!State().ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    State().server.Measure(state, name, body);
}

// `librarySign`: one RSA signature more, made with the private key, as the library asks for one
// through the signing callback while it serves the signed request.
void Parts(benchmark::State& state, const std::string& name, const Json::Value& body, bool sign,
           bool librarySign = false) {
    if (!State().ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::string signedText, signature;
    const std::string text = State().server.Envelope(name, body, &signedText, &signature);
    auto cryptor = GetProcessCryptor();
    for (auto _ : state) {
        Json::Value parsed;
        Quorvane::Text::ParseJson(text, parsed);
        std::string written = Quorvane::Text::WriteJson(parsed);
        benchmark::DoNotOptimize(written.data());
        if (sign && !cryptor->Verify(reinterpret_cast<const uint8_t*>(signedText.data()), signedText.size(),
                                     reinterpret_cast<const uint8_t*>(signature.data()), signature.size())) {
            state.SkipWithError("verify failed");
            break;
        }
        if (librarySign) {
            uint8_t bytes[512];
            size_t length = 0;
            cryptor->Sign(reinterpret_cast<const uint8_t*>(signedText.data()), signedText.size(), bytes,
                          sizeof bytes, &length);
            benchmark::DoNotOptimize(bytes);
        }
    }
}

void BM_PathUnsigned(benchmark::State& state) {
    Path(state, "IsLoggedIn", Json::Value(Json::objectValue));
}
// Info and above logged for the life of the object, as the host logs them: to the console
// appender on standard error (pointed at a file meanwhile), or with the host's default
// configuration to its log file. Back to Warn and no appender at the end.
class InfoLogging {
public:
    enum class Kind { kConsole, kHostLogFile };
    explicit InfoLogging(Kind kind) {
        log4cplus::Logger root = log4cplus::Logger::getRoot();
        root.removeAllAppenders();
        if (kind == Kind::kHostLogFile) {
            std::string used, error;
            ok = ConfigureHostLogging("", State().server.Root() + "/host.log", used, error);
            return;
        }
        savedError = ::dup(STDERR_FILENO);
        const int file = ::open((State().server.Root() + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ok = savedError >= 0 && file >= 0 && ::dup2(file, STDERR_FILENO) >= 0;
        if (file >= 0)
            ::close(file);
        log4cplus::SharedAppenderPtr console(new log4cplus::ConsoleAppender(true, true));
        console->setLayout(std::make_unique<log4cplus::PatternLayout>("%D{%Y-%m-%d %H:%M:%S.%q} %-5p [%c] %m%n"));
        root.addAppender(console);
        root.setLogLevel(log4cplus::INFO_LOG_LEVEL);
    }
    ~InfoLogging() {
        log4cplus::Logger root = log4cplus::Logger::getRoot();
        root.removeAllAppenders();
        root.setLogLevel(log4cplus::WARN_LOG_LEVEL);
        if (savedError >= 0) {
            ::dup2(savedError, STDERR_FILENO);
            ::close(savedError);
        }
    }
    bool ok = false;

private:
    int savedError = -1;
};

void PathLogged(benchmark::State& state, InfoLogging::Kind kind) {
    InfoLogging logging(kind);
    if (!logging.ok) {
        state.SkipWithError("cannot configure the logging");
        return;
    }
    Path(state, "IsLoggedIn", Json::Value(Json::objectValue));
}
void BM_PathUnsignedInfoConsole(benchmark::State& state) {
    PathLogged(state, InfoLogging::Kind::kConsole);
}
void BM_PathUnsignedInfoLogFile(benchmark::State& state) {
    PathLogged(state, InfoLogging::Kind::kHostLogFile);
}
void BM_PartsUnsigned(benchmark::State& state) {
    Parts(state, "IsLoggedIn", Json::Value(Json::objectValue), false);
}
void BM_PathSigned(benchmark::State& state) {
    Path(state, "GetProxyAuthentication", ProxyBody());
}
void BM_PartsSigned(benchmark::State& state) {
    Parts(state, "GetProxyAuthentication", ProxyBody(), true);
}
void BM_PartsSignedWithLibrarySign(benchmark::State& state) {
    Parts(state, "GetProxyAuthentication", ProxyBody(), true, true);
}

// The ratios use CPU time, which other processes on the machine disturb less than wall time.
void PrintDifference(const QvBench::MedianReporter& reporter, const char* label, const char* with,
                     const char* without) {
    double a = 0;
    double b = 0;
    if (reporter.Median(with, false, &a) && reporter.Median(without, false, &b))
        std::printf("%s: %.2f us (CPU time, medians: %.2f us against %.2f us)\n", label, (a - b) / 1000.0,
                    a / 1000.0, b / 1000.0);
}

void PrintRatio(const QvBench::MedianReporter& reporter, const char* label, const char* path,
                const char* parts) {
    double a = 0;
    double b = 0;
    if (reporter.Median(path, false, &a) && reporter.Median(parts, false, &b) && b > 0)
        std::printf("%s: path %.2f us, parts %.2f us (CPU time, medians), ratio %.2f\n", label, a / 1000.0,
                    b / 1000.0, a / b);
}

}  // namespace

BENCHMARK(BM_PathUnsigned);
BENCHMARK(BM_PathUnsignedInfoConsole);
BENCHMARK(BM_PathUnsignedInfoLogFile);
BENCHMARK(BM_PartsUnsigned);
BENCHMARK(BM_PathSigned);
BENCHMARK(BM_PartsSigned);
BENCHMARK(BM_PartsSignedWithLibrarySign);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The server's info lines are not what is measured here.
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    QvBench::InitializeRepeated(argc, argv);
    if (!SetUp())
        std::fprintf(stderr, "qvsso-bench-path: set-up failed\n");
    QvBench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatio(reporter, "unsigned request (IsLoggedIn)", "BM_PathUnsigned", "BM_PartsUnsigned");
    PrintRatio(reporter, "signed request (GetProxyAuthentication)", "BM_PathSigned", "BM_PartsSigned");
    PrintRatio(reporter, "signed request, with the library's own signature among the parts", "BM_PathSigned",
               "BM_PartsSignedWithLibrarySign");
    PrintDifference(reporter, "two Info lines per request, console appender on standard error",
                    "BM_PathUnsignedInfoConsole", "BM_PathUnsigned");
    PrintDifference(reporter, "two Info lines per request, the host's log file", "BM_PathUnsignedInfoLogFile",
                    "BM_PathUnsigned");
    benchmark::Shutdown();
    State().server.Stop();
    WebServicesSimulator::Reset();
    return 0;
}
