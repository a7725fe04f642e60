// The frame on a real loopback connection: the product's end is a plain socket, the server's
// end a TcpServer (or TcpEventServer) with an echoing request handler and short limits.
#include "SimulatedTimeSupport.h"
#include "TransportTestSupport.h"

#include "ipc/transport/TcpEventServer.h"
#include "ipc/transport/TcpServer.h"
#include "ipc/transport/TcpServerConnection.h"
#include "shared/qvlog/LogText.h"
#include "text/TextHelpers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <memory>
#include <thread>

using namespace TransportTest;
using Quorvane::Ipc::MessageHeader;
namespace SimulatedTime = Quorvane::Time::SimulatedTime;

namespace {


class FrameTest : public ::testing::Test {
protected:
    // A request server answering with the request's own bytes; `idleLimitMs` bounds idleness,
    // a started frame and an answer. Connects `client`.
    void Start(uint64_t idleLimitMs = 300,
               std::shared_ptr<Quorvane::Ipc::IRequestHandler> handler = nullptr) {
        ASSERT_TRUE(server->Start("FrameServer", "testhost", handler ? handler : echo, 2, idleLimitMs));
        ASSERT_TRUE(WaitUntil([&] { return server->IsReady(); }));
        ASSERT_TRUE(client.Connect(server->Port()));
    }

    // Sends `payload` with WaitForResult and reads the answer.
    std::string RoundTrip(const std::string& payload) {
        Frame answer;
        if (!client.SendFrame(MessageHeader::WaitForResult, payload) || !client.ReadFrame(answer))
            return "<no answer>";
        return answer.payload;
    }

