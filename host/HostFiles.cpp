/*
 * Settles which key directory and accounts file the host runs with, filling in per-user defaults
 * where nothing was named. A location the caller names must already exist, while a missing default
 * is created: fresh key material in one case, a one-user demo accounts file in the other. The
 * prepare functions return false with a one-line error and hand the chosen path back through an
 * out parameter. Preparing a key directory only picks and checks it; UseKeyDirectory is the
 * separate step that puts it into effect.
 */
#include "host/HostFiles.h"

#include "crypto/AccountPlaces.h"
#include "crypto/KeyMaterial.h"
#include "crypto/ProcessCryptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/value.h>
#include <json/writer.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Error texts of other units may span lines; the host reports one line.
std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// Works on the path text apart from reading the current folder, so symbolic links stay unresolved
// and the path need not exist. If the current folder cannot be read, the path comes back as given.
std::string Absolute(const std::string& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return ec ? path : absolute.lexically_normal().string();
}

// One file out of the four is enough. A partly filled default directory therefore counts as in
// use: no new keys are generated there, and ReadKeyMaterial gets to judge what is present.
bool HoldsAnyKeyFile(const std::string& directory) {
    for (const char* name : {Quorvane::Crypto::kPrivateKeyFileName, Quorvane::Crypto::kPublicKeyFileName,
                             Quorvane::Crypto::kAesKeyFileName, Quorvane::Crypto::kAesIvFileName}) {
        std::error_code ec;
        if (fs::exists(fs::path(directory) / name, ec))
            return true;
    }
    return false;
}

}  // namespace

// Creates every missing folder of `path`, the new ones private to the user.
bool MakePrivateDirectories(const fs::path& path, std::string& error) {
    fs::path current;
    for (const fs::path& part : path) {
        current /= part;
        // EEXIST is the normal case for the leading parts, such as "/" and the home folder; those
        // keep the permissions they have.
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot create folder " + current.string() + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

namespace {

// Gives 24 hex digits from 12 random bytes, the high half of each byte first, so 0xAF becomes
// "af". An empty string means the random generator failed, and callers must check for it.
std::string RandomPassword() {
    unsigned char bytes[12];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1)
        return std::string();
    static const char* const kDigits = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

bool WriteDemoAccounts(const std::string& file, std::string& error) {
    const std::string password = RandomPassword();
    if (password.empty()) {
        error = "cannot make a password for the demo account";
        return false;
    }
    Json::Value user(Json::objectValue);
    user["userName"] = "demo";
    user["password"] = password;
    user["userId"] = "demo-1";
    user["email"] = "demo@example.invalid";
    user["firstName"] = "Demo";
    user["lastName"] = "User";
    Json::Value root(Json::objectValue);
    root["users"].append(user);
    const std::string text = Json::writeString(Json::StreamWriterBuilder(), root) + "\n";

    // Exclusive creation: an accounts file that appeared meanwhile is never replaced.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + file + ": " + std::strerror(errno);
        return false;
    }
    size_t written = 0;
    // write may take only part of the text, so the loop goes on from the count written so far and
    // retries after a signal.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        // The partial file is removed because PrepareAccountsFile accepts whatever default file
        // exists; a leftover would be taken for a finished one on the next start.
        if (n <= 0) {
            error = "cannot write " + file + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(file.c_str());
            return false;
        }
        written += static_cast<size_t>(n);
    }
    ::close(fd);
    return true;
}

}  // namespace

bool PrepareKeyDirectory(const std::string& given, std::string& directory, std::vector<std::string>& notes,
                         std::string& error, const std::string& account) {
    bool isDefault = false;
    if (!given.empty()) {
        // The argument wins over QVSSO_KEY_DIR, which wins over the account's default. A variable
        // set to empty text counts as unset.
        directory = given;
    } else if (const char* env = std::getenv("QVSSO_KEY_DIR"); env && *env) {
        directory = env;
    } else {
        directory = Quorvane::Crypto::PlacesOfAccount(account).keyDirectory;
        isDefault = true;
        if (directory.empty()) {
            error = "no home folder for the default key directory; give --key-dir";
            return false;
        }
    }
    directory = Absolute(directory);

    // Only the per-user default is created; a directory named by the user must be complete.
    if (isDefault && !HoldsAnyKeyFile(directory)) {
        std::string generateError;
        if (!Quorvane::Crypto::GenerateKeyMaterial(directory, 2048, &generateError)) {
            error = "cannot create key material in " + directory + ": " + OneLine(generateError);
            return false;
        }
        notes.push_back("created fresh key material in " + directory);
    }

    std::error_code ec;
    if (!fs::is_directory(directory, ec)) {
        error = "key directory " + directory + " does not exist";
        return false;
    }
    // Each refusal names the file or directory it concerns.
    Quorvane::Crypto::KeyMaterial material;
    std::vector<std::string> errors;
    if (!Quorvane::Crypto::ReadKeyMaterial(directory, &material, &errors)) {
        error =
            errors.empty() ? "key directory " + directory + ": key files missing" : OneLine(errors.front());
        // With three errors the text is the first one followed by " (and 2 more)".
        if (errors.size() > 1)
            error += " (and " + std::to_string(errors.size() - 1) + " more)";
        return false;
    }
    std::string importError;
    if (!Quorvane::Crypto::CheckKeyMaterial(material, &importError)) {
        error = OneLine(importError);
        return false;
    }
    return true;
}

// Call this before any cryptor is created and before other threads may read the environment. A
// later PrepareKeyDirectory without a given path then finds the variable and treats this directory
// as a named one, so it generates nothing.
void UseKeyDirectory(const std::string& directory) {
    // The server library carries its own copy of the process cryptor, which this call does not
    // reach; the environment variable is what every copy reads when it creates its cryptor.
    SetProcessKeyDirectory(directory);
    ::setenv("QVSSO_KEY_DIR", directory.c_str(), 1);
}

bool PrepareAccountsFile(const std::string& given, std::string& file, bool& created, std::string& error,
                         const std::string& account) {
    // Stays false unless the demo file is written in this call, so the caller can tell a new file
    // from one found in place.
    created = false;
    if (!given.empty()) {
        file = Absolute(given);
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) {
            error = "accounts file " + file + " does not exist";
            return false;
        }
        return true;
    }
    const std::string configFolder = Quorvane::Crypto::PlacesOfAccount(account).configFolder;
    if (configFolder.empty()) {
        error = "no home folder for the default accounts file; give --accounts";
        return false;
    }
    const fs::path folder = fs::path(configFolder);
    file = (folder / "accounts.json").string();
    std::error_code ec;
    if (fs::exists(file, ec))
        return true;
    if (!MakePrivateDirectories(folder, error))
        return false;
    // If another process creates the file after the check above, the exclusive open fails and this
    // call reports an error; the next call finds that file and accepts it.
    if (!WriteDemoAccounts(file, error))
        return false;
    created = true;
    return true;
}
