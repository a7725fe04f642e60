// WinCryptor's own rules: argument and capacity checks with their texts, output lengths and
// zero-filling, the AES chunking, key import failures, and the error text buffer rules.
#include "CryptoTestSupport.h"

#include "crypto/KeyMaterial.h"
#include "crypto/WinCryptor.h"
#include "text/TextHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

using namespace CryptoTest;
using Quorvane::Crypto::KeyMaterial;

namespace {

const char kAesNoKey[] = "Failed to encrypt using AES. Key handle is null. ";

std::unique_ptr<WinCryptor> Make(const KeyMaterial& m) {
    return std::make_unique<WinCryptor>(m.privateKeyPem, m.publicKeyPem, m.aesKeyCipher, m.aesIvCipher);
}

// The PEM text with every line break removed, as deployments hold it.
std::string OneLine(const std::string& pem) {
    std::string out;
    for (char c : pem) {
        if (c != '\n' && c != '\r')
            out.push_back(c);
    }
    return out;
}

class WinCryptorTest : public ::testing::Test {
protected:
    void SetUp() override {
        material = GeneratedMaterial(1024);
        cryptor = Make(material);
        ASSERT_EQ(ErrorText(*cryptor), "");
    }
    KeyMaterial material;
    std::unique_ptr<WinCryptor> cryptor;
};

TEST_F(WinCryptorTest, SignVerifiesHereAndWithOpenSslButNotReversed) {
    const Bytes data = AsBytes("{\"Name\" : \"IsLoggedIn\"}");
    Bytes sig(128);
    size_t sigLen = 0;
    ASSERT_TRUE(cryptor->Sign(data.data(), data.size(), sig.data(), sig.size(), &sigLen));
    EXPECT_EQ(sigLen, 128u);
    EXPECT_TRUE(cryptor->Verify(data.data(), data.size(), sig.data(), sigLen));
    EXPECT_TRUE(ReferenceVerifySha1(material.publicKeyPem, data, sig));

    const Bytes reversed(sig.rbegin(), sig.rend());
    EXPECT_FALSE(cryptor->Verify(data.data(), data.size(), reversed.data(), reversed.size()));
    EXPECT_EQ(ErrorText(*cryptor), "CryptVerifySignature failed: 0x80090006: Invalid Signature.");
    // A signature of the wrong length is a wrong signature too.
    EXPECT_FALSE(cryptor->Verify(data.data(), data.size(), sig.data(), 127));
    EXPECT_EQ(ErrorText(*cryptor), "CryptVerifySignature failed: 0x80090006: Invalid Signature.");
}

TEST_F(WinCryptorTest, ArgumentAndCapacityChecks) {
    const Bytes data(117, 0x41);
    Bytes out(300, 0xab);
    size_t outLen = 55;
    struct Case {
        const char* what;
        std::function<bool()> call;
        const char* text;
    };
    const Case cases[] = {
        {"sign null data", [&] { return cryptor->Sign(nullptr, 1, out.data(), 128, &outLen); },
         "Invalid input argument"},
        {"sign null out", [&] { return cryptor->Sign(data.data(), 1, nullptr, 128, &outLen); },
         "Invalid input argument"},
        {"sign capacity 0", [&] { return cryptor->Sign(data.data(), 1, out.data(), 0, &outLen); },
         "Invalid input argument"},
        {"sign capacity 127", [&] { return cryptor->Sign(data.data(), 1, out.data(), 127, &outLen); },
         "Insufficient buffer size"},
        {"verify empty data", [&] { return cryptor->Verify(data.data(), 0, out.data(), 128); },
         "Invalid input argument"},
        {"verify null signature", [&] { return cryptor->Verify(data.data(), 1, nullptr, 128); },
         "Invalid input argument"},
        {"encrypt empty", [&] { return cryptor->Encrypt(data.data(), 0, out.data(), 128, &outLen); },
         "Invalid input argument"},
        {"encrypt capacity 100", [&] { return cryptor->Encrypt(data.data(), 20, out.data(), 100, &outLen); },
         "Insufficient buffer size"},
        {"encrypt capacity below plain",
         [&] { return cryptor->Encrypt(data.data(), 117, out.data(), 116, &outLen); },
         "Insufficient buffer size"},
        {"decrypt empty", [&] { return cryptor->Decrypt(data.data(), 0, out.data(), 128, &outLen); },
         "Invalid input argument"},
        {"aes encrypt null", [&] { return cryptor->EncryptAes(nullptr, 5, out.data(), 128, &outLen); },
         "Invalid input argument"},
        {"aes decrypt capacity 0",
         [&] { return cryptor->DecryptAes(data.data(), 16, out.data(), 0, &outLen); },
         "Invalid input argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::fill(out.begin(), out.end(), 0xab);
        outLen = 55;
        EXPECT_FALSE(c.call());
        EXPECT_EQ(ErrorText(*cryptor), c.text);
        if (std::string(c.what).rfind("verify", 0) != 0) {
            EXPECT_EQ(outLen, 0u);
        }
        // Refused before anything was written.
        EXPECT_EQ(out, Bytes(300, 0xab));
    }
}

TEST_F(WinCryptorTest, EncryptUpToKeySizeMinusElevenBytes) {
    Bytes plain(118);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<uint8_t>(i * 7 + 1);
    Bytes out(129, 0xcc);
    size_t outLen = 9;
    ASSERT_TRUE(cryptor->Encrypt(plain.data(), 117, out.data(), out.size(), &outLen)) << ErrorText(*cryptor);
    ASSERT_EQ(outLen, 128u);
    Bytes restored;
    ASSERT_TRUE(ReferenceDecrypt(material.privateKeyPem, Bytes(out.begin(), out.begin() + 128), &restored));
    EXPECT_EQ(restored, Bytes(plain.begin(), plain.begin() + 117));

    EXPECT_FALSE(cryptor->Encrypt(plain.data(), 118, out.data(), out.size(), &outLen));
    EXPECT_EQ(outLen, 0u);
    EXPECT_EQ(ErrorText(*cryptor), "CryptEncrypt failed: 0x80090004: Bad Length.");
    // No plaintext is left in the output of a failed call.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 128), Bytes(128, 0));
}

TEST_F(WinCryptorTest, DecryptZeroFillsTheTailAndRefusesWhatDoesNotFit) {
    const Bytes plain = AsBytes("twenty bytes exactly");
    Bytes cipher(128);
    size_t cipherLen = 0;
    ASSERT_TRUE(cryptor->Encrypt(plain.data(), plain.size(), cipher.data(), cipher.size(), &cipherLen));

    Bytes out(32, 0xcc);
    size_t outLen = 0;
    ASSERT_TRUE(cryptor->Decrypt(cipher.data(), cipherLen, out.data(), out.size(), &outLen));
    EXPECT_EQ(outLen, 20u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 20), plain);
    EXPECT_EQ(Bytes(out.begin() + 20, out.end()), Bytes(12, 0));

    std::fill(out.begin(), out.end(), 0xcc);
    EXPECT_FALSE(cryptor->Decrypt(cipher.data(), cipherLen, out.data(), 19, &outLen));
    EXPECT_EQ(ErrorText(*cryptor), "Insufficient buffer size");
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 19), Bytes(19, 0));
    EXPECT_EQ(out[19], 0xcc);

    Bytes tampered(cipher.begin(), cipher.begin() + static_cast<long>(cipherLen));
    tampered[5] ^= 0x80;
    EXPECT_FALSE(cryptor->Decrypt(tampered.data(), tampered.size(), out.data(), out.size(), &outLen));
    EXPECT_EQ(ErrorText(*cryptor), "CryptDecrypt failed: 0x80090005: Bad Data.");
    EXPECT_EQ(out, Bytes(32, 0));
}

