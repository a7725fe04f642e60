/*
 * Reads the kernel's per-process text and directories under /proc and turns them into numbers.
 * Descriptors and threads are counted as directory entries, memory comes from labelled lines of
 * the status file, and CPU time from fixed positions in the stat line. Context switches are added
 * up task by task. Nothing is cached between calls, so two figures taken one after the other may
 * describe slightly different moments.
 */
#include "ProcessStats.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace QvTest {
namespace {

std::string ProcPath(pid_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// "Name: value" of a status file (the process's or one task's), 0 when missing.
long StatusField(const std::string& statusPath, const std::string& name) {
    std::ifstream in(statusPath);
    std::string line;
    while (std::getline(in, line)) {
        // The colon is part of the comparison, so a longer field name with the same beginning does
        // not match. strtol skips the blanks before the number and stops at a unit such as " kB".
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
    return 0;
}

int CountEntries(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return -1;
    int count = 0;
    while (dirent* entry = ::readdir(dir)) {
        // Skips "." and "..", which readdir also reports.
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(dir);
    return count;
}

}  // namespace

int OpenDescriptors(pid_t pid) {
    return CountEntries(ProcPath(pid, "fd"));
}

int ThreadCount(pid_t pid) {
    return CountEntries(ProcPath(pid, "task"));
}

long ResidentKb(pid_t pid) {
    return StatusField(ProcPath(pid, "status"), "VmRSS");
}

long PeakResidentKb(pid_t pid) {
    return StatusField(ProcPath(pid, "status"), "VmHWM");
}

long CpuTimeMs(pid_t pid) {
    std::ifstream in(ProcPath(pid, "stat"));
    std::stringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    // The last ")" ends the command even when the command itself holds one: in "12 (a) b) S 1" the
    // fields start at "S".
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long ticks = 0;
    // The command may hold spaces, so count from after it: the state is the 3rd field of the
    // line, utime and stime the 14th and 15th.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14)
            ticks += std::strtol(field.c_str(), nullptr, 10);
    }
    // Ticks become milliseconds: at 100 ticks per second, 250 ticks give 2500.
    return ticks * 1000 / ::sysconf(_SC_CLK_TCK);
}

long ContextSwitches(pid_t pid) {
    const std::string taskDir = ProcPath(pid, "task");
    DIR* dir = ::opendir(taskDir.c_str());
    if (!dir)
        return -1;
    long total = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string status = taskDir + "/" + entry->d_name + "/status";
        total += StatusField(status, "voluntary_ctxt_switches") +
                 StatusField(status, "nonvoluntary_ctxt_switches");
    }
    ::closedir(dir);
    return total;
}

}  // namespace QvTest
