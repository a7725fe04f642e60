// qvsso-bench-oidc: the in-process request path on the OpenID Connect backend, against the
// local test provider (started here, refresh tokens not rotated so that the baseline can reuse
// one): "GetOAuth2AccessToken" answered from the cached token (a signed request, so one RSA
// verification, and the token encrypted for the product as always) beside an unsigned
// "IsLoggedIn" of the same path, the same request on the simulation, and one call of the
// provider's own token endpoint (a refresh, over HTTP on loopback). Before the benchmarks, the
// time from the start of a two-step sign-in to the product's first token is measured a few
// times (the browser driver, a Node.js process, is most of it). Ratios at the end use the
// medians of the repetitions, in CPU time for the in-process paths and in wall time where the
// provider is involved.
#include "BenchServer.h"
#include "MedianReporter.h"
#include "OidcTestProvider.h"
#include "text/TextHelpers.h"
#include "webservices/ActiveBackend.h"
#include "webservices/WebServicesPrivate.h"
#include "webservices/WebServicesSimulator.h"
#include "webservices/oidc/HttpClient.h"
#include "webservices/oidc/OidcBackend.h"
#include "webservices/oidc/OidcClient.h"

#include <benchmark/benchmark.h>
#include <log4cplus/configurator.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Fixture {
    BenchServer server;
    std::unique_ptr<QvTest::OidcTestProvider> provider;
    std::unique_ptr<Quorvane::WebServices::OidcBackend> backend;
    std::unique_ptr<Quorvane::Oidc::OidcClient> client;  // the baseline's own client
    std::string refreshToken;                            // of the baseline's own grant
    std::vector<double> signInMs;
    bool ready = false;
};

Fixture& State() {
    static Fixture fixture;
    return fixture;
}

bool Dispatch(const std::string& name, const Json::Value& body, Json::Value& answerBody) {
    return State().server.Call(name, body, answerBody);
}

// A pasted-redirect sign-in through the server, then the product's first token.
bool SignInToFirstToken() {
    const auto start = std::chrono::steady_clock::now();
    Json::Value body;
    if (!Dispatch("InitiateLogin", Json::Value(Json::objectValue), body))
        return false;
    const QvTest::BrowserRun run =
        State().provider->RunBrowser({"--print-redirect", "--user", QvTest::kOidcAlice.user, "--password",
                                      QvTest::kOidcAlice.password, body["Url"].asString()});
    if (run.status != 0)
        return false;
    Json::Value cookie(Json::objectValue);
    cookie["name"] = "redirect_url";
    cookie["value"] = run.output.substr(0, run.output.find('\n'));
    Json::Value complete(Json::objectValue);
    complete["LoginCookies"]["cookies"].append(cookie);
    Json::Value ignored;
    if (!Dispatch("CompleteLogin", complete, ignored))
        return false;
    Json::Value token(Json::objectValue);
    token["QueryIfNotAvailable"] = true;
    if (!Dispatch("GetOAuth2AccessToken", token, ignored))
        return false;
    State().signInMs.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return true;
}

// The baseline's own grant, straight from the provider with the protocol units.
bool BaselineGrant() {
    Fixture& f = State();
    Quorvane::Oidc::OidcProviderConfig config;
    config.issuer = f.provider->Issuer();
    config.clientId = QvTest::kOidcNativeClientId;
    config.scopes = Quorvane::Oidc::DefaultScopes();
    f.client =
        std::make_unique<Quorvane::Oidc::OidcClient>(config, std::make_shared<Quorvane::Oidc::HttpClient>());
    Quorvane::Oidc::AuthorizationRequest request;
    if (!f.client->BeginAuthorization("http://127.0.0.1/callback", request).Ok())
        return false;
    const QvTest::BrowserRun run =
        f.provider->RunBrowser({"--print-redirect", "--user", QvTest::kOidcBob.user, "--password",
                                QvTest::kOidcBob.password, request.url});
    Quorvane::Oidc::RedirectParameters redirect;
    if (run.status != 0 || !Quorvane::Oidc::OidcClient::ParseRedirect(run.output, redirect))
        return false;
    Quorvane::Oidc::TokenResponse tokens;
    if (!f.client->ExchangeCode(request, redirect.code, tokens).Ok() || tokens.refreshToken.empty())
        return false;
    f.refreshToken = tokens.refreshToken;
    return true;
}

