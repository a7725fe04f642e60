// The measurements of the load tool against one running host program: products calling back to
// back, one product beside others that hold waits, idle connections and idle event pollers with
// the server's wake-ups and memory, and event delivery to many pollers. Each case runs on the
// tool's main thread and starts its own product threads; the host is read through /proc.
#pragma once

#include "bench/e2e/HostLauncher.h"
#include "bench/e2e/LoadProduct.h"
#include "crypto/IRsaCryptor.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace QvLoad {

using Products = std::vector<std::unique_ptr<LoadProduct>>;
using Cryptor = std::shared_ptr<Quorvane::WebServices::IRsaCryptor>;

struct CaseResult {
    double throughput = 0;  // answers per second, all products together
    double median = 0;      // milliseconds
    double p99 = 0;
    double max = 0;
    long failures = 0;
    size_t samples = 0;
    double serverCpuUs = -1;  // server CPU time per answer, microseconds; -1 when not measured
};

// `n` connected products (with sessions when `handshake`); empty when one could not connect.
Products MakeProducts(int n, int port, const Cryptor& cryptor, bool handshake);

// Every product's `call` back to back on its own thread: a short warm-up, then the calls that
// overlap a window of `seconds` (each measured to its end, however late). With `host`, the
// server's CPU time per answer too.
CaseResult Run(Products& products, bool (LoadProduct::*call)(), double seconds, HostLauncher* host = nullptr);

// One product's "IsLoggedIn", alone and then beside products that wait: a parked "Login" (its
// dialog open; REQUIRES: nobody signed in) and two event polls sent to the request server; then
// the same while this tool holds the registry's inter-process lock for longer than the
// registry refresh interval.
struct WaitsResult {
    CaseResult alone;
    CaseResult besideWaits;
    CaseResult lockHeld;
    double lockHeldSeconds = 0;
};
bool MeasureWaits(HostLauncher& host, const Cryptor& cryptor, double seconds, WaitsResult& result);

// Wake-ups (context switches of all server threads) per second and memory of the server while
// `connections` connections are open and send nothing (measured within the idle limit).
struct IdleResult {
    int connections = 0;
    double wakeupsPerSecond = 0;
    double cpuPercent = 0;
    double kbPerConnection = 0;  // resident memory growth per connection
    double descriptorsPerConnection = 0;
};
bool MeasureIdle(HostLauncher& host, int connections, IdleResult& result);

// The idle server's wake-ups and CPU while `products` product processes (forked children of
// this tool that only wait) each hold a session, over a window long enough for several of the
// server's periodic checks; the children are ended afterwards.
bool MeasureIdleProducts(HostLauncher& host, const Cryptor& cryptor, int products, IdleResult& result);

// `pollers` event pollers with a poll parked each: the server's wake-ups and memory while they
// wait, how long after its posting (through a product's "RaiseEvent") each one has the event,
// and when the empty answers of their next polls come.
struct PollersResult {
    IdleResult idle;
    double eventMedianMs = 0;
    double eventMaxMs = 0;
    int eventsMissed = 0;  // pollers without the event within 20 s
    double emptyMinS = 0;  // the empty answers, seconds after their poll
    double emptyMaxS = 0;
    int emptyMissed = 0;  // pollers without an empty answer within 15 s
};
bool MeasurePollers(HostLauncher& host, const Cryptor& cryptor, int pollers, PollersResult& result);

}  // namespace QvLoad
