// Writers of one secrets file at once, through separate stores as separate processes would be:
// every change survives (each rewrite starts from the file another writer just left); stores over
// different state folders sharing one key folder, one of them creating the key.
#include "FaultyFileSystem.h"
#include "TestEnvironment.h"

#include "webservices/oidc/secrets/FileSecretStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace Quorvane::Secrets;

// Four threads store and clear entries through two stores opened on the same folders, and a third
// store, opened once they have all finished, checks what is left. No thread touches another's
// entries, so each one's outcome is known however the writes interleave: of the 80 entries stored,
// the 40 with an odd number are cleared again and the 40 even ones must remain.
TEST(FileSecretStoreConcurrencyTest, WritersOfOneFileLoseNoChange) {
    const std::string root = QvTest::MakeTempDir("secrets-writers");
    std::string error;
    std::vector<std::unique_ptr<FileSecretStore>> stores;
    for (int i = 0; i < 2; ++i) {
        stores.push_back(FileSecretStore::Open(root + "/state", root + "/keys", &error));
        ASSERT_TRUE(stores.back()) << error;
    }
    constexpr int kThreads = 4;
    constexpr int kEntriesEach = 20;
    // Counted by all threads at once, hence atomic, and judged only after the join.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is copied because the loop changes it while the threads run; the rest outlives them
        // and is shared by reference.
        threads.emplace_back([&, t] {
            // Threads 0 and 2 use the first store, 1 and 3 the second, so writers compete both
            // within one store object and between two.
            FileSecretStore& store = *stores[t % stores.size()];
            for (int i = 0; i < kEntriesEach; ++i) {
                const SecretAttributes attributes{"refresh-token", "issuer-" + std::to_string(t),
                                                  std::to_string(i)};
                std::string ignored;
                if (!store.Store(attributes, "secret " + std::to_string(t) + "/" + std::to_string(i),
                                 &ignored))
                    ++failures;
                // Every other entry goes again, so that removals race with additions too.
                if (i % 2 == 1 && !store.Clear(attributes, &ignored))
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);

    // A fresh store has to take its answers from the file, not from anything a writer still holds.
    auto reader = FileSecretStore::Open(root + "/state", root + "/keys", &error);
    ASSERT_TRUE(reader) << error;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEntriesEach; ++i) {
            std::string secret;
            const LookupResult result = reader->Lookup(
                {"refresh-token", "issuer-" + std::to_string(t), std::to_string(i)}, &secret, &error);
            // A found odd entry means that another writer's rewrite brought back a removed one; a
            // missing even entry means that an addition was overwritten.
            if (i % 2 == 1) {
                EXPECT_EQ(result, LookupResult::kNotFound) << t << "/" << i;
            } else {
                EXPECT_EQ(result, LookupResult::kFound) << t << "/" << i << ": " << error;
                EXPECT_EQ(secret, "secret " + std::to_string(t) + "/" + std::to_string(i));
            }
        }
    }
}

// The first store is about to put its new key in place when a store over another state folder
// opens: that store's sweep of leftover key files waits for the key folder's lock instead of
// removing the first store's temporary key file, and both open over the one key.
TEST(FileSecretStoreConcurrencyTest, AStoreOverAnotherStateFolderLeavesAKeyBeingCreated) {
    const std::string root = QvTest::MakeTempDir("secrets-key-sweep");
    const std::string keys = root + "/keys";
    SecretsTest::FaultyFileSystem files;
    std::thread other;
    std::atomic<bool> otherDone{false};
    std::unique_ptr<FileSecretStore> otherStore;
    std::string otherError;
    files.Before(SecretsTest::FaultyFileSystem::Call::kLink, [&] {
        other = std::thread([&] {
            otherStore = FileSecretStore::Open(root + "/state-b", keys, &otherError);
            otherDone = true;
        });
        // Time for the other store to sweep, were it not held back; it is, so this wait runs out.
        for (int i = 0; i < 100 && !otherDone; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    std::string error;
    auto first = FileSecretStore::Open(root + "/state-a", keys, &error, files);
    ASSERT_TRUE(other.joinable());
    other.join();
    EXPECT_TRUE(first) << error;
    EXPECT_TRUE(otherStore) << otherError;
    int keyFiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(keys))
        keyFiles += entry.path().filename().string().rfind(FileSecretStore::kKeyFileName, 0) == 0;
    EXPECT_EQ(keyFiles, 1);
}
