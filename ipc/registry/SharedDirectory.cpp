#include "ipc/registry/SharedDirectory.h"

#include <boost/format.hpp>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace Quorvane {
namespace Ipc {
namespace {

constexpr const char* kBootIdFile = "/proc/sys/kernel/random/boot_id";
constexpr const char* kTempFolder = "/tmp";
// Bounds the recursion of RemoveEntry, and with it the descriptors held open at once, one per
// level.
constexpr int kMaxPurgeDepth = 32;

// `code` is the errno value of a failed system call, or 0 when a check made here refused the
// directory.
struct Failure {
    std::string text;
    int code = 0;
};

// Records `what` with the current system error; returns -1 for the caller to pass on.
int Fail(Failure& failure, const std::string& what) {
    // errno is copied first because the calls that build the text may change it. Callers return
    // this result directly, so it is also read before their Fd destructors call close().
    failure.code = errno;
    failure.text = what + ". Error: " + std::to_string(failure.code) + ": " + std::strerror(failure.code);
    return -1;
}

int FailPlain(Failure& failure, const std::string& what) {
    failure.code = 0;
    failure.text = what;
    return -1;
}

// Sole owner of a descriptor, so that early returns close it; a negative value means none. Copying
// is deleted because two owners would close the same number twice, the second time perhaps after
// it was reused.
class Fd {
public:
    explicit Fd(int fd = -1) : fd(fd) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd; }
    // Hands ownership to the caller: the destructor then finds -1 and closes nothing.
    int Release() {
        const int f = fd;
        fd = -1;
        return f;
    }
    void Reset(int f) {
        if (fd >= 0)
            ::close(fd);
        fd = f;
    }

private:
    int fd;
};

enum class DirKind {
    kShared,   // may be shared by several users
    kPrivate,  // belongs to the current user alone
};

// Creates `name` below `parent` if missing and opens it without following a symbolic link.
// Shared levels created under a world-writable parent get mode 1777 (sticky, like /tmp);
// private ones 0700 and must be real directories of the current user that nobody else may write.
int OpenOrCreateDir(int parent, bool parentWorldWritable, const std::string& name, DirKind kind,
                    const std::string& path, Failure& failure) {
    // Under /tmp (mode 1777) a shared level gets 1777; under a 0700 runtime folder it gets 0755,
    // as no other user can reach it there anyway.
    const mode_t mode = kind == DirKind::kPrivate ? 0700 : (parentWorldWritable ? 01777 : 0755);
    bool created = false;
    // Creating first and accepting EEXIST lets two processes start at the same time: the loser of
    // the race goes on with the winner's directory. The checks below apply to new and existing
    // directories alike.
    if (::mkdirat(parent, name.c_str(), mode) == 0)
        created = true;
    else if (errno != EEXIST)
        return Fail(failure, "Cannot create directory " + path);
    // mkdir applies the umask; the shared levels must really be 1777 for other users to join.
    if (created && kind == DirKind::kShared && parentWorldWritable)
        ::fchmodat(parent, name.c_str(), 01777, 0);

    // With AT_SYMLINK_NOFOLLOW a symbolic link is described as itself, so it fails the S_ISDIR
    // test instead of passing for its target.
    struct stat before {};
    if (::fstatat(parent, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(failure, "Cannot inspect directory " + path);
    if (!S_ISDIR(before.st_mode))
        return FailPlain(failure, "Shared directory component " + path + " is not a directory");
    Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.Get() < 0)
        return Fail(failure, "Cannot open directory " + path);
    struct stat after {};
    if (::fstat(fd.Get(), &after) != 0)
        return Fail(failure, "Cannot inspect directory " + path);
    // Device and inode together identify a directory; a difference means the name was given to
    // another one between fstatat and openat.
    if (after.st_dev != before.st_dev || after.st_ino != before.st_ino)
        return FailPlain(failure, "Directory " + path + " was replaced while it was opened");
    // These tests read `after`, taken from the open descriptor, so they hold for the very
    // directory that is returned. Shared levels skip them because another user may rightly have
    // created them.
    if (kind == DirKind::kPrivate) {
        if (after.st_uid != ::geteuid())
            return FailPlain(failure,
                             (boost::format("Shared directory %1% is owned by user id %2%, not by the "
                                            "current user (user id %3%)") %
                              path % after.st_uid % ::geteuid())
                                 .str());
        // Only write permission for group or others is refused: an existing 0755 directory passes,
        // 0775 does not.
        if ((after.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return FailPlain(failure,
                             (boost::format("Shared directory %1% is writable by other users (mode %2$04o)") %
                              path % (after.st_mode & 07777))
                                 .str());
    }
    return fd.Release();
}

// Collects the names before anything is deleted, so entries are not removed while the directory is
// being read. An error gives an empty list, which callers cannot tell from an empty directory.
std::vector<std::string> ListNames(int dir) {
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // used and the caller's `dir` stays open.
    const int listFd = ::dup(dir);
    if (listFd < 0)
        return names;
    DIR* listing = ::fdopendir(listFd);
    if (!listing) {
        ::close(listFd);
        return names;
    }
    while (dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(listing);
    return names;
}

// Removes the entry `name` of `dir` (a directory with all it holds), never following symbolic
// links. False at the first failure.
bool RemoveEntry(int dir, const std::string& name, int depth) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(dir, name.c_str(), 0) == 0;
    // The top entry has depth 0, so directories at depths 0 to 32 are entered and one at 33 makes
    // the whole removal fail. Plain files have been unlinked above at whatever depth.
    if (depth > kMaxPurgeDepth)
        return false;
    Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.Get() < 0)
        return false;
    for (const auto& child : ListNames(sub.Get())) {
        if (!RemoveEntry(sub.Get(), child, depth + 1))
            return false;
    }
    // The directory must be empty by now. If listing it failed or something was added meanwhile,
    // this call fails and the caller sees false.
    return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
}

// Deletes what earlier boots left in the root: every entry except the current boot's directory
// and names beginning with ".". Stops quietly at the first failure.
void PurgeEarlierBoots(int root, const std::string& bootStamp) {
    for (const auto& name : ListNames(root)) {
        if (name.empty() || name[0] == '.' || name == bootStamp)
            continue;
        if (!RemoveEntry(root, name, 0))
            return;
    }
}

// Takes the name from the effective uid through the password database, not from environment
// variables, so sessions of one user agree on the directory.
std::string CurrentUserName() {
    const uid_t uid = ::geteuid();
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    for (;;) {
        struct passwd pwd {};
        struct passwd* result = nullptr;
        const int rc = ::getpwuid_r(uid, &pwd, buffer.data(), buffer.size(), &result);
        // ERANGE means the buffer is too small. It doubles until it reaches 1 MiB, for example
        // from 16384 in six steps, after which the uid is used instead.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == 0 && result && result->pw_name && *result->pw_name)
            return result->pw_name;
        break;
    }
    // A user without a password-database entry (common in containers) is named by its uid.
    return std::to_string(uid);
}

// The per-user folder of the temp-folder fallback: created 0700 and, on every open, a real
// directory of the current user without any group or other permission bit.
int OpenTempFallback(const std::string& tempFolder, Failure& failure) {
    Fd temp(::open(tempFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (temp.Get() < 0)
        return Fail(failure, "Cannot open the temporary folder " + tempFolder);
    const std::string name = TempFallbackName();
    const std::string path = tempFolder + "/" + name;
    const int fd = OpenOrCreateDir(temp.Get(), false, name, DirKind::kPrivate, path, failure);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int result = Fail(failure, "Cannot inspect directory " + path);
        ::close(fd);
        return result;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        return FailPlain(failure, (boost::format("The per-user folder %1% is open to other users (mode %2$04o); "
                                                 "it must be 0700")
                                   % path % (st.st_mode & 07777))
                                      .str());
    }
    return fd;
}

int OpenSharedDirectoryImp(const std::string& commonAppData, const std::string& runtimeFolder,
                           const std::string& tempFolder, std::string& path, Failure& failure) {
    const std::string common = CommonFolderFrom(commonAppData, runtimeFolder, tempFolder);
    if (common[0] != '/')
        return FailPlain(failure, "The common folder for shared objects is not an absolute path: " + common);
    // In the temp-folder fallback every level is the user's own: nobody else can create one
    // first (and so keep the server from starting) or move one away.
    const bool fallback = commonAppData.empty() && common != runtimeFolder;
    Fd dir(fallback ? OpenTempFallback(tempFolder, failure)
                    : ::open(common.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0)
        return fallback ? -1 : Fail(failure, "Cannot open the common folder " + common);
    struct stat st {};
    if (::fstat(dir.Get(), &st) != 0)
        return Fail(failure, "Cannot inspect the common folder " + common);
    bool worldWritable = (st.st_mode & S_IWOTH) != 0;

    const std::string& bootStamp = BootStamp();
    const DirKind sharedKind = fallback ? DirKind::kPrivate : DirKind::kShared;
    const std::pair<std::string, DirKind> levels[] = {
        {"Quorvane", sharedKind},             {"QvSSO", sharedKind},
        {UserComponent(), DirKind::kPrivate}, {"interprocess", DirKind::kPrivate},
        {bootStamp, DirKind::kPrivate},
    };
    const size_t bootLevel = 4;
    std::string current = common;
    for (size_t i = 0; i < sizeof(levels) / sizeof(levels[0]); ++i) {
        // Once in the root, clear what earlier boots left before entering this boot's directory.
        if (i == bootLevel)
            PurgeEarlierBoots(dir.Get(), bootStamp);
        current += "/" + levels[i].first;
        const int next =
            OpenOrCreateDir(dir.Get(), worldWritable, levels[i].first, levels[i].second, current, failure);
        if (next < 0)
            return -1;
        dir.Reset(next);
        if (::fstat(dir.Get(), &st) != 0)
            return Fail(failure, "Cannot inspect directory " + current);
        worldWritable = (st.st_mode & S_IWOTH) != 0;
    }
    path = current;
    return dir.Release();
}

}  // namespace

std::string TempFallbackName() {
    return "qvsso-" + std::to_string(::geteuid());
}

std::string CommonFolderFrom(const std::string& commonAppData, const std::string& runtimeFolder,
                             const std::string& tempFolder) {
    if (!commonAppData.empty())
        return commonAppData;
    struct stat st {};
    if (::stat(runtimeFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & (S_IRWXG | S_IRWXO)) == 0)
        return runtimeFolder;
    // Deliberately not $TMPDIR: that differs between sessions as much as XDG_RUNTIME_DIR does.
    return tempFolder + "/" + TempFallbackName();
}

std::string UserRuntimeFolder() {
    return "/run/user/" + std::to_string(::geteuid());
}

std::string CommonFolder() {
    const char* value = std::getenv("QVSSO_COMMON_APPDATA");
    return CommonFolderFrom(value ? value : "", UserRuntimeFolder(), kTempFolder);
}

// Two hex digits per byte make names with slashes, dots or non-ASCII letters valid as a single
// path component, and different names stay different: "bob" becomes "626F62".
std::string UserComponentOf(const std::string& utf8UserName) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(utf8UserName.size() * 2);
    for (unsigned char c : utf8UserName) {
        hex.push_back(kHex[c >> 4]);
        hex.push_back(kHex[c & 0x0F]);
    }
    return hex;
}

std::string UserComponent() {
    return UserComponentOf(CurrentUserName());
}

// "1a2b-3c" gives "1A2B3C". One character that is neither hex digit, dash nor white space turns
// the whole result into "default", so the stamp cannot contain a slash or start with a dot.
std::string BootStampFrom(const std::string& bootIdText) {
    std::string stamp;
    for (char c : bootIdText) {
        if (c == '-' || std::isspace(static_cast<unsigned char>(c)))
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return "default";
        stamp.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return stamp.empty() || stamp.size() > 64 ? "default" : stamp;
}

const std::string& BootStamp() {
    // Initialisation of a local static runs once even when several threads arrive together, so
    // they all see the same stamp.
    static const std::string stamp = [] {
        std::ifstream in(kBootIdFile);
        std::string text;
        if (!in || !std::getline(in, text))
            return std::string("default");
        return BootStampFrom(text);
    }();
    return stamp;
}

int OpenSharedDirectoryFrom(const std::string& commonAppData, const std::string& runtimeFolder,
                            const std::string& tempFolder, std::string& path, std::string& error, int* errorCode) {
    Failure failure;
    const int fd = OpenSharedDirectoryImp(commonAppData, runtimeFolder, tempFolder, path, failure);
    if (fd < 0)
        error = failure.text;
    if (errorCode)
        *errorCode = fd < 0 ? failure.code : 0;
    return fd;
}

int OpenSharedDirectory(std::string& path, std::string& error, int* errorCode) {
    const char* value = std::getenv("QVSSO_COMMON_APPDATA");
    return OpenSharedDirectoryFrom(value ? value : "", UserRuntimeFolder(), kTempFolder, path, error, errorCode);
}

bool GetSharedDirectory(std::string& path, std::string& error) {
    const int fd = OpenSharedDirectory(path, error);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

std::string GetSharedDirectory() {
    std::string path, error;
    return GetSharedDirectory(path, error) ? path : std::string();
}

// Only joins the name to the prepared directory; the object itself is neither created nor looked
// for.
bool GetSharedObjectPath(const std::string& name, std::string& path, std::string& error) {
    std::string dir;
    if (!GetSharedDirectory(dir, error))
        return false;
    path = dir + "/" + name;
    return true;
}

}  // namespace Ipc
}  // namespace Quorvane
