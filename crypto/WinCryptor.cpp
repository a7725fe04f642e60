/*
 * Implements RSA signing and encryption, AES-256-CBC and HMAC-SHA1 on OpenSSL while reporting
 * failures with CryptoAPI-style texts and codes. Construction does all the importing: the private
 * key comes first because the AES key and IV arrive encrypted and are decrypted with it.
 * Afterwards the keys are only read and each operation builds its own OpenSSL context, so calls
 * can run side by side; what they still share and change is the last error text, under its own
 * mutex. A failed import does not throw; it leaves the key absent, and an operation that needs it
 * fails with a text.
 */
#include "crypto/WinCryptor.h"

#include "crypto/CryptoErrorCodes.h"
#include "crypto/PemText.h"
#include "text/TextHelpers.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

using namespace Quorvane::Crypto;

namespace {

// An update yields at most its input plus one block and the final call one block more, so a chunk
// needs up to 512 + 16 + 16 = 544 bytes of the work buffer; a larger chunk must keep that room.
constexpr size_t kAesChunk = 512;
constexpr size_t kAesWorkBuffer = 1024;
constexpr size_t kHmacKeyLimit = 128;
// The least that PKCS#1 v1.5 encryption padding adds: two leading bytes, eight random ones and a
// zero separator. A 1024-bit key (128 bytes) therefore takes at most 117 bytes of plaintext, and
// 118 fail with kNteBadLen.
constexpr size_t kPkcs1Overhead = 11;
// RSA key sizes the import accepts: products speak 1024 and 2048 bits, shorter keys can be
// factored; the upper bound is the CryptoAPI RSA provider's.
constexpr int kMinKeyBits = 1024;
constexpr int kMaxKeyBits = 16384;

const wchar_t kInvalidArgument[] = L"Invalid input argument";
const wchar_t kInsufficientBufferSize[] = L"Insufficient buffer size";

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct DecoderFree {
    void operator()(OSSL_DECODER_CTX* c) const { OSSL_DECODER_CTX_free(c); }
};

bool IsBase64Space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string WithoutSpaces(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (!IsBase64Space(c))
            out.push_back(c);
    }
    return out;
}

// The DER element at `offset` when its tag is `tag` and it lies wholly within `der`: where its
// content starts and ends. Lengths of up to four bytes.
bool DerElement(const std::string& der, size_t offset, unsigned char tag, size_t* contentStart,
                size_t* contentEnd) {
    // Example: 30 82 04 A4 at offset 0 is a long form with two length bytes, 0x04A4 = 1188, so the
    // header is 4 bytes and the content runs from 4 to 1192. A first length byte below 0x80 is the
    // length itself.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const size_t n = der.size();
    if (offset + 2 > n || p[offset] != tag)
        return false;
    size_t length = p[offset + 1];
    size_t header = 2;
    if (length >= 0x80) {
        const size_t count = length & 0x7f;
        // A count of zero is the indefinite form, which DER does not allow. The bound also makes
        // sure that offset + header is at most n, so the subtraction further down cannot wrap.
        if (count == 0 || count > 4 || offset + 2 + count > n)
            return false;
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | p[offset + 2 + i];
        header += count;
    }
    if (length > n - offset - header)
        return false;
    *contentStart = offset + header;
    *contentEnd = *contentStart + length;
    return true;
}

// The code CryptDecodeObjectEx gives for DER it cannot decode: truncated data, or anything else.
uint32_t DerDecodeFailureCode(const std::string& der) {
    size_t start = 0;
    size_t end = 0;
    if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30)
        return kAsn1BadTag;
    // A complete outer SEQUENCE with wrong content, or with bytes after it, gives kAsn1BadTag; one
    // whose stated length runs past the data gives kAsn1Eod.
    return DerElement(der, 0, 0x30, &start, &end) ? kAsn1BadTag : kAsn1Eod;
}

