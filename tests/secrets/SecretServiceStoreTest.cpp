// The Secret Service store against a real keyring daemon on a private session bus. It runs only
// inside scripts/with-keyring (which sets QVSSO_TEST_KEYRING), so that no test ever writes into
// a person's own keyring; elsewhere it skips.
#include "TestEnvironment.h"

#include "webservices/oidc/secrets/OpenSecretStore.h"
#include "webservices/oidc/secrets/SecretServiceStore.h"

#include <gtest/gtest.h>
// For the Secret Service's D-Bus form of a secret, which unlocking with a password needs.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using namespace Quorvane::Secrets;

namespace {

// Opens a fresh SecretServiceStore for each test on the one keyring that all tests of the process
// share. Entries therefore outlive a test, so each test that stores something clears it again, and
// the process id in the issuer keeps parallel processes apart.
class SecretServiceStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed assertion in SetUp keeps gtest from running the test body, so the
        // bodies can use store without checking it for null.
        if (!std::getenv("QVSSO_TEST_KEYRING"))
            GTEST_SKIP() << "needs a private keyring: run through scripts/with-keyring";
        std::string reason;
        store = SecretServiceStore::Open(10000, &reason);
        ASSERT_TRUE(store) << "scripts/with-keyring gave no usable keyring: " << reason;
    }

    // Unique per test process, so that tests sharing one keyring do not meet.
    const std::string issuer = "https://id.example.test/" + std::to_string(::getpid());
    std::unique_ptr<SecretServiceStore> store;
};

TEST_F(SecretServiceStoreTest, KeepsEntriesApartAndReplacesAndClearsThem) {
    EXPECT_EQ(store->Name(), "secret-service");
    // The explicit length is needed because the text starts with a zero byte and has another in
    // the middle; a plain C string would end up empty. The 14 bytes are three control or high
    // bytes, " token", a zero and "tail".
    const std::string binary("\0\x01\xff token\0tail", 14);
    const SecretAttributes alice{"refresh-token", issuer, "alice"};
    const SecretAttributes bob{"refresh-token", issuer, "bob"};
    // Never stored. It differs from alice only in the issuer, so finding nothing for it shows that
    // the issuer takes part in the match.
    const SecretAttributes other{"refresh-token", issuer + "/other", "alice"};
    const SecretAttributes client{"client-secret", issuer, ""};
    std::string error;
    ASSERT_TRUE(store->Store(alice, "first", &error)) << error;
    // Same attributes as the line before, so this must replace "first" and not add a second item;
    // the search further down counts them.
    ASSERT_TRUE(store->Store(alice, "second", &error)) << error;
    ASSERT_TRUE(store->Store(bob, "bob's", &error)) << error;
    ASSERT_TRUE(store->Store(client, binary, &error)) << error;
    ASSERT_TRUE(store->Clear(bob, &error)) << error;
    // Clearing an entry that is already gone counts as success.
    EXPECT_TRUE(store->Clear(bob, &error)) << error;

    struct Expected {
        SecretAttributes attributes;
        LookupResult result;
        std::string secret;
    };
    const std::vector<Expected> expected = {
        {alice, LookupResult::kFound, "second"},
        {bob, LookupResult::kNotFound, ""},
        {other, LookupResult::kNotFound, ""},
        {client, LookupResult::kFound, binary},
    };
    for (const Expected& e : expected) {
        // The old content shows that Lookup empties the output when it finds nothing: bob and
        // other expect an empty string, not "stale".
        std::string secret = "stale";
        EXPECT_EQ(store->Lookup(e.attributes, &secret, &error), e.result)
            << e.attributes.subject << ": " << error;
        EXPECT_EQ(secret, e.secret) << e.attributes.service << "/" << e.attributes.subject;
    }

    // One item for the replaced entry, under our schema, with a label a person can read.
    GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    // The table frees its keys and values with g_free, so each string goes in as a g_strdup copy.
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"xdg:schema", SecretServiceStore::kSchemaName},
                                                          {"service", "refresh-token"},
                                                          {"issuer", issuer},
                                                          {"subject", "alice"}})
        g_hash_table_insert(attributes, g_strdup(name.c_str()), g_strdup(value.c_str()));
    GError* e = nullptr;
    // Asks libsecret directly, past the store under test. No schema is passed, so the schema name
    // has to be among the attributes. SECRET_SEARCH_ALL matters: without it only one match is
    // returned, and a duplicate would go unseen.
    GList* items = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &e);
    g_hash_table_unref(attributes);
    ASSERT_EQ(e, nullptr) << e->message;
    ASSERT_EQ(g_list_length(items), 1u);
    gchar* label = secret_item_get_label(static_cast<SecretItem*>(items->data));
    EXPECT_EQ(std::string(label), "QvSSO refresh-token for alice at " + issuer);
    g_free(label);
    // The caller owns both the list and a reference to each item, so both are released.
    g_list_free_full(items, g_object_unref);

    ASSERT_TRUE(store->Clear(alice, &error)) << error;
    ASSERT_TRUE(store->Clear(client, &error)) << error;
}

