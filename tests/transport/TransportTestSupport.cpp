#include "TransportTestSupport.h"

#include "text/TextHelpers.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace TransportTest {

// A line whose level is masked out is dropped before conversion, so it is neither counted nor able
// to wake WaitFor.
void RecordingLogger::Add(int level, const wchar_t* message) {
    if (!IsEnabled(level))
        return;
    Record record{level, Quorvane::Text::WideToUtf8(message)};
    {
        std::lock_guard<std::mutex> lock(mutex);
        records.push_back(std::move(record));
    }
    changed.notify_all();
}

// Returns a copy, so a test can walk the records while other threads keep logging.
std::vector<RecordingLogger::Record> RecordingLogger::Records() const {
    std::lock_guard<std::mutex> lock(mutex);
    return records;
}

// Counts records, not occurrences: a line holding the text twice counts once. Level 0 matches
// every level.
int RecordingLogger::Count(const std::string& text, int level) const {
    std::lock_guard<std::mutex> lock(mutex);
    int count = 0;
    for (const Record& r : records)
        if ((level == 0 || r.level == level) && r.text.find(text) != std::string::npos)
            ++count;
    return count;
}

std::string RecordingLogger::Find(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Record& r : records)
        if (r.text.find(text) != std::string::npos)
            return r.text;
    return std::string();
}

// Recounts all records on each wake, so lines logged before the call count too: with count 2 and
// one match already recorded, one more is enough.
bool RecordingLogger::WaitFor(const std::string& text, int count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
        int found = 0;
        for (const Record& r : records)
            if (r.text.find(text) != std::string::npos)
                ++found;
        return found >= count;
    });
}

std::string RecordingLogger::Dump() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::string out;
    for (const Record& r : records)
        out += std::to_string(r.level) + " " + r.text + "\n";
    return out;
}

void RecordingLogger::Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    records.clear();
}

TestClient::~TestClient() {
    Close();
}

// An earlier connection is closed first, so one object can connect repeatedly.
bool TestClient::Connect(int port) {
    Close();
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        Close();
        return false;
    }
    return true;
}

bool TestClient::ConnectLocal(const std::string& path) {
    Close();
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path))
        return false;
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        Close();
        return false;
    }
    return true;
}

void TestClient::Close() {
    if (fd >= 0)
        ::close(fd);
    // Without this reset, a second Close could close an unrelated descriptor that had been given
    // the same number.
    fd = -1;
}

bool TestClient::SendRaw(const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the test process. A send may take only part of the data, hence the
        // loop.
        const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool TestClient::SendFrame(Quorvane::Ipc::MessageHeader header, const std::string& payload,
                           bool keepMessageSize) {
    // With keepMessageSize the header may announce more than is sent, such as 1000 bytes followed
    // by the 11 of "only a part", which leaves the server waiting for the rest.
    if (!keepMessageSize)
        header.messageSize = payload.size();
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
    bytes += payload;
    return SendRaw(bytes.data(), bytes.size());
}

bool TestClient::SendFrame(int32_t flag, const std::string& payload) {
    Quorvane::Ipc::MessageHeader header;
    header.flag = flag;
    return SendFrame(header, payload);
}

// The deadline is fixed once, so data trickling in cannot extend it. After a failure some bytes
// may already be consumed, leaving the stream in the middle of a frame.
bool TestClient::ReadRaw(void* data, size_t size, std::chrono::milliseconds timeout) {
    char* bytes = static_cast<char*>(data);
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (size > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t n = ::recv(fd, bytes, size, 0);
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool TestClient::ReadFrame(Frame& frame, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    if (!ReadRaw(&frame.header, sizeof(frame.header), timeout))
        return false;
    frame.payload.assign(frame.header.messageSize, '\0');
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Header and payload share one timeout: if the header took 200 of 300ms, the payload gets
    // about 100. The 1ms minimum still lets a payload that has already arrived be read.
    return frame.payload.empty() || ReadRaw(&frame.payload[0], frame.payload.size(), std::max(left, 1ms));
}

// A closed connection also polls as readable, and recv then returns 0, or a negative value after a
// reset. An unread answer makes this return false and loses its first byte.
bool TestClient::WaitForClose(std::chrono::milliseconds timeout) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0)
        return false;
    char byte;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

bool EchoHandler::HandleRequest(const std::vector<char>& request, bool waitForResult,
                                std::vector<char>& response) {
    ++calls;
    if (!waitForResult)
        ++callsWithoutWait;
    response = request;
    return true;
}

bool BlockingHandler::HandleRequest(const std::vector<char>& request, bool, std::vector<char>& response) {
    ++calls;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (std::string(request.begin(), request.end()).rfind("block", 0) == 0) {
        std::unique_lock<std::mutex> lock(mutex);
        blocked = true;
        changed.notify_all();
        // The ten-second cap frees the handler thread even if a test ends early without calling
        // Release. Once released is set, later "block" requests pass straight through.
        changed.wait_for(lock, std::chrono::seconds(10), [this] { return released; });
    }
    response = request;
    return true;
}

bool BlockingHandler::WaitUntilBlocked(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [this] { return blocked; });
}

void BlockingHandler::Release() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    changed.notify_all();
}