TEST_F(WinCryptorTest, AesSizesDeterminismChunkingAndRoundTrip) {
    // The AES key and IV the material holds, to compare with a one-shot reference.
    Bytes key(32);
    Bytes iv(16);
    size_t len = 0;
    const std::string keyCipher = Quorvane::Text::Base64Decode(material.aesKeyCipher);
    const std::string ivCipher = Quorvane::Text::Base64Decode(material.aesIvCipher);
    ASSERT_TRUE(cryptor->Decrypt(reinterpret_cast<const uint8_t*>(keyCipher.data()), keyCipher.size(),
                                 key.data(), key.size(), &len));
    ASSERT_TRUE(cryptor->Decrypt(reinterpret_cast<const uint8_t*>(ivCipher.data()), ivCipher.size(),
                                 iv.data(), iv.size(), &len));

    for (size_t size : {1, 15, 16, 17, 511, 512, 513, 1000, 1024, 1040, 1537, 4096}) {
        SCOPED_TRACE("size " + std::to_string(size));
        Bytes plain(size);
        for (size_t i = 0; i < size; ++i)
            plain[i] = static_cast<uint8_t>(i * 31 + size);
        const size_t expected = 16 * (size / 16 + 1);
        Bytes first(expected + 40);
        Bytes second(expected);
        size_t firstLen = 0;
        size_t secondLen = 0;
        ASSERT_TRUE(cryptor->EncryptAes(plain.data(), size, first.data(), first.size(), &firstLen));
        ASSERT_TRUE(cryptor->EncryptAes(plain.data(), size, second.data(), second.size(), &secondLen));
        ASSERT_EQ(firstLen, expected);
        EXPECT_EQ(Bytes(first.begin(), first.begin() + static_cast<long>(expected)), second);
        EXPECT_EQ(second, ReferenceAes256Cbc(key, iv, plain));
        EXPECT_EQ(Bytes(first.begin() + static_cast<long>(expected), first.end()), Bytes(40, 0));

        Bytes restored(size, 0x11);
        size_t restoredLen = 0;
        ASSERT_TRUE(
            cryptor->DecryptAes(second.data(), secondLen, restored.data(), restored.size(), &restoredLen))
            << ErrorText(*cryptor);
        EXPECT_EQ(restoredLen, size);
        EXPECT_EQ(restored, plain);
    }
}

