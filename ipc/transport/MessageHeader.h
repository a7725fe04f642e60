// The frame header of every message on the request and event servers. A frame is the 56-byte
// in-memory image of MessageHeader (little-endian, as on every x86-64 peer) followed directly
// by `messageSize` payload bytes. Plain data; no thread concerns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace Quorvane {
namespace Ipc {

struct MessageHeader {
    // Bits of `flag`; other bits are carried but ignored.
    enum Flag : int32_t {
        WaitForResult = 1,  // the product waits for exactly one answer frame
        EventPoll = 2,      // asks the event queue of the connection for its next event
        NoEvent = 4,        // answer to an event poll that found no event; empty payload
    };

    uint64_t headerSize = 56;
    uint64_t messageSize = 0;
    int32_t flag = 0;
    char version[32] = {'1', '.', '0'};
    uint8_t padding[4] = {};
};

constexpr uint64_t kMessageHeaderSize = 56;
constexpr const char* kMessageVersion = "1.0";

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the frame header is the little-endian image");
static_assert(sizeof(MessageHeader) == kMessageHeaderSize, "frame header must be 56 bytes");
static_assert(offsetof(MessageHeader, headerSize) == 0, "headerSize at 0");
static_assert(offsetof(MessageHeader, messageSize) == 8, "messageSize at 8");
static_assert(offsetof(MessageHeader, flag) == 16, "flag at 16");
static_assert(offsetof(MessageHeader, version) == 20, "version at 20");
static_assert(offsetof(MessageHeader, padding) == 52, "padding at 52");
static_assert(sizeof(MessageHeader::version) == 32, "version is 32 characters");

// The header the server starts from for every request and answer: 56, 0, 0, "1.0".
inline MessageHeader MakeDefaultHeader() {
    return MessageHeader{};
}

// `version` up to its first NUL, at most 32 characters (the field need not be terminated).
inline std::string HeaderVersionText(const MessageHeader& header) {
    const void* end = std::memchr(header.version, '\0', sizeof(header.version));
    const size_t length =
        end != nullptr ? static_cast<const char*>(end) - header.version : sizeof(header.version);
    return std::string(header.version, length);
}

}  // namespace Ipc
}  // namespace Quorvane
