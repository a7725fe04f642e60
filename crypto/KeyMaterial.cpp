/*
 * Reads, checks and creates the four files of a key directory: an RSA key pair as PEM, and an AES
 * key and IV that are encrypted under the RSA public key and stored as Base64. Reading opens the
 * directory first and then opens the files relative to that descriptor, refusing those another
 * user could have replaced. CheckKeyMaterial imports the texts into a WinCryptor and tries them
 * out, which reading alone does not do. Generation writes a new set, sends it through the same
 * read and check, and removes it again when either fails. The last functions work out the per-user
 * default folders.
 */
#include "crypto/KeyMaterial.h"

#include "crypto/PemText.h"
#include "crypto/WinCryptor.h"
#include "text/TextHelpers.h"

#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorvane {
namespace Crypto {

const char* const kPrivateKeyFileName = "private-key.pem";
const char* const kPublicKeyFileName = "public-key.pem";
const char* const kAesKeyFileName = "aes-key.b64";
const char* const kAesIvFileName = "aes-iv.b64";

namespace {

// An AES-256 key and one AES block, the length of a CBC IV. GenerateKeyMaterial draws both as one
// run of 48 random bytes and splits it after the first 32.
constexpr size_t kAesKeyBytes = 32;
constexpr size_t kAesIvBytes = 16;
// Modes that let group or others write, or (for the private key) touch the file at all.
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
constexpr mode_t kOthersAccess = S_IRWXG | S_IRWXO;

// These labels serve twice: ReadKeyFile compares a file's label with them, and FormOfLabel
// describes a file that carries the wrong one, such as a public key saved under the private key's
// name.
const char kPrivateKeyLabel[] = "RSA PRIVATE KEY";
const char kPublicKeyLabel[] = "RSA PUBLIC KEY";
// The header line of a PKCS#1 private key that is encrypted with a password.
const char kEncryptedHeader[] = "Proc-Type: 4,ENCRYPTED";

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// "/k" and "/k/" both give "/k/aes-iv.b64"; an empty directory gives the bare file name.
std::string JoinPath(const std::string& directory, const char* name) {
    if (directory.empty() || directory.back() == '/')
        return directory + name;
    return directory + "/" + name;
}

// Callers may pass a null `error` when they only want the result.
void SetError(std::string* error, const std::string& text) {
    if (error)
        *error = text;
}

// OPENSSL_cleanse is used because a plain memset before a release may be optimised away. It covers
// the string's current size only, so a secret has to be wiped before its string is shortened or
// reallocated.
void Wipe(std::string* text) {
    OPENSSL_cleanse(&(*text)[0], text->size());
    text->clear();
}

// Trailing NUL bytes go as well, because strchr also finds the terminator of its search string. A
// file of nothing but blanks or NULs therefore becomes empty and is reported as such.
void TrimTrailingSpace(std::string* text) {
    size_t end = text->size();
    while (end > 0 && std::strchr(" \t\r\n\v\f", (*text)[end - 1]) != nullptr)
        --end;
    text->resize(end);
}

// The mask drops the file-type bits and keeps permissions, set-id and sticky bits: 0100644 for a
// regular file prints as "0644".
std::string ModeText(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned int>(mode & 07777));
    return text;
}

// Why a key directory or key file that another user could replace is refused; empty when it
// belongs to this process's user and only the user can write it.
std::string TamperProblem(const std::string& what, const struct stat& st) {
    // The owner is compared first, since an owner can change the mode at will and the mode bits
    // alone would prove nothing. A file owned by root is refused too, unless the process itself
    // runs as root.
    const uid_t self = ::geteuid();
    if (st.st_uid != self) {
        return what + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " +
               std::to_string(self) + ")";
    }
    if ((st.st_mode & kOthersWrite) != 0)
        return what + " is writable by group or others (mode " + ModeText(st.st_mode) + ")";
    return std::string();
}

// The key directory, opened for the files to be opened in it. -1 with a one-line reason when
// it is missing, not a directory, or another user could replace its files.
int OpenKeyDirectory(const std::string& directory, std::string* problem) {
    // O_DIRECTORY makes the open fail with ENOTDIR on anything else. A link to a directory is
    // followed, and it is the target that gets checked. The caller closes the returned descriptor.
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because building the message can change errno.
        const int err = errno;
        *problem = err == ENOENT ? "Key directory missing: " + directory
                   : err == ENOTDIR
                       ? "Key directory is not a directory: " + directory
                       : "Key directory unreadable: " + directory + " (" + std::strerror(err) + ")";
        return -1;
    }
    struct stat st {};
    // The open descriptor is examined, not the path, so the directory checked is the one the key
    // files are later opened in, even if the path is renamed meanwhile.
    if (::fstat(fd, &st) != 0) {
        *problem = "Key directory unreadable: " + directory + " (" + std::strerror(errno) + ")";
    } else {
        *problem = TamperProblem("Key directory " + directory, st);
    }
    if (!problem->empty()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What a PEM label stands for, for the line that refuses a key file of another form.
std::string FormOfLabel(const std::string& label, bool encrypted) {
    static const struct {
        const char* label;
        const char* form;
    } kForms[] = {
        {kPrivateKeyLabel, "a PKCS#1 RSA private key"},
        {"PRIVATE KEY", "a PKCS#8 private key"},
        {"ENCRYPTED PRIVATE KEY", "an encrypted PKCS#8 private key"},
        {"EC PRIVATE KEY", "an EC private key"},
        {kPublicKeyLabel, "a PKCS#1 RSA public key"},
        {"PUBLIC KEY", "a SubjectPublicKeyInfo public key"},
        {"CERTIFICATE", "a certificate"},
    };
    // This comes before the table because a password-protected PKCS#1 key has the same label as a
    // plain one; the table would call it the very form that was expected.
    if (encrypted)
        return std::string("an encrypted PKCS#1 RSA private key (BEGIN ") + kPrivateKeyLabel + ", " +
               kEncryptedHeader + ")";
    for (const auto& known : kForms) {
        if (label == known.label)
            return std::string(known.form) + " (BEGIN " + label + ")";
    }
    // Any other label is named only when it looks like one, since it comes from the file.
    const bool plain = label.size() <= 40 && std::all_of(label.begin(), label.end(), [](char c) {
                           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
                       });
    return plain ? "a PEM block of another kind (BEGIN " + label + ")" : "a PEM block of another kind";
}

// One key file of the directory `dirFd`.
struct KeyFile {
    const char* name;
    // The KeyMaterial field the text goes into. As a pointer to member it lets ReadKeyMaterial
    // fill all four fields in one loop.
    std::string KeyMaterial::*text;
    // Selects the stricter mode check: 0640 passes for the other files but is refused for the
    // private key.
    bool isPrivate;
    const char* label;         // the PEM label the file must carry; null for the Base64 items
    const char* expectedForm;  // what the refusal of another form says is expected
};

// Reads one key file whole, checking it as ReadKeyMaterial says. False with a one-line reason
// naming the file; the text is then empty.
bool ReadKeyFile(int dirFd, const std::string& path, const KeyFile& file, std::string* text,
                 std::string* problem) {
    // No link is followed, and a FIFO or device does not block the open.
    const int fd = ::openat(dirFd, file.name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        *problem = err == ENOENT  ? "Key file missing: " + path
                   : err == ELOOP ? "Key file is a symbolic link: " + path
                                  : "Key file unreadable: " + path + " (" + std::strerror(err) + ")";
        return false;
    }
    struct stat st {};
    // The order of these tests matters. The size means something only for a regular file. The
    // private-key test applies only to a file this user owns, so that a foreign file is reported
    // by its owner instead. The last branch assigns an empty string on success, which also clears
    // the reason an earlier file left in `problem`, and the tests below rely on that.
    if (::fstat(fd, &st) != 0) {
        *problem = "Key file unreadable: " + path + " (" + std::strerror(errno) + ")";
    } else if (!S_ISREG(st.st_mode)) {
        *problem = "Key file is not a regular file: " + path;
    } else if (st.st_size > kKeyFileLimitBytes) {
        *problem = "Key file too large: " + path + " (" + std::to_string(st.st_size) + " bytes, at most " +
                   std::to_string(kKeyFileLimitBytes) + ")";
    } else if (file.isPrivate && st.st_uid == ::geteuid() && (st.st_mode & kOthersAccess) != 0) {
        *problem = "Private key file " + path + " is accessible by group or others (mode " +
                   ModeText(st.st_mode) + "; 0600 expected)";
    } else {
        *problem = TamperProblem("Key file " + path, st);
    }
    if (!problem->empty()) {
        ::close(fd);
        return false;
    }

    // Read into room for the limit and one byte more, so that the buffer is never reallocated
    // (a private key would leave copies behind) and a file that grew is still caught.
    text->assign(static_cast<size_t>(kKeyFileLimitBytes) + 1, '\0');
    size_t total = 0;
    // A read may return fewer bytes than asked for, so the loop runs until end of file or a full
    // buffer. Filling the buffer means the file is over the limit, since the last byte is the
    // extra one.
    while (total < text->size()) {
        const ssize_t n = ::read(fd, &(*text)[total], text->size() - total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *problem = "Key file unreadable: " + path + " (" + std::strerror(errno) + ")";
            break;
        }
        if (n == 0)
            break;
        total += static_cast<size_t>(n);
    }
    ::close(fd);
    if (problem->empty() && total > static_cast<size_t>(kKeyFileLimitBytes))
        *problem =
            "Key file too large: " + path + " (more than " + std::to_string(kKeyFileLimitBytes) + " bytes)";
    text->resize(total);
    // Removes the line break that GenerateKeyMaterial writes at the end, along with blanks left by
    // an editor.
    TrimTrailingSpace(text);
    if (problem->empty() && text->empty())
        *problem = "Key file is empty: " + path;

    std::string label;
    // The Base64 items have no label to compare. PEM text in which PemLabel finds no label is not
    // refused here either; whether it is a key shows when CheckKeyMaterial imports it.
    if (problem->empty() && file.label && PemLabel(*text, &label)) {
        const bool encrypted = label == file.label && text->find(kEncryptedHeader) != std::string::npos;
        if (label != file.label || encrypted) {
            *problem = "Key file " + path + " holds " + FormOfLabel(label, encrypted) + "; expected " +
                       file.expectedForm;
        }
    }
    if (!problem->empty()) {
        // Text already read may be part or all of a private key, so it is cleansed, not merely
        // dropped.
        Wipe(text);
        return false;
    }
    return true;
}

// For an RSA key "type-specific" selects the PKCS#1 form, whose labels are the ones ReadKeyFile
// demands; `selection` decides between the whole pair and the public half. The encoder allocates
// `data`, which is cleansed on release because it can hold the private key. If encoding failed it
// is still null, and releasing null does nothing.
bool Encode(EVP_PKEY* key, int selection, std::string* pem) {
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", "type-specific", nullptr);
    unsigned char* data = nullptr;
    size_t length = 0;
    const bool ok = ctx && OSSL_ENCODER_to_data(ctx, &data, &length) == 1;
    OSSL_ENCODER_CTX_free(ctx);
    if (ok)
        pem->assign(reinterpret_cast<const char*>(data), length);
    OPENSSL_clear_free(data, length);
    return ok;
}

// An RSA ciphertext is as long as the modulus: 128 bytes for a 1024-bit key, 172 characters in
// Base64. PKCS#1 padding takes at least 11 of those bytes, so 32 key bytes fit easily. The padding
// is random, so the same item gives different text each time.
bool EncryptItem(EVP_PKEY* key, const unsigned char* item, size_t length, std::string* base64) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    std::string cipher(static_cast<size_t>(EVP_PKEY_get_size(key)), '\0');
    size_t cipherLength = cipher.size();
    const bool ok =
        ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(&cipher[0]), &cipherLength, item, length) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (ok)
        *base64 = Text::Base64Encode(reinterpret_cast<const unsigned char*>(cipher.data()), cipherLength);
    return ok;
}