TEST_F(WinCryptorTest, AesBufferAndPaddingFailures) {
    const Bytes plain(1000, 0x61);
    Bytes out(1008);
    size_t outLen = 3;
    EXPECT_FALSE(cryptor->EncryptAes(plain.data(), plain.size(), out.data(), 1000, &outLen));
    EXPECT_EQ(outLen, 0u);
    EXPECT_EQ(ErrorText(*cryptor), "Insufficient buffer");
    EXPECT_EQ(out, Bytes(1008, 0));

    ASSERT_TRUE(cryptor->EncryptAes(plain.data(), plain.size(), out.data(), out.size(), &outLen));
    Bytes restored(1000, 0x11);
    EXPECT_FALSE(cryptor->DecryptAes(out.data(), outLen, restored.data(), 999, &outLen));
    EXPECT_EQ(ErrorText(*cryptor), "Insufficient buffer");
    EXPECT_EQ(Bytes(restored.begin(), restored.begin() + 999), Bytes(999, 0));
    EXPECT_EQ(restored[999], 0x11);

    ASSERT_TRUE(cryptor->EncryptAes(plain.data(), plain.size(), out.data(), out.size(), &outLen));
    Bytes damaged = out;
    damaged[1008 - 17] ^= 0x01;  // the last block's padding no longer checks out
    std::fill(restored.begin(), restored.end(), 0x11);
    EXPECT_FALSE(
        cryptor->DecryptAes(damaged.data(), damaged.size(), restored.data(), restored.size(), &outLen));
    EXPECT_EQ(ErrorText(*cryptor), "CryptDecrypt failed: 0x80090005: Bad Data.");
    // The chunks that did decrypt are not left behind.
    EXPECT_EQ(restored, Bytes(1000, 0));
    EXPECT_FALSE(cryptor->DecryptAes(out.data(), 1007, restored.data(), restored.size(), &outLen));
    EXPECT_EQ(ErrorText(*cryptor), "CryptDecrypt failed: 0x80090005: Bad Data.");
}

