/*
 * Builds, damages and takes apart registry regions as raw bytes, so that tests can compare the
 * registry's work with an independent view of the same file. A region is a 4-byte format, a 4-byte
 * count and items that each follow their own 4-byte length, all in the machine's byte order.
 * UseFreshCommonFolder has to run first, because the file's path is resolved anew on each access.
 * The rest captures log messages under a lock and runs code in child processes, whose results come
 * back as exit codes.
 */
#include "RegistryTestSupport.h"

#include "TestEnvironment.h"
#include "ipc/registry/SharedDirectory.h"
#include "text/TextHelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace RegistryTest {

void RecordingLogger::Add(int level, const wchar_t* message) {
    std::lock_guard<std::mutex> guard(mutex);
    lines.push_back({level, Quorvane::Text::WideToUtf8(message)});
}

// Returns a copy, so the readers below can go through it without holding the lock. They must not
// take the lock themselves around this call, as std::mutex is not recursive.
std::vector<LoggedLine> RecordingLogger::Lines() const {
    std::lock_guard<std::mutex> guard(mutex);
    return lines;
}

// Level 0 selects messages of every level, also for Contains, which searches through this method.
std::vector<std::string> RecordingLogger::Texts(int level) const {
    std::vector<std::string> texts;
    for (const auto& line : Lines())
        if (level == 0 || line.level == level)
            texts.push_back(line.text);
    return texts;
}

bool RecordingLogger::Contains(int level, const std::string& part) const {
    for (const auto& text : Texts(level))
        if (text.find(part) != std::string::npos)
            return true;
    return false;
}

std::string RecordingLogger::All() const {
    std::string all;
    for (const auto& line : Lines())
        all += "[" + std::to_string(line.level) + "] " + line.text + "\n";
    return all;
}

void RecordingLogger::Clear() {
    std::lock_guard<std::mutex> guard(mutex);
    lines.clear();
}

std::string UseFreshCommonFolder(const std::string& hint) {
    const std::string dir = QvTest::MakeTempDir(hint);
    QvTest::SetEnv("QVSSO_COMMON_APPDATA", dir);
    return dir;
}

std::string SharedDir() {
    std::string path, error;
    EXPECT_TRUE(Quorvane::Ipc::GetSharedDirectory(path, error)) << error;
    return path;
}

std::string RegionPath() {
    return SharedDir() + "/" + kRegistryName;
}

// Lays items out as if there were room and drops whatever falls behind fileSize. This is how
// truncated regions are made: with 558 bytes, a second length at 556 would not be written at all.
// A failed ASSERT here leaves only this function, not the calling test.
void WriteRegionFile(const RawRegion& region) {
    std::vector<unsigned char> bytes(region.fileSize, 0);
    auto put32 = [&](size_t offset, uint32_t v) {
        if (offset + 4 <= bytes.size())
            std::memcpy(bytes.data() + offset, &v, 4);
    };
    put32(0, region.format);
    put32(4, static_cast<uint32_t>(region.count.value_or(static_cast<int32_t>(region.items.size()))));
    size_t offset = 8;
    for (const auto& item : region.items) {
        put32(offset, static_cast<uint32_t>(item.size()));
        offset += 4;
        for (size_t i = 0; i < item.size() && offset + i < bytes.size(); ++i)
            bytes[offset + i] = item[i];
        offset += item.size();
    }
    std::ofstream out(RegionPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
}

std::vector<unsigned char> ReadRegionFile() {
    std::ifstream in(RegionPath(), std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Stops quietly at the first item that does not fit, but hands back the count as the header claims
// it. Comparing count with items.size() therefore shows a cut region; a negative count gives no
// items.
void ParseRegion(const std::vector<unsigned char>& bytes, uint32_t& format, int32_t& count,
                 std::vector<std::vector<unsigned char>>& items) {
    items.clear();
    format = 0;
    count = 0;
    if (bytes.size() < 8)
        return;
    std::memcpy(&format, bytes.data(), 4);
    std::memcpy(&count, bytes.data() + 4, 4);
    size_t offset = 8;
    for (int32_t i = 0; i < count && offset + 4 <= bytes.size(); ++i) {
        uint32_t length = 0;
        std::memcpy(&length, bytes.data() + offset, 4);
        offset += 4;
        if (offset + length > bytes.size())
            break;
        items.emplace_back(bytes.begin() + static_cast<long>(offset),
                           bytes.begin() + static_cast<long>(offset + length));
        offset += length;
    }
}

Info MakeRecord(const std::string& serverName, const std::string& processName, int32_t port, uint64_t pid,
                const std::string& executable, int64_t lastRequestTime) {
    Info info;
    // Clearing the whole struct also zeroes the padding, on which comparisons through RecordBytes
    // depend. It supplies the final NUL of each text as well, since strncpy is given one byte less
    // than the field.
    std::memset(&info, 0, sizeof info);
    info.size = IpcServerInfoSharedMemory::kRecordSize;
    std::strncpy(info.serverName, serverName.c_str(), sizeof info.serverName - 1);
    info.port = port;
    info.pid = pid;
    std::strncpy(info.processName, processName.c_str(), sizeof info.processName - 1);
    std::strncpy(info.executable, executable.c_str(), sizeof info.executable - 1);
    info.lastRequestTime = lastRequestTime;
    return info;
}

std::vector<unsigned char> RecordBytes(const Info& info) {
    const auto* p = reinterpret_cast<const unsigned char*>(&info);
    return std::vector<unsigned char>(p, p + sizeof info);
}

Info RecordFrom(const std::vector<unsigned char>& bytes) {
    Info info;
    std::memset(&info, 0, sizeof info);
    // Missing bytes of a short item stay zero, and bytes beyond Info are ignored.
    std::memcpy(&info, bytes.data(), std::min(bytes.size(), sizeof info));
    return info;
}

std::string FieldText(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

namespace {

// True when no thread of this process but the caller is running or in an uninterruptible
// wait, going by the states in /proc/self/task.
bool OtherThreadsSleep() {
    const std::string self = std::to_string(::gettid());
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        if (task.path().filename() == self)
            continue;
        std::ifstream in(task.path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The thread's name stands in parentheses and may itself contain some, so the last one is
        // searched for. The state letter follows after one space. A thread that ended meanwhile
        // gives no text and counts as sleeping.
        const size_t end = stat.rfind(')');
        if (end != std::string::npos && end + 2 < stat.size() &&
            (stat[end + 2] == 'R' || stat[end + 2] == 'D'))
            return false;
    }
    return true;
}

}  // namespace

pid_t ForkChild(const std::function<int()>& body) {
    // The child allocates, and the address sanitizer of this toolchain does not hold its
    // allocator's locks across fork: a thread that allocates at that moment (the logging
    // library starts a pool of threads when it loads) would leave the child's allocator
    // locked for good. So the fork waits, up to 2 s, until every other thread sleeps.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int quietSamples = 0;  // two in a row, 1 ms apart
    while (quietSamples < 2 && std::chrono::steady_clock::now() < limit) {
        quietSamples = OtherThreadsSleep() ? quietSamples + 1 : 0;
        if (quietSamples < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Output still buffered would otherwise exist in both processes and could appear twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Reported when the body throws. The child leaves through _exit, so it neither returns
        // into the test run nor runs the parent's exit handlers.
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
        }
        ::_exit(rc);
    }
    return pid;
}

// A normal exit gives 0 to 255, so -1 clearly means a failed wait or a child ended by a signal.
int WaitChild(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace RegistryTest
