// What a frame from another process holds of one of the process's budgets
// for such frames (its memory, FrameBudget.h; its descriptors,
// DescriptorLimit.h), charged to the sending user's account while the frame
// lives and given back when the charge is dropped.
#pragma once

#include <cstddef>

namespace android {
namespace hardware {
namespace transport {
namespace internal {

// Budget has charge(Account&, size_t) (false: refused, nothing charged) and
// refund(Account&, size_t).
template <typename Budget, typename Account>
class BudgetCharge {
public:
    BudgetCharge() = default;
    // Nothing charged yet, on account of budget; without a budget (an
    // in-process link) nothing is ever counted.
    BudgetCharge(Budget* budget, Account* account) : mBudget(budget), mAccount(account) {}
    BudgetCharge(BudgetCharge&& o) noexcept : mBudget(o.mBudget), mAccount(o.mAccount), mAmount(o.mAmount) {
        o.mAmount = 0;
    }
    BudgetCharge& operator=(BudgetCharge&& o) noexcept {
        if (this != &o) {
            release();
            mBudget = o.mBudget;
            mAccount = o.mAccount;
            mAmount = o.mAmount;
            o.mAmount = 0;
        }
        return *this;
    }
    BudgetCharge(const BudgetCharge&) = delete;
    BudgetCharge& operator=(const BudgetCharge&) = delete;
    ~BudgetCharge() { release(); }

    // Charges amount more; false (the charge unchanged) when the budget
    // refuses.
    bool add(size_t amount) {
        if (mBudget == nullptr) return true;
        if (!mBudget->charge(*mAccount, amount)) return false;
        mAmount += amount;
        return true;
    }
    // Gives back what it holds, then charges amount to account of budget;
    // false, holding nothing, when the budget refuses.
    bool take(Budget* budget, Account* account, size_t amount) {
        *this = BudgetCharge(budget, account);
        return add(amount);
    }
    void release() {
        if (mAmount && mBudget) mBudget->refund(*mAccount, mAmount);
        mAmount = 0;
    }

private:
    Budget* mBudget = nullptr;
    Account* mAccount = nullptr;
    size_t mAmount = 0;
};

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