// PKCS#1 only: RSAPrivateKey is SEQUENCE { INTEGER version, INTEGER modulus, ... } and
// RSAPublicKey SEQUENCE { INTEGER modulus, INTEGER exponent }. OpenSSL's decoder would also
// take PKCS#8 and SubjectPublicKeyInfo, which hold a SEQUENCE where these hold an INTEGER.
bool HasPkcs1Shape(const std::string& der, bool isPrivate) {
    constexpr unsigned char kSequence = 0x30;
    constexpr unsigned char kInteger = 0x02;
    size_t start = 0;
    size_t end = 0;
    // The offset is passed by value, so `start` can be input and result at once. The first INTEGER
    // is looked for inside the SEQUENCE, the second right behind the first.
    if (!DerElement(der, 0, kSequence, &start, &end) || !DerElement(der, start, kInteger, &start, &end))
        return false;
    return !isPrivate || DerElement(der, end, kInteger, &start, &end);
}

// A fresh context per call keeps concurrent operations on one key apart. Null when it cannot be
// created, which callers report as kNteNoMemory.
PkeyCtx NewRsaContext(EVP_PKEY* key) {
    return PkeyCtx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
}

// PKCS#1 v1.5 decryption must report bad padding as an error, as the CryptoAPI does; libraries
// that default to implicit rejection return a synthetic plaintext instead.
void DisableImplicitRejection(EVP_PKEY_CTX* ctx) {
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
    unsigned int off = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &off),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX_set_params(ctx, params);
#else
    (void)ctx;
#endif
}

}  // namespace

// An empty text skips its import without an error, and an IV text without a key text is ignored.
WinCryptor::WinCryptor(const std::string& privateKeyPem, const std::string& publicKeyPem,
                       const std::string& aesKeyCipher, const std::string& aesIvCipher) {
    if (!privateKeyPem.empty())
        ImportKey(privateKeyPem, true);
    if (!publicKeyPem.empty())
        ImportKey(publicKeyPem, false);
    if (!aesKeyCipher.empty())
        ImportAesKey(aesKeyCipher, aesIvCipher);
    // Keeps the last failure of the imports for RunAes; later operations overwrite the live error
    // text but not this copy.
    importErrorText = ErrorText();
    ERR_clear_error();
}

// The free functions accept null, so keys that were never imported need no check. The AES bytes
// are cleansed because a plain memset just before the object ends may be optimised away.
WinCryptor::~WinCryptor() {
    EVP_PKEY_free(publicKey);
    EVP_PKEY_free(privateKey);
    EVP_MD_free(sha1);
    EVP_CIPHER_free(aesCipher);
    OPENSSL_cleanse(aesKey, sizeof aesKey);
    OPENSSL_cleanse(aesIv, sizeof aesIv);
}

// The digest is fetched at the first key import and reused. Since ImportKey calls this before it
// stores a key, a cryptor with an RSA key has `sha1` set, which Sign and Verify rely on.
bool WinCryptor::AcquireAlgorithms(std::wstring* reason) {
    if (!sha1)
        sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    if (!sha1) {
        *reason = TextWithCode(L"Failed to acquire context: 0x", kNteProviderDllFail);
        return false;
    }
    return true;
}

// Must follow SetErrorText, whose text it copies. Only the first failure is kept: a private key
// that does not import also makes the AES key fail, and the first one names the cause.
void WinCryptor::NoteImportFailure(KeyItem item) {
    if (firstFailedItem == KeyItem::kNone) {
        firstFailedItem = item;
        firstFailureText = ErrorText();
    }
}

WinCryptor::KeyItem WinCryptor::FirstImportFailure(std::string* text) const {
    if (text)
        *text = Quorvane::Text::WideToUtf8(firstFailureText);
    return firstFailedItem;
}