TEST_F(WinCryptorTest, ErrorTextBufferRules) {
    EXPECT_EQ(cryptor->GetErrorText(nullptr, 0), 0u);
    EXPECT_FALSE(cryptor->Sign(nullptr, 0, nullptr, 0, nullptr));
    const std::string text = "Invalid input argument";
    EXPECT_EQ(cryptor->GetErrorText(nullptr, 0), text.size());

    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(cryptor->GetErrorText(buffer, 10), 0u);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'x');
    EXPECT_EQ(cryptor->GetErrorText(buffer, text.size()), 0u);  // no room for the terminator
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(cryptor->GetErrorText(buffer, text.size() + 1), text.size());
    EXPECT_EQ(std::string(buffer), text);
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(cryptor->GetErrorText(buffer, 0), 0u);
    EXPECT_EQ(buffer[0], 'x');

    // A later success leaves the text of the last failure.
    const uint8_t data[] = {1, 2, 3};
    uint8_t sig[128];
    size_t sigLen = 0;
    ASSERT_TRUE(cryptor->Sign(data, sizeof data, sig, sizeof sig, &sigLen));
    EXPECT_EQ(ErrorText(*cryptor), text);
}

// Material with only a public key and a private key text, no AES items.
KeyMaterial Only(const std::string& publicKeyPem, const std::string& privateKeyPem) {
    KeyMaterial m;
    m.publicKeyPem = publicKeyPem;
    m.privateKeyPem = privateKeyPem;
    return m;
}

using Item = WinCryptor::KeyItem;

struct ImportCase {
    const char* what;
    std::function<void(KeyMaterial&)> change;
    const char* errorText;
    size_t keySize;
    bool canSign;
    bool canVerify;
    bool hasAes;
    Item firstFailure;
    const char* firstFailureText;  // null: the error text
};

