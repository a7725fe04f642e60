/*
 * Plays the client in end-to-end tests. A request is built as a JSON envelope, signed where its
 * name calls for it, put behind a binary header and sent over loopback TCP; the answer takes the
 * reverse path through ReadFrame and ParseReply. A successful Handshake stores the session id that
 * later envelopes carry, so it comes before requests that need a session. Signing shares one key
 * per process, loaded from the directory that ProductKeyDirectory settles on at its first call.
 * Waiting functions turn their timeout into a deadline, so retries do not extend it.
 */
#include "TestProduct.h"

#include "TestEnvironment.h"
#include "crypto/KeyMaterial.h"
#include "ipc/registry/IpcServerInfoSharedMemory.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/writer.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <QCoreApplication>

#include <strings.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace QvTest {
namespace {

// Layout of the header: header size at byte 0 and payload size at byte 8 (64 bits each), the flag
// at 16 (32 bits), the version text at 20 (32 bytes). That makes 52 bytes; the last 4 are sent as
// zero.
constexpr size_t kHeaderSize = 56;
// The flags are bits and can be combined: an event poll that wants an answer sends 2 | 1 = 3.
constexpr int32_t kWaitForResult = 1;
constexpr int32_t kEventPoll = 2;

// Steady clock, so a change of the system time cannot stretch or cut a timeout. The value is only
// good for comparing with other NowMs() results; envelope timestamps use std::time instead.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void PutU64(char* at, uint64_t value) {
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Starts at the most significant byte, the last one, and shifts the others in below it: 38 00 00
// 00 00 00 00 00 gives 0x38 = 56. The cast to unsigned char keeps a byte of 0x80 or more from
// being sign-extended over the higher bits.
uint64_t GetU64(const char* at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(at[i]);
    return value;
}

std::string SelfExecutable() {
    std::vector<char> buffer(4096);
    // readlink writes no terminating NUL, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
}

// Owns the parsed signing key. The key stays null when the file cannot be opened or parsed, which
// SignText checks; EVP_PKEY_free accepts null.
struct PrivateKey {
    PrivateKey() {
        const std::string path = ProductKeyDirectory() + "/" + Quorvane::Crypto::kPrivateKeyFileName;
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), &BIO_free);
        if (bio)
            key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    }
    ~PrivateKey() { EVP_PKEY_free(key); }
    EVP_PKEY* key = nullptr;
};

}  // namespace

// --- Key material and process set-up ---

const std::string& ProductKeyDirectory() {
    // The initialiser runs once, even with several threads calling, and later changes of
    // QVSSO_KEY_DIR have no effect. If it throws, the next call tries again.
    static const std::string directory = [] {
        const char* env = std::getenv("QVSSO_KEY_DIR");
        if (!env || !*env)
            throw std::runtime_error("QVSSO_KEY_DIR is not set");
        const std::string dir = env;
        std::ifstream existing(dir + "/" + Quorvane::Crypto::kPrivateKeyFileName);
        // A key already there is kept, since replacing it would break signatures for whoever has
        // loaded the old pair.
        if (!existing) {
            std::string error;
            if (!Quorvane::Crypto::GenerateKeyMaterial(dir, 1024, &error))
                throw std::runtime_error("cannot generate test key material: " + error);
        }
        return dir;
    }();
    return directory;
}

std::string WriteAccountsFile(const std::string& userName, const std::string& password) {
    Json::Value user(Json::objectValue);
    user["userName"] = userName;
    user["password"] = password;
    user["userId"] = "u-1001";
    user["email"] = userName + "@example.com";
    user["firstName"] = "Test";
    user["lastName"] = "User";
    Json::Value root(Json::objectValue);
    // append turns the still missing "users" member into an array.
    root["users"].append(user);
    const std::string path = MakeTempDir("accounts") + "/accounts.json";
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before its path is handed out.
    std::ofstream(path) << Json::writeString(Json::StreamWriterBuilder(), root);
    return path;
}

