// qvsso-load: end-to-end load against the host program. Starts qvsso-server in a private
// environment and, beside a plain loopback TCP echo server measured in the same run with the
// same request bytes, measures for each handler-thread count: N products (1, 8, 64 by default),
// each a thread with its own connection and session, calling "IsLoggedIn" (unsigned) and
// "GetOAuth2AccessToken" (signed) back to back. With the first thread count it also measures one
// product beside products that hold waits (a parked "Login", event polls on the request
// server, the registry's lock held by another process), the idle server's wake-ups and memory
// with 0 and 1000 idle connections, and 200 idle event pollers: their wake-ups, how fast an
// event reaches all of them and when their empty answers come. With --idle-products N it
// measures only the idle server with no product and with N product processes holding a session
// each.
//
// With --baseline, another build of the server is measured the same way in the same run, and
// a table gives both side by side.
//
// The servers log Warn and above to standard error, or with `--server-log default` as the host
// does by default.
//
//   qvsso-load [--server PROGRAM] [--baseline PROGRAM] [--threads 2,8] [--seconds S]
//              [--products 1,8,64] [--server-log warn|default] [--idle-products N]
#include "bench/e2e/EchoServer.h"
#include "bench/e2e/HostLauncher.h"
#include "bench/e2e/LoadCases.h"
#include "crypto/ProcessCryptor.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace QvLoad;

namespace {

// The printed labels and table rows spell out "1000 connections" and "200 pollers" as plain text,
// so a change to either count has to be carried into those strings in MeasureProgram and
// PrintComparison.
constexpr int kIdleConnections = 1000;
constexpr int kIdlePollers = 200;

// What the command line asks for. The initial values hold for every option that is not given,
// except `server`, which ParseOptions fills in first.
struct Options {
    std::string server;
    // Empty means that no second build is measured and no comparison is printed.
    std::string baseline;
    std::vector<int> threads{2, 8};
    double seconds = 3.0;
    std::vector<int> products{1, 8, 64};
    bool defaultServerLog = false;
    // Above 0: only the idle server with no product and with this many product processes.
    int idleProducts = 0;
};

// What one build of the server measured.
struct ProgramResults {
    std::string program;
    // [threads][products] -> echo, IsLoggedIn, GetOAuth2AccessToken
    std::map<int, std::map<int, std::vector<CaseResult>>> runs;
    // The waits, idle and poller figures do not depend on the list of thread counts: they are
    // taken once, in the first round of MeasureProgram.
    WaitsResult waits;
    IdleResult idle0;
    IdleResult idleMany;
    PollersResult pollers;
    IdleResult idleNoProduct;
    IdleResult idleProducts;
    // Set only when MeasureProgram reaches its end. PrintComparison indexes the case lists without
    // checking their length, so main calls it only when both sides are complete.
    bool complete = false;
};

// The server is looked for beside this program: "/opt/b/qvsso-load" has its last slash at 6, so
// the first 7 characters are kept and the result is "/opt/b/qvsso-server". readlink writes no
// terminating zero, hence the string is built from the returned length. If the link cannot be read
// the path is empty, rfind gives npos, npos + 1 wraps to 0, and the bare name "qvsso-server"
// remains.
std::string DefaultServerProgram() {
    std::vector<char> self(4096);
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    std::string path = n > 0 ? std::string(self.data(), static_cast<size_t>(n)) : std::string();
    return path.substr(0, path.rfind('/') + 1) + "qvsso-server";
}

// Splits in place: strtok overwrites the commas in the argument itself, so `text` must be writable
// and is cut short afterwards. Empty parts vanish ("2,,8" gives 2 and 8), and an empty text gives
// an empty list, which ParseOptions refuses.
std::vector<int> ParseList(char* text) {
    std::vector<int> values;
    for (char* part = std::strtok(text, ","); part; part = std::strtok(nullptr, ","))
        values.push_back(std::atoi(part));
    return values;
}

// Fills `options` from left to right, so a repeated option takes its last value. False makes main
// exit with 2 before anything is started.
bool ParseOptions(int argc, char** argv, Options& options) {
    options.server = DefaultServerProgram();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Keeps argv[i + 1] within range. An option that is the last word and lacks its value
        // matches no branch and ends in the usage text.
        const bool hasValue = i + 1 < argc;
        if (arg == "--server" && hasValue) {
            options.server = argv[++i];
        } else if (arg == "--baseline" && hasValue) {
            options.baseline = argv[++i];
        } else if (arg == "--threads" && hasValue) {
            options.threads = ParseList(argv[++i]);
        } else if (arg == "--seconds" && hasValue) {
            options.seconds = std::atof(argv[++i]);
        } else if (arg == "--products" && hasValue) {
            options.products = ParseList(argv[++i]);
        } else if (arg == "--idle-products" && hasValue) {
            options.idleProducts = std::atoi(argv[++i]);
        } else if (arg == "--server-log" && hasValue && (std::strcmp(argv[i + 1], "warn") == 0 ||
                                                          std::strcmp(argv[i + 1], "default") == 0)) {
            // The condition has let through only "warn" and "default", so not being "default"
            // means "warn" here. A different word has already gone to the usage text.
            options.defaultServerLog = std::strcmp(argv[++i], "default") == 0;
        } else {
            std::fprintf(stderr,
                         "usage: qvsso-load [--server PROGRAM] [--baseline PROGRAM] [--threads 2,8] "
                         "[--seconds S] [--products 1,8,64] [--server-log warn|default] [--idle-products N]\n");
            return false;
        }
    }
    // atof gives 0 for text that is no number, so such a duration is refused here together with
    // zero and negative ones.
    return options.seconds > 0 && !options.products.empty() && !options.threads.empty();
}

