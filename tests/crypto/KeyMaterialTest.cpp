// Key directories: generation (modes, sizes, no overwriting), reading (trailing whitespace,
// missing files, files other users could replace or read, files that are not plain files,
// key forms other than PKCS#1), the import check naming the file at fault, the cryptor built
// from a directory with its log lines, and the qvsso-keygen program.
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
        ASSERT_TRUE(ReadKeyMaterial(dir, &m, &errors));
        EXPECT_TRUE(errors.empty());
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

    // An existing directory that others can write is refused before anything is written.
    const std::string shared = QvTest::MakeTempDir("gen-shared");
    ::chmod(shared.c_str(), 0775);
    EXPECT_FALSE(GenerateKeyMaterial(shared, 1024, &error));
    EXPECT_EQ(error, "Key directory " + shared + " is writable by group or others (mode 0775)");
    EXPECT_NE(::stat((shared + "/private-key.pem").c_str(), &st), 0);
}

TEST(ReadKeyMaterial, TrimsTrailingSpaceAndNamesMissingFiles) {
    const KeyMaterial& good = GeneratedMaterial(1024);
    const std::string dir = WriteKeyDirectory(good, "read");
    Spit(dir + "/aes-key.b64", good.aesKeyCipher + " \r\n\t\n");
    KeyMaterial m;
    std::vector<std::string> errors;
    ASSERT_TRUE(ReadKeyMaterial(dir, &m, &errors));
    EXPECT_EQ(m.aesKeyCipher, good.aesKeyCipher);
    EXPECT_EQ(m.privateKeyPem, good.privateKeyPem);
    EXPECT_EQ(m.directory, dir);

    ::unlink((dir + "/public-key.pem").c_str());
    ::unlink((dir + "/aes-iv.b64").c_str());
    EXPECT_FALSE(ReadKeyMaterial(dir, &m, &errors));
    EXPECT_EQ(errors, (std::vector<std::string>{"Key file missing: " + dir + "/public-key.pem",
                                                "Key file missing: " + dir + "/aes-iv.b64"}));
    EXPECT_EQ(m.publicKeyPem, "");
    EXPECT_EQ(m.aesKeyCipher, good.aesKeyCipher);

    for (const std::string& missing : {std::string(), dir + "/no-such-folder"}) {
        errors.clear();
        EXPECT_FALSE(ReadKeyMaterial(missing, &m, &errors));
        EXPECT_EQ(errors, std::vector<std::string>{missing.empty() ? "No key directory given"
                                                                   : "Key directory missing: " + missing});
        EXPECT_EQ(m.aesKeyCipher, "");
        EXPECT_EQ(m.privateKeyPem, "");
    }
}

// Each case spoils one thing of a good key directory; the read refuses that file (or the whole
// directory) with exactly `line` ("@" standing for the directory), and reads the other files.
struct RefusalCase {
    const char* what;
    std::function<void(const std::string& dir)> spoil;
    std::string line;  // empty: nothing is refused
    size_t textsRead;
};

void ExpectRefusals(const std::vector<RefusalCase>& cases) {
    const KeyMaterial& good = GeneratedMaterial(1024);
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = WriteKeyDirectory(good, "refuse");
        c.spoil(dir);
        std::string line = c.line;
        for (size_t at = line.find('@'); at != std::string::npos; at = line.find('@', at + dir.size()))
            line.replace(at, 1, dir);
        KeyMaterial m;
        std::vector<std::string> errors;
        EXPECT_EQ(ReadKeyMaterial(dir, &m, &errors), line.empty());
        EXPECT_EQ(errors, line.empty() ? std::vector<std::string>{} : std::vector<std::string>{line});
        const size_t read = !m.privateKeyPem.empty() + !m.publicKeyPem.empty() + !m.aesKeyCipher.empty() +
                            !m.aesIvCipher.empty();
        EXPECT_EQ(read, c.textsRead);
    }
}

// Sets the mode of `file` in the directory ("" for the directory itself).
std::function<void(const std::string&)> SetMode(const std::string& file, mode_t mode) {
    return [file, mode](const std::string& dir) {
        const std::string path = file.empty() ? dir : dir + "/" + file;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    };
}

