// Shared set-up of the fuzz targets: a private temporary environment for the process (shared
// directory, key directory, home), and log4cplus configured to accept every level into a null
// appender, so that every log text the code under test builds is built (and checked by the
// sanitizers) without being written anywhere. Called from LLVMFuzzerInitialize or the first
// input; single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Quorvane {
namespace Log {
class ILogger;
}
}  // namespace Quorvane

namespace QvFuzz {

// Creates the private folders and sets QVSSO_COMMON_APPDATA, QVSSO_KEY_DIR, HOME and
// XDG_RUNTIME_DIR to them (once; removed at exit), and enables every log level.
void InitEnvironment();

// The private root folder of this process.
const std::string& Root();

// A logger bound to the transport logger name, every level enabled.
std::shared_ptr<Quorvane::Log::ILogger> TraceLogger();

// Reads fuzz input from the front: a byte or a little-endian integer, 0 when exhausted.
class InputReader {
public:
    InputReader(const uint8_t* data, size_t size) : data(data), size(size) {}
    uint8_t Byte();
    uint32_t U32();
    // The next `length` bytes (fewer when the input ends).
    std::string Bytes(size_t length);
    // Everything not read yet.
    std::string Rest();
    size_t Remaining() const { return size - offset; }

private:
    const uint8_t* data;
    size_t size;
    size_t offset = 0;
};

}  // namespace QvFuzz
