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
#include "crypto/KeyMaterial.h"
#include "crypto/ProcessCryptor.h"
#include "host/HostLogging.h"
#include "sso/RequestManager.h"
#include "text/TextHelpers.h"
#include "webservices/WebServicesSimulator.h"

#include <benchmark/benchmark.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using Quorvane::WebServices::WebServicesSimulator;

namespace {

struct Fixture {
    std::string root;
    std::unique_ptr<RequestManager> manager;
    std::string sessionId;
    bool ready = false;
};

Fixture& State() {
    static Fixture fixture;
    return fixture;
}

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string Envelope(const std::string& name, const Json::Value& body, bool sign, std::string* signedText,
                     std::string* signature);
Json::Value ProxyBody();

bool SetUp() {
    Fixture& f = State();
    char dir[] = "/tmp/qvsso-bench-path-XXXXXX";
    if (!mkdtemp(dir))
        return false;
    f.root = dir;
    for (const char* sub : {"/common", "/home"})
        mkdir((f.root + sub).c_str(), 0700);
    setenv("QVSSO_COMMON_APPDATA", (f.root + "/common").c_str(), 1);
    setenv("HOME", (f.root + "/home").c_str(), 1);
    std::string error;
    if (!Quorvane::Crypto::GenerateKeyMaterial(f.root + "/keys", 1024, &error) ||
        !SetProcessKeyDirectory(f.root + "/keys") || !GetProcessCryptor()) {
        std::fprintf(stderr, "key material: %s\n", error.c_str());
        return false;
    }
    const std::string accounts = f.root + "/accounts.json";
    std::ofstream(accounts)
        << "{\"users\":[{\"userName\":\"bench\",\"password\":\"bench-pw\",\"userId\":\"1\","
           "\"email\":\"bench@example.invalid\",\"firstName\":\"B\",\"lastName\":\"U\"}]}";
    if (!WebServicesSimulator::Initialize(accounts, &error) ||
        !WebServicesSimulator::SignIn(L"bench", L"bench-pw")) {
        std::fprintf(stderr, "web services: %s\n", error.c_str());
        return false;
    }
    f.manager = std::make_unique<RequestManager>("QvSSOBenchServer", "QvSSOBenchEvents");
    Json::Value handshake(Json::objectValue), response;
    handshake["Pid"] = Json::Int64(getpid());
    handshake["ProductName"] = "BenchProduct";
    handshake["ExecutableFile"] = "/proc/self/exe";
    handshake["QvSSOClientVersion"] = "1.0";
    if (!f.manager->HandleHandshake(handshake, response))
        return false;
    f.sessionId = response["SessionId"].asString();
    // The signed request reads these back.
    Json::Value proxy = ProxyBody();
    proxy["UserName"] = "proxy-user";
    proxy["Password"] = "proxy-pw";
    std::string signedText, signature;
    const std::string text = Envelope("SetProxyAuthentication", proxy, true, &signedText, &signature);
    std::vector<char> answer;
    if (!f.manager->DispatchRequest(std::vector<char>(text.begin(), text.end()), true, answer))
        return false;
    f.ready = true;
    return true;
}

// The envelope a product sends: the payload signed (when `sign`) over its WriteJson text.
std::string Envelope(const std::string& name, const Json::Value& body, bool sign, std::string* signedText,
                     std::string* signature) {
    Json::Value payload(Json::objectValue);
    payload["MessageId"] = name;
    payload["SessionId"] = State().sessionId;
    payload["Body"] = body;
    Json::Value envelope(Json::objectValue);
    envelope["Authorization"]["Timestamp"] = Json::Int64(Now());
    if (sign) {
        *signedText = Quorvane::Text::WriteJson(payload);
        uint8_t bytes[512];
        size_t length = 0;
        GetProcessCryptor()->Sign(reinterpret_cast<const uint8_t*>(signedText->data()), signedText->size(),
                                  bytes, sizeof bytes, &length);
        *signature = std::string(reinterpret_cast<char*>(bytes), length);
        envelope["Authorization"]["Signature"] = Quorvane::Text::Base64Encode(*signature);
    }
    envelope["Payload"] = payload;
    return Quorvane::Text::WriteJson(envelope);
}

Json::Value ProxyBody() {
    Json::Value body(Json::objectValue);
    body["HostName"] = "proxy.example.invalid";
    body["Port"] = 8080;
    return body;
}

void Path(benchmark::State& state, const std::string& name, const Json::Value& body, bool sign) {
    if (!State().ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::string signedText, signature;
    const std::string text = Envelope(name, body, sign, &signedText, &signature);
    const std::vector<char> request(text.begin(), text.end());
    std::vector<char> response;
    for (auto _ : state) {
        response.clear();
        const bool result = State().manager->DispatchRequest(request, true, response);
        if (!result || response.empty()) {
            state.SkipWithError("request failed");
            break;
        }
        benchmark::DoNotOptimize(response.data());
    }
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
    const std::string text = Envelope(name, body, sign, &signedText, &signature);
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
    Path(state, "IsLoggedIn", Json::Value(Json::objectValue), false);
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
            ok = ConfigureHostLogging("", State().root + "/host.log", used, error);
            return;
        }
        savedError = ::dup(STDERR_FILENO);
        const int file = ::open((State().root + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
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
    Path(state, "IsLoggedIn", Json::Value(Json::objectValue), false);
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
    Path(state, "GetProxyAuthentication", ProxyBody(), true);
}
void BM_PartsSigned(benchmark::State& state) {
    Parts(state, "GetProxyAuthentication", ProxyBody(), true);
}
void BM_PartsSignedWithLibrarySign(benchmark::State& state) {
    Parts(state, "GetProxyAuthentication", ProxyBody(), true, true);
}

// Keeps the median of each benchmark's repetitions for the ratios printed at the end. The
// ratios use CPU time, which other processes on the machine disturb less than wall time.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[run.run_name.function_name] = run.GetAdjustedCPUTime();
        }
    }
    void Difference(const char* label, const char* with, const char* without) {
        if (medians.count(with) && medians.count(without))
            std::printf("%s: %.2f us (CPU time, medians: %.2f us against %.2f us)\n", label,
                        (medians[with] - medians[without]) / 1000.0, medians[with] / 1000.0,
                        medians[without] / 1000.0);
    }
    void Ratio(const char* label, const char* path, const char* parts) {
        if (medians.count(path) && medians.count(parts) && medians[parts] > 0)
            std::printf("%s: path %.2f us, parts %.2f us (CPU time, medians), ratio %.2f\n", label,
                        medians[path] / 1000.0, medians[parts] / 1000.0, medians[path] / medians[parts]);
    }

private:
    std::map<std::string, double> medians;
};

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
    // Repetitions in random order, so that a disturbance of the machine spreads over all
    // benchmarks instead of shifting one of them; arguments given on the command line win.
    std::vector<char*> args{argv[0]};
    char repetitions[] = "--benchmark_repetitions=12";
    char interleaving[] = "--benchmark_enable_random_interleaving=true";
    char aggregates[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.end(), {repetitions, interleaving, aggregates});
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (!SetUp())
        std::fprintf(stderr, "qvsso-bench-path: set-up failed\n");
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Ratio("unsigned request (IsLoggedIn)", "BM_PathUnsigned", "BM_PartsUnsigned");
    reporter.Ratio("signed request (GetProxyAuthentication)", "BM_PathSigned", "BM_PartsSigned");
    reporter.Ratio("signed request, with the library's own signature among the parts", "BM_PathSigned",
                   "BM_PartsSignedWithLibrarySign");
    reporter.Difference("two Info lines per request, console appender on standard error",
                        "BM_PathUnsignedInfoConsole", "BM_PathUnsigned");
    reporter.Difference("two Info lines per request, the host's log file", "BM_PathUnsignedInfoLogFile",
                        "BM_PathUnsigned");
    benchmark::Shutdown();
    State().manager->Shutdown();
    State().manager.reset();
    WebServicesSimulator::Reset();
    std::string command = "rm -rf '" + State().root + "'";
    if (!State().root.empty() && std::system(command.c_str()) != 0)
        return 1;
    return 0;
}
