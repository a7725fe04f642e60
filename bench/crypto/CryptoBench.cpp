// Sign and Verify (1024- and 2048-bit keys) and EncryptAes of a 1 KiB token through the
// cryptor, and the same operations written directly against OpenSSL's EVP interfaces, so the
// cost of the cryptor's layer shows as the ratio of each pair.
#include "crypto/KeyMaterial.h"
#include "crypto/WinCryptor.h"
#include "text/TextHelpers.h"

#include <benchmark/benchmark.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Quorvane::Crypto::KeyMaterial;

// A typical signed request body.
const std::string kMessage =
    "{\n\t\"Body\" : {\n\t\t\"OAuth2TokenSpec\" : \"{\\\"Scope\\\":\\\"openid "
    "profile\\\"}\",\n\t\t\"QueryIfNotAvailable\" : "
    "true\n\t},\n\t\"Name\" : \"GetOAuth2AccessToken\",\n\t\"SessionId\" : "
    "\"7d9c2a3e-5b1f-4e8a-9c6d-2f4b8e1a3c5d\",\n\t"
    "\"TimeStamp\" : 1767225600\n}";

// One key size's set: the material as read from disk, a cryptor built from it, and the same keys
// unpacked for direct EVP calls, so both halves of a pair work with equal keys. The EVP_PKEY
// pointers are plain; they stay valid for the whole run because a cache entry is never erased.
struct Keys {
    KeyMaterial material;
    std::unique_ptr<WinCryptor> cryptor;
    EVP_PKEY* privateKey = nullptr;
    EVP_PKEY* publicKey = nullptr;
    std::vector<unsigned char> aesKey;
    std::vector<unsigned char> aesIv;
    std::vector<unsigned char> signature;
};

// The decoder stores its result through `&key`, so the return value stays null when the text
// yields no RSA key. `selection` says which part is wanted, the key pair or only the public half.
EVP_PKEY* ReadPem(const std::string& pem, int selection) {
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* ctx =
        OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", selection, nullptr, nullptr);
    // OSSL_DECODER_from_data moves the pointer and lowers the count as it reads, so it gets local
    // copies.
    const auto* p = reinterpret_cast<const unsigned char*>(pem.data());
    size_t left = pem.size();
    OSSL_DECODER_from_data(ctx, &p, &left);
    OSSL_DECODER_CTX_free(ctx);
    return key;
}

// Turns a Base64 item back into plain bytes through the cryptor's own Decrypt. `size` is the plain
// length the caller expects and fixes the length of the returned vector; `len` is not passed on.
std::vector<unsigned char> DecryptItem(WinCryptor& cryptor, const std::string& base64, size_t size) {
    const std::string cipher = Quorvane::Text::Base64Decode(base64);
    std::vector<unsigned char> out(size);
    size_t len = 0;
    cryptor.Decrypt(reinterpret_cast<const uint8_t*>(cipher.data()), cipher.size(), out.data(), out.size(),
                    &len);
    return out;
}

// Key material generated once per size into a temporary folder that is removed again.
Keys& KeysOf(int bits) {
    // References into a std::map survive later insertions, so a `Keys&` handed out for 1024 bits
    // stays good when the 2048-bit entry is added.
    static std::map<int, Keys> cache;
    auto it = cache.find(bits);
    if (it != cache.end())
        return it->second;
    // mkdtemp replaces the six X characters in place, which is why it gets a writable string.
    std::string base = "/tmp/qvsso-bench-XXXXXX";
    if (!::mkdtemp(&base[0]))
        throw std::runtime_error("no temporary folder");
    const std::string dir = base + "/keys";
    std::string error;
    Keys keys;
    if (!Quorvane::Crypto::GenerateKeyMaterial(dir, bits, &error) ||
        !Quorvane::Crypto::ReadKeyMaterial(dir, &keys.material, nullptr))
        throw std::runtime_error("key generation failed: " + error);
    // rmdir takes only empty folders, so the four files go first, then `dir`, then `base`. The
    // material is already in memory by now.
    for (const char* name : {Quorvane::Crypto::kPrivateKeyFileName, Quorvane::Crypto::kPublicKeyFileName,
                             Quorvane::Crypto::kAesKeyFileName, Quorvane::Crypto::kAesIvFileName})
        ::unlink((dir + "/" + name).c_str());
    ::rmdir(dir.c_str());
    ::rmdir(base.c_str());
    const KeyMaterial& m = keys.material;
    // The cryptor takes the AES key and IV still encrypted. It has to exist before the two
    // DecryptItem calls below, which use it to recover the plain values for the EVP side.
    keys.cryptor =
        std::make_unique<WinCryptor>(m.privateKeyPem, m.publicKeyPem, m.aesKeyCipher, m.aesIvCipher);
    keys.privateKey = ReadPem(m.privateKeyPem, EVP_PKEY_KEYPAIR);
    keys.publicKey = ReadPem(m.publicKeyPem, EVP_PKEY_PUBLIC_KEY);
    // 32 and 16 bytes are the key and IV lengths of AES-256 in CBC mode, the cipher
    // OpenSslEncryptAes selects.
    keys.aesKey = DecryptItem(*keys.cryptor, m.aesKeyCipher, 32);
    keys.aesIv = DecryptItem(*keys.cryptor, m.aesIvCipher, 16);
    // An RSA signature is as long as the modulus: 1024 / 8 = 128 bytes, 2048 / 8 = 256. The sign
    // benchmarks size their output buffers from this vector.
    keys.signature.resize(static_cast<size_t>(bits / 8));
    size_t len = 0;
    // Signed once here, so that both verify benchmarks check the same signature and neither pays
    // for making it.
    keys.cryptor->Sign(reinterpret_cast<const uint8_t*>(kMessage.data()), kMessage.size(),
                       keys.signature.data(), keys.signature.size(), &len);
    // The struct has to be moved, as its unique_ptr cannot be copied; `m` refers to the local
    // object and must not be used after this.
    return cache.emplace(bits, std::move(keys)).first->second;
}