void EnsureCoreApplication() {
    if (QCoreApplication::instance())
        return;
    // QCoreApplication keeps references to argc and argv, so they must live as long as it does.
    // The object is never deleted and therefore stays valid until the process ends.
    static int argc = 1;
    static char name[] = "qvsso-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    (void)app;
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    while (!done()) {
        // Asks once more at the deadline, so a condition met during the last round still counts as
        // success.
        if (NowMs() >= deadline)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // processEvents returns at once when nothing is pending; the pause keeps the loop from
        // using a whole core.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// --- Registry ---

int RegisteredPort(const std::string& serverName, int64_t pid) {
    // A negative pid stands for the calling process.
    const uint64_t wanted = static_cast<uint64_t>(pid < 0 ? ::getpid() : pid);
    IpcServerInfoSharedMemory registry("QvSSOIpcServers-v2", nullptr);
    std::vector<IpcServerInfoSharedMemory::IpcServerInfo> servers;
    if (!registry.ReadServers(servers))
        return 0;
    for (const auto& info : servers) {
        if (info.pid == wanted && ::strcasecmp(info.serverName, serverName.c_str()) == 0)
            return info.port;
    }
    return 0;
}

int WaitForRegisteredPort(const std::string& serverName, int timeoutMs, int64_t pid) {
    const int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        if (const int port = RegisteredPort(serverName, pid))
            return port;
        // Checked after the look-up, so even a timeout of 0 looks once.
        if (NowMs() >= deadline)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// --- Frames ---

FrameConnection::~FrameConnection() {
    Close();
}

// The source gives up its descriptor; otherwise both destructors would close the same number,
// which might by then belong to another file.
FrameConnection::FrameConnection(FrameConnection&& other) noexcept : fd(other.fd) {
    other.fd = -1;
}

FrameConnection& FrameConnection::operator=(FrameConnection&& other) noexcept {
    // Without this test a self-move would close the connection it is meant to keep.
    if (this != &other) {
        Close();
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

bool FrameConnection::Connect(int port) {
    // Connecting again drops the earlier connection first, so an object can be reused without
    // leaking its descriptor.
    Close();
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        Close();
        return false;
    }
    // TCP_NODELAY sends small frames at once instead of holding them back to be merged with later
    // data.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return true;
}

// May be called repeatedly: after the first call fd is -1, the value that means "not connected"
// everywhere in this class.
void FrameConnection::Close() {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool FrameConnection::SendRaw(const std::string& bytes) {
    size_t sent = 0;
    while (fd >= 0 && sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return, where SIGPIPE would end the test process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return fd >= 0;
}

bool FrameConnection::SendFrame(int32_t flag, const std::string& payload) {
    // Zero-filled, so the version needs no terminator of its own and the unused bytes are defined.
    std::string frame(kHeaderSize, '\0');
    PutU64(&frame[0], kHeaderSize);
    PutU64(&frame[8], payload.size());
    const uint32_t bits = static_cast<uint32_t>(flag);
    for (int i = 0; i < 4; ++i)
        frame[16 + i] = static_cast<char>((bits >> (8 * i)) & 0xff);
    std::memcpy(&frame[20], "1.0", 3);
    return SendRaw(frame + payload);
}

// Fills `data` completely or returns false with the reason in `status`, which is left alone on
// success. The deadline is absolute, so a peer that sends a byte now and then cannot prolong the
// wait.
bool FrameConnection::ReadExactly(char* data, size_t size, int64_t deadlineMs, ReadStatus& status) {
    size_t done = 0;
    while (done < size) {
        const int64_t left = deadlineMs - NowMs();
        if (left <= 0) {
            status = ReadStatus::kTimeout;
            return false;
        }
        pollfd p = {fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            status = ReadStatus::kTimeout;
            return false;
        }
        // A result of 0 means the peer has ended its side; like a failure of poll or recv it is
        // reported as kClosed.
        const ssize_t n = ready < 0 ? -1 : ::recv(fd, data + done, size - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            status = ReadStatus::kClosed;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

ReadStatus FrameConnection::ReadFrame(Frame& frame, int timeoutMs) {
    frame = Frame();
    if (fd < 0)
        return ReadStatus::kClosed;
    // Header and payload share this one deadline. After a timeout part of the frame may already be
    // consumed, so the next read need not start at a header.
    const int64_t deadline = NowMs() + timeoutMs;
    char header[kHeaderSize];
    ReadStatus status = ReadStatus::kFrame;
    if (!ReadExactly(header, sizeof(header), deadline, status))
        return status;
    frame.headerSize = GetU64(header);
    frame.messageSize = GetU64(header + 8);
    uint32_t bits = 0;
    for (int i = 3; i >= 0; --i)
        bits = (bits << 8) | static_cast<unsigned char>(header[16 + i]);
    frame.flag = static_cast<int32_t>(bits);
    const char* version = header + 20;
    // A version that fills all 32 bytes has no NUL; strnlen then stops at the end of the field.
    frame.version.assign(version, strnlen(version, 32));
    // Tested before the resize, so a nonsense length does not lead to a huge allocation. The limit
    // is 64 MiB; exactly that size still passes.
    if (frame.messageSize > (64u << 20))
        return ReadStatus::kClosed;  // not a frame of this server
    frame.payload.resize(frame.messageSize);
    if (frame.messageSize > 0 && !ReadExactly(&frame.payload[0], frame.payload.size(), deadline, status))
        return status;
    return ReadStatus::kFrame;
}

// --- Requests ---

bool IsSignedRequestName(const std::string& name) {
    static const char* const kSigned[] = {"Handshake",
                                          "SignRequest",
                                          "SignUrlForBrowser",
                                          "GetProxyAuthentication",
                                          "SetProxyAuthentication",
                                          "GetOAuth2AccessToken",
                                          "InitiateLogin",
                                          "CompleteLogin",
                                          "Login",
                                          "Logout",
                                          "FreezeSSOServerProcess",
                                          "GetLoginInfo"};
    for (const char* candidate : kSigned) {
        if (name == candidate)
            return true;
    }
    return false;
}

std::string WritePayload(const Json::Value& payload) {
    return Json::writeString(Json::StreamWriterBuilder(), payload);
}

std::string SignText(const std::string& text) {
    // Loaded at the first call, which also generates the key material if there is none. A failed
    // load is not repeated: later calls then return an empty string too.
    static PrivateKey privateKey;
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    if (!privateKey.key)
        return std::string();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t length = 0;
    // With no output buffer EVP_DigestSign only reports the room needed; the second call below
    // signs and sets the actual length.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha1(), nullptr, privateKey.key) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) != 1)
        return std::string();
    std::vector<unsigned char> signature(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1)
        return std::string();
    // Base64 makes 4 characters of every 3 bytes begun, and EVP_EncodeBlock adds a NUL. A 1024-bit
    // key signs with 128 bytes: 4 * 43 + 1 = 173 bytes of room, of which n = 172 are returned.
    std::vector<unsigned char> encoded(4 * ((length + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(encoded.data(), signature.data(), static_cast<int>(length));
    return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<size_t>(n));
}

Reply ParseReply(ReadStatus status, const Frame& frame) {
    Reply reply;
    reply.status = status;
    reply.frame = frame;
    // An empty payload is a valid answer, as for a poll without an event; it stays answered() but
    // not parsed.
    if (status != ReadStatus::kFrame || frame.payload.empty())
        return reply;
    Json::Value root;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    const char* begin = frame.payload.data();
    if (!reader->parse(begin, begin + frame.payload.size(), &root, &errors) || !root.isObject())
        return reply;
    reply.parsed = true;
    // Types are checked first, so a member that is missing or of another type gives false or an
    // empty string instead of a JsonCpp exception.
    reply.result = root["Result"].isBool() && root["Result"].asBool();
    reply.body = root["Body"];
    reply.type = root["Type"].isString() ? root["Type"].asString() : std::string();
    return reply;
}

TestProduct::TestProduct(std::string productName) : productName(std::move(productName)) {}

bool TestProduct::Connect(int requestPort) {
    return connection.Connect(requestPort);
}

std::string TestProduct::Envelope(const std::string& name, const Json::Value& body, int64_t timestampOffset,
                                  int sign) const {
    Json::Value payload(Json::objectValue);
    payload["MessageId"] = name;
    payload["SessionId"] = sessionId;
    payload["Body"] = body;
    Json::Value authorization(Json::objectValue);
    authorization["Timestamp"] = static_cast<Json::Int64>(std::time(nullptr) + timestampOffset);
    // A negative `sign` decides by the request's name, 0 leaves the signature out and a positive
    // value forces one, so tests can also send the wrong combination.
    const bool withSignature = sign < 0 ? IsSignedRequestName(name) : sign != 0;
    // Signs the payload written on its own. Inside the envelope the same object is indented one
    // level deeper, so the signed text is not a literal slice of what is sent.
    if (withSignature)
        authorization["Signature"] = SignText(WritePayload(payload));
    Json::Value envelope(Json::objectValue);
    envelope["Authorization"] = authorization;
    envelope["Payload"] = payload;
    return Json::writeString(Json::StreamWriterBuilder(), envelope);
}

Reply TestProduct::SendEnvelope(const std::string& envelope, bool waitForResult, int timeoutMs) {
    // Starts as kClosed, which is what a failed send returns.
    Reply reply;
    if (!connection.SendFrame(waitForResult ? kWaitForResult : 0, envelope))
        return reply;
    if (!waitForResult) {
        // No answer was read; kTimeout makes answered() false while still telling this case from a
        // failed send.
        reply.status = ReadStatus::kTimeout;
        return reply;
    }
    Frame frame;
    const ReadStatus status = connection.ReadFrame(frame, timeoutMs);
    return ParseReply(status, frame);
}

Reply TestProduct::Call(const std::string& name, const Json::Value& body, int timeoutMs) {
    return SendEnvelope(Envelope(name, body), true, timeoutMs);
}

Json::Value TestProduct::HandshakeBody() const {
    Json::Value body(Json::objectValue);
    body["Pid"] = static_cast<Json::Int64>(::getpid());
    body["ProductName"] = productName;
    body["ExecutableFile"] = SelfExecutable();
    body["QvSSOClientVersion"] = "test-1.0";
    return body;
}

Reply TestProduct::Handshake() {
    Reply reply = Call("Handshake", HandshakeBody());
    // A refused or unreadable answer leaves the previous session id in place.
    if (reply.parsed && reply.result && reply.body["SessionId"].isString())
        sessionId = reply.body["SessionId"].asString();
    return reply;
}

// --- Events ---

bool EventPoller::SendPoll() {
    // A poll is a bare header with no payload. Each one sent asks for an answer, which ReadAnswer
    // can collect later.
    return connection.SendFrame(kEventPoll | kWaitForResult, std::string());
}

ReadStatus EventPoller::Poll(Frame& answer, int timeoutMs) {
    if (!SendPoll())
        return ReadStatus::kClosed;
    return connection.ReadFrame(answer, timeoutMs);
}

}  // namespace QvTest
