// The in-process server of the request-path benchmarks: a private temporary folder (registry,
// home, key material of 1024 bits made the process's), a RequestManager with one product's
// session, and the envelopes that product sends, signed over the payload's WriteJson text for
// the requests that carry a signature. Used by the benchmark's main thread only (a
// QCoreApplication must exist before Connect).
#pragma once

#include "sso/RequestManager.h"

#include <benchmark/benchmark.h>
#include <json/value.h>

#include <memory>
#include <string>

class BenchServer {
public:
    BenchServer() = default;
    ~BenchServer();  // Stop()
    BenchServer(const BenchServer&) = delete;
    BenchServer& operator=(const BenchServer&) = delete;

    // The folder (named after `tag`) and the key material; false with the reason in `error`.
    bool Prepare(const std::string& tag, std::string& error);
    // The simulated web-services library on an accounts file in the folder, its one user
    // signed in.
    bool StartSimulation(std::string& error);
    // The request manager and the product's hand-shake (after the web-services library is ready).
    bool Connect(std::string& error);
    // Shuts the manager down and removes the folder.
    void Stop();

    const std::string& Root() const { return root; }
    const std::string& SessionId() const { return sessionId; }
    RequestManager& Manager() { return *manager; }

    // The envelope of request `name`; for a signed request the signed text and the signature
    // are also given back when asked for.
    std::string Envelope(const std::string& name, const Json::Value& body, std::string* signedText = nullptr,
                         std::string* signature = nullptr) const;
    // The benchmark loop: request `name` dispatched once per iteration (its envelope made once).
    void Measure(benchmark::State& state, const std::string& name, const Json::Value& body);
    // Dispatches `name` and reads the answer: its "Result", with its "Body" in `answerBody`.
    bool Call(const std::string& name, const Json::Value& body, Json::Value& answerBody);

private:
    std::string root;
    std::unique_ptr<RequestManager> manager;
    std::string sessionId;
};