// Gives `file` ("" for the directory) to another user; only root can.
std::function<void(const std::string&)> OwnedByNobody(const std::string& file) {
    return [file](const std::string& dir) {
        const std::string path = file.empty() ? dir : dir + "/" + file;
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
    };
}

TEST(ReadKeyMaterial, RefusesWhatOtherUsersCouldReplaceOrRead) {
    const std::string privateOpen =
        "Private key file @/private-key.pem is accessible by group or others (mode ";
    std::vector<RefusalCase> cases = {
        {"read-only modes are fine",
         [](const std::string& d) {
             SetMode("private-key.pem", 0400)(d);
             for (const char* f : {"public-key.pem", "aes-key.b64", "aes-iv.b64"})
                 SetMode(f, 0444)(d);
         },
         "", 4},
        {"directory writable by group", SetMode("", 0775),
         "Key directory @ is writable by group or others (mode 0775)", 0},
        {"directory writable by others", SetMode("", 0703),
         "Key directory @ is writable by group or others (mode 0703)", 0},
        {"public key writable by group", SetMode("public-key.pem", 0664),
         "Key file @/public-key.pem is writable by group or others (mode 0664)", 3},
        {"AES key writable by others", SetMode("aes-key.b64", 0646),
         "Key file @/aes-key.b64 is writable by group or others (mode 0646)", 3},
        {"AES IV writable by all", SetMode("aes-iv.b64", 0666),
         "Key file @/aes-iv.b64 is writable by group or others (mode 0666)", 3},
        {"private key readable by group", SetMode("private-key.pem", 0640),
         privateOpen + "0640; 0600 expected)", 3},
        {"private key readable by others", SetMode("private-key.pem", 0604),
         privateOpen + "0604; 0600 expected)", 3},
    };
    // Files of another user can only be made by root (CI runs as root).
    if (::geteuid() == 0) {
        cases.push_back({"public key of another user", OwnedByNobody("public-key.pem"),
                         "Key file @/public-key.pem belongs to uid 65534, not to this user (uid 0)", 3});
        cases.push_back({"private key of another user", OwnedByNobody("private-key.pem"),
                         "Key file @/private-key.pem belongs to uid 65534, not to this user (uid 0)", 3});
        cases.push_back({"directory of another user", OwnedByNobody(""),
                         "Key directory @ belongs to uid 65534, not to this user (uid 0)", 0});
    }
    ExpectRefusals(cases);
}

TEST(ReadKeyMaterial, OpensOnlyRegularFilesWithoutFollowingLinksOrBlocking) {
    const std::string limit = std::to_string(kKeyFileLimitBytes);
    ExpectRefusals({
        // Opened for reading without O_NONBLOCK, a FIFO with no writer would block for ever.
        {"public key is a FIFO",
         [](const std::string& d) {
             ::unlink((d + "/public-key.pem").c_str());
             ASSERT_EQ(::mkfifo((d + "/public-key.pem").c_str(), 0644), 0);
         },
         "Key file is not a regular file: @/public-key.pem", 3},
        {"AES key is a link to a good file",
         [](const std::string& d) {
             ::rename((d + "/aes-key.b64").c_str(), (d + "/real-aes-key").c_str());
             ASSERT_EQ(::symlink("real-aes-key", (d + "/aes-key.b64").c_str()), 0);
         },
         "Key file is a symbolic link: @/aes-key.b64", 3},
        {"AES IV is a directory",
         [](const std::string& d) {
             ::unlink((d + "/aes-iv.b64").c_str());
             ASSERT_EQ(::mkdir((d + "/aes-iv.b64").c_str(), 0700), 0);
         },
         "Key file is not a regular file: @/aes-iv.b64", 3},
        {"public key one byte over the limit",
         [](const std::string& d) { Spit(d + "/public-key.pem", std::string(kKeyFileLimitBytes + 1, 'A')); },
         "Key file too large: @/public-key.pem (" + std::to_string(kKeyFileLimitBytes + 1) +
             " bytes, at most " + limit + ")",
         3},
        {"public key at the limit is read",
         [](const std::string& d) { Spit(d + "/public-key.pem", std::string(kKeyFileLimitBytes, 'A')); }, "",
         4},
        {"AES key only white space", [](const std::string& d) { Spit(d + "/aes-key.b64", " \n\n"); },
         "Key file is empty: @/aes-key.b64", 3},
    });
}

