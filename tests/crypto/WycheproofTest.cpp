// The cryptor against the public Wycheproof vectors: SHA-1 PKCS#1 v1.5 signatures (1024 and
// 2048 bits), PKCS#1 v1.5 decryption (2048 bits), AES-256-CBC with PKCS#7 padding whose key and
// IV arrive through a key directory, and HMAC-SHA1.
#include "CryptoTestSupport.h"

#include "crypto/KeyMaterial.h"
#include "crypto/WinCryptor.h"

#include <gtest/gtest.h>

using namespace CryptoTest;

namespace {

// Compared as whole text, so a tampered signature has to fail in the signature check itself; a
// refusal for a bad argument or an unusable key would carry other words and fail the test.
const char kInvalidSignature[] = "CryptVerifySignature failed: 0x80090006: Invalid Signature.";

// The parameter is the name of the vector file that LoadWycheproof reads, so each file gives one
// run of the test.
class SignatureVectors : public ::testing::TestWithParam<const char*> {};

// Signing and verifying are both tied to the vector's own bytes. PKCS#1 v1.5 signatures have no
// random part, so Sign must reproduce the listed signature exactly; Verify must then accept it and
// refuse altered copies.
TEST_P(SignatureVectors, Sha1GroupsVerifyReproduceAndRejectFlippedBits) {
    const Json::Value root = LoadWycheproof(GetParam());
    // Counts vectors that reach the end of the loop body. Those with an empty message leave it
    // early and are not included.
    int checked = 0;
    for (const Json::Value& group : root["testGroups"]) {
        if (group["sha"].asString() != "SHA-1")
            continue;
        // The vector file gives the size in bits: 1024 becomes 128 bytes and 2048 becomes 256,
        // which is also the length of every signature in the group.
        const size_t keyBytes = group["keySize"].asUInt() / 8;
        // The public key both as PEM with line breaks and as the one-line form.
        for (size_t lineLength : {64u, 0u}) {
            const std::string publicPem =
                MakePem("RSA PUBLIC KEY", FromHex(group["keyAsn"].asString()), lineLength);
            WinCryptor cryptor(group["privateKeyPem"].asString(), publicPem, "", "");
            ASSERT_EQ(ErrorText(cryptor), "");
            ASSERT_EQ(cryptor.GetKeySize(), keyBytes);
            for (const Json::Value& test : group["tests"]) {
                SCOPED_TRACE("tcId " + test["tcId"].asString() + " lines " + std::to_string(lineLength));
                const Bytes msg = FromHex(test["msg"].asString());
                const Bytes sig = FromHex(test["sig"].asString());
                ASSERT_EQ(sig.size(), keyBytes);

                // The buffer is 7 bytes larger than a signature and madeLen starts at a wrong
                // value, so Sign has to report the true length. Without that, the resize below
                // leaves filler bytes or cuts the signature, and the comparison fails.
                Bytes made(keyBytes + 7, 0xee);
                size_t madeLen = 99;
                static const uint8_t kNoData = 0;
                // data() of an empty vector may be null. Pointing at a real byte makes the zero
                // length the one unusual thing about the call.
                const uint8_t* data = msg.empty() ? &kNoData : msg.data();  // a valid pointer to no bytes
                ASSERT_TRUE(cryptor.Sign(data, msg.size(), made.data(), made.size(), &madeLen))
                    << ErrorText(cryptor);
                made.resize(madeLen);
                EXPECT_EQ(ToHex(made), ToHex(sig));

                if (msg.empty()) {
                    // Verification takes no empty data.
                    EXPECT_FALSE(cryptor.Verify(data, 0, sig.data(), sig.size()));
                    EXPECT_EQ(ErrorText(cryptor), "Invalid input argument");
                    continue;
                }
                EXPECT_TRUE(cryptor.Verify(msg.data(), msg.size(), sig.data(), sig.size()))
                    << ErrorText(cryptor);
                // The first, a middle and the last bit. With a 128-byte signature these are bits
                // 0, 515 and 1023: byte 0 with mask 0x01, byte 64 with mask 0x08 and byte 127 with
                // mask 0x80.
                for (size_t bit : {size_t{0}, sig.size() * 4 + 3, sig.size() * 8 - 1}) {
                    Bytes flipped = sig;
                    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
                    EXPECT_FALSE(cryptor.Verify(msg.data(), msg.size(), flipped.data(), flipped.size()));
                    EXPECT_EQ(ErrorText(cryptor), kInvalidSignature);
                }
                Bytes otherMsg = msg;
                // Indexing byte 0 is valid because empty messages have already left the loop body.
                otherMsg[0] ^= 1;
                EXPECT_FALSE(cryptor.Verify(otherMsg.data(), otherMsg.size(), sig.data(), sig.size()));
                ++checked;
            }
        }
    }
    // Without this the test would pass on a file in which no group uses SHA-1.
    EXPECT_GT(checked, 0);
}

INSTANTIATE_TEST_SUITE_P(Wycheproof, SignatureVectors,
                         ::testing::Values("rsa_pkcs1_1024_sig_gen_test.json",
                                           "rsa_pkcs1_2048_sig_gen_test.json"));

// The result, the output length, the buffer contents and the error text are checked together,
// because a failed decryption must leave nothing of the plaintext behind.
TEST(DecryptionVectors, ValidCasesDecryptInvalidOnesFail) {
    const Json::Value root = LoadWycheproof("rsa_pkcs1_2048_test.json");
    int valid = 0;
    int invalid = 0;
    for (const Json::Value& group : root["testGroups"]) {
        // The vectors hold the private key as PKCS#8, which is converted to a PKCS#1 PEM first.
        // Decryption needs no public key and no AES items, so those stay empty.
        WinCryptor cryptor(Pkcs1PemFromPkcs8(FromHex(group["privateKeyPkcs8"].asString())), "", "", "");
        ASSERT_EQ(ErrorText(cryptor), "");
        ASSERT_EQ(cryptor.GetKeySize(), 256u);
        for (const Json::Value& test : group["tests"]) {
            SCOPED_TRACE("tcId " + test["tcId"].asString() + ": " + test["comment"].asString());
            const Bytes ct = FromHex(test["ct"].asString());
            // Filler bytes and a length of 77 show what the call wrote: after a failure, zeros in
            // either place can only come from Decrypt.
            Bytes out(256, 0x5a);
            size_t outLen = 77;
            const bool ok = cryptor.Decrypt(ct.data(), ct.size(), out.data(), out.size(), &outLen);
            if (test["result"].asString() == "valid") {
                ASSERT_TRUE(ok) << ErrorText(cryptor);
                out.resize(outLen);
                EXPECT_EQ(ToHex(out), test["msg"].asString());
                ++valid;
            } else {
                EXPECT_FALSE(ok);
                EXPECT_EQ(outLen, 0u);
                // Past the argument checks the output is zero-filled whatever happens.
                if (!ct.empty()) {
                    // 512 hex digits are the 256 bytes of the whole buffer, not just the part a
                    // plaintext would have filled.
                    EXPECT_EQ(ToHex(out), std::string(512, '0'));
                }
                // The expected text depends on the ciphertext length alone: empty is stopped by
                // the argument check, any length but the key's 256 bytes is a bad length, and a
                // full-length one gets as far as the padding and is bad data.
                const std::string text = ErrorText(cryptor);
                if (ct.empty())
                    EXPECT_EQ(text, "Invalid input argument");
                else if (ct.size() != 256)
                    EXPECT_EQ(text, "CryptDecrypt failed: 0x80090004: Bad Length.");
                else
                    EXPECT_EQ(text, "CryptDecrypt failed: 0x80090005: Bad Data.");
                ++invalid;
            }
        }
    }
    // Exact totals, so vectors that go missing or change sides are noticed.
    EXPECT_EQ(valid, 42);
    EXPECT_EQ(invalid, 25);
}

// Each vector's key and IV are encrypted to one RSA key pair, written to a key directory, read
// back and given to a new cryptor. A fault in any of these steps shows up as a wrong plaintext or
// ciphertext.
TEST(AesVectors, Aes256GroupThroughTheKeyDirectory) {
    const Json::Value root = LoadWycheproof("aes_cbc_pkcs5_test.json");
    const Quorvane::Crypto::KeyMaterial& rsa = GeneratedMaterial(1024);
    int checked = 0;
    for (const Json::Value& group : root["testGroups"]) {
        if (group["keySize"].asInt() != 256)
            continue;
        for (const Json::Value& test : group["tests"]) {
            SCOPED_TRACE("tcId " + test["tcId"].asString() + ": " + test["comment"].asString());
            // A fresh copy per vector keeps the RSA pair and replaces just the two AES items,
            // which saves generating a key each time.
            Quorvane::Crypto::KeyMaterial material = rsa;
            material.aesKeyCipher = EncryptItem(rsa.publicKeyPem, FromHex(test["key"].asString()));
            material.aesIvCipher = EncryptItem(rsa.publicKeyPem, FromHex(test["iv"].asString()));
            Quorvane::Crypto::KeyMaterial read;
            ASSERT_TRUE(
                Quorvane::Crypto::ReadKeyMaterial(WriteKeyDirectory(material, "aes-vector"), &read, nullptr));
            WinCryptor cryptor(read.privateKeyPem, read.publicKeyPem, read.aesKeyCipher, read.aesIvCipher);
            ASSERT_EQ(ErrorText(cryptor), "");

            const Bytes msg = FromHex(test["msg"].asString());
            const Bytes ct = FromHex(test["ct"].asString());
            // Room for either direction: PKCS#7 adds 1 to 16 bytes, so a 16-byte message has a
            // 32-byte ciphertext and gets an 80-byte buffer.
            Bytes out(ct.size() + msg.size() + 32, 0x33);
            size_t outLen = 5;
            const bool decrypted = cryptor.DecryptAes(ct.data(), ct.size(), out.data(), out.size(), &outLen);
            if (test["result"].asString() != "valid") {
                EXPECT_FALSE(decrypted);
                EXPECT_EQ(outLen, 0u);
                EXPECT_EQ(ErrorText(cryptor), ct.empty() ? "Invalid input argument"
                                                         : "CryptDecrypt failed: 0x80090005: Bad Data.");
                ++checked;
                continue;
            }
            ASSERT_TRUE(decrypted) << ErrorText(cryptor);
            // The buffer is larger than the plaintext, so the comparison takes just the first
            // outLen bytes.
            EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + static_cast<long>(outLen))), ToHex(msg));
            // An empty message still has a ciphertext, one block of padding, so decrypting it
            // succeeds with length 0 although the reverse is refused.
            if (msg.empty()) {
                // Encryption takes no empty input.
                EXPECT_FALSE(cryptor.EncryptAes(ct.data(), 0, out.data(), out.size(), &outLen));
                EXPECT_EQ(ErrorText(cryptor), "Invalid input argument");
            } else {
                // The same cryptor has just decrypted. CBC chaining state carried over from that
                // call would change the first block and fail the comparison.
                ASSERT_TRUE(cryptor.EncryptAes(msg.data(), msg.size(), out.data(), out.size(), &outLen));
                EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + static_cast<long>(outLen))), ToHex(ct));
            }
            ++checked;
        }
    }
    EXPECT_EQ(checked, 72);
}