OtherUserChild::~OtherUserChild() {
    // The check matters: kill with pid -1 would signal every process the caller may signal.
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

bool OtherUserChild::Start(uid_t uid, int (*body)(const void* argument), const void* argument) {
    pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // Groups go first and the user id last, because giving up the user id also gives up the
        // right to change groups.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(125);
        ::_exit(body(argument));
    }
    return true;
}

// Returns the exit code, 128 plus the signal number for a killed child (137 for SIGKILL), or -1
// when there is no child or it had to be killed at the timeout.
int OtherUserChild::Wait(std::chrono::milliseconds timeout) {
    if (pid <= 0)
        return -1;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (done < 0 || std::chrono::steady_clock::now() >= end)
            break;
        std::this_thread::sleep_for(5ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    return -1;
}

namespace {

// The rest of ConnectAndExpectRefusal once `fd` is connected.
int ExpectRefusal(int fd, const void* frame, size_t frameSize);

}  // namespace

int ConnectAndExpectRefusal(int port, const void* frame, size_t frameSize) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 3;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return 3;
    }
    return ExpectRefusal(fd, frame, frameSize);
}

int ConnectLocalAndExpectRefusal(const char* path, const void* frame, size_t frameSize) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return 3;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return 3;
    }
    return ExpectRefusal(fd, frame, frameSize);
}

namespace {

int ExpectRefusal(int fd, const void* frame, size_t frameSize) {
    // The send may already meet the closed connection; what counts is what comes back.
    ::send(fd, frame, frameSize, MSG_NOSIGNAL);
    pollfd entry{fd, POLLIN, 0};
    int result = 2;
    if (::poll(&entry, 1, 5000) > 0) {
        char byte;
        result = ::recv(fd, &byte, 1, 0) > 0 ? 1 : 0;
    }
    ::close(fd);
    return result;
}

// The key is the text before the first colon: "3:17:p" gives "3". Without a colon, find returns
// npos and the whole text is the key.
std::string KeyOf(const std::vector<char>& request) {
    const std::string text(request.begin(), request.end());
    return text.substr(0, text.find(':'));
}

}  // namespace

void ParkingHandler::Enter(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    // insert reports false when the key is already in flight, meaning two requests with one key
    // are being handled at once.
    if (!inFlight.insert(key).second)
        ++overlaps;
}

void ParkingHandler::Leave(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    inFlight.erase(key);
}

bool ParkingHandler::HandleRequest(const std::vector<char>& request, bool, std::vector<char>& response) {
    ++calls;
    const std::string key = KeyOf(request);
    Enter(key);
    std::this_thread::yield();  // widens the window an overlap would need
    response = request;
    Leave(key);
    return true;
}

// Only requests ending in ":p" are parked; false then says that the answer will come through the
// completion. Others are answered in place and return true.
bool ParkingHandler::HandleRequestAsync(const std::vector<char>& request, bool waitForResult,
                                        std::vector<char>& response, Completion completion) {
    const std::string text(request.begin(), request.end());
    if (text.size() < 2 || text.compare(text.size() - 2, 2, ":p") != 0)
        return HandleRequest(request, waitForResult, response);
    ++calls;
    const std::string key = KeyOf(request);
    Enter(key);
    {
        std::lock_guard<std::mutex> lock(mutex);
        parked.push_back(Parked{key, request, std::move(completion)});
    }
    changed.notify_all();
    return false;
}

bool ParkingHandler::WaitForParked(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return parked.size() >= count; });
}

bool ParkingHandler::CompleteOne(bool oldest) {
    Parked one;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (parked.empty())
            return false;
        if (oldest) {
            one = std::move(parked.front());
            parked.pop_front();
        } else {
            one = std::move(parked.back());
            parked.pop_back();
        }
        // Left before the answer goes out: the next request of this product may follow it.
        inFlight.erase(one.key);
    }
    // Called after the lock is released, since the completion may lead to another request entering
    // this handler, which takes the same mutex.
    one.completion(one.request);
    return true;
}

// Hands over the completions uncalled, oldest first; the caller decides whether and when they run.
std::vector<ParkingHandler::Completion> ParkingHandler::TakeParked() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Completion> taken;
    for (Parked& p : parked) {
        inFlight.erase(p.key);
        taken.push_back(std::move(p.completion));
    }
    parked.clear();
    return taken;
}

// Works bit by bit without a table. The subtraction gives an all-ones mask when the low bit is set
// and zero otherwise, so the polynomial is applied only then. Empty input yields 0.
uint32_t ReferenceCrc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace TransportTest
