// Private files of the simulated library: login state and installation key.
#include "webservices/SimStateFile.h"

#include "webservices/SimCrypto.h"
#include "webservices/SimText.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace Quorvane {
namespace WebServices {
namespace Sim {

namespace {

// Keeps two small private files beside an accounts file: a JSON login state and a raw random key.
// Their paths are derived from the accounts file's name, and their contents pass through
// WritePrivateFile and ReadPrivateFile, which hold the rules on mode, owner and replacement.
// Saving, loading, reading and writing return false with the reason in `error`, whereas clearing
// leftover temporary files is silent. Nothing is remembered between calls, so each load goes back
// to the disk.
constexpr size_t kMaxStateFileSize = 64 * 1024;
constexpr size_t kInstallationKeySize = 32;

// Cuts whatever extension comes last, not just ".json": "/a/b.json" and "/a/b.txt" both give
// "/a/b". A dot before the last slash belongs to a folder, so "/a.d/b" stays whole.
std::string WithoutJsonExtension(const std::string& accountsFile) {
    const size_t slash = accountsFile.find_last_of('/');
    const size_t dot = accountsFile.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        return accountsFile.substr(0, dot);
    return accountsFile;
}

// Reads errno, so it must run before a clean-up call such as close or unlink can overwrite the
// cause.
std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

std::string StateFilePathFor(const std::string& accountsFile) {
    return WithoutJsonExtension(accountsFile) + ".login-state.json";
}

std::string KeyFilePathFor(const std::string& accountsFile) {
    return WithoutJsonExtension(accountsFile) + ".installation-key";
}

bool WritePrivateFile(const std::string& path, const std::string& bytes, std::string& error) {
    // mkstemp replaces the X characters in place, so it needs a writable, zero-terminated copy of
    // the name.
    std::vector<char> name(path.begin(), path.end());
    const std::string suffix = ".tmp.XXXXXX";
    name.insert(name.end(), suffix.begin(), suffix.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());  // created 0600
    if (fd < 0) {
        error = Errno("cannot create " + path);
        return false;
    }
    // The umask does not affect fchmod, so the owner can read and write the file whatever mask the
    // process runs with.
    bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    size_t written = 0;
    // write may take only part of the data: if 60 of 100 bytes go out, the next round sends 40
    // from offset 60. Empty `bytes` skips the loop and yields an empty file.
    while (ok && written < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            written += static_cast<size_t>(n);
    }
    // Flushed before the rename, so that the final name is not given to data that has yet to reach
    // the disk.
    ok = ok && fsync(fd) == 0;
    if (!ok)
        error = Errno("cannot write " + path);
    close(fd);
    // Renaming within one folder swaps the file in a single step: a reader sees the old content or
    // the new, and a failure before this point leaves the old file untouched.
    if (ok && rename(name.data(), path.c_str()) != 0) {
        error = Errno("cannot replace " + path);
        ok = false;
    }
    if (!ok)
        unlink(name.data());
    return ok;
}

void RemoveStaleTemporaryFiles(const std::string& path) {
    // Only files older than a minute: another process over the same files may be writing one.
    constexpr time_t kStaleAfterSeconds = 60;
    // For "a/b.json" this gives folder "a" and prefix "b.json.tmp."; a bare name is looked up in
    // the current folder.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
    DIR* folder = opendir(dir.c_str());
    if (folder == nullptr)
        return;
    const time_t now = time(nullptr);
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        // The 6 matches the six X characters WritePrivateFile has mkstemp fill in, so names with a
        // longer or shorter tail are left alone.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        struct stat st {};
        // Links are examined themselves, not their targets, and fail the regular-file test. A file
        // 59 seconds old is kept and one of 60 seconds goes; a modification time in the future
        // also keeps it.
        if (fstatat(dirfd(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid() || now - st.st_mtime < kStaleAfterSeconds)
            continue;
        unlinkat(dirfd(folder), name.c_str(), 0);
    }
    closedir(folder);
}

bool ReadPrivateFile(const std::string& path, size_t maxSize, std::string& bytes, std::string& error) {
    bytes.clear();
    // O_NOFOLLOW makes open fail when the last path component is a symbolic link. The checks below
    // use this descriptor rather than the path, so the file examined is the file read.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = Errno("cannot open " + path);
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        error = Errno("cannot inspect " + path);
    } else if (!S_ISREG(st.st_mode)) {
        error = path + " is not a regular file";
        ok = false;
    } else if (st.st_uid != geteuid()) {
        error = path + " belongs to another user";
        ok = false;
    } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        error = path + " is accessible to other users";
        ok = false;
    } else if (static_cast<size_t>(st.st_size) > maxSize) {
        error = path + " is too large";
        ok = false;
    }
    if (ok) {
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = read(fd, &bytes[done], bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // Trims the text if the file ended before its recorded size. Bytes appended after fstat
        // are not read, so the result stays within `maxSize`.
        bytes.resize(done);
    }
    close(fd);
    return ok;
}

bool SaveLoginState(const std::string& path, const LoginState& state, std::string& error) {
    QJsonObject o;
    o.insert(QStringLiteral("version"), 1);
    o.insert(QStringLiteral("userName"), Q(state.userName));
    o.insert(QStringLiteral("domainKey"), Q(state.domainKey));
    // JSON numbers are doubles in Qt, which hold whole numbers exactly up to 2^53.
    o.insert(QStringLiteral("loginTime"), static_cast<double>(state.loginTime));
    o.insert(QStringLiteral("loginExpiry"), static_cast<double>(state.loginExpiry));
    o.insert(QStringLiteral("server"), state.server);
    const QByteArray text = QJsonDocument(o).toJson(QJsonDocument::Indented);
    return WritePrivateFile(path, std::string(text.constData(), static_cast<size_t>(text.size())), error);
}

bool LoadLoginState(const std::string& path, LoginState& state, std::string& error) {
    // Reset first, so every failure leaves the default state instead of the caller's previous
    // values.
    state = LoginState();
    std::string bytes;
    if (!ReadPrivateFile(path, kMaxStateFileSize, bytes, error))
        return false;
    QJsonParseError parseError{};
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray(bytes.data(), static_cast<int>(bytes.size())), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        error = path + " is not a login state object";
        return false;
    }
    const QJsonObject o = doc.object();
    // A missing or non-numeric version reads as 0 and is refused here too. Change this number
    // together with the one SaveLoginState writes.
    if (o.value(QStringLiteral("version")).toInt() != 1) {
        error = path + " has an unknown version";
        return false;
    }
    // From here on, a missing or wrongly typed field is no error: it becomes empty text or 0.
    state.userName = o.value(QStringLiteral("userName")).toString().toStdWString();
    state.domainKey = o.value(QStringLiteral("domainKey")).toString().toStdWString();
    state.loginTime = static_cast<int64_t>(o.value(QStringLiteral("loginTime")).toDouble());
    state.loginExpiry = static_cast<int64_t>(o.value(QStringLiteral("loginExpiry")).toDouble());
    state.server = o.value(QStringLiteral("server")).toInt();
    return true;
}

bool LoadOrCreateInstallationKey(const std::string& path, std::string& key, std::string& error) {
    key.clear();
    struct stat st {};
    // lstat sees a dangling link as present, so it is refused by ReadPrivateFile rather than taken
    // for a missing key and replaced.
    if (lstat(path.c_str(), &st) == 0) {
        std::string bytes;
        if (!ReadPrivateFile(path, kInstallationKeySize, bytes, error))
            return false;
        // A 33-byte file was already refused as too large; this catches shorter ones. A bad key
        // file is reported, not regenerated, since a new key could not decrypt texts encrypted
        // with the old one.
        if (bytes.size() != kInstallationKeySize) {
            error = path + " does not hold a key";
            return false;
        }
        key = bytes;
        return true;
    }
    if (errno != ENOENT) {
        error = Errno("cannot inspect " + path);
        return false;
    }
    std::string fresh;
    if (!RandomBytes(kInstallationKeySize, fresh)) {
        error = "no random bytes for the installation key";
        return false;
    }
    if (!WritePrivateFile(path, fresh, error))
        return false;
    // Handed out only once it is on disk, so the caller never works with a key that the next start
    // could not load.
    key = fresh;
    return true;
}

}  // namespace Sim
}  // namespace WebServices
}  // namespace Quorvane
