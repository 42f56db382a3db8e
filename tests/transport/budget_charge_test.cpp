// The charge a frame from another process holds of the process's frame
// memory and of its descriptors (transport/budgets/BudgetCharge.h): held while it
// lives, moved whole, given back once when dropped, and never more than the
// sending user's share.
#include <utility>

#include <gtest/gtest.h>

#include "transport/budgets/DescriptorLimit.h"
#include "transport/budgets/FrameBudget.h"

namespace {

using namespace android::hardware::transport::internal;

// Whether the user's whole share can be charged now (and given back).
template <typename Budget, typename Account>
bool shareIsFree(Budget& budget, Account& account) {
    if (!budget.charge(account, budget.perUser())) return false;
    budget.refund(account, budget.perUser());
    return true;
}

template <typename Budget, typename Account, typename Charge>
void checkCharge(Budget& budget) {
    Account& account = budget.accountOf(4242);
    const size_t share = budget.perUser();
    {
        Charge charge(&budget, &account);
        ASSERT_TRUE(charge.add(share - 1));
        ASSERT_TRUE(charge.add(1));
        EXPECT_FALSE(charge.add(1)) << "past the user's share";
        EXPECT_FALSE(budget.charge(account, 1));

        Charge moved = std::move(charge);
        charge.release();  // holds nothing now: gives nothing back
        EXPECT_FALSE(budget.charge(account, 1)) << "the moved charge still holds the share";
        Charge assigned;
        assigned = std::move(moved);
        EXPECT_FALSE(budget.charge(account, 1));
    }
    EXPECT_TRUE(shareIsFree(budget, account)) << "dropped: everything given back, once";

    Charge taken;
    ASSERT_TRUE(taken.take(&budget, &account, share));
    EXPECT_FALSE(taken.take(&budget, &account, share + 1)) << "more than the share";
    EXPECT_TRUE(shareIsFree(budget, account)) << "a refused take holds nothing, not even the earlier charge";
    ASSERT_TRUE(taken.take(&budget, &account, share));
    taken = Charge();
    EXPECT_TRUE(shareIsFree(budget, account)) << "assigning an empty charge gives the old one back";

    // Another user's share is its own.
    Charge mine(&budget, &account);
    ASSERT_TRUE(mine.add(share));
    Charge others(&budget, &budget.accountOf(4243));
    EXPECT_TRUE(others.add(1));

    // Without a budget (an in-process link) nothing is counted.
    Charge uncounted;
    EXPECT_TRUE(uncounted.add(share * 4));
}

TEST(BudgetCharge, AFrameChargeHoldsItsBytesUntilDroppedAndNoMoreThanTheUsersShare) {
    FrameBudget budget(64u << 20);
    checkCharge<FrameBudget, FrameAccount, FrameCharge>(budget);
    EXPECT_EQ(budget.held(), 0u);
}

TEST(BudgetCharge, ADescriptorChargeHoldsItsDescriptorsUntilDroppedAndNoMoreThanTheUsersShare) {
    DescriptorBudget budget(256);
    checkCharge<DescriptorBudget, DescriptorAccount, DescriptorCharge>(budget);
    // Everything was given back: the whole total can be had again.
    DescriptorAccount& a = budget.accountOf(1);
    DescriptorAccount& b = budget.accountOf(2);
    EXPECT_TRUE(budget.charge(a, budget.perUser()));
    EXPECT_TRUE(budget.charge(b, budget.perUser()));
    budget.refund(a, budget.perUser());
    budget.refund(b, budget.perUser());
}

}  // namespace