// Decodes the PEM to DER, checks its shape and size and stores the key in the matching member.
// Every failure sets `reason` and falls through to the common exit, which frees the key, wipes the
// DER and records the error; success returns earlier, with ownership moved to the member.
bool WinCryptor::ImportKey(const std::string& pem, bool isPrivate) {
    if (isPrivate)
        keyBits = 0;
    std::wstring reason;
    std::string der;
    EVP_PKEY* key = nullptr;
    if (!PemToDer(pem, &der)) {
        reason = L"Failed to parse key";
    } else if (AcquireAlgorithms(&reason)) {
        const int selection = isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
        std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> decoder(
            OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA", selection, nullptr, nullptr));
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        size_t left = der.size();
        if (!decoder) {
            reason = TextWithCode(L"Failed to decode blob: 0x", kNteNoMemory);
        } else if (!HasPkcs1Shape(der, isPrivate) || OSSL_DECODER_from_data(decoder.get(), &p, &left) != 1 ||
                   !key || left != 0) {
            // Bytes left over behind the key fail the import too, even when the key itself
            // decoded; `key` may then be set and is freed below.
            reason = TextWithCode(L"Failed to decode blob: 0x", DerDecodeFailureCode(der));
        } else if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
            reason = TextWithCode(L"Failed to import key: 0x", kNteBadKey);
        } else {
            const int bits = EVP_PKEY_get_bits(key);
            if (bits <= 0) {
                reason = TextWithCode(L"Failed to get key length: 0x", kNteBadKey);
            } else if (bits < kMinKeyBits) {
                reason = L"RSA key of " + std::to_wstring(bits) + L" bits is too short (" +
                         std::to_wstring(kMinKeyBits) + L" bits at least)";
            } else if (bits > kMaxKeyBits) {
                reason = TextWithCode(L"Failed to import key: 0x", kNteBadKey);
            } else {
                if (isPrivate) {
                    privateKey = key;
                    keyBits = static_cast<unsigned int>(bits);
                } else {
                    publicKey = key;
                }
                OPENSSL_cleanse(&der[0], der.size());
                return true;
            }
        }
    }
    EVP_PKEY_free(key);
    if (!der.empty())
        OPENSSL_cleanse(&der[0], der.size());
    ERR_clear_error();
    SetErrorText((isPrivate ? L"Failed to import private key: " : L"Failed to import public key: ") + reason);
    NoteImportFailure(isPrivate ? KeyItem::kPrivateKey : KeyItem::kPublicKey);
    return false;
}

// Runs the Base64 text through Decrypt and copies the plaintext to `out` only when it has exactly
// `size` bytes. With a 2048-bit key the buffer is 256 bytes, so an AES key of 31 or 40 bytes is
// reported with its real length. Without a private key, keyBits is 0, the buffer has `size` bytes
// and Decrypt fails with its own reason.
bool WinCryptor::DecryptAesItem(const std::string& itemBase64, const wchar_t* what, unsigned char* out,
                                size_t size, std::wstring* reason) {
    bool ok = false;
    const std::string item = Quorvane::Text::Base64Decode(WithoutSpaces(itemBase64), &ok);
    if (!ok) {
        *reason = L"Failed to convert base64 key";
        return false;
    }
    // Room for a whole RSA block, so that a plaintext of any length is seen as it is.
    std::vector<unsigned char> plain(std::max<size_t>(keyBits / 8, size));
    size_t length = 0;
    ok = Decrypt(reinterpret_cast<const uint8_t*>(item.data()), item.size(), plain.data(), plain.size(),
                 &length);
    if (!ok) {
        *reason = ErrorText();
    } else if (length != size) {
        // A shorter key would be zero-filled into a guessable one.
        *reason = std::wstring(what) + L" decrypts to " + std::to_wstring(length) +
                  (length == 1 ? L" byte, not " : L" bytes, not ") + std::to_wstring(size);
        ok = false;
    } else {
        std::memcpy(out, plain.data(), size);
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    return ok;
}

// Works on local copies and commits them only after the cipher accepted them, `hasAesKey` last, so
// the members are used with a complete key and IV or not at all. `failed` follows the step in
// progress and tells NoteImportFailure which item to blame.
bool WinCryptor::ImportAesKey(const std::string& keyCipher, const std::string& ivCipher) {
    std::wstring reason;
    unsigned char key[sizeof aesKey] = {};
    unsigned char iv[sizeof aesIv] = {};
    KeyItem failed = KeyItem::kAesKey;
    if (DecryptAesItem(keyCipher, L"the AES key", key, sizeof key, &reason)) {
        failed = KeyItem::kAesIv;
        if (DecryptAesItem(ivCipher, L"the AES IV", iv, sizeof iv, &reason)) {
            failed = KeyItem::kAesKey;
            aesCipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
            CipherCtx check(aesCipher ? EVP_CIPHER_CTX_new() : nullptr);
            // A trial initialisation, so that an unusable cipher shows at import rather than at
            // the first encryption.
            if (!aesCipher || !check ||
                EVP_CipherInit_ex2(check.get(), aesCipher, key, iv, 1, nullptr) != 1) {
                reason = TextWithCode(L"0x", aesCipher ? kNteFail : kNteProviderDllFail);
                EVP_CIPHER_free(aesCipher);
                aesCipher = nullptr;
            } else {
                std::memcpy(aesKey, key, sizeof key);
                std::memcpy(aesIv, iv, sizeof iv);
                hasAesKey = true;
            }
        }
    }
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    if (hasAesKey)
        return true;
    ERR_clear_error();
    SetErrorText(L"Failed to import AES key: " + reason);
    NoteImportFailure(failed);
    return false;
}

size_t WinCryptor::GetKeySize() {
    return keyBits / 8;
}

bool WinCryptor::HashSha1(const uint8_t* data, size_t dataLen, unsigned char* digest,
                          unsigned int* digestLen) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, sha1, nullptr) != 1) {
        SetErrorText(TextWithCode(L"CryptCreateHash failed: 0x", ctx ? kNteBadAlgId : kNteNoMemory));
        EVP_MD_CTX_free(ctx);
        ERR_clear_error();
        return false;
    }
    if (EVP_DigestUpdate(ctx, data, dataLen) != 1 || EVP_DigestFinal_ex(ctx, digest, digestLen) != 1) {
        SetErrorText(TextWithCode(L"CryptHashData failed: 0x", kNteBadHash));
        EVP_MD_CTX_free(ctx);
        ERR_clear_error();
        return false;
    }
    EVP_MD_CTX_free(ctx);
    return true;
}