bool SetUp() {
    Fixture& f = State();
    std::string error;
    if (!f.server.Prepare("oidc", error)) {
        std::fprintf(stderr, "set-up: %s\n", error.c_str());
        return false;
    }
    QvTest::OidcTestProviderOptions options;
    options.rotateRefreshTokens = false;
    f.provider = std::make_unique<QvTest::OidcTestProvider>(options);
    if (!f.provider->Start()) {
        std::fprintf(stderr, "provider: %s\n", f.provider->Error().c_str());
        return false;
    }
    Quorvane::Oidc::OidcProviderConfig config;
    config.issuer = f.provider->Issuer();
    config.clientId = QvTest::kOidcNativeClientId;
    config.scopes = Quorvane::Oidc::DefaultScopes();
    f.backend = std::make_unique<Quorvane::WebServices::OidcBackend>(config);
    Quorvane::WebServices::SetActiveBackend(f.backend.get());

    if (!f.server.Connect(error)) {
        std::fprintf(stderr, "set-up: %s\n", error.c_str());
        return false;
    }
    Json::Value enable(Json::objectValue), ignored;
    enable["Enable"] = true;
    if (!Dispatch("EnableOAuth2", enable, ignored)) {
        std::fprintf(stderr, "EnableOAuth2 failed\n");
        return false;
    }
    for (int i = 0; i < 5; ++i) {
        if (!SignInToFirstToken()) {
            std::fprintf(stderr, "sign-in to first token failed\n");
            return false;
        }
    }
    if (!BaselineGrant()) {
        std::fprintf(stderr, "the baseline's grant failed\n");
        return false;
    }
    // The same session on the simulation, for the same request on the other backend.
    Quorvane::WebServices::SetActiveBackend(nullptr);
    const bool simulated = f.server.StartSimulation(error) &&
                           Quorvane::WebServices::WebServicesPrivate::AddClient(
                               QString::fromStdString(f.server.SessionId()), getpid(),
                               QStringLiteral("/proc/self/exe"), QStringLiteral("BenchProduct")) &&
                           Dispatch("EnableOAuth2", enable, ignored);
    Quorvane::WebServices::SetActiveBackend(f.backend.get());
    if (!simulated) {
        std::fprintf(stderr, "the simulation: %s\n", error.c_str());
        return false;
    }
    f.ready = true;
    return true;
}

void Path(benchmark::State& state, const std::string& name, const Json::Value& body) {
    if (!State().ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    State().server.Measure(state, name, body);
}

// Benchmarks run one after another on this thread, so each may choose the backend it measures.
void UseBackend(bool simulation) {
    Quorvane::WebServices::SetActiveBackend(simulation ? nullptr : State().backend.get());
}

Json::Value TokenBody() {
    Json::Value body(Json::objectValue);
    body["QueryIfNotAvailable"] = true;
    return body;
}

void BM_IsLoggedIn(benchmark::State& state) {
    UseBackend(false);
    Path(state, "IsLoggedIn", Json::Value(Json::objectValue));
}

void BM_CachedToken(benchmark::State& state) {
    UseBackend(false);
    Path(state, "GetOAuth2AccessToken", TokenBody());
}

void BM_CachedTokenOnTheSimulation(benchmark::State& state) {
    UseBackend(true);
    Path(state, "GetOAuth2AccessToken", TokenBody());
    UseBackend(false);
}

void BM_ProviderTokenEndpoint(benchmark::State& state) {
    if (!State().ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    const Quorvane::Oidc::TokenRequest main;
    for (auto _ : state) {
        Quorvane::Oidc::TokenResponse out;
        if (!State().client->Refresh(State().refreshToken, main, out).Ok()) {
            state.SkipWithError("refresh failed");
            break;
        }
        benchmark::DoNotOptimize(out.accessToken.data());
    }
}

void PrintRatio(const QvBench::MedianReporter& reporter, const char* label, const char* path,
                const char* base, bool wall) {
    double a = 0;
    double b = 0;
    if (reporter.Median(path, wall, &a) && reporter.Median(base, wall, &b) && b > 0)
        std::printf("%s: %.2f us beside %.2f us (%s time, medians), ratio %.3f\n", label, a / 1000.0,
                    b / 1000.0, wall ? "wall" : "CPU", a / b);
}

}  // namespace

BENCHMARK(BM_IsLoggedIn);
BENCHMARK(BM_CachedToken);
BENCHMARK(BM_CachedTokenOnTheSimulation);
BENCHMARK(BM_ProviderTokenEndpoint)->UseRealTime();

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Warnings and errors to standard error; the info lines are not what is measured.
    log4cplus::BasicConfigurator logConfig;
    logConfig.configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    QvBench::InitializeRepeated(argc, argv);
    if (!SetUp())
        std::fprintf(stderr, "qvsso-bench-oidc: set-up failed\n");
    std::vector<double> signIn = State().signInMs;
    if (!signIn.empty()) {
        std::sort(signIn.begin(), signIn.end());
        std::printf(
            "sign-in to first token (two-step, browser driver included): median %.1f ms of %zu, "
            "%.1f to %.1f ms\n",
            signIn[signIn.size() / 2], signIn.size(), signIn.front(), signIn.back());
    }
    QvBench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatio(reporter, "cached token path beside IsLoggedIn", "BM_CachedToken", "BM_IsLoggedIn", false);
    PrintRatio(reporter, "cached token path beside the same request on the simulation", "BM_CachedToken",
               "BM_CachedTokenOnTheSimulation", false);
    PrintRatio(reporter, "cached token path beside the provider's token endpoint", "BM_CachedToken",
               "BM_ProviderTokenEndpoint", true);
    benchmark::Shutdown();
    Fixture& f = State();
    f.server.Stop();
    Quorvane::WebServices::SetActiveBackend(nullptr);
    if (f.backend)
        f.backend->Shutdown();
    f.backend.reset();
    f.client.reset();
    f.provider.reset();
    Quorvane::WebServices::WebServicesSimulator::Reset();
    return 0;
}
