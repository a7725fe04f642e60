// The kept grant and sign-out: a save of a signed-out generation is refused, a save that is
// writing while its generation ends takes its entry out again, a new sign-in of the same account
// keeps its grant, and under many threads (sign-out against renewals and token requests of
// several specs) the store holds nothing once the last sign-out is done.
#include "webservices/oidc/GrantManager.h"
#include "webservices/oidc/GrantStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace Quorvane;
using namespace Quorvane::Oidc;

// A secret store in memory; `duringStore` runs inside Store before the entry is written.
class MemoryStore : public Secrets::ISecretStore {
public:
    std::function<void()> duringStore;

    bool Store(const Secrets::SecretAttributes& a, const std::string& secret, std::string*) override {
        if (duringStore)
            duringStore();
        std::lock_guard<std::mutex> lock(mutex);
        entries[Key(a)] = secret;
        return true;
    }
    Secrets::LookupResult Lookup(const Secrets::SecretAttributes& a, std::string* secret, std::string*) override {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = entries.find(Key(a));
        secret->clear();
        if (it == entries.end())
            return Secrets::LookupResult::kNotFound;
        *secret = it->second;
        return Secrets::LookupResult::kFound;
    }
    bool Clear(const Secrets::SecretAttributes& a, std::string*) override {
        std::lock_guard<std::mutex> lock(mutex);
        entries.erase(Key(a));
        return true;
    }
    std::string Name() const override { return "memory"; }
    std::string Location() const override { return "memory"; }

    size_t Size() {
        std::lock_guard<std::mutex> lock(mutex);
        return entries.size();
    }

private:
    static std::string Key(const Secrets::SecretAttributes& a) { return a.service + "|" + a.issuer + "|" + a.subject; }
    std::mutex mutex;
    std::map<std::string, std::string> entries;
};

struct Kept {
    std::shared_ptr<MemoryStore> memory = std::make_shared<MemoryStore>();
    GrantStore store{memory, "https://issuer.test"};

    std::string Loaded() {
        std::string subject, token, error;
        return store.Load(subject, token, error) == GrantStore::Loaded::kFound ? subject + ":" + token : "";
    }
};

TEST(GrantStoreTest, SavesOfAnEndedGenerationDoNotOutliveTheSignOut) {
    std::string error;
    {
        SCOPED_TRACE("a save that comes after the sign-out is refused");
        Kept k;
        ASSERT_TRUE(k.store.Save("alice", "rt-1", 1, error));
        ASSERT_TRUE(k.store.Forget("alice", 1, error));
        EXPECT_FALSE(k.store.Save("alice", "rt-2", 1, error));
        EXPECT_NE(error.find("signed out"), std::string::npos) << error;
        EXPECT_EQ(k.memory->Size(), 0u);
    }
    {
        SCOPED_TRACE("a save writing while its generation ends takes its entry out again");
        Kept k;
        k.memory->duringStore = [&k] { k.store.EndGenerations(3); };
        EXPECT_FALSE(k.store.Save("alice", "rt-1", 3, error));
        k.memory->duringStore = nullptr;
        ASSERT_TRUE(k.store.Forget("alice", 3, error));
        EXPECT_EQ(k.memory->Size(), 0u);
    }
    {
        SCOPED_TRACE("the same account signed in again before the removal ran keeps its grant");
        Kept k;
        ASSERT_TRUE(k.store.Save("alice", "rt-1", 1, error));
        k.store.EndGenerations(1);
        ASSERT_TRUE(k.store.Save("alice", "rt-9", 2, error));
        ASSERT_TRUE(k.store.Forget("alice", 1, error));
        EXPECT_EQ(k.Loaded(), "alice:rt-9");
    }
    {
        SCOPED_TRACE("a late save of a replaced grant does not overwrite the new one");
        Kept k;
        ASSERT_TRUE(k.store.Save("bob", "rt-b", 5, error));
        EXPECT_FALSE(k.store.Save("alice", "rt-a", 4, error));
        EXPECT_EQ(k.Loaded(), "bob:rt-b");
        ASSERT_TRUE(k.store.Forget("alice", 4, error));  // the replaced account's sign-out
        EXPECT_EQ(k.Loaded(), "bob:rt-b");
    }
}

// A provider that accepts any refresh token and rotates it on every refresh.
class RotatingEndpoint : public ITokenEndpoint {
public:
    OidcError Refresh(const std::string&, const TokenRequest& request, TokenResponse& out) override {
        const int n = ++issued;
        out.refreshToken = "rt-" + std::to_string(n);
        out.accessToken = "at-" + std::to_string(n) + request.ScopeText();
        out.expiresIn = 300;
        out.expiresAt = 1700000300;
        return OidcError();
    }
    OidcError ExchangeToken(const std::string&, const TokenRequest&, TokenResponse& out) override {
        out.accessToken = "x-" + std::to_string(++issued);
        out.expiresAt = 1700000300;
        return OidcError();
    }
    std::atomic<int> issued{0};
};

// Sign-out as the backend does it: the grant manager forgets the grant, its generations end at
// once, and the store removes the account's entry.
void SignOut(GrantManager& manager, GrantStore& store) {
    const Grant old = manager.Clear();
    store.EndGenerations(old.generation);
    std::string error;
    ASSERT_TRUE(store.Forget("alice", old.generation, error)) << error;
}

TEST(GrantStoreTest, SignOutAgainstRenewalsAndTokenRequestsLeavesNothingStored) {
    auto memory = std::make_shared<MemoryStore>();
    GrantStore store(memory, "https://issuer.test");
    RotatingEndpoint endpoint;
    GrantManagerOptions options;
    options.now = [] { return int64_t(1700000000); };
    options.storeWaitMs = 0;  // sign-outs do not wait for stores: every late store must be undone
    GrantManager manager(
        endpoint,
        [&store](const std::string& subject, const std::string& token, uint64_t generation, std::string& error) {
            std::this_thread::yield();  // lets a sign-out overtake the store before it begins
            return store.Save(subject, token, generation, error);
        },
        options);
    memory->duringStore = [] { std::this_thread::yield(); };

    std::vector<TokenRequest> specs(3);
    specs[1].scopes = {"files"};
    specs[2].scopes = {"mail"};
    TokenRequest exchange;
    exchange.grant = TokenGrant::kTokenExchange;
    exchange.audience = "api";
    specs.push_back(exchange);

    for (int round = 0; round < 300; ++round) {
        TokenResponse signIn;
        signIn.accessToken = "at-signin";
        signIn.refreshToken = "rt-signin";
        signIn.hasIdClaims = true;
        signIn.idClaims.subject = "alice";
        ASSERT_TRUE(manager.SetGrant(signIn).Ok());
        std::atomic<bool> stop{false};
        std::vector<std::thread> callers;
        for (size_t i = 0; i < specs.size(); ++i) {
            callers.emplace_back([&, i] {
                TokenOptions force;
                force.forceRefresh = i % 2 == 0;
                for (int n = 0; n < 50 && !stop.load(); ++n) {
                    AccessToken token;
                    manager.GetAccessToken(specs[i], token, force);
                }
            });
        }
        for (int i = 0; i < round % 7; ++i)
            std::this_thread::yield();
        SignOut(manager, store);
        stop = true;
        for (auto& t : callers)
            t.join();
        EXPECT_EQ(memory->Size(), 0u) << "round " << round;
        EXPECT_FALSE(manager.HasGrant());
    }
}

}  // namespace