// Hashes the data, then signs the digest. The signature is as long as the RSA modulus, 256 bytes
// for a 2048-bit key, and a smaller capacity is refused before signing. `data` must not be null,
// but a dataLen of 0 is accepted. A failure leaves 0 in `signatureLen` when that is given.
bool WinCryptor::Sign(const uint8_t* data, size_t dataLen, uint8_t* signature, size_t signatureCapacity,
                      size_t* signatureLen) {
    if (signatureLen)
        *signatureLen = 0;
    if (!data || !signature || signatureCapacity == 0 || !signatureLen) {
        SetErrorText(kInvalidArgument);
        return false;
    }
    if (!privateKey) {
        SetErrorText(L"Private key is null");
        return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (!HashSha1(data, dataLen, digest, &digestLen))
        return false;
    if (static_cast<size_t>(EVP_PKEY_get_size(privateKey)) > signatureCapacity) {
        SetErrorText(kInsufficientBufferSize);
        return false;
    }
    PkeyCtx ctx = NewRsaContext(privateKey);
    size_t length = signatureCapacity;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), sha1) != 1 ||
        EVP_PKEY_sign(ctx.get(), signature, &length, digest, digestLen) != 1) {
        SetErrorText(TextWithCode(L"CryptSignHash failed: 0x", ctx ? kNteFail : kNteNoMemory));
        ERR_clear_error();
        return false;
    }
    *signatureLen = length;
    return true;
}

bool WinCryptor::Verify(const uint8_t* data, size_t dataLen, const uint8_t* signature, size_t signatureLen) {
    if (!data || dataLen == 0 || !signature || signatureLen == 0) {
        SetErrorText(kInvalidArgument);
        return false;
    }
    if (!publicKey) {
        SetErrorText(L"Public key is null");
        return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (!HashSha1(data, dataLen, digest, &digestLen))
        return false;
    PkeyCtx ctx = NewRsaContext(publicKey);
    // EVP_PKEY_verify returns 0 for a mismatch and a negative value for other errors; comparing
    // with 1 rejects both, and both are reported as a bad signature.
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), sha1) != 1 ||
        EVP_PKEY_verify(ctx.get(), signature, signatureLen, digest, digestLen) != 1) {
        SetErrorText(TextWithCode(L"CryptVerifySignature failed: 0x", ctx ? kNteBadSignature : kNteNoMemory));
        ERR_clear_error();
        return false;
    }
    return true;
}

