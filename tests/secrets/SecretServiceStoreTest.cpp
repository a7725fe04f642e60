// The Secret Service store against a real keyring daemon on a private session bus. It runs only
// inside scripts/with-keyring (which sets QVSSO_TEST_KEYRING), so that no test ever writes into
// a person's own keyring; elsewhere it skips.
#include "TestEnvironment.h"

#include "webservices/oidc/secrets/OpenSecretStore.h"
#include "webservices/oidc/secrets/SecretServiceStore.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using namespace Quorvane::Secrets;

namespace {

class SecretServiceStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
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
    const std::string binary("\0\x01\xff token\0tail", 14);
    const SecretAttributes alice{"refresh-token", issuer, "alice"};
    const SecretAttributes bob{"refresh-token", issuer, "bob"};
    const SecretAttributes other{"refresh-token", issuer + "/other", "alice"};
    const SecretAttributes client{"client-secret", issuer, ""};
    std::string error;
    ASSERT_TRUE(store->Store(alice, "first", &error)) << error;
    ASSERT_TRUE(store->Store(alice, "second", &error)) << error;
    ASSERT_TRUE(store->Store(bob, "bob's", &error)) << error;
    ASSERT_TRUE(store->Store(client, binary, &error)) << error;
    ASSERT_TRUE(store->Clear(bob, &error)) << error;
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
        std::string secret = "stale";
        EXPECT_EQ(store->Lookup(e.attributes, &secret, &error), e.result) << e.attributes.subject << ": " << error;
        EXPECT_EQ(secret, e.secret) << e.attributes.service << "/" << e.attributes.subject;
    }

    // One item for the replaced entry, under our schema, with a label a person can read.
    GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"xdg:schema", SecretServiceStore::kSchemaName},
             {"service", "refresh-token"},
             {"issuer", issuer},
             {"subject", "alice"}})
        g_hash_table_insert(attributes, g_strdup(name.c_str()), g_strdup(value.c_str()));
    GError* e = nullptr;
    GList* items = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &e);
    g_hash_table_unref(attributes);
    ASSERT_EQ(e, nullptr) << e->message;
    ASSERT_EQ(g_list_length(items), 1u);
    gchar* label = secret_item_get_label(static_cast<SecretItem*>(items->data));
    EXPECT_EQ(std::string(label), "QvSSO refresh-token for alice at " + issuer);
    g_free(label);
    g_list_free_full(items, g_object_unref);

    ASSERT_TRUE(store->Clear(alice, &error)) << error;
    ASSERT_TRUE(store->Clear(client, &error)) << error;
}

TEST_F(SecretServiceStoreTest, AutoChoosesTheSecretService) {
    SecretStoreOptions options;
    options.stateDirectory = QvTest::MakeTempDir("unused-state");
    const OpenedSecretStore opened = OpenSecretStore(SecretStoreChoice::kAuto, options);
    ASSERT_TRUE(opened.store) << opened.error;
    EXPECT_EQ(opened.store->Name(), "secret-service");
    EXPECT_FALSE(opened.fellBack);
    EXPECT_EQ(opened.description, "Secrets are kept in the default keyring of the Secret Service");
}

}  // namespace
