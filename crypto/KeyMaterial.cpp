#include "crypto/KeyMaterial.h"

#include "crypto/WinCryptor.h"
#include "text/TextHelpers.h"

#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cerrno>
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

// Key files are a few kilobytes at most; anything larger is not key material.
constexpr off_t kKeyFileLimit = 64 * 1024;
constexpr size_t kAesKeyBytes = 32;
constexpr size_t kAesIvBytes = 16;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string JoinPath(const std::string& directory, const char* name) {
    if (directory.empty() || directory.back() == '/')
        return directory + name;
    return directory + "/" + name;
}

void SetError(std::string* error, const std::string& text) {
    if (error)
        *error = text;
}

void TrimTrailingSpace(std::string* text) {
    size_t end = text->size();
    while (end > 0 && std::strchr(" \t\r\n\v\f", (*text)[end - 1]) != nullptr)
        --end;
    text->resize(end);
}

// Reads one key file whole. False with a one-line reason naming the file.
bool ReadKeyFile(const std::string& path, bool isPrivate, std::string* text, std::string* problem,
                 std::string* warning) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        *problem = (err == ENOENT ? "Key file missing: " : "Key file unreadable: ") + path +
                   (err == ENOENT ? std::string() : std::string(" (") + std::strerror(err) + ")");
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok || !S_ISREG(st.st_mode)) {
        *problem = "Key file is not a regular file: " + path;
        ::close(fd);
        return false;
    }
    if (st.st_size > kKeyFileLimit) {
        *problem = "Key file too large: " + path;
        ::close(fd);
        return false;
    }
    if (isPrivate && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        *warning = "Private key file is accessible by group or others: " + path;
    text->clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *problem = "Key file unreadable: " + path + " (" + std::strerror(errno) + ")";
            ok = false;
            break;
        }
        if (n == 0)
            break;
        text->append(buffer, static_cast<size_t>(n));
        if (text->size() > static_cast<size_t>(kKeyFileLimit)) {
            *problem = "Key file too large: " + path;
            ok = false;
            break;
        }
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    ::close(fd);
    if (!ok) {
        text->clear();
        return false;
    }
    TrimTrailingSpace(text);
    return true;
}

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
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        SetError(error,
                 (errno == EEXIST ? "Key file already exists: " : "Cannot create key file: ") + path +
                     (errno == EEXIST ? std::string() : std::string(" (") + std::strerror(errno) + ")"));
        return false;
    }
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
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        SetError(error, "Cannot write key file: " + path + " (" + std::strerror(errno) + ")");
        ::unlink(path.c_str());
    }
    return ok;
}

bool MakeDirectories(const std::string& directory, std::string* error) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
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
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetError(error, "Not a directory: " + directory);
        return false;
    }
    return true;
}

}  // namespace

bool ReadKeyMaterial(const std::string& directory, KeyMaterial* material, std::vector<std::string>* errors,
                     std::vector<std::string>* warnings) {
    struct Item {
        const char* name;
        std::string* text;
        bool isPrivate;
    };
    const Item items[] = {
        {kPrivateKeyFileName, &material->privateKeyPem, true},
        {kPublicKeyFileName, &material->publicKeyPem, false},
        {kAesKeyFileName, &material->aesKeyCipher, false},
        {kAesIvFileName, &material->aesIvCipher, false},
    };
    if (directory.empty()) {
        *material = KeyMaterial();
        if (errors)
            errors->push_back("No key directory given");
        return false;
    }
    bool all = true;
    for (const Item& item : items) {
        std::string problem;
        std::string warning;
        if (!ReadKeyFile(JoinPath(directory, item.name), item.isPrivate, item.text, &problem, &warning)) {
            item.text->clear();
            all = false;
            if (errors)
                errors->push_back(problem);
        }
        if (!warning.empty() && warnings)
            warnings->push_back(warning);
    }
    return all;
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
    char text[1024];
    if (cryptor.GetErrorText(text, sizeof text) > 0) {
        SetError(error, text);
        return false;
    }
    static const uint8_t kProbe[] = "key material probe";
    uint8_t signature[2048];
    size_t signatureLen = 0;
    if (!cryptor.Sign(kProbe, sizeof kProbe, signature, sizeof signature, &signatureLen) ||
        !cryptor.Verify(kProbe, sizeof kProbe, signature, signatureLen)) {
        SetError(error, "The private key and the public key are not one key pair");
        return false;
    }
    uint8_t cipher[64];
    size_t cipherLen = 0;
    if (!cryptor.EncryptAes(kProbe, sizeof kProbe, cipher, sizeof cipher, &cipherLen)) {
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
    bool ok = key && RAND_bytes(aes, sizeof aes) == 1 &&
              Encode(key.get(), EVP_PKEY_KEYPAIR, &material.privateKeyPem) &&
              Encode(key.get(), EVP_PKEY_PUBLIC_KEY, &material.publicKeyPem) &&
              EncryptItem(key.get(), aes, kAesKeyBytes, &material.aesKeyCipher) &&
              EncryptItem(key.get(), aes + kAesKeyBytes, kAesIvBytes, &material.aesIvCipher);
    OPENSSL_cleanse(aes, sizeof aes);
    ERR_clear_error();
    if (!ok) {
        SetError(error, "Key generation failed");
        OPENSSL_cleanse(&material.privateKeyPem[0], material.privateKeyPem.size());
        return false;
    }
    const std::string* texts[] = {&material.privateKeyPem, &material.publicKeyPem, &material.aesKeyCipher,
                                  &material.aesIvCipher};
    const mode_t modes[] = {0600, 0644, 0644, 0644};
    size_t written = 0;
    for (; written < 4; ++written) {
        std::string text = *texts[written];
        TrimTrailingSpace(&text);
        text.push_back('\n');
        const bool done = WriteNewFile(names[written], text, modes[written], error);
        OPENSSL_cleanse(&text[0], text.size());
        if (!done)
            break;
    }
    // A set that does not read back and import is removed again.
    KeyMaterial reread;
    std::vector<std::string> problems;
    ok = written == 4;
    if (ok && !ReadKeyMaterial(directory, &reread, &problems, nullptr)) {
        SetError(error, problems.empty() ? "Key files do not read back" : problems.front());
        ok = false;
    }
    ok = ok && CheckKeyMaterial(reread, error);
    OPENSSL_cleanse(&material.privateKeyPem[0], material.privateKeyPem.size());
    OPENSSL_cleanse(&reread.privateKeyPem[0], reread.privateKeyPem.size());
    if (!ok) {
        for (size_t i = 0; i < written; ++i)
            ::unlink(names[i].c_str());
    }
    return ok;
}

std::string UserConfigHome() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return config;
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h)
        home = h;
    if (home.empty()) {
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
            home = pw->pw_dir;
    }
    return home.empty() ? std::string() : home + "/.config";
}

std::string DefaultKeyDirectory() {
    const std::string configHome = UserConfigHome();
    return configHome.empty() ? std::string() : configHome + "/qvsso/keys";
}

}  // namespace Crypto
}  // namespace Quorvane