TEST(ReadKeyMaterial, RefusesKeyFormsOtherThanPkcs1) {
    const KeyMaterial& good = GeneratedMaterial(1024);
    const std::string& privatePem = good.privateKeyPem;
    const std::string expectPrivate =
        "; expected an unencrypted PKCS#1 RSA private key (BEGIN RSA PRIVATE KEY)";
    const std::string expectPublic = "; expected a PKCS#1 RSA public key (BEGIN RSA PUBLIC KEY)";
    struct Form {
        const char* what;
        std::string file;
        std::string text;
        std::string found;
        const std::string& expected;
    };
    const Form forms[] = {
        {"PKCS#8", "private-key.pem", ReencodePem(privatePem, false, "PrivateKeyInfo"),
         "a PKCS#8 private key (BEGIN PRIVATE KEY)", expectPrivate},
        {"encrypted PKCS#8", "private-key.pem", ReencodePem(privatePem, false, "PrivateKeyInfo", "secret"),
         "an encrypted PKCS#8 private key (BEGIN ENCRYPTED PRIVATE KEY)", expectPrivate},
        {"encrypted PKCS#1", "private-key.pem", ReencodePem(privatePem, false, "type-specific", "secret"),
         "an encrypted PKCS#1 RSA private key (BEGIN RSA PRIVATE KEY, Proc-Type: 4,ENCRYPTED)",
         expectPrivate},
        {"EC key", "private-key.pem", NewEcPrivateKeyPem(), "an EC private key (BEGIN EC PRIVATE KEY)",
         expectPrivate},
        {"public key in the private key's file", "private-key.pem", good.publicKeyPem,
         "a PKCS#1 RSA public key (BEGIN RSA PUBLIC KEY)", expectPrivate},
        {"SubjectPublicKeyInfo", "public-key.pem", ReencodePem(privatePem, true, "SubjectPublicKeyInfo"),
         "a SubjectPublicKeyInfo public key (BEGIN PUBLIC KEY)", expectPublic},
        {"private key in the public key's file", "public-key.pem", privatePem,
         "a PKCS#1 RSA private key (BEGIN RSA PRIVATE KEY)", expectPublic},
        {"some other PEM block", "public-key.pem", "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----",
         "a PEM block of another kind (BEGIN X509 CRL)", expectPublic},
    };
    std::vector<RefusalCase> cases;
    for (const Form& f : forms) {
        cases.push_back({f.what, [&f](const std::string& d) { Spit(d + "/" + f.file, f.text); },
                         "Key file @/" + f.file + " holds " + f.found + f.expected, 3});
    }
    ExpectRefusals(cases);
}

