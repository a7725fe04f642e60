// Product-side client of the QvSSO server. A product links this library to find a running server
// by name, connect to it, hand-shake for a session, send named JSON requests, say goodbye, and
// follow the event server. The server is reached over a UNIX stream socket when $QVSSO_SOCKET
// names one (a socket forwarded from another machine or mounted into a container; or a folder
// holding the request and event servers' sockets; $QVSSO_EVENT_SOCKET names the event server's
// when $QVSSO_SOCKET names a socket) or when the server's own socket is in the user's socket
// folder; there no request is signed, since the kernel names the peer on both ends. Otherwise
// the server is found in the per-user server registry and reached over loopback TCP, where the
// requests the server verifies are signed with the deployment's key material. Every failure
// comes back as a value, never as an exception.
//
// Typical use:
//
//     Quorvane::Client::SSOClient client;                 // default server names and key dir
//     auto answer = client.Call("IsLoggedIn");            // looks up, connects, hand-shakes
//     if (answer.ok && answer.result) { bool in = answer.body["IsLoggedIn"].asBool(); }
//     client.StartEvents([](const Quorvane::Client::Event& e) { /* e.name, e.body */ });
//
// Threads: an SSOClient may be used from several threads. Connect(), Call() and Goodbye() are
// serialised by one internal mutex guarding the request connection and the session, so one
// request is in flight per client at a time (a product that wants parallel requests uses
// several clients). The event subscription runs on a thread of its own, started by
// StartEvents() and joined by StopEvents() or the destructor; the event and status handlers
// are called on that thread, one at a time, with no lock of the client held, so a handler may
// call Call() on the same client. StartEvents()/StopEvents() must not be called from a handler.
#pragma once

