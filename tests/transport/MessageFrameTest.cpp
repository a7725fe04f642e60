// The frame procedures of TcpServerConnection over a real loopback connection: the product's
// end is a plain socket, the server's end is a connection accepted into its socket.
#include "TransportTestSupport.h"

#include "ipc/transport/TcpServerConnection.h"
#include "shared/qvlog/LogText.h"
#include "text/TextHelpers.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/asio/ip/tcp.hpp>

#include <cstring>
#include <limits>
#include <memory>
#include <thread>

using namespace TransportTest;
using Quorvane::Ipc::MessageHeader;

namespace {

class FrameTest : public ::testing::Test {
protected:
    // A connected pair; `idleLimitMs` bounds idleness and a started frame.
    void Connect(bool isEventServer = false, uint64_t idleLimitMs = 150) {
        boost::asio::ip::tcp::acceptor acceptor(
            io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        connection = std::make_shared<TcpServerConnection>("FrameServer", 4242, isEventServer, nullptr,
                                                           idleLimitMs, logger);
        ASSERT_TRUE(client.Connect(acceptor.local_endpoint().port()));
        acceptor.accept(connection->Socket());
    }

    // One ReadMessage from the default header, as a processing pass does it.
    bool Read(MessageHeader& header, std::vector<char>& payload) {
        header = Quorvane::Ipc::MakeDefaultHeader();
        return connection->ReadMessage(header, payload);
    }
    bool Read() {
        MessageHeader header;
        std::vector<char> payload;
        return Read(header, payload);
    }
    // Passes until a message containing `text` was logged.
    bool ReadUntilLogged(const std::string& text) {
        return WaitUntil([&] {
            Read();
            return logger->Contains(text);
        });
    }
    // The text of the first message containing `text`, after its prefix.
    std::string Message(const std::string& text) const {
        const std::string line = logger->Find(text);
        const size_t at = line.find(": ");
        return at == std::string::npos ? line : line.substr(at + 2);
    }

    boost::asio::io_context io;
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<TcpServerConnection> connection;
    TestClient client;
};

std::string Text(const std::vector<char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(FrameTest, WrittenHeaderIsTheLittleEndianImage) {
    Connect();
    MessageHeader header = Quorvane::Ipc::MakeDefaultHeader();
    header.flag = MessageHeader::NoEvent;
    const std::vector<char> payload = {'a', 'b', 'c'};
    header.messageSize = payload.size();
    connection->WriteMessage(header, payload);

    unsigned char bytes[59];
    ASSERT_TRUE(client.ReadRaw(bytes, sizeof(bytes)));
    const unsigned char expectedHead[20] = {56, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(bytes, expectedHead, sizeof(expectedHead)));
    EXPECT_EQ(0, std::memcmp(bytes + 20, "1.0", 3));
    for (int i = 23; i < 56; ++i)
        EXPECT_EQ(0, bytes[i]) << "byte " << i;
    EXPECT_EQ(0, std::memcmp(bytes + 56, "abc", 3));
}

TEST_F(FrameTest, FramesRoundTripWhateverTheirVersionAndFlag) {
    Connect();
    struct Case {
        const char* version;
        int32_t flag;
        std::string payload;
    };
    const Case cases[] = {
        {"1.0", MessageHeader::WaitForResult, "{\"Name\":\"IsLoggedIn\"}"},
        {"", MessageHeader::WaitForResult, ""},  // an empty request is still a message
        {"7.3", 0x40 | MessageHeader::EventPoll, std::string(10000, 'x')},   // several read pieces
        {"0123456789abcdef0123456789abcdef", -1, std::string("\0\1\2", 3)},  // unterminated version
    };
    for (const Case& c : cases) {
        MessageHeader sent;
        std::memset(sent.version, 0, sizeof(sent.version));
        std::memcpy(sent.version, c.version, std::min(std::strlen(c.version), sizeof(sent.version)));
        sent.flag = c.flag;
        ASSERT_TRUE(client.SendFrame(sent, c.payload));

        MessageHeader header;
        std::vector<char> payload;
        ASSERT_TRUE(WaitUntil([&] { return Read(header, payload); })) << c.version;
        EXPECT_EQ(56u, header.headerSize);
        EXPECT_EQ(c.payload.size(), header.messageSize);
        EXPECT_EQ(c.flag, header.flag);
        EXPECT_EQ(std::string(c.version), Quorvane::Ipc::HeaderVersionText(header));
        EXPECT_EQ(c.payload, Text(payload));
        EXPECT_FALSE(connection->IsDisconnected());
    }
}

TEST_F(FrameTest, IdleTimerStartsOnEmptyPassStopsOnHeaderAndExpires) {
    // Margins of half the limit keep the test steady on a loaded machine.
    Connect(false, 300);
    EXPECT_FALSE(Read());  // starts the timer
    EXPECT_TRUE(logger->Contains(": No data to read in socket", 32));
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(Read());
    EXPECT_FALSE(connection->IsDisconnected());

    // A whole header stops the timer: the count starts again at the next empty pass.
    ASSERT_TRUE(client.SendFrame(MessageHeader::WaitForResult, "x"));
    ASSERT_TRUE(WaitUntil([&] { return Read(); }));
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(Read());  // starts it again
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(Read());
    EXPECT_FALSE(connection->IsDisconnected()) << logger->Dump();

    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(Read());
    EXPECT_TRUE(connection->IsDisconnected());
    EXPECT_EQ(1, logger->Count("Disconnecting client since connection has been idle for 300ms", 8));
}

TEST_F(FrameTest, ClosedPeerIsLoggedOnceAndDisconnects) {
    Connect();
    EXPECT_FALSE(Read());
    client.Close();
    ASSERT_TRUE(WaitUntil([&] {
        Read();
        return connection->IsDisconnected();
    }));
    EXPECT_EQ(1, logger->Count("Disconnecting client since client closed the connection. Error: ", 8))
        << logger->Dump();
}

TEST_F(FrameTest, WrongHeaderSizeIsLoggedAndKeepsTheConnection) {
    Connect();
    MessageHeader header;
    header.headerSize = 64;
    ASSERT_TRUE(client.SendFrame(header, ""));
    ASSERT_TRUE(ReadUntilLogged("Did not read expected size"));
    // Prefix "Server:<name>:<pid>:<port>:<connection address in hex>", then the message.
    const std::string line = logger->Find("Did not read expected size");
    const std::string prefix = "Server:FrameServer:" + std::to_string(::getpid()) + ":4242:0x";
    ASSERT_EQ(0u, line.find(prefix)) << line;
    const size_t hexEnd = line.find_first_not_of("0123456789abcdef", prefix.size());
    EXPECT_GT(hexEnd, prefix.size());
    EXPECT_EQ(": Did not read expected size. Expected to read 64, but read 56.", line.substr(hexEnd));
    EXPECT_TRUE(logger->Contains("Did not read expected size", 2));
    EXPECT_FALSE(connection->IsDisconnected());
}

TEST_F(FrameTest, PartialHeaderIsKeptAcrossPasses) {
    Connect();
    MessageHeader sent;
    sent.flag = MessageHeader::WaitForResult;
    sent.messageSize = 5;
    std::string bytes(reinterpret_cast<const char*>(&sent), sizeof(sent));
    bytes += "hello";

    ASSERT_TRUE(client.SendRaw(bytes.data(), 20));
    ASSERT_TRUE(ReadUntilLogged("Read 20 of 56 header bytes"));
    EXPECT_FALSE(Read());
    ASSERT_TRUE(client.SendRaw(bytes.data() + 20, bytes.size() - 20));
    MessageHeader header;
    std::vector<char> payload;
    ASSERT_TRUE(WaitUntil([&] { return Read(header, payload); }));
    EXPECT_EQ(5u, header.messageSize);
    EXPECT_EQ(MessageHeader::WaitForResult, header.flag);
    EXPECT_EQ("hello", Text(payload));
    EXPECT_FALSE(connection->IsDisconnected());
}

TEST_F(FrameTest, HeaderThatNeverCompletesIsDroppedAfterTheIdleLimit) {
    Connect(false, 150);
    ASSERT_TRUE(client.SendRaw("0123456789", 10));
    ASSERT_TRUE(ReadUntilLogged("Read 10 of 56 header bytes"));
    std::this_thread::sleep_for(160ms);
    EXPECT_FALSE(Read());
    EXPECT_TRUE(connection->IsDisconnected());
}

TEST_F(FrameTest, StalledPayloadIsBoundedByTheIdleLimit) {
    Connect(false, 150);
    MessageHeader header;
    header.messageSize = 100;
    ASSERT_TRUE(client.SendFrame(header, std::string(10, 'p'), true));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return Read() || connection->IsDisconnected(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
    EXPECT_TRUE(connection->IsDisconnected());
    EXPECT_TRUE(
        logger->Contains("Disconnecting client since the message did not arrive within 150ms. Read 10 of "
                         "100 payload bytes.",
                         8))
        << logger->Dump();
}

TEST_F(FrameTest, OversizeMessageSizeDisconnectsWithoutAllocating) {
    for (uint64_t size : {TcpServerConnection::kMaxMessageSize + 1, std::numeric_limits<uint64_t>::max()}) {
        logger->Clear();
        Connect();
        MessageHeader header;
        header.messageSize = size;
        ASSERT_TRUE(client.SendFrame(header, "", true));
        ASSERT_TRUE(WaitUntil([&] { return Read() || connection->IsDisconnected(); }));
        EXPECT_TRUE(connection->IsDisconnected());
        EXPECT_TRUE(logger->Contains("Disconnecting client since message size " + std::to_string(size) +
                                         " exceeds the limit of 67108864 bytes.",
                                     2));
    }
}

TEST_F(FrameTest, ExactlyTheLimitIsRead) {
    Connect(false, 5000);
    logger->SetEnabledMask(0x0f);  // no dump of 64 MiB
    const std::string payload(TcpServerConnection::kMaxMessageSize, 'z');
    std::thread sender([&] { client.SendFrame(MessageHeader::WaitForResult, payload); });
    MessageHeader header;
    std::vector<char> received;
    EXPECT_TRUE(WaitUntil([&] { return Read(header, received); }, 10000ms));
    sender.join();
    EXPECT_EQ(payload.size(), received.size());
    EXPECT_FALSE(connection->IsDisconnected());
}

// Debug shows one summary line per frame with the total size and the CRC-32 of the payload.
TEST_F(FrameTest, DebugLinesCarryKindSizeAndSig) {
    std::string payload;
    while (payload.size() < 100)
        payload += "123456789";
    payload.resize(100);
    const std::string sig = std::to_string(ReferenceCrc32(payload));
    EXPECT_EQ(3421780262u, ReferenceCrc32("123456789"));

    struct Case {
        bool eventServer;
        const char* readLine;
        const char* writeLine;
    };
    for (const Case& c :
         {Case{false, "Read message from socket (156 bytes, sig: ", "Writing response to socket ("},
          Case{true, "Read event poll from socket (156 bytes, sig: ", "Writing event to socket ("}}) {
        logger->Clear();
        logger->SetEnabledMask(0x1f);  // up to Debug
        Connect(c.eventServer);
        ASSERT_TRUE(client.SendFrame(MessageHeader::WaitForResult, payload));
        ASSERT_TRUE(WaitUntil([&] { return Read(); }));
        EXPECT_EQ(std::string(c.readLine) + sig + ")", Message(c.readLine));
        MessageHeader answer;
        connection->WriteMessage(answer, {});
        EXPECT_TRUE(logger->Contains(std::string(c.writeLine) + "56 bytes, sig: 0)", 16)) << logger->Dump();
        EXPECT_FALSE(logger->Contains("Payload:"));
    }

    // With Info and above only, frames are not logged at all.
    logger->Clear();
    logger->SetEnabledMask(0x0f);
    Connect();
    ASSERT_TRUE(client.SendFrame(MessageHeader::WaitForResult, payload));
    ASSERT_TRUE(WaitUntil([&] { return Read(); }));
    EXPECT_FALSE(logger->Contains("from socket")) << logger->Dump();
}

// Trace dumps header fields and the payload, masked and shortened.
TEST_F(FrameTest, TraceDumpShowsHeaderAndMaskedTruncatedPayload) {
    Connect();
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
        ASSERT_TRUE(client.SendFrame(MessageHeader::WaitForResult, payload));
        ASSERT_TRUE(WaitUntil([&] { return Read(); }));
        const std::string expected =
            "Read message from socket (" + std::to_string(56 + length) +
            " bytes, sig: " + std::to_string(ReferenceCrc32(payload)) +
            "). Payload:\nHeader: Header size: 56, Flag: 1, Version: 1.0, Message size: " +
            std::to_string(length) +
            "\nMessage: " + (length <= 1015 ? payload : payload.substr(0, 1000) + "... <truncated>");
        EXPECT_EQ(expected, Message("Read message from socket")) << length;
    }

    // Credentials never reach the log.
    logger->Clear();
    ASSERT_TRUE(client.SendFrame(MessageHeader::WaitForResult,
                                 "{\"Body\":{\"UserName\":\"ann\",\"Password\":\"hunter2\"}}"));
    ASSERT_TRUE(WaitUntil([&] { return Read(); }));
    const std::string line = logger->Find("Read message from socket");
    EXPECT_EQ(std::string::npos, line.find("hunter2"));
    EXPECT_NE(std::string::npos, line.find("ann"));
    EXPECT_NE(std::string::npos, line.find(Quorvane::Log::kMaskText));

    // The write dump shows the answer's header as written.
    logger->Clear();
    MessageHeader answer;
    answer.flag = MessageHeader::NoEvent;
    connection->WriteMessage(answer, {});
    EXPECT_TRUE(
        logger->Contains("Writing response to socket (56 bytes, sig: 0). Payload:\nHeader: Header size: 56, "
                         "Flag: 4, Version: 1.0, Message size: 0\nMessage: ",
                         32))
        << logger->Dump();
}

TEST_F(FrameTest, FailedWriteIsLoggedAtWarn) {
    Connect();
    client.Close();
    // The first write may still be accepted by the kernel; the reset shows on a later one.
    MessageHeader answer;
    const std::vector<char> payload(100000, 'a');
    answer.messageSize = payload.size();
    for (int i = 0; i < 20 && !logger->Contains("Failed to write to socket. Error: "); ++i) {
        connection->WriteMessage(answer, payload);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(logger->Contains("Failed to write to socket. Error: ", 4)) << logger->Dump();
}

}  // namespace
