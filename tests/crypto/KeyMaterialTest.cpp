// Key directories: generation (modes, sizes, no overwriting), reading (trailing whitespace,
// missing files, permission warning), the import check, the cryptor built from a directory
// with its log lines, and the qvsso-keygen program.
#include "CryptoTestSupport.h"

#include "crypto/KeyMaterial.h"
#include "crypto/ProcessCryptor.h"
#include "crypto/WinCryptor.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <sys/wait.h>

using namespace CryptoTest;
using namespace Quorvane::Crypto;

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void Spit(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

TEST(GenerateKeyMaterial, WritesAWorkingSetWithPrivateModes) {
    struct Case {
        int bits;
        size_t keySize;
        size_t itemLength;
    };
    for (const Case c : {Case{1024, 128, 172}, Case{2048, 256, 344}}) {
        SCOPED_TRACE(c.bits);
        const std::string dir = QvTest::MakeTempDir("gen") + "/nested/keys";
        std::string error;
        ASSERT_TRUE(GenerateKeyMaterial(dir, c.bits, &error)) << error;
        EXPECT_EQ(ModeOf(dir), 0700u);
        EXPECT_EQ(ModeOf(dir + "/private-key.pem"), 0600u);
        EXPECT_EQ(ModeOf(dir + "/public-key.pem") & 077, 044u);

        KeyMaterial m;
        std::vector<std::string> errors;
        std::vector<std::string> warnings;
        ASSERT_TRUE(ReadKeyMaterial(dir, &m, &errors, &warnings));
        EXPECT_TRUE(errors.empty());
        EXPECT_TRUE(warnings.empty());
        EXPECT_EQ(m.privateKeyPem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
        EXPECT_EQ(m.publicKeyPem.rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u);
        EXPECT_EQ(m.aesKeyCipher.size(), c.itemLength);
        EXPECT_EQ(m.aesIvCipher.size(), c.itemLength);
        EXPECT_TRUE(CheckKeyMaterial(m, &error)) << error;
        WinCryptor cryptor(m.privateKeyPem, m.publicKeyPem, m.aesKeyCipher, m.aesIvCipher);
        EXPECT_EQ(cryptor.GetKeySize(), c.keySize);
        EXPECT_EQ(ErrorText(cryptor), "");
    }
}

TEST(GenerateKeyMaterial, RefusesBadSizesAndExistingFiles) {
    const std::string dir = QvTest::MakeTempDir("gen-refuse");
    std::string error;
    EXPECT_FALSE(GenerateKeyMaterial(dir, 512, &error));
    EXPECT_NE(error.find("1024 or 2048"), std::string::npos) << error;
    EXPECT_FALSE(GenerateKeyMaterial("", 1024, &error));

    Spit(dir + "/aes-iv.b64", "keep me");
    EXPECT_FALSE(GenerateKeyMaterial(dir, 1024, &error));
    EXPECT_EQ(error, "Key file already exists: " + dir + "/aes-iv.b64");
    EXPECT_EQ(Slurp(dir + "/aes-iv.b64"), "keep me");
    struct stat st {};
    EXPECT_NE(::stat((dir + "/private-key.pem").c_str(), &st), 0);
}

TEST(ReadKeyMaterial, TrimsTrailingSpaceAndNamesMissingFiles) {
    const KeyMaterial& good = GeneratedMaterial(1024);
    const std::string dir = WriteKeyDirectory(good, "read");
    ::chmod((dir + "/private-key.pem").c_str(), 0600);
    Spit(dir + "/aes-key.b64", good.aesKeyCipher + " \r\n\t\n");
    KeyMaterial m;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    ASSERT_TRUE(ReadKeyMaterial(dir, &m, &errors, &warnings));
    EXPECT_EQ(m.aesKeyCipher, good.aesKeyCipher);
    EXPECT_EQ(m.privateKeyPem, good.privateKeyPem);
    EXPECT_TRUE(warnings.empty());

    ::unlink((dir + "/public-key.pem").c_str());
    ::unlink((dir + "/aes-iv.b64").c_str());
    ::chmod((dir + "/private-key.pem").c_str(), 0640);
    m = KeyMaterial();
    EXPECT_FALSE(ReadKeyMaterial(dir, &m, &errors, &warnings));
    EXPECT_EQ(errors, (std::vector<std::string>{"Key file missing: " + dir + "/public-key.pem",
                                                "Key file missing: " + dir + "/aes-iv.b64"}));
    EXPECT_EQ(warnings, std::vector<std::string>{"Private key file is accessible by group or others: " + dir +
                                                 "/private-key.pem"});
    EXPECT_EQ(m.publicKeyPem, "");
    EXPECT_EQ(m.aesKeyCipher, good.aesKeyCipher);

    errors.clear();
    EXPECT_FALSE(ReadKeyMaterial("", &m, &errors, nullptr));
    EXPECT_EQ(errors, std::vector<std::string>{"No key directory given"});
    EXPECT_EQ(m.aesKeyCipher, "");

    Spit(dir + "/public-key.pem", std::string(100 * 1024, 'A'));
    errors.clear();
    EXPECT_FALSE(ReadKeyMaterial(dir, &m, &errors, nullptr));
    EXPECT_EQ(errors.front(), "Key file too large: " + dir + "/public-key.pem");
    EXPECT_EQ(m.publicKeyPem, "");
}

TEST(CheckKeyMaterial, NamesWhatIsWrong) {
    const KeyMaterial& good = GeneratedMaterial(1024);
    struct Case {
        const char* what;
        std::function<void(KeyMaterial&)> change;
        std::string error;
    };
    const Case cases[] = {
        {"complete", [](KeyMaterial&) {}, ""},
        {"no AES IV", [](KeyMaterial& m) { m.aesIvCipher.clear(); }, "Key material has no AES IV"},
        {"public key of another pair",
         [](KeyMaterial& m) { m.publicKeyPem = GeneratedMaterial(2048).publicKeyPem; },
         "The private key and the public key are not one key pair"},
        {"unreadable private key", [](KeyMaterial& m) { m.privateKeyPem = "x"; },
         "Failed to import AES key: Failed to import AES key: Private key is null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeyMaterial m = good;
        c.change(m);
        std::string error;
        EXPECT_EQ(CheckKeyMaterial(m, &error), c.error.empty());
        EXPECT_EQ(error, c.error);
    }
}

TEST(CryptorFromKeyDirectory, MissingFilesAreLoggedOnceAndTheCryptorStillWorks) {
    const KeyMaterial& good = GeneratedMaterial(1024);
    const std::string dir = WriteKeyDirectory(good, "partial");
    ::chmod((dir + "/private-key.pem").c_str(), 0644);
    ::unlink((dir + "/aes-key.b64").c_str());
    ::unlink((dir + "/aes-iv.b64").c_str());

    QvTest::LogCapture log;
    auto cryptor = CreateCryptorFromKeyDirectory(dir);
    ASSERT_TRUE(cryptor);
    EXPECT_EQ(log.Count("Key file missing: " + dir + "/aes-key.b64"), 1) << log.Dump();
    EXPECT_EQ(log.Count("Key file missing: " + dir + "/aes-iv.b64"), 1) << log.Dump();
    EXPECT_EQ(log.Count("Private key file is accessible by group or others: " + dir + "/private-key.pem"), 1);
    for (const auto& r : log.Records()) {
        if (r.message.find("Key file missing") != std::string::npos) {
            EXPECT_EQ(r.level, log4cplus::ERROR_LOG_LEVEL);
        } else {
            EXPECT_EQ(r.level, log4cplus::WARN_LOG_LEVEL);
        }
    }

    const uint8_t data[] = "signed by the process";
    uint8_t sig[128];
    size_t sigLen = 0;
    EXPECT_TRUE(cryptor->Sign(data, sizeof data, sig, sizeof sig, &sigLen));
    EXPECT_TRUE(cryptor->Verify(data, sizeof data, sig, sigLen));
    uint8_t out[64];
    EXPECT_FALSE(cryptor->EncryptAes(data, sizeof data, out, sizeof out, &sigLen));
    EXPECT_EQ(ErrorText(*cryptor), "Failed to encrypt using AES. Key handle is null. ");
}

TEST(CryptorFromKeyDirectory, UnparseablePrivateKeyLeavesVerifyWorking) {
    const KeyMaterial& good = GeneratedMaterial(1024);
    KeyMaterial bad = good;
    bad.privateKeyPem = "-----BEGIN RSA PRIVATE KEY-----\nnot base64!\n-----END RSA PRIVATE KEY-----";
    const std::string dir = WriteKeyDirectory(bad, "bad-private");
    ::chmod((dir + "/private-key.pem").c_str(), 0600);

    QvTest::LogCapture log;
    auto cryptor = CreateCryptorFromKeyDirectory(dir);
    ASSERT_TRUE(cryptor);
    EXPECT_EQ(
        log.Count("did not import: Failed to import AES key: Failed to import AES key: Private key is null"),
        1)
        << log.Dump();
    EXPECT_EQ(cryptor->GetKeySize(), 0u);

    WinCryptor signer(good.privateKeyPem, "", "", "");
    const uint8_t data[] = "request envelope";
    uint8_t sig[128];
    size_t len = 0;
    ASSERT_TRUE(signer.Sign(data, sizeof data, sig, sizeof sig, &len));
    EXPECT_TRUE(cryptor->Verify(data, sizeof data, sig, len)) << ErrorText(*cryptor);

    uint8_t out[128];
    EXPECT_FALSE(cryptor->Sign(data, sizeof data, out, sizeof out, &len));
    EXPECT_EQ(ErrorText(*cryptor), "Private key is null");
    EXPECT_FALSE(cryptor->Decrypt(sig, sizeof sig, out, sizeof out, &len));
    EXPECT_EQ(ErrorText(*cryptor), "Private key is null");
    EXPECT_FALSE(cryptor->EncryptAes(data, sizeof data, out, sizeof out, &len));
    EXPECT_FALSE(cryptor->DecryptAes(out, 16, out + 16, 16, &len));
}

int RunKeygen(const std::string& arguments) {
    const std::string command =
        std::string(QVSSO_BINARY_DIR) + "/bin/qvsso-keygen " + arguments + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(KeygenProgram, ExitStatusesAndOutput) {
    const std::string dir = QvTest::MakeTempDir("keygen") + "/keys";
    EXPECT_EQ(RunKeygen("'" + dir + "' --bits 1024"), 0);
    KeyMaterial m;
    ASSERT_TRUE(ReadKeyMaterial(dir, &m, nullptr, nullptr));
    std::string error;
    EXPECT_TRUE(CheckKeyMaterial(m, &error)) << error;
    EXPECT_EQ(m.aesKeyCipher.size(), 172u);
    EXPECT_EQ(RunKeygen("'" + dir + "'"), 1);  // never replaces key files
    EXPECT_EQ(RunKeygen("'" + dir + "-x' --bits 4096"), 2);
    EXPECT_EQ(RunKeygen(""), 2);
    EXPECT_EQ(RunKeygen("--help"), 0);
}

}  // namespace
