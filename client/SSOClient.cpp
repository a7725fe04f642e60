// The product-side client: session management, requests with reconnection, token decryption
// and the event subscription, on FrameConnection, the envelopes and the registry look-up.
#include "client/QvSSOClient.h"

#include "client/EventSubscription.h"
#include "client/FrameConnection.h"
#include "client/RequestEnvelope.h"
#include "client/ServerDirectory.h"
#include "crypto/KeyMaterial.h"
#include "crypto/WinCryptor.h"
#include "ipc/registry/ProcessCheck.h"
#include "ipc/transport/MessageHeader.h"
#include "text/TextHelpers.h"

#include "qvsso/Version.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

namespace Quorvane {
namespace Client {

const char* const kClientVersion = QVSSO_VERSION;

// The names the host program registers its servers under unless told otherwise (a test holds
// them equal to the host's own defaults).
const std::string& DefaultServerName() {
    static const std::string name = "QvSSOServer";
    return name;
}

const std::string& DefaultEventServerName() {
    static const std::string name = "QvSSOEventServer";
    return name;
}

const char* ErrorCodeText(ErrorCode code) {
    switch (code) {
        case ErrorCode::kNone:
            return "no error";
        case ErrorCode::kServerNotFound:
            return "server not found";
        case ErrorCode::kConnectionRefused:
            return "connection refused";
        case ErrorCode::kNoAnswer:
            return "no answer";
        case ErrorCode::kConnectionLost:
            return "connection lost";
        case ErrorCode::kBadSignatureKey:
            return "bad signature key";
        case ErrorCode::kKeyMaterial:
            return "key material unusable";
        case ErrorCode::kProtocol:
            return "protocol error";
        case ErrorCode::kInvalidArgument:
            return "invalid argument";
    }
    return "unknown error";
}

namespace {

using Clock = std::chrono::steady_clock;
using Quorvane::WebServices::IRsaCryptor;

// The server drops a connection that has been quiet for 10 s; one quiet for longer than this
// is replaced before it is used rather than risk sending into the drop.
constexpr std::chrono::milliseconds kConnectionReuseLimit{8000};

CallResult Failure(ErrorCode code, std::string error) {
    CallResult result;
    result.code = code;
    result.error = std::move(error);
    return result;
}

bool IsSessionUnknown(const CallResult& answer) {
    if (!answer.ok || answer.result || !answer.body.isObject())
        return false;
    const Json::Value& message = answer.body["ErrorMessage"];
    if (!message.isString())
        return false;
    const std::string text = message.asString();
    return text.rfind("Unknown session id", 0) == 0 || text == "No session id";
}

std::string ResolveKeyDirectory(const std::string& configured) {
    if (!configured.empty())
        return configured;
    if (const char* env = std::getenv("QVSSO_KEY_DIR"); env != nullptr && *env != '\0')
        return env;
    return Quorvane::Crypto::DefaultKeyDirectory();
}

std::string CryptorError(IRsaCryptor& cryptor) {
    char buffer[256] = {};
    cryptor.GetErrorText(buffer, sizeof(buffer));
    return buffer;
}

}  // namespace

struct SSOClient::Impl {
    explicit Impl(ClientOptions options) : options(std::move(options)) {
        if (this->options.serverName.empty())
            this->options.serverName = DefaultServerName();
        if (this->options.eventServerName.empty())
            this->options.eventServerName = DefaultEventServerName();
    }

    ClientOptions options;

    // callMutex guards the request connection and everything that describes the session.
    std::mutex callMutex;
    FrameConnection connection;
    bool connectionUsed = false;  // the connection has carried a request before
    Clock::time_point lastUse;
    std::string sessionId;
    uint64_t sessionPid = 0;    // process of the server the session belongs to
    uint64_t connectedPid = 0;  // process of the server the connection goes to

    // keyMutex guards the lazy loading of the key material; the cryptor is safe to share.
    std::mutex keyMutex;
    bool keysLoaded = false;
    bool pairChecked = false;  // the sign-and-verify probe has run
    std::string keyDirectory;
    std::shared_ptr<IRsaCryptor> cryptor;
    std::string keyError;

    // sessionMutex guards the copy of the session id handed to SessionId(), which must not
    // wait for a request in flight.
    mutable std::mutex sessionMutex;
    std::string publishedSessionId;

    // eventsMutex guards the subscription object (not its thread's work).
    std::mutex eventsMutex;
    std::unique_ptr<EventSubscription> events;

