// The payload budget on its own: takes that fit, takes that wait in line, grants as memory is
// given back, withdrawn takes.
#include "ipc/transport/PayloadBudget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(PayloadBudgetTest, TakesWaitInLineUntilEnoughIsGivenBack) {
    PayloadBudget budget(100);
    std::vector<std::string> granted;
    const auto grant = [&granted](const char* name) { return [&granted, name] { granted.push_back(name); }; };

    EXPECT_EQ(0u, budget.Take(60, grant("first")));
    const uint64_t big = budget.Take(50, grant("big"));
    EXPECT_NE(0u, big);
    // Small enough to fit, but it does not overtake the take waiting before it.
    const uint64_t small = budget.Take(10, grant("small"));
    EXPECT_NE(0u, small);
    EXPECT_EQ(60u, budget.InUse());

    budget.Give(5);  // 55 in use: the big take still does not fit, so nothing moves
    EXPECT_TRUE(granted.empty());
    budget.Give(55);  // both fit now, granted in order
    EXPECT_EQ((std::vector<std::string>{"big", "small"}), granted);
    EXPECT_EQ(60u, budget.InUse());
    EXPECT_FALSE(budget.Withdraw(big));  // granted already: the bytes are the taker's

    budget.Give(60);
    EXPECT_EQ(0u, budget.InUse());
}

TEST(PayloadBudgetTest, WithdrawnTakeLetsTheNextOneThrough) {
    PayloadBudget budget(100);
    std::vector<std::string> granted;
    EXPECT_EQ(0u, budget.Take(90, [] {}));
    const uint64_t stuck = budget.Take(80, [&granted] { granted.push_back("stuck"); });
    const uint64_t next = budget.Take(10, [&granted] { granted.push_back("next"); });
    EXPECT_TRUE(budget.Withdraw(stuck));
    EXPECT_EQ((std::vector<std::string>{"next"}), granted);
    EXPECT_FALSE(budget.Withdraw(next));
    EXPECT_EQ(100u, budget.InUse());
}

TEST(PayloadBudgetTest, TakeLargerThanTheLimitIsGrantedAlone) {
    PayloadBudget budget(100);
    bool granted = false;
    EXPECT_EQ(0u, budget.Take(10, [] {}));
    EXPECT_NE(0u, budget.Take(500, [&granted] { granted = true; }));
    budget.Give(10);
    EXPECT_TRUE(granted);
    EXPECT_EQ(500u, budget.InUse());
    EXPECT_NE(0u, budget.Take(1, [] {}));  // nothing fits beside it
    budget.Give(500);
    EXPECT_EQ(1u, budget.InUse());
}

}  // namespace
