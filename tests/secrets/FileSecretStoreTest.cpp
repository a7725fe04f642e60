// The encrypted file store: entries kept apart and across a restart, private files, refusal of
// files that others can reach or that are links, damaged or changed files refused while open and
// moved aside at the next open, a failed write that leaves the previous file (each failing file
// call in turn, and a real full disk), a write whose folder cannot be synced, and the leftovers of
// an interrupted write.
#include "FaultyFileSystem.h"
#include "SmallFileSystem.h"
#include "TestEnvironment.h"

#include "webservices/oidc/secrets/FileSecretStore.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace Quorvane::Secrets;
namespace fs = std::filesystem;

namespace {

// Takes the whole file as bytes. A file that is missing or cannot be opened comes back as an empty
// string, just like an empty file, so a comparison with "" does not prove that the file exists.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Rewrites the file in place: an existing file keeps its mode and owner, and a new one gets the
// mode the umask leaves. The stream is a temporary that is flushed and closed at the end of the
// statement, so the next statement already sees the bytes.
void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Uses lstat, so a link is described itself and not its target. The mask 07777 keeps the set-id
// and sticky bits, so a comparison with 0600 also fails when one of those is set. When lstat fails
// the test is marked failed and 0 comes back.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Distinctive text, because tests search the sealed file and the error messages for it.
const std::string kSecret = "rt-9f8e7d6c5b4a-secret";

// Public, so that the tables' lambdas can spoil the fixture's files.
class FileSecretStoreTest : public ::testing::Test {
public:
    // Besides the framework's call before each test, the table tests call this again for each
    // case, to point both paths at a new root. The state folder is deliberately not created here:
    // the store has to make it and its parent, whose modes a test below checks. The key folder
    // exists beforehand with mode 0700, set explicitly since the umask also shapes what
    // create_directories makes.
    void SetUp() override {
        const std::string root = QvTest::MakeTempDir("secrets");
        stateDir = root + "/state/qvsso";
        keyDir = root + "/keys";
        fs::create_directories(keyDir);
        fs::permissions(keyDir, fs::perms::owner_all);
    }

    // Goes through the store's default file system. Each call gives a separate store over the same
    // two folders, so calling it after releasing an earlier store stands for a restart.
    std::unique_ptr<FileSecretStore> Open(std::string* error = nullptr) {
        std::string ignored;
        return FileSecretStore::Open(stateDir, keyDir, error ? error : &ignored);
    }

    // A store holding one entry, kSecret under `alice`.
    std::unique_ptr<FileSecretStore> OpenWithOneEntry() {
        // EXPECT and not ASSERT, since a failing ASSERT returns without a value and does not
        // compile in a function that returns one. Callers therefore check the returned pointer
        // themselves; when only the Store fails, the pointer is still set but the test is already
        // marked failed.
        std::string error;
        auto store = Open(&error);
        EXPECT_TRUE(store) << error;
        if (store) {
            EXPECT_TRUE(store->Store(alice, kSecret, &error)) << error;
        }
        return store;
    }

    std::string FilePath() const { return stateDir + "/" + FileSecretStore::kFileName; }
    std::string KeyPath() const { return keyDir + "/" + FileSecretStore::kKeyFileName; }

