#include "CryptoTestSupport.h"

#include "tests/support/TestEnvironment.h"
#include "text/TextHelpers.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>

namespace CryptoTest {
namespace {

EVP_PKEY* ReadPem(const std::string& pem, bool isPrivate) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(
        &key, "PEM", nullptr, "RSA", isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
    OSSL_DECODER_from_bio(ctx, bio);
    OSSL_DECODER_CTX_free(ctx);
    BIO_free(bio);
    return key;
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text << "\n";
    ::chmod(path.c_str(), mode);
}

}  // namespace

Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::string AsString(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

Bytes AsBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Json::Value LoadWycheproof(const std::string& fileName) {
    const std::string path = QvTest::TestDataDir() + "/wycheproof/" + fileName;
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    Json::Value root;
    if (!Quorvane::Text::ParseJson(text.str(), root) || !root.isObject())
        throw std::runtime_error("cannot read test vectors " + path);
    return root;
}

std::string MakePem(const std::string& label, const Bytes& der, size_t lineLength) {
    const std::string body = Quorvane::Text::Base64Encode(der.data(), der.size());
    std::string pem = "-----BEGIN " + label + "-----";
    if (lineLength == 0) {
        pem += body;
    } else {
        pem += "\n";
        for (size_t i = 0; i < body.size(); i += lineLength)
            pem += body.substr(i, lineLength) + "\n";
    }
    return pem + "-----END " + label + "-----" + (lineLength ? "\n" : "");
}

std::string Pkcs1PemFromPkcs8(const Bytes& pkcs8Der) {
    const unsigned char* p = pkcs8Der.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8Der.size()));
    if (!key)
        throw std::runtime_error("bad PKCS#8 key in test vectors");
    OSSL_ENCODER_CTX* ctx =
        OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
    unsigned char* data = nullptr;
    size_t length = 0;
    OSSL_ENCODER_to_data(ctx, &data, &length);
    std::string pem(reinterpret_cast<char*>(data), length);
    OPENSSL_free(data);
    OSSL_ENCODER_CTX_free(ctx);
    EVP_PKEY_free(key);
    return pem;
}

namespace {

std::string EncodePem(EVP_PKEY* key, int selection, const char* structure, const char* password) {
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", structure, nullptr);
    if (password) {
        OSSL_ENCODER_CTX_set_cipher(ctx, "AES-256-CBC", nullptr);
        OSSL_ENCODER_CTX_set_passphrase(ctx, reinterpret_cast<const unsigned char*>(password),
                                        std::strlen(password));
    }
    unsigned char* data = nullptr;
    size_t length = 0;
    const bool ok = ctx && OSSL_ENCODER_to_data(ctx, &data, &length) == 1;
    OSSL_ENCODER_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error(std::string("cannot encode a key as ") + structure);
    std::string pem(reinterpret_cast<char*>(data), length);
    OPENSSL_free(data);
    return pem;
}

std::string NewKeyPem(EVP_PKEY* key) {
    if (!key)
        throw std::runtime_error("key generation failed");
    const std::string pem = EncodePem(key, EVP_PKEY_KEYPAIR, "type-specific", nullptr);
    EVP_PKEY_free(key);
    return pem;
}

}  // namespace

std::string NewRsaPrivateKeyPem(int bits) {
    return NewKeyPem(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

std::string NewEcPrivateKeyPem() {
    return NewKeyPem(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

std::string ReencodePem(const std::string& privateKeyPem, bool publicPart, const char* structure,
                        const char* password) {
    EVP_PKEY* key = ReadPem(privateKeyPem, true);
    if (!key)
        throw std::runtime_error("cannot read a private key");
    const std::string pem =
        EncodePem(key, publicPart ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, structure, password);
    EVP_PKEY_free(key);
    return pem;
}

std::string EncryptItem(const std::string& publicKeyPem, const Bytes& item) {
    EVP_PKEY* key = ReadPem(publicKeyPem, false);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    Bytes cipher(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t length = cipher.size();
    if (EVP_PKEY_encrypt_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx, cipher.data(), &length, item.data(), item.size()) != 1)
        throw std::runtime_error("reference encryption failed");
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return Quorvane::Text::Base64Encode(cipher.data(), length);
}

const Quorvane::Crypto::KeyMaterial& GeneratedMaterial(int bits) {
    static std::mutex mutex;
    static std::map<int, Quorvane::Crypto::KeyMaterial> cache;
    std::lock_guard<std::mutex> guard(mutex);
    auto it = cache.find(bits);
    if (it != cache.end())
        return it->second;
    const std::string dir = QvTest::MakeTempDir("generated-keys");
    std::string error;
    Quorvane::Crypto::KeyMaterial material;
    if (!Quorvane::Crypto::GenerateKeyMaterial(dir, bits, &error) ||
        !Quorvane::Crypto::ReadKeyMaterial(dir, &material, nullptr))
        throw std::runtime_error("key generation failed: " + error);
    return cache.emplace(bits, material).first->second;
}

std::string WriteKeyDirectory(const Quorvane::Crypto::KeyMaterial& material, const std::string& hint) {
    const std::string dir = QvTest::MakeTempDir(hint);
    WriteFile(dir + "/" + Quorvane::Crypto::kPrivateKeyFileName, material.privateKeyPem, 0600);
    WriteFile(dir + "/" + Quorvane::Crypto::kPublicKeyFileName, material.publicKeyPem, 0644);
    WriteFile(dir + "/" + Quorvane::Crypto::kAesKeyFileName, material.aesKeyCipher, 0644);
    WriteFile(dir + "/" + Quorvane::Crypto::kAesIvFileName, material.aesIvCipher, 0644);
    return dir;
}

std::string ErrorText(Quorvane::WebServices::IRsaCryptor& cryptor) {
    char buffer[1024];
    cryptor.GetErrorText(buffer, sizeof buffer);
    return buffer;
}

bool ReferenceVerifySha1(const std::string& publicKeyPem, const Bytes& data, const Bytes& signature) {
    EVP_PKEY* key = ReadPem(publicKeyPem, false);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = key && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

bool ReferenceDecrypt(const std::string& privateKeyPem, const Bytes& cipher, Bytes* plain) {
    EVP_PKEY* key = ReadPem(privateKeyPem, true);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    plain->assign(static_cast<size_t>(EVP_PKEY_get_size(key)), 0);
    size_t length = plain->size();
    const bool ok = EVP_PKEY_decrypt_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_decrypt(ctx, plain->data(), &length, cipher.data(), cipher.size()) == 1;
    plain->resize(ok ? length : 0);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

Bytes ReferenceAes256Cbc(const Bytes& key, const Bytes& iv, const Bytes& plain) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(plain.size() + 16);
    int n1 = 0;
    int n2 = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

}  // namespace CryptoTest