void Print(const char* name, int n, const CaseResult& r, const CaseResult* echo) {
    std::printf("  %-22s N=%-3d %9.0f req/s  median %7.3f ms  p99 %7.3f ms  max %8.3f ms", name, n,
                r.throughput, r.median, r.p99, r.max);
    if (echo)
        std::printf("  (median - echo median %6.3f ms)", r.median - echo->median);
    // A negative value stands for "not measured", so 0 is still printed as a real figure.
    if (r.serverCpuUs >= 0)
        std::printf("  server CPU %6.1f us/answer", r.serverCpuUs);
    if (r.failures)
        std::printf("  FAILED %ld of %zu", r.failures, r.samples);
    std::printf("\n");
    // Flushed per line so that progress shows during a long run even when standard output is a
    // pipe or a file.
    std::fflush(stdout);
}

// The figures per connection are left out when there is no connection to divide by.
void PrintIdle(const char* name, const IdleResult& r) {
    std::printf("  %-30s %7.1f wake-ups/s  CPU %5.1f%%", name, r.wakeupsPerSecond, r.cpuPercent);
    if (r.connections > 0)
        std::printf("  %6.2f kB and %.2f descriptors per connection", r.kbPerConnection,
                    r.descriptorsPerConnection);
    std::printf("\n");
    std::fflush(stdout);
}

// The products that MeasureThroughput makes send no "Login" of their own, so this has to succeed
// on each new server before they ask for tokens. The chain stops at the first step that fails: a
// hand-shake needs the connection, and the signed request needs the session.
bool SignIn(HostLauncher& host, const Cryptor& cryptor) {
    LoadProduct first(cryptor, "LoadSignIn");
    Json::Value login(Json::objectValue);
    login["UserName"] = HostLauncher::kUser;
    login["Password"] = HostLauncher::kPassword;
    login["AcceptTOS"] = true;
    return first.Connect(host.RequestPort()) && first.Handshake() && first.Request("Login", login, true);
}