#include "ClientExport.h"

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Quorvane {
namespace Client {

// The project version, which the client sends as "QvSSOClientVersion" in its hand-shake.
QVSSO_CLIENT_API extern const char* const kClientVersion;

// Names a server started with the host program's defaults registers under.
QVSSO_CLIENT_API const std::string& DefaultServerName();
QVSSO_CLIENT_API const std::string& DefaultEventServerName();

enum class ErrorCode {
    kNone = 0,
    kServerNotFound,     // no live record of that name in the registry
    kConnectionRefused,  // the recorded port does not accept connections
    kNoAnswer,           // the server did not answer within the time limit
    kConnectionLost,     // the connection broke while sending or waiting for the answer
    kBadSignatureKey,    // the server refused our signature: its key material differs from ours
    kKeyMaterial,        // our own key directory is missing or unusable
    kProtocol,           // the server's answer could not be read (bad frame or JSON)
    kInvalidArgument,    // the caller's input (request name, body) cannot be sent
};

// A short constant name of the code ("server not found", ...).
QVSSO_CLIENT_API const char* ErrorCodeText(ErrorCode code);

// The outcome of one request.
struct CallResult {
    bool ok = false;                    // an answer arrived (or, for a call without waiting, was sent)
    ErrorCode code = ErrorCode::kNone;  // why not, when !ok
    std::string error;                  // one line for people, when !ok
    bool result = false;                // the answer's "Result"
    Json::Value body;                   // the answer's "Body" (an object; null without an answer)
    std::string text;                   // the whole response envelope as received
};

// One record of the server registry.
struct ServerRecord {
    std::string serverName;
    std::string processName;
    std::string executable;
    uint64_t pid = 0;
    int port = 0;
    int64_t lastRequestTime = 0;  // seconds since 1970, 0 when never set
    bool alive = false;           // the recorded process still runs
};

// One event delivered by the event server.
struct Event {
    std::string name;  // "MessageId", e.g. "LoggedIn"
    Json::Value body;  // "Body" (an object for the server's own events)
    std::string text;  // the event text as received
};

struct ClientOptions {
    std::string serverName;       // empty: DefaultServerName()
    std::string eventServerName;  // empty: DefaultEventServerName()
    std::string keyDirectory;     // empty: $QVSSO_KEY_DIR, else the per-user default directory
    std::string productName = "qvsso";
    // Only the registry and loopback TCP, never a UNIX socket (QVSSO_SOCKET included).
    bool loopbackOnly = false;

    // Limits of every wait. A request that runs a dialog ("Login", "ShowAccountSettings")
    // waits dialogAnswerTimeout, every other request answerTimeout; the server gives up on
    // main-thread requests (the hand-shake among them) after 15 s and on dialogs after 300 s,
    // so both stay above that.
    std::chrono::milliseconds connectTimeout{3000};
    std::chrono::milliseconds answerTimeout{20000};
    std::chrono::milliseconds dialogAnswerTimeout{310000};
    // An event poll is answered within 10 s of the event server taking it up ("no event" at the
    // latest), but its two threads each hold one waiting poll at a time, so with several products
    // polling a poll may first wait for others' turns. A server that went away is seen at once
    // through the socket; this limit only catches one that stopped answering.
    std::chrono::milliseconds eventPollTimeout{65000};
    // Pause between attempts to reach the event server again after it went away.
    std::chrono::milliseconds eventRetryDelay{500};
};

class QVSSO_CLIENT_API SSOClient {
public:
    using EventHandler = std::function<void(const Event& event)>;
    // Called when the event connection goes down (code and reason) and when it is up again
    // (ErrorCode::kNone, empty text).
    using StatusHandler = std::function<void(ErrorCode code, const std::string& text)>;

    explicit SSOClient(ClientOptions options = ClientOptions());
    // Stops the event subscription and, when a session is open, sends "Goodbye" without
    // waiting for its answer.
    ~SSOClient();
    SSOClient(const SSOClient&) = delete;
    SSOClient& operator=(const SSOClient&) = delete;

    // The registry's records (dead processes included, marked), taking the registry lock.
    // False with a reason when the registry cannot be read; an absent registry is an empty list.
    static bool ListServers(std::vector<ServerRecord>* records, std::string* error);

    // The live record of `serverName` (compared without regard to case); the newest one when
    // several processes run a server of that name.
    static bool FindServer(const std::string& serverName, ServerRecord* record, std::string* error);

    // Looks the server up, connects and hand-shakes, unless a session is already open.
    // On success the result's body is the hand-shake answer ("SessionId", "ServerVersion").
    CallResult Connect();

    // Sends request `name` with `body`, connecting and hand-shaking first when needed. With
    // `wait` the call returns the server's answer; without, it returns once the request is
    // sent (ok true, result false, no body). A connection the server closed while idle is
    // reopened, and a server that was restarted (new process, session unknown) gets a new
    // lookup and a new hand-shake; the request is then sent once more.
    CallResult Call(const std::string& name, const Json::Value& body = Json::Value(Json::objectValue),
                    bool wait = true);

    // Ends the session ("Goodbye") and closes the connection. Without a session: ok, nothing sent.
    CallResult Goodbye();

    // The open session's id, empty when there is none.
    std::string SessionId() const;

    // The plain token out of a "GetOAuth2AccessToken" answer body ("OAuth2AccessToken" in
    // Base64, or the "OAuth2Token" object), decrypted with the key material. A request with
    // "InTheClear": true answered on the server's UNIX socket also carries the token as it is
    // ("InTheClear": {"OAuth2AccessToken"}), which is taken without any key material.
    bool DecryptOAuth2Token(const Json::Value& responseBody, std::string* token, std::string* error);

    // Starts following the event server: a thread looks it up, polls it continuously (the
    // next poll at once, so the server's idle drop never hits), hands each event to `onEvent`
    // and reconnects when the server goes away. False, with a reason, when a subscription is
    // already running or the event server cannot be reached at the start. The server keeps no
    // events for absent connections: events raised while the subscription reconnects, or just
    // before the server has taken a new connection in, are not delivered.
    bool StartEvents(EventHandler onEvent, StatusHandler onStatus = StatusHandler(),
                     std::string* error = nullptr);
    // Ends the subscription and joins its thread; at once even while a poll waits.
    void StopEvents();

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

}  // namespace Client
}  // namespace Quorvane