TEST_F(SecretServiceStoreTest, AutoChoosesTheSecretService) {
    SecretStoreOptions options;
    // Gives the file store a harmless place in case auto picks it after all.
    options.stateDirectory = QvTest::MakeTempDir("unused-state") + "/qvsso";
    const OpenedSecretStore opened = OpenSecretStore(SecretStoreChoice::kAuto, options);
    ASSERT_TRUE(opened.store) << opened.error;
    EXPECT_EQ(opened.store->Name(), "secret-service");
    EXPECT_FALSE(opened.fellBack);
    EXPECT_EQ(opened.description, "Secrets are kept in the default keyring of the Secret Service");
}

// Locks the default collection through a connection of its own and unlocks it again at the end
// with the keyring's password (scripts/with-keyring unlocks it with "test"), through the
// keyring daemon's interface for that, since the standard one needs a person at a prompt.
class LockedKeyring {
public:
    LockedKeyring() {
        GError* e = nullptr;
        // Opens a separate service object instead of libsecret's shared one. The session is
        // requested here because the destructor needs it to encode the password.
        service =
            secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
        if (service)
            collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                          SECRET_COLLECTION_NONE, nullptr, &e);
        if (collection) {
            GList* objects = g_list_append(nullptr, collection);
            // The call returns how many objects it locked, so 1 means that the collection is
            // locked. If an earlier step failed, this is not reached and locked stays false, with
            // any error text in problem.
            locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &e) == 1;
            g_list_free(objects);
        }
        if (e)
            problem = e->message;
        g_clear_error(&e);
    }
    // Unlocks only what the constructor locked. As a destructor it also runs when an assertion
    // leaves the test early, so later tests do not meet a locked keyring.
    ~LockedKeyring() {
        if (locked) {
            SecretValue* password = secret_value_new("test", -1, "text/plain");
            GVariant* secret = secret_service_encode_dbus_secret(service, password);
            GError* e = nullptr;
            // The method name carries its interface because the proxy stands for the standard
            // service interface; GDBus splits the name at the last dot. In the format, @ inserts
            // the already built secret as it is.
            GVariant* answer = g_dbus_proxy_call_sync(
                G_DBUS_PROXY(service),
                "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface.UnlockWithMasterPassword",
                g_variant_new("(o@(oayays))", g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection)), secret),
                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
            // EXPECT and not ASSERT: ASSERT returns from the function, which a destructor does not
            // allow, and the objects below must still be released.
            EXPECT_TRUE(answer) << "the keyring stays locked: " << (e ? e->message : "");
            if (answer)
                g_variant_unref(answer);
            g_clear_error(&e);
            secret_value_unref(password);
        }
        if (collection)
            g_object_unref(collection);
        if (service)
            g_object_unref(service);
    }
    bool Locked() const { return locked; }
    const std::string& Problem() const { return problem; }

private:
    SecretService* service = nullptr;
    SecretCollection* collection = nullptr;
    bool locked = false;
    std::string problem;
};

TEST_F(SecretServiceStoreTest, ALockedKeyringThatDoesNotUnlockIsAnErrorNotAnEmptyStore) {
    const SecretAttributes alice{"refresh-token", issuer, "alice"};
    std::string error;
    ASSERT_TRUE(store->Store(alice, "kept", &error)) << error;
    {
        // Lives only in this block, so the keyring is unlocked again before the final lookup.
        LockedKeyring keyring;
        ASSERT_TRUE(keyring.Locked()) << keyring.Problem();
        // Nobody answers the unlock prompt here (no display): every operation fails and says why.
        const std::string locked =
            "The Secret Service cannot be used: the keyring is locked and was not unlocked";
        std::string secret = "stale";
        // The entry exists but cannot be read. Reporting kNotFound would make a caller believe
        // that no token was ever stored.
        EXPECT_EQ(store->Lookup(alice, &secret, &error), LookupResult::kError);
        EXPECT_EQ(error, locked);
        EXPECT_EQ(secret, "");
        EXPECT_FALSE(store->Store({"refresh-token", issuer, "bob"}, "new", &error));
        EXPECT_EQ(error, locked);
        EXPECT_FALSE(store->Clear(alice, &error));
        EXPECT_EQ(error, locked);

        std::string reason;
        // Opening a new store fails too, with a shorter reason of its own. Auto puts that reason
        // into its description when it falls back to the file.
        EXPECT_FALSE(SecretServiceStore::Open(10000, &reason));
        EXPECT_EQ(reason, "the default keyring is locked and was not unlocked");
        SecretStoreOptions options;
        options.stateDirectory = QvTest::MakeTempDir("locked-state") + "/qvsso";
        const OpenedSecretStore opened = OpenSecretStore(SecretStoreChoice::kAuto, options);
        ASSERT_TRUE(opened.store) << opened.error;
        EXPECT_EQ(opened.store->Name(), "file");
        EXPECT_NE(opened.description.find("no Secret Service is reachable (the default keyring is locked"),
                  std::string::npos)
            << opened.description;
    }
    std::string secret;
    // The store opened before the lock works again without being reopened, and "kept" shows that
    // the refused Clear removed nothing.
    EXPECT_EQ(store->Lookup(alice, &secret, &error), LookupResult::kFound) << error;
    EXPECT_EQ(secret, "kept");
    EXPECT_TRUE(store->Clear(alice, &error)) << error;
}

}  // namespace