// Products against the server and the echo, for every N.
bool MeasureThroughput(HostLauncher& host, const Cryptor& cryptor, EchoServer& echo, const Options& options,
                       std::map<int, std::vector<CaseResult>>& runs) {
    Json::Value query(Json::objectValue);
    query["QueryIfNotAvailable"] = true;
    Json::Value enable(Json::objectValue);
    enable["Enable"] = true;
    for (int n : options.products) {
        Products echoClients = MakeProducts(n, echo.Port(), cryptor, false);
        Products products = MakeProducts(n, host.RequestPort(), cryptor, true);
        // A shorter list means that some product could not be made. Going on would file the
        // figures of fewer products under N.
        if (echoClients.size() != static_cast<size_t>(n) || products.size() != static_cast<size_t>(n))
            return false;
        // Done before any timing, so enabling OAuth2 is not part of a measured case.
        for (auto& product : products)
            if (!product->Request("EnableOAuth2", enable, false))
                return false;
        // The echo clients send the very bytes of the unsigned request.
        for (auto& client : echoClients)
            client->Prepare("IsLoggedIn", Json::Value(Json::objectValue), false);
        // The order of the entries matters: 0 is the echo, 1 "IsLoggedIn", 2
        // "GetOAuth2AccessToken". PrintComparison reads them by these positions.
        std::vector<CaseResult>& results = runs[n];
        // CallRaw accepts any frame, which the echo needs: it returns the request, and that has no
        // "Result" for Call to find true. No host is passed, as the server takes no part in this
        // case.
        results.push_back(Run(echoClients, &LoadProduct::CallRaw, options.seconds));
        Print("loopback echo", n, results[0], nullptr);
        for (auto& product : products)
            product->Prepare("IsLoggedIn", Json::Value(Json::objectValue), false);
        results.push_back(Run(products, &LoadProduct::Call, options.seconds, &host));
        Print("IsLoggedIn", n, results[1], &results[0]);
        // Prepare signs once per product here, outside the timed run, so the client's private key
        // work does not weigh on the measured latency.
        for (auto& product : products)
            product->Prepare("GetOAuth2AccessToken", query, true);
        results.push_back(Run(products, &LoadProduct::Call, options.seconds, &host));
        Print("GetOAuth2AccessToken", n, results[2], &results[0]);
        // The figures are already taken, so a failed "Goodbye" does not spoil the run and its
        // result is ignored.
        for (auto& product : products)
            product->Request("Goodbye", Json::Value(Json::objectValue), false);
    }
    return true;
}

// Measures one build with one echo server for all rounds and a new host for each thread count.
// With threads 2,8 the first round does waits, sign-in, throughput, idle and pollers, and the
// second only sign-in and throughput. It stops at the first step that fails, leaving `complete`
// false and the earlier results in place.
bool MeasureProgram(const std::string& program, const Options& options, ProgramResults& results) {
    results.program = program;
    EchoServer echo;
    if (!echo.Start()) {
        std::fprintf(stderr, "qvsso-load: no echo server\n");
        return false;
    }
    for (size_t t = 0; t < options.threads.size(); ++t) {
        const int threads = options.threads[t];
        HostLauncher host;
        std::string error;
        if (!host.Start(program, threads, options.defaultServerLog, error)) {
            std::fprintf(stderr, "qvsso-load: %s\n", error.c_str());
            return false;
        }
        // The keys come from the directory of the host just started, so this must follow Start and
        // be repeated for each new host.
        Cryptor cryptor = CreateCryptorFromKeyDirectory(host.KeyDirectory());
        if (!cryptor) {
            std::fprintf(stderr, "qvsso-load: no key material\n");
            return false;
        }
        std::printf("\n%s, %d request handler threads, %s logging\n", program.c_str(), threads,
                    options.defaultServerLog ? "the host's default" : "Warn and above");
        // This mode uses only the first thread count and leaves all other cases out. It still
        // reaches the end of the function, so its results count as complete and can be compared.
        if (options.idleProducts > 0) {
            // The server without products is measured first, while it is freshly started. If that
            // fails, the second measurement is not tried.
            if (!MeasureIdleProducts(host, cryptor, 0, results.idleNoProduct) ||
                !MeasureIdleProducts(host, cryptor, options.idleProducts, results.idleProducts)) {
                std::fprintf(stderr, "qvsso-load: the idle products case failed\n");
                return false;
            }
            PrintIdle("idle, no product", results.idleNoProduct);
            PrintIdle(("idle, " + std::to_string(options.idleProducts) + " products").c_str(),
                      results.idleProducts);
            // The break skips the Stop at the end of the loop body, so the host is stopped here.
            host.Stop();
            break;
        }
        if (t == 0) {
            if (!MeasureWaits(host, cryptor, options.seconds, results.waits)) {
                std::fprintf(stderr, "qvsso-load: the waits case failed\n");
                return false;
            }
            Print("IsLoggedIn alone", 1, results.waits.alone, nullptr);
            Print("IsLoggedIn beside waits", 1, results.waits.besideWaits, nullptr);
            Print("IsLoggedIn, registry locked", 1, results.waits.lockHeld, nullptr);
        }
        // Needed in every round, because each one starts another server.
        if (!SignIn(host, cryptor)) {
            std::fprintf(stderr, "qvsso-load: the sign-in failed\n");
            return false;
        }
        if (!MeasureThroughput(host, cryptor, echo, options, results.runs[threads]))
            return false;
        if (t == 0) {
            // Whatever the runs before left behind is dropped by the idle limit.
            std::this_thread::sleep_for(std::chrono::seconds(12));
            IdleResult zero;
            MeasureIdle(host, 0, zero);
            results.idle0 = zero;
            PrintIdle("idle, no connection", results.idle0);
            if (!MeasurePollers(host, cryptor, kIdlePollers, results.pollers)) {
                std::fprintf(stderr, "qvsso-load: the pollers case failed\n");
                return false;
            }
            PrintIdle("idle, 200 event pollers", results.pollers.idle);
            std::printf(
                "  an event to 200 pollers: median %.2f ms, last %.2f ms, %d missed; empty answers "
                "after %.2f to %.2f s, %d missed\n",
                results.pollers.eventMedianMs, results.pollers.eventMaxMs, results.pollers.eventsMissed,
                results.pollers.emptyMinS, results.pollers.emptyMaxS, results.pollers.emptyMissed);
            if (!MeasureIdle(host, kIdleConnections, results.idleMany)) {
                std::fprintf(stderr, "qvsso-load: could not open %d connections\n", kIdleConnections);
                return false;
            }
            PrintIdle("idle, 1000 connections", results.idleMany);
            // Read while the server still runs, before Stop.
            std::printf("  %d threads in the server\n", host.Threads());
        }
        host.Stop();
    }
    echo.Stop();
    results.complete = true;
    return true;
}