bool WinCryptor::Encrypt(const uint8_t* plain, size_t plainLen, uint8_t* out, size_t outCapacity,
                         size_t* outLen) {
    if (outLen)
        *outLen = 0;
    if (!plain || plainLen == 0 || !out || outCapacity == 0 || !outLen) {
        SetErrorText(kInvalidArgument);
        return false;
    }
    if (!publicKey) {
        SetErrorText(L"Public key is null");
        return false;
    }
    const size_t cipherSize = static_cast<size_t>(EVP_PKEY_get_size(publicKey));
    if (outCapacity < plainLen || outCapacity < cipherSize) {
        SetErrorText(kInsufficientBufferSize);
        return false;
    }
    // Clears the output before `plain` is read, so the two buffers must not overlap.
    std::memset(out, 0, cipherSize);
    if (plainLen + kPkcs1Overhead > cipherSize) {
        SetErrorText(TextWithCode(L"CryptEncrypt failed: 0x", kNteBadLen));
        return false;
    }
    PkeyCtx ctx = NewRsaContext(publicKey);
    size_t length = outCapacity;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), out, &length, plain, plainLen) != 1) {
        std::memset(out, 0, cipherSize);
        SetErrorText(TextWithCode(L"CryptEncrypt failed: 0x", ctx ? kNteFail : kNteNoMemory));
        ERR_clear_error();
        return false;
    }
    *outLen = length;
    return true;
}