// The cryptor is built without any keys, since the HMAC key comes with each call.
TEST(HmacVectors, Sha1TagsMatchTheirPrefix) {
    const Json::Value root = LoadWycheproof("hmac_sha1_test.json");
    WinCryptor cryptor("", "", "", "");
    int checked = 0;
    for (const Json::Value& group : root["testGroups"]) {
        // Tags may be truncated: a tagSize of 80 bits compares the first 10 bytes of the 20-byte
        // digest, 160 bits compares all of it.
        const size_t tagBytes = group["tagSize"].asUInt() / 8;
        for (const Json::Value& test : group["tests"]) {
            SCOPED_TRACE("tcId " + test["tcId"].asString());
            const Bytes key = FromHex(test["key"].asString());
            const Bytes msg = FromHex(test["msg"].asString());
            Bytes out(20);
            size_t outLen = 0;
            ASSERT_TRUE(
                cryptor.HmacSha1(key.data(), key.size(), msg.data(), msg.size(), out.data(), &outLen));
            ASSERT_EQ(outLen, 20u);
            const bool match = ToHex(Bytes(out.begin(), out.begin() + static_cast<long>(tagBytes))) ==
                               test["tag"].asString();
            // Computing the digest succeeds for invalid vectors too; what marks them is a listed
            // tag that must differ from the computed one.
            EXPECT_EQ(match, test["result"].asString() == "valid");
            ++checked;
        }
    }
    EXPECT_EQ(checked, 170);
}