// Both builds side by side, as markdown rows: the measured figure of each and after / before.
void PrintComparison(const ProgramResults& before, const ProgramResults& after) {
    std::printf("\n| Case | before | after | after / before |\n|---|---|---|---|\n");
    // The last column is after divided by before: 4.0 ms before and 3.0 ms after give 0.75. Below
    // 1 is better for times and CPU, above 1 for req/s and answers. A before of 0 has no ratio and
    // prints 0.00.
    const auto row = [](const std::string& name, double b, double a, const char* unit) {
        std::printf("| %s | %.3f %s | %.3f %s | %.2f |\n", name.c_str(), b, unit, a, unit,
                    b != 0 ? a / b : 0.0);
    };
    // A count here shows that the idle products mode ran. The other figures were then not
    // measured, so the table ends after these rows.
    if (after.idleProducts.connections > 0) {
        const std::string n = std::to_string(after.idleProducts.connections);
        row("idle, no product, CPU %", before.idleNoProduct.cpuPercent, after.idleNoProduct.cpuPercent, "");
        row("idle, " + n + " products, CPU %", before.idleProducts.cpuPercent, after.idleProducts.cpuPercent, "");
        row("idle, " + n + " products, wake-ups/s", before.idleProducts.wakeupsPerSecond,
            after.idleProducts.wakeupsPerSecond, "");
        return;
    }
    for (const auto& byThreads : after.runs) {
        const int threads = byThreads.first;
        const auto found = before.runs.find(threads);
        // Only cases that both sides measured get rows; the ratio needs a partner with the same
        // thread count and the same N.
        if (found == before.runs.end())
            continue;
        for (const auto& byProducts : byThreads.second) {
            const int n = byProducts.first;
            const auto other = found->second.find(n);
            if (other == found->second.end())
                continue;
            const std::string prefix =
                std::to_string(threads) + " threads, " + std::to_string(n) + " products, ";
            // The echo does not involve the measured build, so a ratio far from 1 here says that
            // the machine itself changed between the two runs, and the rows below need care.
            row(prefix + "echo median", other->second[0].median, byProducts.second[0].median, "ms");
            row(prefix + "IsLoggedIn req/s", other->second[1].throughput, byProducts.second[1].throughput,
                "");
            row(prefix + "IsLoggedIn median", other->second[1].median, byProducts.second[1].median, "ms");
            row(prefix + "IsLoggedIn p99", other->second[1].p99, byProducts.second[1].p99, "ms");
            row(prefix + "IsLoggedIn server CPU per answer", other->second[1].serverCpuUs,
                byProducts.second[1].serverCpuUs, "us");
            row(prefix + "GetOAuth2AccessToken req/s", other->second[2].throughput,
                byProducts.second[2].throughput, "");
            row(prefix + "GetOAuth2AccessToken median", other->second[2].median, byProducts.second[2].median,
                "ms");
        }
    }
    row("IsLoggedIn alone, median", before.waits.alone.median, after.waits.alone.median, "ms");
    row("IsLoggedIn beside waits, median", before.waits.besideWaits.median, after.waits.besideWaits.median,
        "ms");
    row("IsLoggedIn beside waits, max", before.waits.besideWaits.max, after.waits.besideWaits.max, "ms");
    // Both runs last equally long, so the number of answers compares directly. It is a count,
    // converted because the row takes doubles.
    row("IsLoggedIn beside waits, answers", static_cast<double>(before.waits.besideWaits.samples),
        static_cast<double>(after.waits.besideWaits.samples), "");
    row("IsLoggedIn, registry locked, max", before.waits.lockHeld.max, after.waits.lockHeld.max, "ms");
    row("idle, no connection, wake-ups/s", before.idle0.wakeupsPerSecond, after.idle0.wakeupsPerSecond, "");
    row("idle, 1000 connections, wake-ups/s", before.idleMany.wakeupsPerSecond,
        after.idleMany.wakeupsPerSecond, "");
    row("idle, 1000 connections, CPU %", before.idleMany.cpuPercent, after.idleMany.cpuPercent, "");
    row("idle, 1000 connections, kB per connection", before.idleMany.kbPerConnection,
        after.idleMany.kbPerConnection, "");
    row("idle, 200 pollers, wake-ups/s", before.pollers.idle.wakeupsPerSecond,
        after.pollers.idle.wakeupsPerSecond, "");
    row("idle, 200 pollers, CPU %", before.pollers.idle.cpuPercent, after.pollers.idle.cpuPercent, "");
    row("event to 200 pollers, last one", before.pollers.eventMaxMs, after.pollers.eventMaxMs, "ms");
    row("empty answers, earliest", before.pollers.emptyMinS, after.pollers.emptyMinS, "s");
    row("empty answers, latest", before.pollers.emptyMaxS, after.pollers.emptyMaxS, "s");
    row("pollers without an empty answer in 15 s", before.pollers.emptyMissed, after.pollers.emptyMissed, "");
}

