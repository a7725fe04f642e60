#include "ipc/registry/ProcessCheck.h"

#include "text/TextHelpers.h"

#include <boost/algorithm/string/predicate.hpp>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <locale>
#include <vector>

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

namespace Quorvane {
namespace Ipc {
namespace {

constexpr size_t kMaxExecutablePath = PATH_MAX;
// The kernel keeps at most 15 bytes of a process's command name.
constexpr size_t kCommNameLength = 15;
constexpr const char* kDeletedSuffix = " (deleted)";

std::string ReadLink(const std::string& path) {
    std::vector<char> buffer(kMaxExecutablePath + 1);
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size() - 1);
    if (n <= 0)
        return std::string();
    std::string target(buffer.data(), static_cast<size_t>(n));
    // A running executable that was replaced on disk still names its old path.
    const size_t suffix = std::strlen(kDeletedSuffix);
    if (target.size() > suffix && target.compare(target.size() - suffix, suffix, kDeletedSuffix) == 0)
        target.resize(target.size() - suffix);
    return target;
}

std::wstring FileNameOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"/\\");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring FileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return Text::Utf8ToWide(name);
}

bool SameName(const std::wstring& a, const std::wstring& b) {
    return !a.empty() && boost::algorithm::iequals(a, b, std::locale::classic());
}

struct ImageName {
    std::wstring name;
    bool fromComm = false;  // only the first 15 bytes of the name are known
};

// The image file name of a process: from its executable link, else from its command name.
bool ReadImageName(pid_t pid, ImageName& image) {
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string exe = ReadLink(base + "/exe");
    if (!exe.empty()) {
        image.name = FileNameOf(exe);
        image.fromComm = false;
        return !image.name.empty();
    }
    std::ifstream in(base + "/comm");
    std::string comm;
    if (!in || !std::getline(in, comm) || comm.empty())
        return false;
    image.name = Text::Utf8ToWide(comm);
    image.fromComm = true;
    return !image.name.empty();
}

bool ImageMatches(const ImageName& image, const std::wstring& wantedFileName) {
    if (!image.fromComm)
        return SameName(image.name, wantedFileName);
    // The command name is the file name cut to 15 bytes.
    const std::string wanted = Text::WideToUtf8(wantedFileName);
    const std::wstring cut = Text::Utf8ToWide(wanted.substr(0, kCommNameLength));
    return SameName(image.name, cut.empty() ? wantedFileName : cut);
}

// 'Z' (zombie) and 'X' (dead) processes have ended; they only wait to be reaped.
bool IsEnded(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat))
        return false;
    // The command name in parentheses may itself contain ") ", so look for the last one.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return false;
    const char state = stat[close + 2];
    return state == 'Z' || state == 'X';
}

enum class Presence { kGone, kRunning, kRunningNoRights };

// Whether the process exists and has not ended; one of another user counts as running.
Presence Probe(pid_t pid) {
    bool noRights = false;
    if (::kill(pid, 0) != 0) {
        if (errno != EPERM)
            return Presence::kGone;
        noRights = true;
    }
    if (IsEnded(pid))
        return Presence::kGone;
    return noRights ? Presence::kRunningNoRights : Presence::kRunning;
}

pid_t FindByImageName(const std::wstring& wantedFileName) {
    if (wantedFileName.empty())
        return 0;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return 0;
    const pid_t self = ::getpid();
    pid_t found = 0;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long value = std::strtol(entry->d_name, &end, 10);
        if (!end || *end != '\0' || value <= 0 || value > INT_MAX || value == self)
            continue;
        const pid_t pid = static_cast<pid_t>(value);
        ImageName image;
        if (!ReadImageName(pid, image) || !ImageMatches(image, wantedFileName))
            continue;
        if (Probe(pid) != Presence::kGone) {
            found = pid;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

}  // namespace

bool IsProcessAlive(uint64_t pid, const std::wstring& executablePath, uint32_t& exitCode) {
    exitCode = kExitCodeUnknown;
    const std::wstring wantedFileName = FileNameOf(executablePath);
    if (pid == 0)
        pid = static_cast<uint64_t>(FindByImageName(wantedFileName));
    if (pid == 0 || pid > static_cast<uint64_t>(INT_MAX))
        return false;
    const pid_t p = static_cast<pid_t>(pid);
    const Presence presence = Probe(p);
    if (presence == Presence::kGone)
        return false;
    // A process we may not even signal is taken as alive without looking at its image.
    if (presence == Presence::kRunning && !wantedFileName.empty()) {
        ImageName image;
        if (ReadImageName(p, image) && !ImageMatches(image, wantedFileName))
            return false;
    }
    return true;
}

std::string NormalizeExecutablePath(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '\\')
            c = '/';
        if (c == '/' && !out.empty() && out.back() == '/')
            continue;
        out.push_back(c);
    }
    if (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

std::string CurrentExecutablePath() {
    return NormalizeExecutablePath(ReadLink("/proc/self/exe"));
}

}  // namespace Ipc
}  // namespace Quorvane