const uint8_t* MessageBytes() {
    return reinterpret_cast<const uint8_t*>(kMessage.data());
}

// KeysOf runs before the timed loop, so generating keys on the first call for a size does not
// count. The range value is the key size in bits, given at registration.
void CryptorSign(benchmark::State& state) {
    Keys& keys = KeysOf(static_cast<int>(state.range(0)));
    std::vector<uint8_t> sig(keys.signature.size());
    for (auto _ : state) {
        size_t len = 0;
        if (!keys.cryptor->Sign(MessageBytes(), kMessage.size(), sig.data(), sig.size(), &len))
            state.SkipWithError("Sign failed");
        // Makes the buffer count as used, so the compiler cannot drop the work that fills it.
        benchmark::DoNotOptimize(sig.data());
    }
}

// A new context for each iteration keeps its allocation and release in the measured cost, as a
// caller that signs one message at a time would pay it.
void OpenSslSign(benchmark::State& state) {
    Keys& keys = KeysOf(static_cast<int>(state.range(0)));
    std::vector<uint8_t> sig(keys.signature.size());
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // EVP_DigestSign reads `len` as the room in the buffer and overwrites it with the
        // signature's length, so it is set again on each pass.
        size_t len = sig.size();
        if (EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, keys.privateKey) != 1 ||
            EVP_DigestSign(ctx, sig.data(), &len, MessageBytes(), kMessage.size()) != 1)
            state.SkipWithError("EVP_DigestSign failed");
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(sig.data());
    }
}

void CryptorVerify(benchmark::State& state) {
    Keys& keys = KeysOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (!keys.cryptor->Verify(MessageBytes(), kMessage.size(), keys.signature.data(),
                                  keys.signature.size()))
            state.SkipWithError("Verify failed");
    }
}

// The direct counterpart of CryptorVerify, with the same message and stored signature.
// EVP_DigestVerify gives 1 for a match, 0 for a mismatch and may give a negative value on other
// errors, hence the comparison with 1 instead of a truth test.
void OpenSslVerify(benchmark::State& state) {
    Keys& keys = KeysOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        if (EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, keys.publicKey) != 1 ||
            EVP_DigestVerify(ctx, keys.signature.data(), keys.signature.size(), MessageBytes(),
                             kMessage.size()) != 1)
            state.SkipWithError("EVP_DigestVerify failed");
        EVP_MD_CTX_free(ctx);
    }
}

// Built once, on first use: 1024 letters cycling through A to Z. Index 26 is 'A' again and the
// last, index 1023, is 'J', since 1023 % 26 = 9.
const std::vector<uint8_t>& Token() {
    static const std::vector<uint8_t> token = [] {
        std::vector<uint8_t> t(1024);
        for (size_t i = 0; i < t.size(); ++i)
            t[i] = static_cast<uint8_t>('A' + i % 26);
        return t;
    }();
    return token;
}

void CryptorEncryptAes(benchmark::State& state) {
    Keys& keys = KeysOf(1024);
    const std::vector<uint8_t>& token = Token();
    // 2048 bytes leave room for output longer than the 1024-byte token.
    std::vector<uint8_t> out(2 * token.size());
    for (auto _ : state) {
        size_t len = 0;
        if (!keys.cryptor->EncryptAes(token.data(), token.size(), out.data(), out.size(), &len))
            state.SkipWithError("EncryptAes failed");
        benchmark::DoNotOptimize(out.data());
    }
    // Counts plain bytes, not cipher bytes, so the rates of the two AES benchmarks can be compared
    // directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * token.size()));
}

void OpenSslEncryptAes(benchmark::State& state) {
    Keys& keys = KeysOf(1024);
    const std::vector<uint8_t>& token = Token();
    std::vector<uint8_t> out(2 * token.size());
    for (auto _ : state) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n1 = 0;
        int n2 = 0;
        // Padding is on by default. 1024 is a multiple of 16, so the update writes 1024 bytes and
        // the final call adds a whole block of 16 at offset `n1`, 1040 in total.
        if (EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, keys.aesKey.data(), keys.aesIv.data()) != 1 ||
            EVP_EncryptUpdate(ctx, out.data(), &n1, token.data(), static_cast<int>(token.size())) != 1 ||
            EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2) != 1)
            state.SkipWithError("EVP_Encrypt failed");
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * token.size()));
}

BENCHMARK(CryptorSign)->Arg(1024)->Arg(2048);
BENCHMARK(OpenSslSign)->Arg(1024)->Arg(2048);
BENCHMARK(CryptorVerify)->Arg(1024)->Arg(2048);
BENCHMARK(OpenSslVerify)->Arg(1024)->Arg(2048);
// The AES pair always takes the 1024-bit set, so it is registered without a size argument.
BENCHMARK(CryptorEncryptAes);
BENCHMARK(OpenSslEncryptAes);

}  // namespace

BENCHMARK_MAIN();
