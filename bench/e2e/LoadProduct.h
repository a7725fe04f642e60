// One product of the load tool: its own connection, a session from a signed hand-shake, and
// prepared requests whose envelopes only need a fresh timestamp per call (a signature covers
// the payload alone, so it is made once per prepared request). Used by one thread at a time.
#pragma once

#include "bench/e2e/FrameSocket.h"
#include "crypto/IRsaCryptor.h"

#include <json/value.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace QvLoad {

class LoadProduct {
public:
    // `cryptor` holds the products' private key (for the signatures); shared by all products.
    LoadProduct(std::shared_ptr<Quorvane::WebServices::IRsaCryptor> cryptor, std::string productName);

    bool Connect(int port) { return socket.Connect(port); }
    // Hand-shakes for this process, or for process `pid` (which runs this program too, a forked
    // child); keeps the session id.
    bool Handshake(pid_t pid = 0);

    // Makes `name` with `body` the request that Call sends (signed when `sign`).
    void Prepare(const std::string& name, const Json::Value& body, bool sign);
    // Sends the prepared request and reads its answer; true when "Result" is true.
    bool Call();
    // Sends the prepared envelope's bytes as they are and reads any frame back (for the echo).
    bool CallRaw();
    // Sends the prepared request without reading its answer (for requests that wait).
    bool Send();
    // One request made and sent at once; the answer envelope's "Result" and "Body".
    bool Request(const std::string& name, const Json::Value& body, bool sign,
                 Json::Value* answerBody = nullptr);

    const std::string& SessionId() const { return sessionId; }

private:
    std::string EnvelopeText() const;

    std::shared_ptr<Quorvane::WebServices::IRsaCryptor> cryptor;
    std::string productName;
    std::string sessionId;
    FrameSocket socket;
    std::string payloadText;  // the prepared request's payload
    std::string signature;    // its Base64 signature, empty for an unsigned request
    std::string answer;
};

}  // namespace QvLoad