bool WinCryptor::Decrypt(const uint8_t* cipher, size_t cipherLen, uint8_t* out, size_t outCapacity,
                         size_t* outLen) {
    if (outLen)
        *outLen = 0;
    if (!cipher || cipherLen == 0 || !out || outCapacity == 0 || !outLen) {
        SetErrorText(kInvalidArgument);
        return false;
    }
    // From here on every failure leaves the whole output zeroed. The ciphertext is read later, so
    // it must not overlap `out`.
    std::memset(out, 0, outCapacity);
    if (!privateKey) {
        SetErrorText(L"Private key is null");
        return false;
    }
    const size_t keySize = static_cast<size_t>(EVP_PKEY_get_size(privateKey));
    if (cipherLen != keySize) {
        SetErrorText(TextWithCode(L"CryptDecrypt failed: 0x", kNteBadLen));
        return false;
    }
    // Decrypted into a block-sized buffer of its own, so that `out` may be smaller than the
    // modulus, such as 32 bytes for an AES key, and gets nothing unless the plaintext fits.
    std::vector<unsigned char> plain(keySize);
    size_t length = plain.size();
    PkeyCtx ctx = NewRsaContext(privateKey);
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1;
    if (ok) {
        // Needs the context that EVP_PKEY_decrypt_init has prepared, so it cannot move before the
        // init.
        DisableImplicitRejection(ctx.get());
        ok = EVP_PKEY_decrypt(ctx.get(), plain.data(), &length, cipher, cipherLen) == 1;
    }
    if (!ok) {
        SetErrorText(TextWithCode(L"CryptDecrypt failed: 0x", ctx ? kNteBadData : kNteNoMemory));
        ERR_clear_error();
    } else if (length > outCapacity) {
        SetErrorText(kInsufficientBufferSize);
        ok = false;
    } else {
        std::memcpy(out, plain.data(), length);
        *outLen = length;
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    return ok;
}

bool WinCryptor::EncryptAes(const uint8_t* plain, size_t plainLen, uint8_t* out, size_t outCapacity,
                            size_t* outLen) {
    return RunAes(true, plain, plainLen, out, outCapacity, outLen);
}

bool WinCryptor::DecryptAes(const uint8_t* cipher, size_t cipherLen, uint8_t* out, size_t outCapacity,
                            size_t* outLen) {
    return RunAes(false, cipher, cipherLen, out, outCapacity, outLen);
}

// Serves both directions, feeding the input in chunks through `work` and checking the room before
// each copy. Example: encrypting 600 bytes gives 512 from the first chunk, then 80 plus a final
// padded block of 16 from the remaining 88, 608 in all; an output of 600 bytes fails at the second
// chunk. `out` is cleared before the input is read, so the buffers must not overlap.
bool WinCryptor::RunAes(bool encrypt, const uint8_t* in, size_t inLen, uint8_t* out, size_t outCapacity,
                        size_t* outLen) {
    if (outLen)
        *outLen = 0;
    if (!in || inLen == 0 || !out || outCapacity == 0 || !outLen) {
        SetErrorText(kInvalidArgument);
        return false;
    }
    if (!hasAesKey) {
        // Explained with what construction recorded (the AES key import's failure, if any),
        // so repeated calls do not pile the prefix up.
        SetErrorText((encrypt ? L"Failed to encrypt using AES. Key handle is null. "
                              : L"Failed to decrypt using AES. Key handle is null. ") +
                     importErrorText);
        return false;
    }
    const wchar_t* failurePrefix = encrypt ? L"CryptEncrypt failed: 0x" : L"CryptDecrypt failed: 0x";
    std::memset(out, 0, outCapacity);
    // Every call starts from the fixed IV, so equal plaintexts give equal ciphertexts. Each call
    // has its own context, so that calls of several threads do not meet.
    CipherCtx context(EVP_CIPHER_CTX_new());
    if (!context ||
        EVP_CipherInit_ex2(context.get(), aesCipher, aesKey, aesIv, encrypt ? 1 : 0, nullptr) != 1) {
        SetErrorText(TextWithCode(failurePrefix, kNteFail));
        ERR_clear_error();
        return false;
    }
    unsigned char work[kAesWorkBuffer];
    size_t total = 0;
    bool ok = true;
    for (size_t offset = 0; offset < inLen && ok;) {
        const size_t chunk = std::min(kAesChunk, inLen - offset);
        // Only the last chunk runs the final step, which adds the padding when encrypting, and
        // checks and removes it when decrypting.
        const bool final = offset + chunk == inLen;
        int produced = 0;
        int finalProduced = 0;
        if (EVP_CipherUpdate(context.get(), work, &produced, in + offset, static_cast<int>(chunk)) != 1 ||
            (final && EVP_CipherFinal_ex(context.get(), work + produced, &finalProduced) != 1)) {
            SetErrorText(TextWithCode(failurePrefix, encrypt ? kNteFail : kNteBadData));
            ERR_clear_error();
            ok = false;
            break;
        }
        const size_t length = static_cast<size_t>(produced) + static_cast<size_t>(finalProduced);
        if (total + length > outCapacity) {
            SetErrorText(L"Insufficient buffer");
            ok = false;
            break;
        }
        std::memcpy(out + total, work, length);
        total += length;
        offset += chunk;
    }
    OPENSSL_cleanse(work, sizeof work);
    if (!ok) {
        // A failed call leaves no partial output behind.
        std::memset(out, 0, total);
        return false;
    }
    *outLen = total;
    return true;
}

// Needs no imported key and sets no error text on failure, when `outLen` stays untouched as well.
// `out` must have room for the 20 bytes of a SHA-1 HMAC, as no capacity is passed. A key of 128
// bytes is accepted, one of 129 refused.
bool WinCryptor::HmacSha1(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t dataLen,
                          uint8_t* out, size_t* outLen) {
    if (!out || !outLen || keyLen > kHmacKeyLimit || (!key && keyLen > 0) || (!data && dataLen > 0))
        return false;
    static const unsigned char kEmpty = 0;
    unsigned int length = 0;
    if (!HMAC(EVP_sha1(), key ? key : &kEmpty, static_cast<int>(keyLen), data ? data : &kEmpty, dataLen, out,
              &length)) {
        ERR_clear_error();
        return false;
    }
    *outLen = length;
    return true;
}

// One text per object: the last failure of any thread wins, and a successful call does not clear
// it.
void WinCryptor::SetErrorText(std::wstring text) {
    std::lock_guard<std::mutex> guard(errorMutex);
    errorText = std::move(text);
}

std::wstring WinCryptor::ErrorText() const {
    std::lock_guard<std::mutex> guard(errorMutex);
    return errorText;
}

// With a null buffer, returns the text's length in UTF-16 units; otherwise writes null-terminated
// UTF-8 and returns its bytes without the terminator. A buffer that is too small gets an empty
// string and the result 0, not a cut text: "Invalid input argument" needs 23 bytes, so a capacity
// of 22 yields 0.
unsigned int WinCryptor::GetErrorText(char* buffer, size_t capacity) {
    const std::wstring errorText = ErrorText();
    if (!buffer) {
        size_t units = 0;
        // Where wchar_t holds a whole code point, one above 0xffff counts as the two units of a
        // surrogate pair.
        for (wchar_t c : errorText)
            units += static_cast<uint32_t>(c) > 0xffff ? 2 : 1;
        return static_cast<unsigned int>(units);
    }
    if (capacity == 0)
        return 0;
    buffer[0] = '\0';
    const std::string text = Quorvane::Text::WideToUtf8(errorText);
    if (text.size() + 1 > capacity)
        return 0;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<unsigned int>(text.size());
}