// Creates `path` with `mode` (never replacing a file) and writes `text` to it.
bool WriteNewFile(const std::string& path, const std::string& text, mode_t mode, std::string* error) {
    // O_EXCL makes creation fail when the name exists, even as a dangling link, so two generators
    // running at once cannot overwrite each other's files.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        SetError(error,
                 (errno == EEXIST ? "Key file already exists: " : "Cannot create key file: ") + path +
                     (errno == EEXIST ? std::string() : std::string(" (") + std::strerror(errno) + ")"));
        return false;
    }
    // The umask may have removed bits from the mode given to open; this sets it exactly.
    bool ok = ::fchmod(fd, mode) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The system call stands on the left of && so that it runs even after a failed write; in the
    // next line that keeps the descriptor from leaking. Syncing first brings out delayed write
    // errors while the file can still be reported as failed.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        SetError(error, "Cannot write key file: " + path + " (" + std::strerror(errno) + ")");
        ::unlink(path.c_str());
    }
    return ok;
}

// Creates every missing folder of `directory` with mode 0700. The directory itself is then
// checked as ReadKeyMaterial checks it, before anything is written to it.
bool MakeDirectories(const std::string& directory, std::string* error) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips a leading slash. "/a/b" yields "/a", then the whole path
        // once no further slash is found, and the loop ends.
        pos = directory.find('/', pos + 1);
        partial = directory.substr(0, pos);
        if (partial.empty())
            continue;
        if (::mkdir(partial.c_str(), 0700) == 0) {
            // Exactly 0700 whatever the umask, so that the key files can be written.
            ::chmod(partial.c_str(), 0700);
        } else if (errno != EEXIST) {
            SetError(error, "Cannot create key directory: " + partial + " (" + std::strerror(errno) + ")");
            return false;
        }
    }
    // EEXIST above says nothing about the type, owner or mode of what was there; this check
    // settles it for the final directory.
    std::string problem;
    const int fd = OpenKeyDirectory(directory, &problem);
    if (fd < 0) {
        SetError(error, problem);
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace

// Only this text is secret as it stands: the public key is public, and the AES items are
// ciphertext that needs the private key to open.
void KeyMaterial::WipePrivateKey() {
    Wipe(&privateKeyPem);
}

bool ReadKeyMaterial(const std::string& directory, KeyMaterial* material, std::vector<std::string>* errors) {
    const KeyFile files[] = {
        {kPrivateKeyFileName, &KeyMaterial::privateKeyPem, true, kPrivateKeyLabel,
         "an unencrypted PKCS#1 RSA private key (BEGIN RSA PRIVATE KEY)"},
        {kPublicKeyFileName, &KeyMaterial::publicKeyPem, false, kPublicKeyLabel,
         "a PKCS#1 RSA public key (BEGIN RSA PUBLIC KEY)"},
        {kAesKeyFileName, &KeyMaterial::aesKeyCipher, false, nullptr, nullptr},
        {kAesIvFileName, &KeyMaterial::aesIvCipher, false, nullptr, nullptr},
    };
    // The old key is cleansed before the assignment, which would otherwise let go of it without
    // overwriting it.
    material->WipePrivateKey();
    *material = KeyMaterial();
    if (directory.empty()) {
        if (errors)
            errors->push_back("No key directory given");
        return false;
    }
    // Kept so that CheckKeyMaterial can name the files by path in its messages.
    material->directory = directory;
    std::string problem;
    const int dirFd = OpenKeyDirectory(directory, &problem);
    if (dirFd < 0) {
        if (errors)
            errors->push_back(problem);
        return false;
    }
    bool all = true;
    // A failed file does not end the loop, so one call reports the problems of all four. Reasons
    // are appended to `errors`, which is not cleared first. After a failure the fields of the
    // files that did read stay filled.
    for (const KeyFile& file : files) {
        if (!ReadKeyFile(dirFd, JoinPath(directory, file.name), file, &(material->*file.text), &problem)) {
            all = false;
            if (errors)
                errors->push_back(problem);
        }
    }
    ::close(dirFd);
    return all;
}

std::string ImportFailureLine(const WinCryptor& cryptor, const std::string& directory) {
    std::string text;
    const char* name = nullptr;
    // Each item other than kNone must set `name`, since JoinPath cannot take null; a new KeyItem
    // needs its own case here.
    switch (cryptor.FirstImportFailure(&text)) {
        case WinCryptor::KeyItem::kNone:
            return std::string();
        case WinCryptor::KeyItem::kPrivateKey:
            name = kPrivateKeyFileName;
            break;
        case WinCryptor::KeyItem::kPublicKey:
            name = kPublicKeyFileName;
            break;
        case WinCryptor::KeyItem::kAesKey:
            name = kAesKeyFileName;
            break;
        case WinCryptor::KeyItem::kAesIv:
            name = kAesIvFileName;
            break;
    }
    return "Key file " + JoinPath(directory, name) + " does not import: " + text;
}

bool CheckKeyMaterial(const KeyMaterial& material, std::string* error) {
    const struct {
        const std::string& text;
        const char* what;
    } items[] = {{material.privateKeyPem, "private key"},
                 {material.publicKeyPem, "public key"},
                 {material.aesKeyCipher, "AES key"},
                 {material.aesIvCipher, "AES IV"}};
    for (const auto& item : items) {
        if (item.text.empty()) {
            SetError(error, std::string("Key material has no ") + item.what);
            return false;
        }
    }
    WinCryptor cryptor(material.privateKeyPem, material.publicKeyPem, material.aesKeyCipher,
                       material.aesIvCipher);
    // Import comes before the trials below, so that a broken file is named by itself and not
    // reported as a mismatched pair.
    const std::string failure = ImportFailureLine(cryptor, material.directory);
    if (!failure.empty()) {
        SetError(error, failure);
        return false;
    }
    static const uint8_t kProbe[] = "key material probe";
    // A signature is as long as the RSA modulus, so this has room for keys of up to 16384 bits.
    uint8_t signature[2048];
    size_t signatureLen = 0;
    // Two keys can each import well and still come from different pairs. Signing with the private
    // key and verifying with the public one shows that they belong together.
    if (!cryptor.Sign(kProbe, sizeof kProbe, signature, sizeof signature, &signatureLen) ||
        !cryptor.Verify(kProbe, sizeof kProbe, signature, signatureLen)) {
        SetError(error, "Key files " + JoinPath(material.directory, kPrivateKeyFileName) + " and " +
                            JoinPath(material.directory, kPublicKeyFileName) + " are not one key pair");
        return false;
    }
    // The probe is 19 bytes with its terminator, which PKCS#7 padding extends to 32.
    uint8_t cipher[64];
    size_t cipherLen = 0;
    if (!cryptor.EncryptAes(kProbe, sizeof kProbe, cipher, sizeof cipher, &cipherLen)) {
        char text[1024];
        cryptor.GetErrorText(text, sizeof text);
        SetError(error, text);
        return false;
    }
    return true;
}

bool GenerateKeyMaterial(const std::string& directory, int bits, std::string* error) {
    if (bits != 1024 && bits != 2048) {
        SetError(error, "Key size must be 1024 or 2048 bits, not " + std::to_string(bits));
        return false;
    }
    if (directory.empty()) {
        SetError(error, "No key directory given");
        return false;
    }
    const std::string names[] = {JoinPath(directory, kPrivateKeyFileName),
                                 JoinPath(directory, kPublicKeyFileName),
                                 JoinPath(directory, kAesKeyFileName), JoinPath(directory, kAesIvFileName)};
    // lstat also sees a dangling link as existing. Looking before anything is created means a
    // refused call leaves no new folders; a file that appears later is still caught by O_EXCL in
    // WriteNewFile.
    for (const std::string& path : names) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            SetError(error, "Key file already exists: " + path);
            return false;
        }
    }
    if (!MakeDirectories(directory, error))
        return false;

    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    KeyMaterial material;
    unsigned char aes[kAesKeyBytes + kAesIvBytes];
    // The chain stops at the first failure. The raw AES bytes are cleansed straight after it
    // either way, and from then on exist only in encrypted form.
    bool ok = key && RAND_bytes(aes, sizeof aes) == 1 &&
              Encode(key.get(), EVP_PKEY_KEYPAIR, &material.privateKeyPem) &&
              Encode(key.get(), EVP_PKEY_PUBLIC_KEY, &material.publicKeyPem) &&
              EncryptItem(key.get(), aes, kAesKeyBytes, &material.aesKeyCipher) &&
              EncryptItem(key.get(), aes + kAesKeyBytes, kAesIvBytes, &material.aesIvCipher);
    OPENSSL_cleanse(aes, sizeof aes);
    // OpenSSL queues errors per thread; entries left here could be mistaken for the failure of a
    // later call.
    ERR_clear_error();
    if (!ok) {
        SetError(error, "Key generation failed");
        return false;
    }
    const std::string* texts[] = {&material.privateKeyPem, &material.publicKeyPem, &material.aesKeyCipher,
                                  &material.aesIvCipher};
    // In the order of `names` and `texts`. ReadKeyFile would refuse the private key with anything
    // looser for group or others than 0600.
    const mode_t modes[] = {0600, 0644, 0644, 0644};
    // Counts only files this call finished, so the cleanup below never removes one it did not
    // create. If the third write fails, `written` is 2 and the first two are deleted; WriteNewFile
    // has already removed its own partial file.
    size_t written = 0;
    for (; written < 4; ++written) {
        // Room for the line break up front: a copy of the private key must not be reallocated.
        std::string text;
        text.reserve(texts[written]->size() + 1);
        text = *texts[written];
        TrimTrailingSpace(&text);
        text.push_back('\n');
        const bool done = WriteNewFile(names[written], text, modes[written], error);
        Wipe(&text);
        if (!done)
            break;
    }
    // A set that does not read back and import is removed again.
    KeyMaterial reread;
    std::vector<std::string> problems;
    // Reading from disk tests modes, owner and content as a later start would, which checking
    // `material` in memory could not.
    ok = written == 4;
    if (ok && !ReadKeyMaterial(directory, &reread, &problems)) {
        SetError(error, problems.empty() ? "Key files do not read back" : problems.front());
        ok = false;
    }
    ok = ok && CheckKeyMaterial(reread, error);
    if (!ok) {
        for (size_t i = 0; i < written; ++i)
            ::unlink(names[i].c_str());
    }
    return ok;
}

