// The process cryptor and the signing callback: one object however many threads ask first,
// the callback's guards, and signing and verifying from several threads at once giving the
// results they give one after the other.
#include "CryptoTestSupport.h"

#include "crypto/KeyMaterial.h"
#include "crypto/ProcessCryptor.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

using namespace CryptoTest;
using Quorvane::WebServices::IRsaCryptor;

namespace {

constexpr int kThreads = 8;

// Every test of this process shares one key directory, set before the cryptor's first use.
class ProcessCryptorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static const std::string dir = WriteKeyDirectory(GeneratedMaterial(1024), "process-keys");
        ::chmod((dir + "/private-key.pem").c_str(), 0600);
        keyDirectory = dir;
        SetProcessKeyDirectory(dir);
    }
    static std::string keyDirectory;
};
std::string ProcessCryptorTest::keyDirectory;

// Starts all threads and lets them go at the same moment.
template <typename F>
void RunTogether(int count, F body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < count)
                std::this_thread::yield();
            body(i);
        });
    }
    for (auto& t : threads)
        t.join();
}

TEST_F(ProcessCryptorTest, ConcurrentFirstCallsGetOneObject) {
    std::vector<IRsaCryptor*> seen(kThreads);
    RunTogether(kThreads, [&](int i) { seen[static_cast<size_t>(i)] = GetProcessCryptor().get(); });
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(std::set<IRsaCryptor*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(GetProcessCryptor().get(), seen[0]);
    EXPECT_EQ(GetProcessKeyDirectory(), keyDirectory);
    // The directory is fixed once the cryptor exists.
    EXPECT_FALSE(SetProcessKeyDirectory("/elsewhere"));
    EXPECT_EQ(GetProcessKeyDirectory(), keyDirectory);
    EXPECT_EQ(GetProcessCryptor()->GetKeySize(), 128u);
}

TEST_F(ProcessCryptorTest, SignDataCallbackGuardsAndSigns) {
    char out[200];
    std::memset(out, 'z', sizeof out);
    const char data[] = "oauth_consumer_key=abc&oauth_nonce=1";
    const int dataLen = static_cast<int>(sizeof data - 1);
    EXPECT_EQ(SignDataCallback(nullptr, 10, out, 128, nullptr), -1);
    EXPECT_EQ(SignDataCallback(data, -1, out, 128, nullptr), -1);
    EXPECT_EQ(SignDataCallback(data, dataLen, out, -128, nullptr), -1);
    EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, 'z'));

    EXPECT_EQ(SignDataCallback(data, dataLen, out, 127, nullptr), -1);
    EXPECT_EQ(ErrorText(*GetProcessCryptor()), "Insufficient buffer size");

    int context = 0;
    const int length = SignDataCallback(data, dataLen, out, static_cast<int>(sizeof out), &context);
    ASSERT_EQ(length, 128);
    EXPECT_TRUE(GetProcessCryptor()->Verify(reinterpret_cast<const uint8_t*>(data),
                                            static_cast<size_t>(dataLen),
                                            reinterpret_cast<const uint8_t*>(out), 128));
    EXPECT_TRUE(ReferenceVerifySha1(GeneratedMaterial(1024).publicKeyPem, Bytes(data, data + dataLen),
                                    Bytes(out, out + 128)));
}

TEST_F(ProcessCryptorTest, ThreadsSigningAndVerifyingMatchSequentialResults) {
    constexpr int kRounds = 30;
    std::shared_ptr<IRsaCryptor> cryptor = GetProcessCryptor();
    ASSERT_TRUE(cryptor);
    // PKCS#1 v1.5 signatures and the fixed-IV AES are deterministic: the sequential run fixes
    // every answer.
    std::vector<Bytes> messages;
    std::vector<Bytes> signatures;
    std::vector<Bytes> aes;
    for (int i = 0; i < kThreads; ++i) {
        messages.push_back(AsBytes("message of thread " + std::to_string(i) +
                                   std::string(static_cast<size_t>(i) * 50, '.')));
        Bytes sig(128);
        size_t len = 0;
        ASSERT_TRUE(
            cryptor->Sign(messages.back().data(), messages.back().size(), sig.data(), sig.size(), &len));
        signatures.push_back(sig);
        Bytes cipher(1024);
        ASSERT_TRUE(cryptor->EncryptAes(messages.back().data(), messages.back().size(), cipher.data(),
                                        cipher.size(), &len));
        cipher.resize(len);
        aes.push_back(cipher);
    }

    std::atomic<int> mismatches{0};
    RunTogether(kThreads, [&](int t) {
        const size_t i = static_cast<size_t>(t);
        const size_t other = (i + 1) % kThreads;
        for (int round = 0; round < kRounds; ++round) {
            char sig[128];
            const int length =
                SignDataCallback(reinterpret_cast<const char*>(messages[i].data()),
                                 static_cast<int>(messages[i].size()), sig, sizeof sig, nullptr);
            if (length != 128 || Bytes(sig, sig + 128) != signatures[i])
                mismatches.fetch_add(1);
            std::shared_ptr<IRsaCryptor> shared = GetProcessCryptor();
            if (!shared->Verify(messages[other].data(), messages[other].size(), signatures[other].data(),
                                128))
                mismatches.fetch_add(1);
            // A wrong signature fails here and its failure text is written meanwhile.
            if (shared->Verify(messages[other].data(), messages[other].size(), signatures[i].data(), 128))
                mismatches.fetch_add(1);
            Bytes cipher(1024);
            size_t len = 0;
            if (!shared->EncryptAes(messages[i].data(), messages[i].size(), cipher.data(), cipher.size(),
                                    &len) ||
                Bytes(cipher.begin(), cipher.begin() + static_cast<long>(len)) != aes[i])
                mismatches.fetch_add(1);
            Bytes plain(1024);
            if (!shared->DecryptAes(aes[other].data(), aes[other].size(), plain.data(), plain.size(), &len) ||
                Bytes(plain.begin(), plain.begin() + static_cast<long>(len)) != messages[other])
                mismatches.fetch_add(1);
            char text[256];
            shared->GetErrorText(text, sizeof text);
        }
    });
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
