// Cryptographic helpers of the simulated web-services library.
#include "webservices/sim/SimCrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <QByteArray>

#include <memory>

namespace Quorvane {
namespace WebServices {
namespace Sim {

namespace {

// Provides random tokens, HMAC-SHA1, AES-256-GCM sealing and text encodings, with binary data
// carried in std::string throughout. AesGcmEncrypt draws its nonce from RandomBytes and joins
// nonce, ciphertext and tag into one string, which AesGcmDecrypt cuts apart by the same constants;
// changing one makes data sealed earlier unreadable. A failing OpenSSL call is reported as false
// or an empty string, with the output left empty.
constexpr int kGcmNonceSize = 12;
constexpr int kGcmTagSize = 16;
// Must match EVP_aes_256_gcm, which reads 32 bytes from the key pointer without being told a
// length; the size checks keep it from reading past a shorter key.
constexpr size_t kAesKeySize = 32;

// Lets the early returns of both AES functions free the context without a cleanup step of their
// own.
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Passes the length explicitly, so zero bytes inside binary data do not cut it short.
QByteArray Bytes(const std::string& s) {
    return QByteArray(s.data(), static_cast<int>(s.size()));
}

std::string String(const QByteArray& b) {
    return std::string(b.constData(), static_cast<size_t>(b.size()));
}

}  // namespace

bool RandomBytes(size_t count, std::string& bytes) {
    bytes.assign(count, '\0');
    if (count == 0)
        return true;
    // RAND_bytes returns 1 only on success. Clearing on failure keeps the zero-filled buffer from
    // being taken for random bytes.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&bytes[0]), static_cast<int>(count)) != 1) {
        bytes.clear();
        return false;
    }
    return true;
}

std::string RandomToken(const std::string& prefix, size_t count) {
    std::string bytes;
    if (!RandomBytes(count, bytes))
        return std::string();
    // 16 random bytes add 22 characters to the prefix, as Base64Url leaves out the padding. On
    // failure the result is empty, without even the prefix.
    return prefix + Base64Url(bytes);
}

std::string HmacSha1(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLen = 0;
    if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &outLen) == nullptr)
        return std::string();
    // The raw digest, 20 bytes for SHA-1, not hex text; callers encode it as they need.
    return std::string(reinterpret_cast<const char*>(out), outLen);
}

bool AesGcmEncrypt(const std::string& key, const std::string& plain, std::string& sealed) {
    sealed.clear();
    if (key.size() != kAesKeySize)
        return false;
    std::string nonce;
    if (!RandomBytes(kGcmNonceSize, nonce))
        return false;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return false;
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const auto* n = reinterpret_cast<const unsigned char*>(nonce.data());
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, n) != 1)
        return false;
    // The 16 extra bytes are only slack. GCM adds no padding, so 5 plain bytes get a 21-byte
    // buffer that is later cut back to 5.
    std::string cipher(plain.size() + 16, '\0');
    int len = 0;
    int total = 0;
    if (!plain.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&cipher[0]), &len,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) != 1)
            return false;
        total = len;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&cipher[0]) + total, &len) != 1)
        return false;
    total += len;
    cipher.resize(static_cast<size_t>(total));
    // The tag can be read only after EVP_EncryptFinal_ex has finished the message.
    unsigned char tag[kGcmTagSize];
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, tag) != 1)
        return false;
    // 5 plain bytes give 12 + 5 + 16 = 33 bytes; an empty text gives 28, which AesGcmDecrypt still
    // accepts.
    sealed = nonce + cipher + std::string(reinterpret_cast<const char*>(tag), kGcmTagSize);
    return true;
}

bool AesGcmDecrypt(const std::string& key, const std::string& sealed, std::string& plain) {
    plain.clear();
    // At least 28 bytes are needed for nonce and tag. Without this check the subtraction for the
    // ciphertext length would wrap around.
    if (key.size() != kAesKeySize || sealed.size() < static_cast<size_t>(kGcmNonceSize + kGcmTagSize))
        return false;
    const std::string nonce = sealed.substr(0, kGcmNonceSize);
    const std::string cipher = sealed.substr(kGcmNonceSize, sealed.size() - kGcmNonceSize - kGcmTagSize);
    std::string tag = sealed.substr(sealed.size() - kGcmTagSize);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return false;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(nonce.data())) != 1)
        return false;
    std::string out(cipher.size() + 16, '\0');
    int len = 0;
    int total = 0;
    if (!cipher.empty()) {
        if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &len,
                              reinterpret_cast<const unsigned char*>(cipher.data()),
                              static_cast<int>(cipher.size())) != 1)
            return false;
        total = len;
    }
    // The expected tag has to be set before EVP_DecryptFinal_ex, which is the step that compares
    // it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, &tag[0]) != 1)
        return false;
    // Fails when key, nonce, ciphertext or tag do not belong together. The bytes in `out` are
    // unverified until here, so `plain` receives them only afterwards.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]) + total, &len) != 1)
        return false;
    total += len;
    out.resize(static_cast<size_t>(total));
    plain.swap(out);
    return true;
}

bool ConstantTimeEquals(const std::string& a, const std::string& b) {
    // Differing lengths return at once; only the contents are compared in constant time.
    if (a.size() != b.size())
        return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Base64(const std::string& bytes) {
    return String(Bytes(bytes).toBase64());
}

std::string Base64Url(const std::string& bytes) {
    return String(Bytes(bytes).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

bool FromBase64(const std::string& text, std::string& bytes) {
    // The abort option makes a character outside the alphabet fail the whole call instead of being
    // skipped.
    auto result = QByteArray::fromBase64Encoding(Bytes(text), QByteArray::AbortOnBase64DecodingErrors);
    if (!result) {
        bytes.clear();
        return false;
    }
    bytes = String(*result);
    return true;
}

std::string PercentEncode(const std::string& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    // Unsigned, so bytes from 0x80 up index kHex with 0 to 15 and not with a negative number.
    for (unsigned char c : bytes) {
        // The unreserved characters of RFC 3986. Everything else is encoded byte by byte: a space
        // becomes %20, not "+", and a UTF-8 "é" becomes %C3%A9.
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace Sim
}  // namespace WebServices
}  // namespace Quorvane