    std::string stateDir;
    std::string keyDir;
    // The fields are service, issuer and subject, in that order.
    const SecretAttributes alice{"refresh-token", "https://id.example.test", "alice"};
};

TEST_F(FileSecretStoreTest, KeepsEntriesApartAndAcrossARestart) {
    std::string error;
    auto store = Open(&error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(store->Name(), "file");
    EXPECT_EQ(store->Location(), FilePath());

    // The length is given because the text holds NUL bytes: 3 control bytes, a space, "secret", a
    // NUL and "tail" make 3 + 1 + 6 + 1 + 4 = 15. Without it the string would end at the first NUL
    // and be empty.
    const std::string binary("\0\x01\xff secret\0tail", 15);
    struct Entry {
        SecretAttributes attributes;
        std::string secret;
    };
    // The second and third entries each differ from alice's in a single field, the subject or the
    // issuer, so a lookup that ignored either would return the wrong secret. The last has an empty
    // issuer, subject and secret: empty fields are allowed there, and an empty secret must still
    // be found.
    const std::vector<Entry> entries = {
        {alice, "first"},
        {{"refresh-token", "https://id.example.test", "bob"}, "bob's"},
        {{"refresh-token", "https://other.example.test", "alice"}, "other issuer"},
        {{"client-secret", "https://id.example.test", ""}, binary},
        {{"client-secret", "", ""}, ""},
    };
    for (const Entry& entry : entries)
        ASSERT_TRUE(store->Store(entry.attributes, entry.secret, &error)) << error;
    ASSERT_TRUE(store->Store(alice, kSecret, &error)) << error;  // replaces "first"
    const SecretAttributes absent{"refresh-token", "https://id.example.test", "carol"};
    // Clearing an entry that was never stored counts as success.
    EXPECT_TRUE(store->Clear(absent, &error)) << error;
    ASSERT_TRUE(store->Clear(entries[1].attributes, &error)) << error;

    // Read after all the changes above, so it is the file's final content. The search covers a
    // secret and a subject, as the attributes are sealed along with the secrets.
    const std::string sealed = ReadAll(FilePath());
    EXPECT_EQ(sealed.find(kSecret), std::string::npos) << "the file holds a secret in the clear";
    EXPECT_EQ(sealed.find("other issuer"), std::string::npos);
    EXPECT_EQ(sealed.find("alice"), std::string::npos) << "the file shows whose secrets it holds";

    // Releasing the store first makes the lookups below depend on what reached the file, not on
    // anything this object holds in memory.
    store.reset();
    auto reopened = Open(&error);
    ASSERT_TRUE(reopened) << error;
    struct Expected {
        SecretAttributes attributes;
        LookupResult result;
        std::string secret;
    };
    const std::vector<Expected> expected = {
        {alice, LookupResult::kFound, kSecret},
        {entries[1].attributes, LookupResult::kNotFound, ""},
        {entries[2].attributes, LookupResult::kFound, "other issuer"},
        {entries[3].attributes, LookupResult::kFound, binary},
        {entries[4].attributes, LookupResult::kFound, ""},
        {absent, LookupResult::kNotFound, ""},
    };
    for (const Expected& e : expected) {
        // Filled beforehand so that a lookup that leaves the output untouched is noticed: for
        // kNotFound the string must come back empty.
        std::string secret = "stale";
        EXPECT_EQ(reopened->Lookup(e.attributes, &secret, &error), e.result)
            << e.attributes.subject << ": " << error;
        EXPECT_EQ(secret, e.secret) << e.attributes.service << "/" << e.attributes.issuer << "/"
                                    << e.attributes.subject;
    }
}

TEST_F(FileSecretStoreTest, RefusesEntriesBeyondItsLimits) {
    auto store = OpenWithOneEntry();
    ASSERT_TRUE(store);
    std::string error;
    // Three separate refusals: an empty service, an issuer of 5000 characters, and a secret of 65
    // KiB, one KiB above the size the loop below stores. An empty issuer or subject is not
    // refused, as the loop's own entries show.
    EXPECT_FALSE(store->Store({"", "https://id.example.test", "alice"}, kSecret, &error));
    EXPECT_NE(error.find("service"), std::string::npos) << error;
    EXPECT_FALSE(store->Store({"refresh-token", std::string(5000, 'i'), "alice"}, kSecret, &error));
    EXPECT_FALSE(store->Store(alice, std::string(65 * 1024, 's'), &error));

    // Sixteen secrets of 64 KiB do not fit in the file's megabyte with their framing.
    bool refused = false;
    // The number as subject makes each round a new entry; with one fixed subject each store would
    // replace the last and the file would not grow. 16 x 64 KiB is exactly 1,048,576 bytes before
    // framing and alice's entry, so the refusal is due by the sixteenth round. Stopping there
    // keeps its message in error for the check below.
    for (int i = 0; i < 17 && !refused; ++i)
        refused = !store->Store({"big", "", std::to_string(i)}, std::string(64 * 1024, 'x'), &error);
    EXPECT_TRUE(refused);
    EXPECT_NE(error.find("would grow beyond"), std::string::npos) << error;

    // The refusals above must not have disturbed the entry stored before them, seen through the
    // same open store.
    std::string secret;
    EXPECT_EQ(store->Lookup(alice, &secret, &error), LookupResult::kFound) << error;
    EXPECT_EQ(secret, kSecret);
}

TEST_F(FileSecretStoreTest, CreatesPrivateFilesAndAKeyOfRandomBytes) {
    // The returned store is a temporary and is gone after this statement; the checks below look at
    // the files it left.
    ASSERT_TRUE(OpenWithOneEntry());
    EXPECT_EQ(ModeOf(stateDir), 0700u);
    // The parent did not exist either, so it too was made by the store and must be as private as
    // the folder itself.
    EXPECT_EQ(ModeOf(fs::path(stateDir).parent_path().string()), 0700u);
    EXPECT_EQ(ModeOf(FilePath()), 0600u);
    EXPECT_EQ(ModeOf(KeyPath()), 0600u);
    const std::string key = ReadAll(KeyPath());
    // The key file holds the raw 32 bytes of an AES-256 key, with no encoding or line end.
    EXPECT_EQ(key.size(), 32u);
    EXPECT_NE(key, std::string(32, '\0'));

    // Another store elsewhere gets another key.
    const std::string otherKeys = QvTest::MakeTempDir("other-keys");
    std::string error;
    ASSERT_TRUE(FileSecretStore::Open(QvTest::MakeTempDir("other-state") + "/qvsso", otherKeys, &error))
        << error;
    EXPECT_NE(ReadAll(otherKeys + "/" + FileSecretStore::kKeyFileName), key);
}

TEST_F(FileSecretStoreTest, RefusesFilesThatOthersCanReachOrThatAreLinks) {
    // Each case changes one thing about a good set of files through spoil, which gets the fixture
    // as an argument, and names a part of the message that the refusal must contain.
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void(FileSecretStoreTest&)> spoil;
        const char* expected;
    };
    // Has to agree with the uid spelled out in the expected message of the "file of another user"
    // case.
    const uid_t nobody = 65534;
    // The modes each grant something beyond the owner: 0750 leaves 050 for the group, 0604 leaves
    // 04 for others, 0640 leaves 040 for the group. The key folder has its own wording, about
    // being changed, and its case uses 0777. The mode cases also run as root, whom permission bits
    // do not stop, so there the refusal can only come from looking at the mode.
    const std::vector<Case> cases = {
        {"folder open to the group", false, [](FileSecretStoreTest& t) { ::chmod(t.stateDir.c_str(), 0750); },
         "is accessible by group or others (mode 0750)"},
        {"file readable by others", false,
         [](FileSecretStoreTest& t) { ::chmod(t.FilePath().c_str(), 0604); },
         "is accessible by group or others"},
        {"key readable by the group", false,
         [](FileSecretStoreTest& t) { ::chmod(t.KeyPath().c_str(), 0640); },
         "is accessible by group or others"},
        {"key folder writable by others", false,
         [](FileSecretStoreTest& t) { ::chmod(t.keyDir.c_str(), 0777); },
         "may be changed by group or others"},
        {"file is a link", false,
         [](FileSecretStoreTest& t) {
             // The link points at the intact file, still private and owned by the same user, so
             // the refusal can be due only to the link and not to missing or damaged content.
             fs::rename(t.FilePath(), t.FilePath() + ".real");
             fs::create_symlink(t.FilePath() + ".real", t.FilePath());
         },
         "is a link"},
        {"key is a link", false,
         [](FileSecretStoreTest& t) {
             fs::rename(t.KeyPath(), t.KeyPath() + ".real");
             fs::create_symlink(t.KeyPath() + ".real", t.KeyPath());
         },
         "is a link"},
        {"folder is a link", false,
         [](FileSecretStoreTest& t) {
             fs::rename(t.stateDir, t.stateDir + ".real");
             fs::create_directory_symlink(t.stateDir + ".real", t.stateDir);
         },
         "is a link or not a folder"},
        {"file is a FIFO", false,
         [](FileSecretStoreTest& t) {
             // mkfifo fails if the name exists, hence the removal. Opening a FIFO for reading
             // waits for a writer unless the open is non-blocking, so a store that opened it
             // plainly would hang this test instead of failing it.
             fs::remove(t.FilePath());
             ::mkfifo(t.FilePath().c_str(), 0600);
         },
         "is not a regular file"},
        {"file of another user", true,
         [nobody](FileSecretStoreTest& t) { ::chown(t.FilePath().c_str(), nobody, nobody); },
         "belongs to another user (uid 65534)"},
        {"key of another user", true,
         [nobody](FileSecretStoreTest& t) { ::chown(t.KeyPath().c_str(), nobody, nobody); },
         "belongs to another user"},
        {"folder of another user", true,
         [nobody](FileSecretStoreTest& t) { ::chown(t.stateDir.c_str(), nobody, nobody); },
         "belongs to another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0)
            continue;  // giving a file to another user needs root
        // New folders for each case, so nothing spoiled by an earlier one carries over.
        SetUp();
        auto store = OpenWithOneEntry();
        ASSERT_TRUE(store);
        // The files are spoiled after the store has opened them, so the first checks below show
        // that each operation looks at the files again and does not rely on what Open() found.
        c.spoil(*this);

        std::string error;
        std::string secret = "stale";
        EXPECT_EQ(store->Lookup(alice, &secret, &error), LookupResult::kError);
        // An error must clear the output as well, so that a caller who ignores the result does not
        // go on with an old value.
        EXPECT_EQ(secret, "");
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        EXPECT_FALSE(store->Store(alice, "replacement", &error));
        EXPECT_FALSE(store->Clear(alice, &error));
        // A new store meets the same files and must refuse them with the same reason; none of
        // these cases is resolved by moving the file aside.
        EXPECT_FALSE(Open(&error));
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        EXPECT_EQ(error.find(kSecret), std::string::npos);
    }
}

// AES-256-GCM in the file's layout, written here on purpose apart from the store's own code.
std::string SealForTest(const std::string& key, const std::string& plain) {
    // The layout is an 8-byte magic, a 12-byte nonce, the ciphertext and a 16-byte tag: 36 bytes
    // around the content, so a 4-byte content gives a 40-byte file. The cases below use it to
    // build files that decrypt properly but hold malformed content.
    std::string out = "QVSSOSE1";
    unsigned char nonce[12];
    RAND_bytes(nonce, sizeof nonce);
    out.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
    // GCM ciphertext is as long as the plaintext; the 16 extra bytes at the end receive the tag.
    std::string cipher(plain.size() + 16, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    auto* c = reinterpret_cast<unsigned char*>(&cipher[0]);
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       nonce);
    // With a null output, the bytes are authenticated but not encrypted. These are the first 8
    // bytes of out, the magic without the nonce, and they must go in before any plaintext.
    EVP_EncryptUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(out.data()), 8);
    EVP_EncryptUpdate(ctx, c, &length, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    // For GCM this writes no more bytes, but it completes the tag and so has to precede reading
    // it. It also sets length to 0, which is why the tag's place is taken from plain.size().
    EVP_EncryptFinal_ex(ctx, c + length, &length);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, c + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    return out + cipher;
}

// The files of the state folder whose names start with secrets.enc.unreadable-.
std::vector<std::string> SetAsideFiles(const std::string& stateDir) {
    std::vector<std::string> found;
    // Directory order is unspecified, so callers either expect a single file or sort what they
    // read.
    for (const auto& entry : fs::directory_iterator(stateDir)) {
        if (entry.path().filename().string().rfind(std::string(FileSecretStore::kFileName) + ".unreadable-", 0) == 0)
            found.push_back(entry.path().string());
    }
    return found;
}

// A file that does not open under the key: the open store refuses it and leaves it as it is; the
// next Open() (a new run) moves it aside unchanged and starts empty. A damaged key is refused by
// name and moves nothing.
TEST_F(FileSecretStoreTest, AnUnreadableFileIsRefusedWhileOpenAndMovedAsideAtTheNextOpen) {
    struct Case {
        const char* name;
        // A case either edits the bytes in *file, which the loop then writes back, or changes the
        // key on disk and leaves *file alone.
        std::function<void(FileSecretStoreTest&, std::string* file)>
            spoil;  // changes the file's bytes or the key
        const char* expected;
        // False only for the key of the wrong length: there Open() fails and the secrets file
        // stays in place, since it may still open once the right key is back.
        bool movedAside;
    };
    // Cut to 30 bytes, the file is shorter than the 36 of magic, nonce and tag. With one byte
    // more, the last 16 bytes are no longer the tag that was written. The last three cases are
    // sealed under the real key, so they pass decryption and fail on content: a count of
    // 4294967295 with nothing after it; one entry whose first field claims 0xfffffff0 bytes where
    // 3 follow; and a count of 0 followed by a fifth, surplus byte.
    const std::vector<Case> cases = {
        {"a flipped bit in the middle",
         [](FileSecretStoreTest&, std::string* f) { (*f)[f->size() / 2] ^= 0x04; }, "does not decrypt", true},
        {"a changed tag", [](FileSecretStoreTest&, std::string* f) { f->back() ^= 0x01; },
         "does not decrypt", true},
        {"a changed magic", [](FileSecretStoreTest&, std::string* f) { (*f)[7] = '2'; },
         "not a secrets file", true},
        {"cut short", [](FileSecretStoreTest&, std::string* f) { f->resize(30); }, "not a secrets file", true},
        {"empty", [](FileSecretStoreTest&, std::string* f) { f->clear(); }, "not a secrets file", true},
        {"one byte more", [](FileSecretStoreTest&, std::string* f) { f->push_back('x'); },
         "does not decrypt", true},
        {"another key",
         [](FileSecretStoreTest& t, std::string*) { WriteAll(t.KeyPath(), std::string(32, 'k')); },
         "does not decrypt", true},
        {"the key missing", [](FileSecretStoreTest& t, std::string*) { fs::remove(t.KeyPath()); }, "is missing",
         true},
        {"a short key",
         [](FileSecretStoreTest& t, std::string*) { WriteAll(t.KeyPath(), std::string(31, 'k')); },
         "is not 32 bytes long", false},
        {"an entry count beyond the content",
         [](FileSecretStoreTest& t, std::string* f) {
             *f = SealForTest(ReadAll(t.KeyPath()), "\xff\xff\xff\xff");
         },
         "malformed", true},
        {"a field longer than the content",
         [](FileSecretStoreTest& t, std::string* f) {
             *f = SealForTest(ReadAll(t.KeyPath()), std::string("\0\0\0\1\xff\xff\xff\xf0", 8) + "abc");
         },
         "malformed", true},
        {"bytes after the last entry",
         [](FileSecretStoreTest& t, std::string* f) {
             *f = SealForTest(ReadAll(t.KeyPath()), std::string(5, '\0'));
         },
         "malformed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto store = OpenWithOneEntry();
        ASSERT_TRUE(store);
        std::string file = ReadAll(FilePath());
        c.spoil(*this, &file);
        // Writing in place keeps mode 0600. A file replaced with a wider mode would be refused for
        // its mode, before the reason under test.
        WriteAll(FilePath(), file);

        std::string error;
        std::string secret;
        EXPECT_EQ(store->Lookup(alice, &secret, &error), LookupResult::kError);
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        // Which file is named depends on the case: key problems concern the key's path, the rest
        // the secrets file.
        EXPECT_TRUE(error.find(FilePath()) != std::string::npos || error.find(KeyPath()) != std::string::npos)
            << "the error names neither file: " << error;
        EXPECT_FALSE(store->Store({"client-secret", "", ""}, "new", &error));
        EXPECT_FALSE(store->Clear(alice, &error));
        EXPECT_EQ(ReadAll(FilePath()), file) << "a refused file must stay as it was while the store is open";
        // Ends the run that refused the file; only a new Open() may move it.
        store.reset();

        error.clear();
        auto reopened = Open(&error);
        if (!c.movedAside) {
            EXPECT_FALSE(reopened);
            EXPECT_NE(error.find(c.expected), std::string::npos) << error;
            EXPECT_EQ(ReadAll(FilePath()), file);
            EXPECT_TRUE(SetAsideFiles(stateDir).empty());
            continue;
        }
        ASSERT_TRUE(reopened) << error;
        const std::vector<std::string> aside = SetAsideFiles(stateDir);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(ReadAll(aside[0]), file) << "the file moved aside is kept as it was";
        EXPECT_EQ(ModeOf(aside[0]), 0600u);
        // The line an operator gets must be enough to act on: the file, the key, where the old
        // file went and why.
        const std::string& line = reopened->SetAside();
        for (const std::string& part : {FilePath(), KeyPath(), aside[0], std::string(c.expected)})
            EXPECT_NE(line.find(part), std::string::npos) << "\"" << part << "\" missing in: " << line;
        // The reopened store starts empty but is fully usable, even where the key was missing.
        EXPECT_EQ(reopened->Lookup(alice, &secret, &error), LookupResult::kNotFound) << error;
        ASSERT_TRUE(reopened->Store(alice, "fresh", &error)) << error;
        reopened.reset();
        // A third run finds a file it can read, so it reports nothing set aside and the count of
        // moved files stays at one.
        auto third = Open(&error);
        ASSERT_TRUE(third) << error;
        EXPECT_TRUE(third->SetAside().empty()) << third->SetAside();
        EXPECT_EQ(third->Lookup(alice, &secret, &error), LookupResult::kFound) << error;
        EXPECT_EQ(secret, "fresh");
        EXPECT_EQ(SetAsideFiles(stateDir).size(), 1u);
    }
}

// Starts in quick succession (often within one second) each keep the file they moved aside.
TEST_F(FileSecretStoreTest, EveryFileMovedAsideIsKept) {
    ASSERT_TRUE(OpenWithOneEntry());
    const std::vector<std::string> written = {"first", "second", "third"};
    for (const std::string& bytes : written) {
        WriteAll(FilePath(), bytes);
        // The previous round's Open() moved the file away, so WriteAll may have created a new one
        // with the umask's mode, such as 0644. That would be refused as readable by others instead
        // of being moved aside.
        fs::permissions(FilePath(), fs::perms::owner_read | fs::perms::owner_write);
        std::string error;
        // The store is released within the statement, so each round is a run of its own.
        ASSERT_TRUE(Open(&error)) << error;
    }
    std::vector<std::string> contents;
    for (const std::string& path : SetAsideFiles(stateDir))
        contents.push_back(ReadAll(path));
    // The names in written are already in alphabetical order, so sorting the contents is enough to
    // compare them, whatever order the directory gave.
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, written);
}

TEST_F(FileSecretStoreTest, RemovesTheLeftoversOfAnInterruptedWriteWhenOpening) {
    ASSERT_TRUE(OpenWithOneEntry());
    // The first two have a store file's name, ".tmp." and six letters or digits, and must go. The
    // third has the right beginning but a suffix of another form, and the fourth the right suffix
    // after a foreign name; both must stay, so neither part alone is enough to have a file
    // removed.
    const std::string leftover = FilePath() + ".tmp.Ab12Cd";
    const std::string keyLeftover = KeyPath() + ".tmp.Zz09Yy";
    const std::string unrelated = FilePath() + ".tmp.keep-me";
    const std::string notOurs = keyDir + "/aes-key.b64.tmp.Ab12Cd";
    for (const std::string& path : {leftover, keyLeftover, unrelated, notOurs})
        WriteAll(path, "partial");

    std::string error;
    ASSERT_TRUE(Open(&error)) << error;
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_FALSE(fs::exists(keyLeftover));
    EXPECT_TRUE(fs::exists(unrelated));
    EXPECT_TRUE(fs::exists(notOurs));
}

TEST_F(FileSecretStoreTest, AWriteOnAFullDiskFailsAndLeavesThePreviousFile) {
    // Declared before the stores, so it is destroyed after them and they never outlive the disk
    // they work on.
    QvTest::SmallFileSystem disk(QvTest::MakeTempDir("full-disk"));
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Reason();
    // Only the state folder moves to the small disk; the key stays in the fixture's key folder, so
    // filling the disk affects the secrets file alone.
    stateDir = disk.Path() + "/qvsso";
    auto store = OpenWithOneEntry();
    ASSERT_TRUE(store);
    const std::string before = ReadAll(FilePath());

    disk.Fill();
    std::string error;
    const SecretAttributes bob{"refresh-token", "https://id.example.test", "bob"};
    // 48 KiB is below the 64 KiB that the store accepts for one secret, so the refusal comes from
    // the disk and not from the store's own limits.
    EXPECT_FALSE(store->Store(bob, std::string(48 * 1024, 'b'), &error));
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    EXPECT_NE(error.find(FilePath()), std::string::npos) << error;
    EXPECT_EQ(ReadAll(FilePath()), before);
    // The unfinished temporary file has to be removed at once, not left for the next Open() to
    // sweep.
    for (const auto& entry : fs::directory_iterator(stateDir))
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();

    auto reopened = Open(&error);
    ASSERT_TRUE(reopened) << error;
    std::string secret;
    EXPECT_EQ(reopened->Lookup(alice, &secret, &error), LookupResult::kFound) << error;
    EXPECT_EQ(secret, kSecret);
    EXPECT_EQ(reopened->Lookup(bob, &secret, &error), LookupResult::kNotFound) << error;
}

using Call = SecretsTest::FaultyFileSystem::Call;

// Looks for ".tmp." anywhere in a name, so it serves for the state folder and the key folder
// alike. It does not go into subfolders.
bool HasTemporaries(const std::string& folder) {
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().find(".tmp.") != std::string::npos)
            return true;
    return false;
}

// Whichever step of the write fails, the store reports it with its cause, keeps the previous file
// and leaves no temporary file.
TEST_F(FileSecretStoreTest, AFailingFileCallLeavesThePreviousFile) {
    // Each error is one the system can give at that step, and its text is expected in the message.
    // The folder's sync is left out because its failure has another outcome, tested next.
    const struct {
        Call call;
        int err;
    } cases[] = {
        {Call::kOpen, EMFILE}, {Call::kWrite, ENOSPC}, {Call::kSyncFile, EIO},
        {Call::kClose, EDQUOT}, {Call::kRename, EROFS},
    };
    const SecretAttributes bob{"refresh-token", "https://id.example.test", "bob"};
    for (const auto& c : cases) {
        SetUp();
        // The store goes on using this object after Open(), so it is declared first and destroyed
        // last.
        SecretsTest::FaultyFileSystem files;
        std::string error;
        auto store = FileSecretStore::Open(stateDir, keyDir, &error, files);
        ASSERT_TRUE(store) << error;
        // This write succeeds and provides the previous file that the failing one must leave
        // alone.
        ASSERT_TRUE(store->Store(alice, kSecret, &error)) << error;
        const std::string before = ReadAll(FilePath());

        // Planned only now, because Open() and the first Store() make calls of the same kinds and
        // would use up the single failure. The plan is dropped once it has struck, so the lookups
        // below run undisturbed.
        files.Fail(c.call, c.err);
        error.clear();
        EXPECT_FALSE(store->Store(bob, "other", &error)) << std::strerror(c.err);
        EXPECT_EQ(error, "Cannot write the secrets file " + FilePath() + ": " + std::strerror(c.err));
        EXPECT_EQ(ReadAll(FilePath()), before) << std::strerror(c.err);
        EXPECT_FALSE(HasTemporaries(stateDir)) << std::strerror(c.err);
        std::string secret;
        // The open store must not have kept bob's entry in memory either: what it answers has to
        // match the file.
        EXPECT_EQ(store->Lookup(bob, &secret, &error), LookupResult::kNotFound) << error;
        EXPECT_EQ(store->Lookup(alice, &secret, &error), LookupResult::kFound) << error;
    }
}

// The rename took effect before the folder's sync failed: the file holds the new entry, so the
// store reports success, with a warning that the change may not survive a crash.
TEST_F(FileSecretStoreTest, AWriteWhoseFolderCannotBeSyncedIsKeptWithAWarning) {
    SecretsTest::FaultyFileSystem files;
    std::string error;
    auto store = FileSecretStore::Open(stateDir, keyDir, &error, files);
    ASSERT_TRUE(store) << error;
    // Set after Open(), so that the single failure is left for the Store() below.
    files.Fail(Call::kSyncFolder, EIO);
    // Success with a non-empty error: the text is a warning here, so callers must go by the
    // returned value and not by whether error is empty.
    EXPECT_TRUE(store->Store(alice, kSecret, &error));
    EXPECT_EQ(error, "Secrets file " + FilePath() +
                         " was written, but its folder cannot be synced (Input/output error): the change may be "
                         "lost if the system stops now");

    // Reads through the system's own calls, to show that the entry really is in the file.
    auto reopened = Open(&error);
    ASSERT_TRUE(reopened) << error;
    std::string secret;
    EXPECT_EQ(reopened->Lookup(alice, &secret, &error), LookupResult::kFound) << error;
    EXPECT_EQ(secret, kSecret);
}

// A key that cannot be put in place leaves no temporary key file, and the next start makes one.
TEST_F(FileSecretStoreTest, AKeyThatCannotBeCreatedLeavesNothingBehind) {
    SecretsTest::FaultyFileSystem files;
    // Planned before Open(), since that is where the key is created. The key gets its final name
    // by a link, which fails if the name is taken, where a rename would replace an existing key.
    files.Fail(Call::kLink, EIO);
    std::string error;
    EXPECT_FALSE(FileSecretStore::Open(stateDir, keyDir, &error, files));
    EXPECT_EQ(error, "Cannot create the secrets key " + KeyPath() + ": Input/output error");
    EXPECT_FALSE(HasTemporaries(keyDir));
    EXPECT_FALSE(fs::exists(KeyPath()));
    // Uses the system's calls, and succeeds only if the failed attempt left nothing that stands in
    // the way.
    EXPECT_TRUE(Open(&error)) << error;
}

}  // namespace