namespace {

// $<variable> when it is absolute, else $HOME/<fallback> (the home folder from the user
// database when HOME is unset); empty when there is no home.
std::string XdgFolder(const char* variable, const char* fallback) {
    // A relative value is ignored, as the XDG base directory rules require, and the fallback is
    // used.
    if (const char* folder = std::getenv(variable); folder && *folder == '/')
        return folder;
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h)
        home = h;
    if (home.empty()) {
        // getpwuid returns static storage that a later call may overwrite, so the folder is copied
        // at once.
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
            home = pw->pw_dir;
    }
    return home.empty() ? std::string() : home + "/" + fallback;
}

}  // namespace

std::string UserConfigHome() {
    return XdgFolder("XDG_CONFIG_HOME", ".config");
}

std::string UserStateHome() {
    return XdgFolder("XDG_STATE_HOME", ".local/state");
}

// With HOME=/home/u and no XDG_CONFIG_HOME this is /home/u/.config/qvsso/keys. The folder is not
// created or checked here; an empty result makes ReadKeyMaterial and GenerateKeyMaterial report
// that no directory was given.
std::string DefaultKeyDirectory() {
    const std::string configHome = UserConfigHome();
    return configHome.empty() ? std::string() : configHome + "/qvsso/keys";
}

}  // namespace Crypto
}  // namespace Quorvane
