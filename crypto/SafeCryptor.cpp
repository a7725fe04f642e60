/*
 * Passes every operation unchanged to the wrapped cryptor, with one mutex taken first and released
 * after the result is there. Arguments, results and error reasons are neither checked nor altered
 * on the way, so the rules for buffers and lengths are those of the inner cryptor. Slow RSA work
 * in one thread holds up even a plain query in another.
 */
#include "crypto/SafeCryptor.h"

#include <utility>

namespace Quorvane {
namespace WebServices {

// Inside the parentheses `inner` is the parameter, not the member of the same name. Ownership is
// shared: a caller that keeps a copy of the pointer and uses it directly goes round the lock.
SafeCryptor::SafeCryptor(std::shared_ptr<IRsaCryptor> inner) : inner(std::move(inner)) {}

SafeCryptor::~SafeCryptor() = default;

size_t SafeCryptor::GetKeySize() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return inner->GetKeySize();
}

bool SafeCryptor::Sign(const uint8_t* data, size_t dataLen, uint8_t* signature, size_t signatureCapacity,
                       size_t* signatureLen) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return inner->Sign(data, dataLen, signature, signatureCapacity, signatureLen);
}

bool SafeCryptor::Verify(const uint8_t* data, size_t dataLen, const uint8_t* signature, size_t signatureLen) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return inner->Verify(data, dataLen, signature, signatureLen);
}

bool SafeCryptor::Encrypt(const uint8_t* plain, size_t plainLen, uint8_t* out, size_t outCapacity,
                          size_t* outLen) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return inner->Encrypt(plain, plainLen, out, outCapacity, outLen);
}

bool SafeCryptor::Decrypt(const uint8_t* cipher, size_t cipherLen, uint8_t* out, size_t outCapacity,
                          size_t* outLen) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return inner->Decrypt(cipher, cipherLen, out, outCapacity, outLen);
}

bool SafeCryptor::EncryptAes(const uint8_t* plain, size_t plainLen, uint8_t* out, size_t outCapacity,
                             size_t* outLen) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return inner->EncryptAes(plain, plainLen, out, outCapacity, outLen);
}

bool SafeCryptor::DecryptAes(const uint8_t* cipher, size_t cipherLen, uint8_t* out, size_t outCapacity,
                             size_t* outLen) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return inner->DecryptAes(cipher, cipherLen, out, outCapacity, outLen);
}

bool SafeCryptor::HmacSha1(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t dataLen,
                           uint8_t* out, size_t* outLen) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return inner->HmacSha1(key, keyLen, data, dataLen, out, outLen);
}

// When threads share the wrapper, another thread's failure may have replaced the reason since the
// caller's own call failed.
unsigned int SafeCryptor::GetErrorText(char* buffer, size_t capacity) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return inner->GetErrorText(buffer, capacity);
}

}  // namespace WebServices
}  // namespace Quorvane