    // The text of the first message containing `text`, after its prefix.
    std::string Message(const std::string& text) const {
        const std::string line = logger->Find(text);
        const size_t at = line.find(": ");
        return at == std::string::npos ? line : line.substr(at + 2);
    }

    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<EchoHandler> echo = std::make_shared<EchoHandler>();
    std::unique_ptr<Quorvane::Ipc::TcpServer> server =
        std::make_unique<Quorvane::Ipc::TcpServer>(kRegistry, logger);
    TestClient client;
};

TEST_F(FrameTest, WrittenHeaderIsTheLittleEndianImage) {
    Start();
    ASSERT_TRUE(client.SendFrame(MessageHeader::WaitForResult, "abc"));
    unsigned char bytes[59];
    ASSERT_TRUE(client.ReadRaw(bytes, sizeof(bytes)));
    const unsigned char expectedHead[20] = {56, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(bytes, expectedHead, sizeof(expectedHead)));
    EXPECT_EQ(0, std::memcmp(bytes + 20, "1.0", 3));
    for (int i = 23; i < 56; ++i)
        EXPECT_EQ(0, bytes[i]) << "byte " << i;
    EXPECT_EQ(0, std::memcmp(bytes + 56, "abc", 3));
}

TEST_F(FrameTest, FramesRoundTripWhateverTheirVersionAndFlag) {
    Start();
    struct Case {
        const char* version;
        int32_t flag;
        std::string payload;
    };
    const Case cases[] = {
        {"1.0", MessageHeader::WaitForResult, "{\"Name\":\"IsLoggedIn\"}"},
        {"", MessageHeader::WaitForResult, ""},  // an empty request is still a message
        {"7.3", 0x40 | MessageHeader::WaitForResult, std::string(100000, 'x')},  // several reads
        {"0123456789abcdef0123456789abcdef", 0x7ff0 | MessageHeader::WaitForResult,
         std::string("\0\1\2", 3)},  // unterminated version, unknown bits
    };
    for (const Case& c : cases) {
        MessageHeader sent;
        std::memset(sent.version, 0, sizeof(sent.version));
        std::memcpy(sent.version, c.version, std::min(std::strlen(c.version), sizeof(sent.version)));
        sent.flag = c.flag;
        ASSERT_TRUE(client.SendFrame(sent, c.payload));
        Frame answer;
        ASSERT_TRUE(client.ReadFrame(answer)) << c.version;
        EXPECT_EQ(c.payload, answer.payload) << c.version;
        EXPECT_EQ(0, answer.header.flag);
        EXPECT_EQ("1.0", Quorvane::Ipc::HeaderVersionText(answer.header));
    }
    EXPECT_EQ(4, echo->calls.load());
}

// A product that keeps talking stays connected however long it talks; silence for the idle
// limit drops it, with the Info line once. On simulated time: six gaps just under the limit add
// up to several limits.
TEST_F(FrameTest, IdleLimitCountsFromTheLastMessage) {
    SimulatedTime::Enable();
    Start(10000);
    for (int i = 0; i < 6; ++i) {
        SimulatedTime::Advance(9s);
        ASSERT_EQ("x", RoundTrip("x")) << i;
    }
    SimulatedTime::Advance(9s);
    EXPECT_FALSE(client.WaitForClose(100ms));
    ASSERT_TRUE(QvTest::AdvanceUntil([&] { return client.WaitForClose(50ms); }));
    ASSERT_TRUE(logger->WaitFor("Client disconnected. 0 client(s) connected currently."));
    EXPECT_EQ(1, logger->Count("Disconnecting client since connection has been idle for 10s", 8));
}

TEST_F(FrameTest, ClosedPeerIsLoggedOnceAndDisconnects) {
    Start();
    ASSERT_EQ("hi", RoundTrip("hi"));
    client.Close();
    ASSERT_TRUE(logger->WaitFor("Client disconnected. 0 client(s) connected currently."));
    EXPECT_EQ(1, logger->Count("Disconnecting client since client closed the connection. Error: ", 8))
        << logger->Dump();
}

// The stream cannot be re-synchronised after a header of another size: the connection goes.
TEST_F(FrameTest, WrongHeaderSizeIsLoggedAndDropsTheConnection) {
    Start();
    MessageHeader header;
    header.headerSize = 64;
    header.flag = MessageHeader::WaitForResult;
    ASSERT_TRUE(client.SendFrame(header, std::string(8, 'p')));
    EXPECT_TRUE(client.WaitForClose(2000ms));  // closed without an answer
    ASSERT_TRUE(logger->WaitFor("Client disconnected. 0 client(s) connected currently."));
    // Prefix "Server:<name>:<pid>:<port>:<connection address in hex>", then the message.
    const std::string line = logger->Find("Did not read expected size");
    const std::string prefix =
        "Server:FrameServer:" + std::to_string(::getpid()) + ":" + std::to_string(server->Port()) + ":0x";
    ASSERT_EQ(0u, line.find(prefix)) << line;
    const size_t hexEnd = line.find_first_not_of("0123456789abcdef", prefix.size());
    EXPECT_GT(hexEnd, prefix.size());
    EXPECT_EQ(": Did not read expected size. Expected to read 64, but read 56.", line.substr(hexEnd));
    EXPECT_TRUE(logger->Contains("Did not read expected size", 2));
    EXPECT_EQ(0, echo->calls.load());
}

TEST_F(FrameTest, FrameArrivingInPiecesIsReadWhole) {
    Start(5000);
    MessageHeader sent;
    sent.flag = MessageHeader::WaitForResult;
    sent.messageSize = 5;
    std::string bytes(reinterpret_cast<const char*>(&sent), sizeof(sent));
    bytes += "hello";
    ASSERT_TRUE(client.SendRaw(bytes.data(), 20));
    ASSERT_TRUE(logger->WaitFor("Read 20 of 56 header bytes. Waiting for the rest."));
    ASSERT_TRUE(client.SendRaw(bytes.data() + 20, 40));  // the header and one payload byte
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(client.SendRaw(bytes.data() + 60, bytes.size() - 60));
    Frame answer;
    ASSERT_TRUE(client.ReadFrame(answer));
    EXPECT_EQ("hello", answer.payload);
}

// A frame that stops arriving is dropped at the idle limit, not before, whether the header or
// the payload stalled (on simulated time).
TEST_F(FrameTest, StalledFrameIsDroppedAtTheIdleLimit) {
    SimulatedTime::Enable();
    MessageHeader header;
    header.messageSize = 100;
    const std::string stalledPayload =
        std::string(reinterpret_cast<const char*>(&header), sizeof(header)) + std::string(10, 'p');
    const struct {
        std::string bytes;
        const char* line;
    } cases[] = {
        {"0123456789", "Disconnecting client since connection has been idle for 10s"},
        {stalledPayload,
         "Disconnecting client since the message did not arrive within 10s. Read 10 of 100 payload bytes."},
    };
    Start(10000);
    for (const auto& c : cases) {
        TestClient stalled(server->Port());
        ASSERT_TRUE(stalled.SendRaw(c.bytes.data(), c.bytes.size()));
        // Whenever the server takes the bytes up, its deadline is at least ten seconds after the
        // jump begins.
        SimulatedTime::Advance(9s);
        EXPECT_FALSE(stalled.WaitForClose(100ms)) << c.line;
        EXPECT_TRUE(QvTest::AdvanceUntil([&] { return stalled.WaitForClose(50ms); })) << c.line;
        EXPECT_TRUE(logger->WaitFor(c.line)) << logger->Dump();
    }
    EXPECT_EQ(0, echo->calls.load());
}

// Sizes above the frame's limit, the request limit or the event poll limit are refused at the
// header: the connection closes without waiting for a payload byte.
TEST_F(FrameTest, OversizeMessageSizeDisconnectsWithoutAllocating) {
    Start();
    auto events = std::make_unique<Quorvane::Ipc::TcpEventServer>(kRegistry, logger);
    ASSERT_TRUE(events->Start("FrameEvents", "testhost", nullptr));
    ASSERT_TRUE(WaitUntil([&] { return events->IsReady(); }));
    struct Case {
        bool eventServer;
        uint64_t size;
        std::string limit;
    };
    const Case cases[] = {
        {false, TcpServerConnection::kMaxMessageSize + 1, "the limit of 67108864 bytes."},
        {false, std::numeric_limits<uint64_t>::max(), "the limit of 67108864 bytes."},
        {false, (1u << 20) + 1, "the request limit of 1048576 bytes."},
        {true, 4097, "the event poll limit of 4096 bytes."},
    };
    for (const Case& c : cases) {
        TestClient oversize(c.eventServer ? events->Port() : server->Port());
        MessageHeader header;
        header.flag = c.eventServer ? MessageHeader::WaitForResult | MessageHeader::EventPoll : 0;
        header.messageSize = c.size;
        ASSERT_TRUE(oversize.SendFrame(header, "", true));
        EXPECT_TRUE(oversize.WaitForClose(2000ms)) << c.size;
        EXPECT_TRUE(logger->WaitFor("Disconnecting client since message size " + std::to_string(c.size) +
                                    " exceeds " + c.limit))
            << logger->Dump();
    }
    EXPECT_EQ(0, echo->calls.load());
}

// The largest payload each limit allows is read whole: 1 MiB by default, the frame's 64 MiB
// when the limit is raised to it, and 4 KiB on the event server.
TEST_F(FrameTest, ExactlyTheLimitIsRead) {
    logger->SetEnabledMask(0x0f);  // no dump of 64 MiB
    for (uint64_t limit : {uint64_t(0), TcpServerConnection::kMaxMessageSize}) {
        server = std::make_unique<Quorvane::Ipc::TcpServer>(kRegistry, logger);
        server->SetMaxRequestBytes(limit);
        Start(10000);
        const std::string payload(limit == 0 ? 1u << 20 : limit, 'z');
        std::thread sender([&] { client.SendFrame(MessageHeader::WaitForResult, payload); });
        Frame answer;
        EXPECT_TRUE(client.ReadFrame(answer, 20000ms)) << limit;
        sender.join();
        EXPECT_EQ(payload.size(), answer.payload.size());
        client.Close();
    }
    auto events = std::make_unique<Quorvane::Ipc::TcpEventServer>(kRegistry, logger);
    events->SetLimits(0, 100);
    ASSERT_TRUE(events->Start("FrameEvents", "testhost", nullptr));
    ASSERT_TRUE(WaitUntil([&] { return events->IsReady(); }));
    TestClient poller(events->Port());
    ASSERT_TRUE(
        poller.SendFrame(MessageHeader::WaitForResult | MessageHeader::EventPoll, std::string(4096, 'p')));
    Frame answer;
    ASSERT_TRUE(poller.ReadFrame(answer));
    EXPECT_EQ(MessageHeader::NoEvent, answer.header.flag);
}

// Debug shows one summary line per frame with the total size and the CRC-32 of the payload.
TEST_F(FrameTest, DebugLinesCarryKindSizeAndSig) {
    std::string payload;
    while (payload.size() < 100)
        payload += "123456789";
    payload.resize(100);
    const std::string sig = std::to_string(ReferenceCrc32(payload));
    EXPECT_EQ(3421780262u, ReferenceCrc32("123456789"));
    logger->SetEnabledMask(0x1f);  // up to Debug
    Start();
    ASSERT_EQ(payload, RoundTrip(payload));
    EXPECT_EQ("Read message from socket (156 bytes, sig: " + sig + ")", Message("Read message from socket"));
    EXPECT_EQ("Writing response to socket (156 bytes, sig: " + sig + ")",
              Message("Writing response to socket"));
    EXPECT_FALSE(logger->Contains("Payload:"));

    // On the event server the kinds are "event poll" and "event".
    auto events = std::make_unique<Quorvane::Ipc::TcpEventServer>(kRegistry, logger);
    events->SetLimits(0, 100);
    ASSERT_TRUE(events->Start("FrameEvents", "testhost", nullptr));
    ASSERT_TRUE(WaitUntil([&] { return events->IsReady(); }));
    TestClient poller(events->Port());
    ASSERT_TRUE(poller.SendFrame(MessageHeader::WaitForResult | MessageHeader::EventPoll, payload));
    Frame answer;
    ASSERT_TRUE(poller.ReadFrame(answer));
    EXPECT_EQ("Read event poll from socket (156 bytes, sig: " + sig + ")",
              Message("Read event poll from socket"));
    EXPECT_EQ("Writing event to socket (56 bytes, sig: 0)", Message("Writing event to socket"));

    // With Info and above only, frames are not logged at all.
    logger->Clear();
    logger->SetEnabledMask(0x0f);
    ASSERT_EQ(payload, RoundTrip(payload));
    EXPECT_FALSE(logger->Contains("from socket")) << logger->Dump();
}

// Trace dumps header fields and the payload, masked and shortened.
TEST_F(FrameTest, TraceDumpShowsHeaderAndMaskedTruncatedPayload) {
    Start();
    // A JSON payload whose written form is exactly 1015 bytes is shown whole; 1016 is cut.
    auto payloadOfLength = [](size_t length) {
        Json::Value value(Json::objectValue);
        value["Data"] = "";
        const size_t overhead = Quorvane::Text::WriteJson(value).size();
        value["Data"] = std::string(length - overhead, 'd');
        return Quorvane::Text::WriteJson(value);
    };
    for (size_t length : {size_t(1015), size_t(1016), size_t(2000)}) {
        logger->Clear();
        const std::string payload = payloadOfLength(length);
        ASSERT_EQ(length, payload.size());
        ASSERT_EQ(payload, RoundTrip(payload));
        const std::string shown = length <= 1015 ? payload : payload.substr(0, 1000) + "... <truncated>";
        const std::string header =
            " bytes, sig: " + std::to_string(ReferenceCrc32(payload)) +
            "). Payload:\nHeader: Header size: 56, Flag: %, Version: 1.0, Message size: " +
            std::to_string(length) + "\nMessage: " + shown;
        std::string read = "Read message from socket (" + std::to_string(56 + length) + header;
        read.replace(read.find('%'), 1, "1");
        std::string written = "Writing response to socket (" + std::to_string(56 + length) + header;
        written.replace(written.find('%'), 1, "0");
        EXPECT_EQ(read, Message("Read message from socket")) << length;
        EXPECT_EQ(written, Message("Writing response to socket")) << length;
    }
    EXPECT_TRUE(logger->WaitFor("Try reading header from socket"));

    // Credentials never reach the log.
    logger->Clear();
    RoundTrip("{\"Body\":{\"UserName\":\"ann\",\"Password\":\"hunter2\"}}");
    const std::string line = logger->Find("Read message from socket");
    EXPECT_EQ(std::string::npos, line.find("hunter2"));
    EXPECT_NE(std::string::npos, line.find("ann"));
    EXPECT_NE(std::string::npos, line.find(Quorvane::Log::kMaskText));
}

// A product that is gone (its socket reset) with requests still queued behind one being
// handled: the failed write of the first answer ends the connection, and the rest is never
// executed.
TEST_F(FrameTest, FailedWriteDropsTheConnectionAndItsQueuedRequests) {
    auto blocking = std::make_shared<BlockingHandler>();
    Start(5000, blocking);
    ASSERT_TRUE(client.SendFrame(MessageHeader::WaitForResult, "block"));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(client.SendFrame(MessageHeader::WaitForResult, "queued"));
    ASSERT_TRUE(blocking->WaitUntilBlocked());
    const linger reset{1, 0};
    ASSERT_EQ(0, ::setsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)));
    client.Close();
    std::this_thread::sleep_for(50ms);  // the reset reaches the server's socket
    blocking->Release();
    ASSERT_TRUE(logger->WaitFor("Client disconnected. 0 client(s) connected currently.")) << logger->Dump();
    EXPECT_TRUE(logger->Contains("Failed to write to socket. Error: ", 4)) << logger->Dump();
    EXPECT_EQ(1, blocking->calls.load());
}

}  // namespace