// The 80-byte keys exceed SHA-1's 64-byte block and so take the path where HMAC hashes the key
// first. The second half of the test pins the longest key accepted, 128 bytes.
TEST(HmacVectors, Rfc2202CasesAndTheKeyLimit) {
    struct Case {
        Bytes key;
        std::string data;
        const char* digest;
    };
    const Case cases[] = {
        {Bytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {AsBytes("Jefe"), "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {Bytes(20, 0xaa), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {Bytes(20, 0x0c), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    WinCryptor cryptor("", "", "", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        Bytes out(20);
        size_t outLen = 0;
        ASSERT_TRUE(cryptor.HmacSha1(c.key.data(), c.key.size(),
                                     reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size(),
                                     out.data(), &outLen));
        EXPECT_EQ(outLen, 20u);
        EXPECT_EQ(ToHex(out), c.digest);
    }

    const Bytes longest(128, 0x42);
    const Bytes tooLong(129, 0x42);
    Bytes out(20, 0x77);
    size_t outLen = 3;
    const uint8_t data[] = {1, 2, 3};
    EXPECT_TRUE(cryptor.HmacSha1(longest.data(), longest.size(), data, sizeof data, out.data(), &outLen));
    // The successful call changed outLen, so it is set again, and the digest now in out is copied.
    // The refused 129-byte key must leave both as they are, unlike Decrypt, which clears its
    // output on failure.
    outLen = 3;
    const Bytes before = out;
    EXPECT_FALSE(cryptor.HmacSha1(tooLong.data(), tooLong.size(), data, sizeof data, out.data(), &outLen));
    EXPECT_EQ(outLen, 3u);
    EXPECT_EQ(out, before);
    EXPECT_FALSE(cryptor.HmacSha1(longest.data(), longest.size(), data, sizeof data, nullptr, &outLen));
    // No error text is recorded by the keyed hash.
    EXPECT_EQ(ErrorText(cryptor), "");
}

}  // namespace