TEST(CheckKeyMaterial, NamesTheFileOfTheFirstFailure) {
    const KeyMaterial& good = GeneratedMaterial(1024);
    const std::string privateBody = good.privateKeyPem.substr(0, good.privateKeyPem.find("-----END"));
    auto aesItem = [&good](size_t length) { return EncryptItem(good.publicKeyPem, Bytes(length, 7)); };
    struct Case {
        const char* what;
        std::function<void(KeyMaterial&)> change;
        std::string error;
    };
    const std::string privateFile = "Key file /keys/private-key.pem does not import: ";
    const Case cases[] = {
        {"complete", [](KeyMaterial&) {}, ""},
        {"no AES IV", [](KeyMaterial& m) { m.aesIvCipher.clear(); }, "Key material has no AES IV"},
        {"public key of another pair",
         [](KeyMaterial& m) { m.publicKeyPem = GeneratedMaterial(2048).publicKeyPem; },
         "Key files /keys/private-key.pem and /keys/public-key.pem are not one key pair"},
        // The AES items cannot be decrypted without the private key; the private key is named.
        {"private key not PEM", [](KeyMaterial& m) { m.privateKeyPem = "x"; },
         privateFile + "Failed to import private key: Failed to parse key"},
        {"private key cut short after a line",
         [&](KeyMaterial& m) {
             const size_t cut = privateBody.rfind('\n', privateBody.size() / 2);
             m.privateKeyPem = privateBody.substr(0, cut + 1) + "-----END RSA PRIVATE KEY-----";
         },
         privateFile +
             "Failed to import private key: Failed to decode blob: 0x80093102: ASN1 unexpected end of data."},
        {"private key encrypted",
         [](KeyMaterial& m) { m.privateKeyPem = ReencodePem(m.privateKeyPem, false, "type-specific", "pw"); },
         privateFile + "Failed to import private key: Failed to parse key"},
        {"public key in place of the private key", [](KeyMaterial& m) { m.privateKeyPem = m.publicKeyPem; },
         privateFile +
             "Failed to import private key: Failed to decode blob: 0x8009310b: ASN1 bad tag value met."},
        {"public key not PEM", [](KeyMaterial& m) { m.publicKeyPem = "y"; },
         "Key file /keys/public-key.pem does not import: Failed to import public key: Failed to parse key"},
        {"AES key of one byte", [&](KeyMaterial& m) { m.aesKeyCipher = aesItem(1); },
         "Key file /keys/aes-key.b64 does not import: Failed to import AES key: the AES key decrypts to 1 "
         "byte, "
         "not 32"},
        {"AES IV of 8 bytes", [&](KeyMaterial& m) { m.aesIvCipher = aesItem(8); },
         "Key file /keys/aes-iv.b64 does not import: Failed to import AES key: the AES IV decrypts to 8 "
         "bytes, "
         "not 16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeyMaterial m = good;
        m.directory = "/keys";
        c.change(m);
        std::string error;
        EXPECT_EQ(CheckKeyMaterial(m, &error), c.error.empty());
        EXPECT_EQ(error, c.error);
    }
}

// The messages of the records `log` holds, in order.
std::vector<std::string> Messages(const QvTest::LogCapture& log, log4cplus::LogLevel level) {
    std::vector<std::string> messages;
    for (const auto& r : log.Records()) {
        EXPECT_EQ(r.level, level) << r.message;
        messages.push_back(r.message);
    }
    return messages;
}

TEST(CryptorFromKeyDirectory, MissingFilesAreLoggedOnceAndTheCryptorStillWorks) {
    const KeyMaterial& good = GeneratedMaterial(1024);
    const std::string dir = WriteKeyDirectory(good, "partial");
    ::unlink((dir + "/aes-key.b64").c_str());
    ::unlink((dir + "/aes-iv.b64").c_str());

    QvTest::LogCapture log;
    auto cryptor = CreateCryptorFromKeyDirectory(dir);
    ASSERT_TRUE(cryptor);
    EXPECT_EQ(Messages(log, log4cplus::ERROR_LOG_LEVEL),
              (std::vector<std::string>{"Key file missing: " + dir + "/aes-key.b64",
                                        "Key file missing: " + dir + "/aes-iv.b64"}));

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

    QvTest::LogCapture log;
    auto cryptor = CreateCryptorFromKeyDirectory(dir);
    ASSERT_TRUE(cryptor);
    // The first failure, naming its file, not the AES import that failed because of it.
    EXPECT_EQ(Messages(log, log4cplus::ERROR_LOG_LEVEL),
              std::vector<std::string>{"Key file " + dir +
                                       "/private-key.pem does not import: Failed to import private key: "
                                       "Failed to parse key"});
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
    ASSERT_TRUE(ReadKeyMaterial(dir, &m, nullptr));
    std::string error;
    EXPECT_TRUE(CheckKeyMaterial(m, &error)) << error;
    EXPECT_EQ(m.aesKeyCipher.size(), 172u);
    EXPECT_EQ(RunKeygen("'" + dir + "'"), 1);  // never replaces key files
    EXPECT_EQ(RunKeygen("'" + dir + "-x' --bits 4096"), 2);
    EXPECT_EQ(RunKeygen(""), 2);
    EXPECT_EQ(RunKeygen("--help"), 0);
}

}  // namespace
