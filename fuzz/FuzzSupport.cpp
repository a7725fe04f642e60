/*
 * Gives a fuzz process its own folder tree and silent logging, and cuts raw input into values.
 * InitEnvironment has to run first: it fills the path that Root returns, empty until then, and
 * that the exit handler deletes. An InputReader needs none of this; its reads move one offset
 * forward, so the order of the calls decides which bytes a value gets.
 */
#include "fuzz/FuzzSupport.h"

#include "shared/qvlog/Logger.h"
#include "shared/qvlog/LoggerWrapper.h"

#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <log4cplus/nullappender.h>
#include <boost/filesystem.hpp>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

namespace QvFuzz {
namespace {

std::string& RootPath() {
    static std::string root;
    return root;
}

void RemoveRoot() {
    static const pid_t owner = ::getpid();
    if (::getpid() != owner || RootPath().empty())
        return;
    boost::system::error_code ignored;
    // The error_code overload reports a failed removal without throwing, which would terminate the
    // process inside an exit handler.
    boost::filesystem::remove_all(RootPath(), ignored);
}

}  // namespace

void InitEnvironment() {
    static bool done = false;
    if (done)
        return;
    done = true;
    std::string base = "/tmp";
    if (const char* t = std::getenv("TMPDIR"); t && *t)
        base = t;
    // mkdtemp replaces the six X characters in place, so afterwards the pattern itself is the path
    // of the new folder.
    std::string pattern = base + "/qvsso-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create the fuzz folder");
    RootPath() = pattern;
    const struct {
        const char* variable;
        const char* folder;
    } folders[] = {{"QVSSO_COMMON_APPDATA", "common"},
                   {"QVSSO_KEY_DIR", "keys"},
                   {"HOME", "home"},
                   {"XDG_RUNTIME_DIR", "runtime"}};
    for (const auto& f : folders) {
        const std::string path = pattern + "/" + f.folder;
        boost::filesystem::create_directories(path);
        ::setenv(f.variable, path.c_str(), 1);
    }
    // Registered after RootPath has built its static string, so the handler runs before that
    // string is destroyed.
    std::atexit(RemoveRoot);

    log4cplus::Logger root = log4cplus::Logger::getRoot();
    root.removeAllAppenders();
    root.addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
    root.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    // Touch the main logger now, so the custom level names are registered before any input.
    Quorvane::Log::MainLogger().IsEnabled(32);
}

const std::string& Root() {
    return RootPath();
}

std::shared_ptr<Quorvane::Log::ILogger> TraceLogger() {
    static std::shared_ptr<Quorvane::Log::ILogger> logger = std::make_shared<Quorvane::Log::LoggerWrapper>(
        std::make_shared<Quorvane::Log::Logger>(Quorvane::Log::kTransportLoggerName));
    return logger;
}

uint8_t InputReader::Byte() {
    return offset < size ? data[offset++] : 0;
}

// The bytes 01 02 give 513 (1 + 2 * 256), with zeros for the missing upper two. The cast keeps a
// shift by 24 out of signed int.
uint32_t InputReader::U32() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(Byte()) << (8 * i);
    return value;
}

std::string InputReader::Bytes(size_t length) {
    // The offset never passes size, so the subtraction cannot wrap: at offset 8 of 10, a request
    // for 5 yields 2 bytes.
    const size_t n = std::min(length, size - offset);
    std::string bytes(reinterpret_cast<const char*>(data + offset), n);
    offset += n;
    return bytes;
}

std::string InputReader::Rest() {
    return Bytes(size - offset);
}

}  // namespace QvFuzz