    // Reads the key material once; `forSigning` also checks, once, that the keys are one pair.
    bool LoadKeys(bool forSigning, std::string* error);
    void SetSession(std::string id);
    CallResult OpenConnection();
    bool SessionOutlived() const { return !sessionId.empty() && sessionPid != connectedPid; }
    CallResult Exchange(const std::string& name, const Json::Value& body, bool wait,
                        std::chrono::milliseconds timeout);
    CallResult Handshake();
    CallResult EnsureSession();
    CallResult CallLocked(const std::string& name, const Json::Value& body, bool wait, bool mayHandshake);
    std::chrono::milliseconds TimeoutFor(const std::string& name) const;
};

bool SSOClient::Impl::LoadKeys(bool forSigning, std::string* error) {
    std::lock_guard<std::mutex> lock(keyMutex);
    if (!keysLoaded) {
        keysLoaded = true;
        keyDirectory = ResolveKeyDirectory(options.keyDirectory);
        Quorvane::Crypto::KeyMaterial material;
        std::vector<std::string> errors;
        // The refusals name the file or directory concerned.
        if (!Quorvane::Crypto::ReadKeyMaterial(keyDirectory, &material, &errors)) {
            keyError = "key material in " + keyDirectory +
                       " is unusable: " + (errors.empty() ? std::string("unreadable") : errors.front());
        } else if (material.privateKeyPem.empty() || material.publicKeyPem.empty() ||
                   material.aesKeyCipher.empty() || material.aesIvCipher.empty()) {
            std::string reason;
            Quorvane::Crypto::CheckKeyMaterial(material, &reason);
            keyError = "key material in " + keyDirectory + " is unusable: " + reason;
        } else {
            // One cryptor, checked as it is built: every RSA operation counts for a short-lived
            // product. Shared by the client's threads as it is: its operations may run side by side.
            auto built = std::make_shared<WinCryptor>(material.privateKeyPem, material.publicKeyPem,
                                                      material.aesKeyCipher, material.aesIvCipher);
            const std::string failure = Quorvane::Crypto::ImportFailureLine(*built, keyDirectory);
            if (failure.empty())
                cryptor = std::move(built);
            else
                keyError = "key material in " + keyDirectory + " is unusable: " + failure;
        }
    }
    if (cryptor && forSigning && !pairChecked) {
        // A private key that does not match the public one only matters for signing; it is
        // probed once, before the first signature.
        pairChecked = true;
        static const uint8_t kProbe[] = "key material probe";
        uint8_t signature[2048];
        size_t signatureLength = 0;
        if (!cryptor->Sign(kProbe, sizeof kProbe, signature, sizeof signature, &signatureLength) ||
            !cryptor->Verify(kProbe, sizeof kProbe, signature, signatureLength)) {
            keyError = "key material in " + keyDirectory + " is unusable: its private and public keys are not one "
                                                           "key pair";
            cryptor.reset();
        }
    }
    if (!cryptor)
        *error = keyError;
    return cryptor != nullptr;
}

void SSOClient::Impl::SetSession(std::string id) {
    sessionId = std::move(id);
    sessionPid = sessionId.empty() ? 0 : connectedPid;
    std::lock_guard<std::mutex> lock(sessionMutex);
    publishedSessionId = sessionId;
}

std::chrono::milliseconds SSOClient::Impl::TimeoutFor(const std::string& name) const {
    if (name == "Login" || name == "ShowAccountSettings")
        return options.dialogAnswerTimeout;
    return options.answerTimeout;
}

// Looks the server up and connects to it. Afterwards SessionOutlived() tells whether the server
// now runs in another process than the one the session was made with (it was restarted).
CallResult SSOClient::Impl::OpenConnection() {
    connection.Close();
    connectionUsed = false;
    std::string error;
    std::string path;
    bool named = false;
    if (!options.loopbackOnly && FindLocalSocket(options.serverName, false, &path, &named)) {
        const FrameConnection::Status status = connection.ConnectLocal(path, options.connectTimeout, &error);
        if (status == FrameConnection::Status::kOk) {
            // The server's own socket names its process; a socket the user named may be a relay,
            // whose process says nothing about the server's, so restarts are told by the session.
            connectedPid = named ? 0 : static_cast<uint64_t>(connection.PeerPid());
            lastUse = Clock::now();
            CallResult result;
            result.ok = true;
            return result;
        }
        if (named)
            return Failure(ConnectErrorCodeOf(status),
                           "cannot connect to server '" + options.serverName + "' at " + path + ": " + error);
        // The server's own socket that does not answer is left over; the registry tells.
    }
    ServerRecord record;
    if (!FindLiveServer(options.serverName, &record, &error))
        return Failure(ErrorCode::kServerNotFound, error);
    const FrameConnection::Status status = connection.Connect(record.port, options.connectTimeout, &error);
    if (status != FrameConnection::Status::kOk) {
        return Failure(ConnectErrorCodeOf(status), "cannot connect to server '" + options.serverName +
                                                       "' at 127.0.0.1:" + std::to_string(record.port) +
                                                       ": " + error);
    }
    connectedPid = record.pid;
    lastUse = Clock::now();
    CallResult result;
    result.ok = true;
    return result;
}

// Sends one request on the open connection and, with `wait`, reads its answer.
CallResult SSOClient::Impl::Exchange(const std::string& name, const Json::Value& body, bool wait,
                                     std::chrono::milliseconds timeout) {
    std::string error;
    // Only the requests the server verifies carry a signature, so only they need the key; on a
    // UNIX socket the kernel vouches for this process and none is needed.
    IRsaCryptor* signer = nullptr;
    const bool sign = IsSignedRequest(name) && !connection.IsLocal();
    if (sign) {
        if (!LoadKeys(true, &error))
            return Failure(ErrorCode::kKeyMaterial, error);
        signer = cryptor.get();
    }
    std::string text;
    if (!EncodeRequest(name, sessionId, body, CurrentTimestamp(), signer, &text, &error))
        return Failure(ErrorCode::kKeyMaterial, error);

    const uint32_t flag = wait ? Ipc::MessageHeader::WaitForResult : 0;
    FrameConnection::Status status = connection.Send(flag, text, options.connectTimeout, &error);
    connectionUsed = true;
    lastUse = Clock::now();
    if (status != FrameConnection::Status::kOk)
        return Failure(
            ErrorCodeOf(status) == ErrorCode::kNoAnswer ? ErrorCode::kConnectionLost : ErrorCodeOf(status),
            "cannot send " + name + " to server '" + options.serverName + "': " + error);
    CallResult result;
    if (!wait) {
        result.ok = true;
        return result;
    }
    uint32_t answerFlag = 0;
    status = connection.Receive(&answerFlag, &result.text, timeout, &error);
    lastUse = Clock::now();
    if (status == FrameConnection::Status::kTimeout)
        return Failure(ErrorCode::kNoAnswer, "server '" + options.serverName + "' did not answer " + name +
                                                 " within " + std::to_string(timeout.count()) + " ms");
    if (status != FrameConnection::Status::kOk)
        return Failure(ErrorCodeOf(status),
                       "no answer to " + name + " from server '" + options.serverName + "': " + error);
    if (result.text.empty()) {
        // The server answers an envelope it refuses with an empty frame; ours carry a current
        // timestamp, so for a signed request that means the signature.
        if (sign)
            return Failure(ErrorCode::kBadSignatureKey, "server '" + options.serverName +
                                                            "' refused the signature of " + name +
                                                            ": its key material differs from ours (" +
                                                            ResolveKeyDirectory(options.keyDirectory) + ")");
        return Failure(ErrorCode::kProtocol, "server '" + options.serverName + "' refused " + name);
    }
    if (!DecodeResponse(result.text, &result.result, &result.body, &error)) {
        connection.Close();
        return Failure(ErrorCode::kProtocol,
                       "server '" + options.serverName + "' answered " + name + " with " + error);
    }
    result.ok = true;
    return result;
}

CallResult SSOClient::Impl::Handshake() {
    SetSession(std::string());
    Json::Value body(Json::objectValue);
    body["Pid"] = Json::Int64(getpid());
    body["ProductName"] = options.productName;
    body["ExecutableFile"] = Quorvane::Ipc::CurrentExecutablePath();
    body["QvSSOClientVersion"] = kClientVersion;
    CallResult answer = Exchange("Handshake", body, true, options.answerTimeout);
    if (!answer.ok)
        return answer;
    const std::string id = answer.body.isObject() && answer.body["SessionId"].isString()
                               ? answer.body["SessionId"].asString()
                               : std::string();
    if (!answer.result || id.empty()) {
        CallResult failure =
            Failure(ErrorCode::kProtocol, "server '" + options.serverName + "' refused the hand-shake");
        failure.result = answer.result;
        failure.body = answer.body;
        failure.text = answer.text;
        return failure;
    }
    SetSession(id);
    return answer;
}

CallResult SSOClient::Impl::EnsureSession() {
    if (connection.IsOpen() && Clock::now() - lastUse > kConnectionReuseLimit)
        connection.Close();
    if (!connection.IsOpen()) {
        CallResult opened = OpenConnection();
        if (!opened.ok)
            return opened;
        if (SessionOutlived())
            SetSession(std::string());
    }
    if (sessionId.empty())
        return Handshake();
    CallResult result;
    result.ok = true;
    return result;
}

CallResult SSOClient::Impl::CallLocked(const std::string& name, const Json::Value& body, bool wait,
                                       bool mayHandshake) {
    if (name.empty())
        return Failure(ErrorCode::kInvalidArgument, "empty request name");
    // At most: one retry for a connection the server closed while it was idle, and one for a
    // session the server no longer knows (it was restarted).
    bool retriedConnection = false;
    bool retriedSession = false;
    for (;;) {
        if (mayHandshake) {
            CallResult ready = EnsureSession();
            if (!ready.ok)
                return ready;
        } else {
            if (connection.IsOpen() && Clock::now() - lastUse > kConnectionReuseLimit)
                connection.Close();
            if (!connection.IsOpen()) {
                CallResult opened = OpenConnection();
                if (!opened.ok)
                    return opened;
                if (SessionOutlived()) {
                    // The session died with the server it was made with.
                    SetSession(std::string());
                    CallResult gone;
                    gone.ok = true;
                    return gone;
                }
            }
        }
        const bool reused = connectionUsed;
        CallResult answer = Exchange(name, body, wait, TimeoutFor(name));
        if (!answer.ok && answer.code == ErrorCode::kConnectionLost && reused && !retriedConnection) {
            // A connection that had served before and broke before any answer: the server
            // dropped it unread (idle limit) or went away; a fresh look-up decides which.
            retriedConnection = true;
            connection.Close();
            continue;
        }
        if (IsSessionUnknown(answer) && mayHandshake && !retriedSession) {
            retriedSession = true;
            SetSession(std::string());
            continue;
        }
        return answer;
    }
}

SSOClient::SSOClient(ClientOptions options) : impl(std::make_unique<Impl>(std::move(options))) {}

SSOClient::~SSOClient() {
    StopEvents();
    std::lock_guard<std::mutex> lock(impl->callMutex);
    if (!impl->sessionId.empty() && impl->connection.IsOpen() &&
        Clock::now() - impl->lastUse < kConnectionReuseLimit)
        impl->Exchange("Goodbye", Json::Value(Json::objectValue), false, impl->options.answerTimeout);
    impl->connection.Close();
}

bool SSOClient::ListServers(std::vector<ServerRecord>* records, std::string* error) {
    return ListServerRecords(records, error);
}

bool SSOClient::FindServer(const std::string& serverName, ServerRecord* record, std::string* error) {
    return FindLiveServer(serverName, record, error);
}

CallResult SSOClient::Connect() {
    std::lock_guard<std::mutex> lock(impl->callMutex);
    return impl->EnsureSession();
}

CallResult SSOClient::Call(const std::string& name, const Json::Value& body, bool wait) {
    std::lock_guard<std::mutex> lock(impl->callMutex);
    if (name == "Handshake")
        return Failure(ErrorCode::kInvalidArgument, "the hand-shake is made by Connect()");
    CallResult answer = impl->CallLocked(name, body, wait, true);
    if (name == "Goodbye" && answer.ok) {
        impl->SetSession(std::string());
        impl->connection.Close();
    }
    return answer;
}

CallResult SSOClient::Goodbye() {
    std::lock_guard<std::mutex> lock(impl->callMutex);
    if (impl->sessionId.empty()) {
        impl->connection.Close();
        CallResult nothing;
        nothing.ok = true;
        nothing.result = true;
        return nothing;
    }
    CallResult answer = impl->CallLocked("Goodbye", Json::Value(Json::objectValue), true, false);
    if (answer.ok && impl->sessionId.empty())
        answer.result = true;  // the server that held the session is gone, and the session with it
    impl->SetSession(std::string());
    impl->connection.Close();
    return answer;
}

std::string SSOClient::SessionId() const {
    std::lock_guard<std::mutex> lock(impl->sessionMutex);
    return impl->publishedSessionId;
}

bool SSOClient::DecryptOAuth2Token(const Json::Value& responseBody, std::string* token, std::string* error) {
    token->clear();
    error->clear();
    // Asked for with "InTheClear", the server's own socket hands the token over as it is; then
    // no key material is needed.
    if (responseBody.isObject() && responseBody["InTheClear"].isObject() &&
        responseBody["InTheClear"]["OAuth2AccessToken"].isString() &&
        !responseBody["InTheClear"]["OAuth2AccessToken"].asString().empty()) {
        *token = responseBody["InTheClear"]["OAuth2AccessToken"].asString();
        return true;
    }
    if (!impl->LoadKeys(false, error))
        return false;
    if (!responseBody.isObject()) {
        *error = "the answer carries no token";
        return false;
    }
    // "OAuth2AccessToken": Base64 of the encrypted token. "OAuth2Token": the library's object,
    // {"encryptedToken": Base64, "encryption": "rsa" or "aes", "expiresAt", "spec"}.
    std::string encoded;
    std::string method;
    const Json::Value& legacy = responseBody["OAuth2AccessToken"];
    const Json::Value& object = responseBody["OAuth2Token"];
    if (legacy.isString()) {
        encoded = legacy.asString();
    } else if (object.isObject() && object["encryptedToken"].isString()) {
        encoded = object["encryptedToken"].asString();
        method = object["encryption"].isString() ? object["encryption"].asString() : std::string();
    } else {
        *error = "the answer carries no token";
        return false;
    }
    bool valid = false;
    const std::string cipher = Quorvane::Text::Base64Decode(encoded, &valid);
    if (!valid || cipher.empty()) {
        *error = "the token is not Base64";
        return false;
    }
    IRsaCryptor& cryptor = *impl->cryptor;
    std::vector<uint8_t> plain(cipher.size() + 16);
    size_t length = 0;
    const auto* in = reinterpret_cast<const uint8_t*>(cipher.data());
    const auto rsa = [&] { return cryptor.Decrypt(in, cipher.size(), plain.data(), plain.size(), &length); };
    const auto aes = [&] {
        return cryptor.DecryptAes(in, cipher.size(), plain.data(), plain.size(), &length);
    };
    bool done = false;
    if (method == "rsa") {
        done = rsa();
    } else if (method == "aes") {
        done = aes();
    } else {
        // The Base64 form does not say how it was encrypted: a short token is one RSA block of
        // the key's size, a standard one AES. Both check their padding, so a wrong first guess
        // fails and the other is tried.
        const bool rsaFirst = cipher.size() == cryptor.GetKeySize();
        done = rsaFirst ? (rsa() || aes()) : (aes() || rsa());
    }
    if (!done) {
        *error = "the token does not decrypt with our key material: " + CryptorError(cryptor);
        return false;
    }
    token->assign(reinterpret_cast<const char*>(plain.data()), length);
    OPENSSL_cleanse(plain.data(), plain.size());
    return true;
}

bool SSOClient::StartEvents(EventHandler onEvent, StatusHandler onStatus, std::string* error) {
    std::lock_guard<std::mutex> lock(impl->eventsMutex);
    std::string reason;
    if (impl->events) {
        reason = "an event subscription is already running";
    } else {
        EventSubscription::Settings settings;
        settings.eventServerName = impl->options.eventServerName;
        settings.loopbackOnly = impl->options.loopbackOnly;
        settings.connectTimeout = impl->options.connectTimeout;
        settings.pollTimeout = impl->options.eventPollTimeout;
        settings.retryDelay = impl->options.eventRetryDelay;
        auto events = std::make_unique<EventSubscription>(settings, std::move(onEvent), std::move(onStatus));
        ErrorCode code = ErrorCode::kNone;
        if (events->Start(&code, &reason)) {
            impl->events = std::move(events);
            return true;
        }
    }
    if (error != nullptr)
        *error = reason;
    return false;
}

void SSOClient::StopEvents() {
    std::unique_ptr<EventSubscription> events;
    {
        std::lock_guard<std::mutex> lock(impl->eventsMutex);
        events = std::move(impl->events);
    }
    if (events)
        events->Stop();
}

}  // namespace Client
}  // namespace Quorvane