TEST(WinCryptorImport, KeyTextsThatDoNotImport) {
    const KeyMaterial& good = GeneratedMaterial(1024);
    const std::string privateDer = Quorvane::Text::Base64Decode(
        OneLine(good.privateKeyPem).substr(31, OneLine(good.privateKeyPem).size() - 31 - 29));
    const std::string publicDer = Quorvane::Text::Base64Decode(
        OneLine(good.publicKeyPem).substr(30, OneLine(good.publicKeyPem).size() - 30 - 28));
    ASSERT_FALSE(privateDer.empty());
    ASSERT_FALSE(publicDer.empty());
    // The same key pair in the PKCS#8 and SubjectPublicKeyInfo structures, but under the PKCS#1
    // labels: the DER itself must be PKCS#1.
    auto relabel = [](std::string pem, const std::string& from, const std::string& to) {
        for (size_t at = pem.find(from); at != std::string::npos; at = pem.find(from, at + to.size()))
            pem.replace(at, from.size(), to);
        return pem;
    };
    const std::string pkcs8 = relabel(ReencodePem(good.privateKeyPem, false, "PrivateKeyInfo"),
                                      "PRIVATE KEY-----", "RSA PRIVATE KEY-----");
    const std::string spki = relabel(ReencodePem(good.privateKeyPem, true, "SubjectPublicKeyInfo"),
                                     "PUBLIC KEY-----", "RSA PUBLIC KEY-----");
    const std::string weakPrivate = NewRsaPrivateKeyPem(512);
    const std::string weakPublic = ReencodePem(weakPrivate, true, "type-specific");
    auto aesItem = [&good](size_t length) { return EncryptItem(good.publicKeyPem, Bytes(length, 0x5a)); };

    const ImportCase cases[] = {
        {"complete", [](KeyMaterial&) {}, "", 128, true, true, true, Item::kNone, nullptr},
        {"one-line PEM texts",
         [](KeyMaterial& m) {
             m.privateKeyPem = OneLine(m.privateKeyPem);
             m.publicKeyPem = OneLine(m.publicKeyPem);
         },
         "", 128, true, true, true, Item::kNone, nullptr},
        {"no private key text",
         [](KeyMaterial& m) {
             m.privateKeyPem.clear();
             m.aesKeyCipher.clear();
         },
         "", 128, false, true, false, Item::kNone, nullptr},
        {"malformed private key", [](KeyMaterial& m) { m = Only(m.publicKeyPem, "not a key"); },
         "Failed to import private key: Failed to parse key", 0, false, true, false, Item::kPrivateKey,
         nullptr},
        {"private key body not Base64",
         [](KeyMaterial& m) {
             m = Only(m.publicKeyPem, "-----BEGIN RSA PRIVATE KEY-----M*IC-----END RSA PRIVATE KEY-----");
         },
         "Failed to import private key: Failed to parse key", 0, false, true, false, Item::kPrivateKey,
         nullptr},
        {"private key padding inside the Base64",
         [&](KeyMaterial& m) {
             const std::string body = Quorvane::Text::Base64Encode(privateDer);
             m = Only(m.publicKeyPem, "-----BEGIN RSA PRIVATE KEY-----" + body.substr(0, 8) + "=" +
                                          body.substr(9) + "-----END RSA PRIVATE KEY-----");
         },
         "Failed to import private key: Failed to parse key", 0, false, true, false, Item::kPrivateKey,
         nullptr},
        {"private key footer missing",
         [](KeyMaterial& m) {
             m = Only(m.publicKeyPem, m.privateKeyPem.substr(0, m.privateKeyPem.find("-----END")));
         },
         "Failed to import private key: Failed to parse key", 0, false, true, false, Item::kPrivateKey,
         nullptr},
        {"private key is not DER",
         [](KeyMaterial& m) {
             m = Only(m.publicKeyPem, MakePem("RSA PRIVATE KEY", AsBytes("hello world!"), 64));
         },
         "Failed to import private key: Failed to decode blob: 0x8009310b: ASN1 bad tag value met.", 0, false,
         true, false, Item::kPrivateKey, nullptr},
        {"private key DER truncated",
         [&](KeyMaterial& m) {
             m = Only(m.publicKeyPem, MakePem("RSA PRIVATE KEY", AsBytes(privateDer.substr(0, 300)), 64));
         },
         "Failed to import private key: Failed to decode blob: 0x80093102: ASN1 unexpected end of data.", 0,
         false, true, false, Item::kPrivateKey, nullptr},
        {"public key given as private key",
         [&](KeyMaterial& m) { m = Only(m.publicKeyPem, MakePem("RSA PRIVATE KEY", AsBytes(publicDer), 0)); },
         "Failed to import private key: Failed to decode blob: 0x8009310b: ASN1 bad tag value met.", 0, false,
         true, false, Item::kPrivateKey, nullptr},
        {"PKCS#8 private key DER", [&](KeyMaterial& m) { m = Only(m.publicKeyPem, pkcs8); },
         "Failed to import private key: Failed to decode blob: 0x8009310b: ASN1 bad tag value met.", 0, false,
         true, false, Item::kPrivateKey, nullptr},
        {"EC private key",
         [&](KeyMaterial& m) { m = Only(m.publicKeyPem, relabel(NewEcPrivateKeyPem(), "EC ", "RSA ")); },
         "Failed to import private key: Failed to decode blob: 0x8009310b: ASN1 bad tag value met.", 0, false,
         true, false, Item::kPrivateKey, nullptr},
        {"512-bit private key", [&](KeyMaterial& m) { m = Only(m.publicKeyPem, weakPrivate); },
         "Failed to import private key: RSA key of 512 bits is too short (1024 bits at least)", 0, false,
         true, false, Item::kPrivateKey, nullptr},
        {"private key given as public key",
         [&](KeyMaterial& m) { m.publicKeyPem = MakePem("RSA PUBLIC KEY", AsBytes(privateDer), 0); },
         "Failed to import public key: Failed to decode blob: 0x8009310b: ASN1 bad tag value met.", 128, true,
         false, true, Item::kPublicKey, nullptr},
        {"SubjectPublicKeyInfo DER", [&](KeyMaterial& m) { m.publicKeyPem = spki; },
         "Failed to import public key: Failed to decode blob: 0x8009310b: ASN1 bad tag value met.", 128, true,
         false, true, Item::kPublicKey, nullptr},
        {"512-bit public key", [&](KeyMaterial& m) { m.publicKeyPem = weakPublic; },
         "Failed to import public key: RSA key of 512 bits is too short (1024 bits at least)", 128, true,
         false, true, Item::kPublicKey, nullptr},
        {"malformed public key", [](KeyMaterial& m) { m.publicKeyPem = "-----BEGIN RSA PUBLIC KEY-----"; },
         "Failed to import public key: Failed to parse key", 128, true, false, true, Item::kPublicKey,
         nullptr},
        {"AES key not Base64", [](KeyMaterial& m) { m.aesKeyCipher = "###"; },
         "Failed to import AES key: Failed to convert base64 key", 128, true, true, false, Item::kAesKey,
         nullptr},
        {"AES IV not Base64", [](KeyMaterial& m) { m.aesIvCipher = "abc"; },
         "Failed to import AES key: Failed to convert base64 key", 128, true, true, false, Item::kAesIv,
         nullptr},
        {"AES IV missing", [](KeyMaterial& m) { m.aesIvCipher.clear(); },
         "Failed to import AES key: Invalid input argument", 128, true, true, false, Item::kAesIv, nullptr},
        {"AES key encrypted under another key",
         [](KeyMaterial& m) { m.aesKeyCipher = GeneratedMaterial(2048).aesKeyCipher; },
         "Failed to import AES key: CryptDecrypt failed: 0x80090004: Bad Length.", 128, true, true, false,
         Item::kAesKey, nullptr},
        {"AES key of 1 byte", [&](KeyMaterial& m) { m.aesKeyCipher = aesItem(1); },
         "Failed to import AES key: the AES key decrypts to 1 byte, not 32", 128, true, true, false,
         Item::kAesKey, nullptr},
        {"AES key of 31 bytes", [&](KeyMaterial& m) { m.aesKeyCipher = aesItem(31); },
         "Failed to import AES key: the AES key decrypts to 31 bytes, not 32", 128, true, true, false,
         Item::kAesKey, nullptr},
        {"AES key of 33 bytes", [&](KeyMaterial& m) { m.aesKeyCipher = aesItem(33); },
         "Failed to import AES key: the AES key decrypts to 33 bytes, not 32", 128, true, true, false,
         Item::kAesKey, nullptr},
        {"AES IV of 15 bytes", [&](KeyMaterial& m) { m.aesIvCipher = aesItem(15); },
         "Failed to import AES key: the AES IV decrypts to 15 bytes, not 16", 128, true, true, false,
         Item::kAesIv, nullptr},
        {"AES IV of 32 bytes", [&](KeyMaterial& m) { m.aesIvCipher = aesItem(32); },
         "Failed to import AES key: the AES IV decrypts to 32 bytes, not 16", 128, true, true, false,
         Item::kAesIv, nullptr},
        {"malformed private key with AES items", [](KeyMaterial& m) { m.privateKeyPem = "not a key"; },
         "Failed to import AES key: Private key is null", 0, false, true, false, Item::kPrivateKey,
         "Failed to import private key: Failed to parse key"},
        {"AES items without a private key", [](KeyMaterial& m) { m.privateKeyPem.clear(); },
         "Failed to import AES key: Private key is null", 128, false, true, false, Item::kAesKey, nullptr},
    };
    for (const ImportCase& c : cases) {
        SCOPED_TRACE(c.what);
        KeyMaterial m = good;
        c.change(m);
        auto cryptor = Make(m);
        EXPECT_EQ(ErrorText(*cryptor), c.errorText);
        EXPECT_EQ(cryptor->GetKeySize(), c.keySize);
        std::string firstText;
        EXPECT_EQ(cryptor->FirstImportFailure(&firstText), c.firstFailure);
        EXPECT_EQ(firstText, c.firstFailureText ? c.firstFailureText : c.errorText);

        const uint8_t data[] = "payload";
        uint8_t sig[128];
        size_t sigLen = 0;
        EXPECT_EQ(cryptor->Sign(data, sizeof data, sig, sizeof sig, &sigLen), c.canSign);
        if (!c.canSign) {
            EXPECT_EQ(ErrorText(*cryptor), "Private key is null");
            auto signer = Make(good);
            ASSERT_TRUE(signer->Sign(data, sizeof data, sig, sizeof sig, &sigLen));
        }
        EXPECT_EQ(cryptor->Verify(data, sizeof data, sig, sigLen), c.canVerify);
        if (!c.canVerify) {
            EXPECT_EQ(ErrorText(*cryptor), "Public key is null");
        }

        uint8_t out[64];
        size_t outLen = 0;
        EXPECT_EQ(cryptor->EncryptAes(data, sizeof data, out, sizeof out, &outLen), c.hasAes);
        if (!c.hasAes) {
            const std::string expected = kAesNoKey + std::string(c.errorText);
            EXPECT_EQ(ErrorText(*cryptor), expected);
            // The explanation does not pile up with every call.
            EXPECT_FALSE(cryptor->EncryptAes(data, sizeof data, out, sizeof out, &outLen));
            EXPECT_EQ(ErrorText(*cryptor), expected);
            EXPECT_FALSE(cryptor->DecryptAes(out, 16, out + 16, 16, &outLen));
            EXPECT_EQ(ErrorText(*cryptor),
                      "Failed to decrypt using AES. Key handle is null. " + std::string(c.errorText));
        }
    }
}