// Takes the first "model name" line, as the file repeats it for each logical CPU. Without the file
// or such a line the text stays "unknown CPU".
std::string CpuModel() {
    std::string model = "unknown CPU";
    if (FILE* f = std::fopen("/proc/cpuinfo", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "model name", 10) == 0) {
                const char* colon = std::strchr(line, ':');
                // Skips the colon and the space after it: "model name : Foo 9" becomes "Foo 9".
                // The next line drops the newline that fgets keeps.
                model = colon ? colon + 2 : line;
                model.erase(model.find_last_not_of("\n") + 1);
                break;
            }
        }
        std::fclose(f);
    }
    return model;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options))
        return 2;
    // 1000 idle connections and 200 pollers, on both ends; the server inherits the limit.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Raising the soft limit up to the hard one needs no privilege. It must happen before
    // MeasureProgram starts a server, since limits are inherited at the start of a process.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    // The zeros remain if the load average cannot be read.
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("qvsso-load: %s, %ld cores, load average %.1f; %.1f s per case\n", CpuModel().c_str(),
                ::sysconf(_SC_NPROCESSORS_ONLN), load[0], options.seconds);

    ProgramResults before;
    ProgramResults after;
    bool ok = true;
    if (!options.baseline.empty())
        ok = MeasureProgram(options.baseline, options, before);
    // The call stands left of `&&` so that this build is measured even when the baseline has
    // failed; the other way round it would be skipped.
    ok = MeasureProgram(options.server, options, after) && ok;
    if (before.complete && after.complete)
        PrintComparison(before, after);
    ::getloadavg(load, 3);
    // Beside the figure printed at the start, this shows whether other work on the machine may
    // have disturbed the run.
    std::printf("\nload average at the end %.1f\n", load[0]);
    // A run can finish and still hold failed requests, so the throughput cases of both builds are
    // searched too. One failure is enough for exit status 1.
    bool failed = !ok;
    for (const ProgramResults* results : {&before, &after})
        for (const auto& byThreads : results->runs)
            for (const auto& byProducts : byThreads.second)
                for (const CaseResult& r : byProducts.second)
                    failed = failed || r.failures > 0;
    return failed ? 1 : 0;
}