TEST(WinCryptorImport, KeySizeFollowsThePrivateKey) {
    EXPECT_EQ(WinCryptor("", "", "", "").GetKeySize(), 128u);
    const KeyMaterial& m = GeneratedMaterial(2048);
    auto cryptor = Make(m);
    EXPECT_EQ(ErrorText(*cryptor), "");
    EXPECT_EQ(cryptor->GetKeySize(), 256u);
    const uint8_t data[] = "payload";
    uint8_t sig[256];
    size_t sigLen = 0;
    EXPECT_FALSE(cryptor->Sign(data, sizeof data, sig, 255, &sigLen));
    EXPECT_EQ(ErrorText(*cryptor), "Insufficient buffer size");
    EXPECT_TRUE(cryptor->Sign(data, sizeof data, sig, 256, &sigLen));
    EXPECT_EQ(sigLen, 256u);
    const Bytes plain(246, 0x50);
    uint8_t cipher[256];
    EXPECT_TRUE(cryptor->Encrypt(plain.data(), 245, cipher, sizeof cipher, &sigLen));
    EXPECT_FALSE(cryptor->Encrypt(plain.data(), 246, cipher, sizeof cipher, &sigLen));
    EXPECT_EQ(ErrorText(*cryptor), "CryptEncrypt failed: 0x80090004: Bad Length.");
}

}  // namespace
