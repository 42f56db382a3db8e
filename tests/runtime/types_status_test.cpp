// Status and Return, and the value types hidl_string, hidl_vec, hidl_handle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hwrt/HidlTypes.h"
#include "hwrt/Status.h"

namespace {

using android::BAD_VALUE;
using android::DEAD_OBJECT;
using android::FAILED_TRANSACTION;
using android::OK;
using android::status_t;
using android::hardware::hidl_handle;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::native_handle_create;
using android::hardware::native_handle_t;
using android::hardware::Return;
using android::hardware::Status;
using android::hardware::Void;

// ---- Status ----------------------------------------------------------------

TEST(StatusText, DescriptionNamesExceptionCodeAndMessage) {
    // Each row compares the whole text, so number, name, quotes and spacing all count. A status
    // made from a transport code uses that code's name as its message, and an
    // EX_TRANSACTION_FAILED with its own message gets the code's name and a colon in front, here
    // 'FAILED_TRANSACTION: gone'. A number without a name, -77, still prints as itself, and a
    // missing message leaves empty quotes.
    const struct {
        Status status;
        const char* text;
    } cases[] = {
        {Status::ok(), "No error"},
        {Status::fromExceptionCode(Status::EX_NULL_POINTER, "no callback"),
         "Status(-4, EX_NULL_POINTER): 'no callback'"},
        {Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT), "Status(-3, EX_ILLEGAL_ARGUMENT): ''"},
        {Status::fromStatusT(DEAD_OBJECT), "Status(-129, EX_TRANSACTION_FAILED): 'DEAD_OBJECT'"},
        {Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED, "gone"),
         "Status(-129, EX_TRANSACTION_FAILED): 'FAILED_TRANSACTION: gone'"},
        {Status::fromExceptionCode(-77, "x"), "Status(-77, UNKNOWN_EXCEPTION): 'x'"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.status.description(), c.text);
}

TEST(StatusMapping, StatusCodesBecomeTransactionFailures) {
    // Columns are the code put in, then the exception and the transport code expected back. OK is
    // the one row that must not become a transaction failure.
    const struct {
        status_t code;
        int32_t exception;
        status_t transactionError;
    } cases[] = {
        {OK, Status::EX_NONE, OK},
        {DEAD_OBJECT, Status::EX_TRANSACTION_FAILED, DEAD_OBJECT},
        {BAD_VALUE, Status::EX_TRANSACTION_FAILED, BAD_VALUE},
        {android::UNKNOWN_ERROR, Status::EX_TRANSACTION_FAILED, android::UNKNOWN_ERROR},
    };
    for (const auto& c : cases) {
        // Starting from a failed status with a message shows that setFromStatusT replaces the
        // whole state: "stale" must be gone in every row, and the OK row must turn EX_SECURITY
        // back into success.
        Status s = Status::fromExceptionCode(Status::EX_SECURITY, "stale");
        s.setFromStatusT(c.code);
        EXPECT_EQ(s.exceptionCode(), c.exception) << c.code;
        EXPECT_EQ(s.transactionError(), c.transactionError) << c.code;
        EXPECT_EQ(s.isOk(), c.code == OK);
        EXPECT_TRUE(s.exceptionMessage().empty());
        EXPECT_EQ(Status::fromStatusT(c.code), s);
    }
    // An exception that is not a transaction failure carries no transport code.
    const Status ex = Status::fromExceptionCode(Status::EX_NULL_POINTER);
    EXPECT_EQ(ex.transactionError(), OK);
    // Without a specific transport code, a transaction failure reports the generic
    // FAILED_TRANSACTION, so transactionError() does not read as OK for it.
    EXPECT_EQ(Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED).transactionError(), FAILED_TRANSACTION);
    // Setting "no exception" drops the message.
    EXPECT_EQ(Status::fromExceptionCode(Status::EX_NONE, "ignored"), Status::ok());
}

// ---- Return ----------------------------------------------------------------

TEST(ReturnValue, DeadObjectAndDefaults) {
    Return<int> ok(7);
    EXPECT_TRUE(ok.isOk());
    EXPECT_FALSE(ok.isDeadObject());
    EXPECT_EQ(static_cast<int>(ok), 7);
    EXPECT_EQ(ok.withDefault(-1), 7);

    Return<int> dead(Status::fromStatusT(DEAD_OBJECT));
    EXPECT_TRUE(dead.isDeadObject());
    EXPECT_FALSE(dead.isOk());
    // The fallback is used only on failure: the successful 7 above ignores the same -1.
    EXPECT_EQ(dead.withDefault(-1), -1);

    Return<void> failed(Status::fromStatusT(BAD_VALUE));
    EXPECT_FALSE(failed.isDeadObject());
    // No document fixes the text; it names the exception and the code.
    const std::string text = failed.description();
    EXPECT_NE(text.find("EX_TRANSACTION_FAILED"), std::string::npos) << text;
    EXPECT_NE(text.find("BAD_VALUE"), std::string::npos) << text;
    EXPECT_EQ(text.find("DEAD_OBJECT"), std::string::npos) << text;
    Return<void> v = Void();
    EXPECT_TRUE(v.isOk());

    // The moved-to object must carry the failure along, not just the value slot.
    Return<int> moved = std::move(dead);
    EXPECT_TRUE(moved.isDeadObject());
}

TEST(ReturnValue, UncheckedFailureWarnsButDoesNotStop) {
    // Each Return below sits in its own block so that its destructor, where an unchecked failure
    // is reported, has run before the captured text is read.
    testing::internal::CaptureStderr();
    { Return<void> ignored(Status::fromStatusT(DEAD_OBJECT)); }
    { Return<void> checked(Status::fromStatusT(DEAD_OBJECT)); EXPECT_FALSE(checked.isOk()); }
    { Return<int> fine(3); }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("DEAD_OBJECT"), std::string::npos) << err;
    // The first and last match coincide only when the name occurs once, so the failure whose
    // isOk() was called added no second warning. If the name were absent both searches would give
    // npos and agree as well, which is why the check before this one is needed.
    EXPECT_EQ(err.find("DEAD_OBJECT"), err.rfind("DEAD_OBJECT")) << "one warning only: " << err;
}

using ReturnDeathTest = testing::Test;

TEST(ReturnDeathTest, TakingTheValueOfAFailedCallEndsTheProcess) {
    // The "threadsafe" style runs the test program afresh for the dying statement instead of
    // continuing in a bare fork, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Return<int> r(Status::fromStatusT(DEAD_OBJECT));
            const int value = r;
            (void)value;
        },
        "Attempted to retrieve value from failed call");
    // Return<void> has no value to convert, so assertOk() is what triggers the abort here. The
    // pattern is searched for in the child's stderr.
    EXPECT_DEATH(
        {
            Return<void> r(Status::fromExceptionCode(Status::EX_ILLEGAL_STATE));
            r.assertOk();
        },
        "EX_ILLEGAL_STATE");
}

TEST(ReturnDeathTest, VectorLongerThanItsCountFieldEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 1 << 32 is 4294967296, one more than a 32-bit count can hold; cut to 32 bits it would become
    // 0. The shift is done on size_t because a 32-bit int cannot be shifted that far. The caret
    // and the full stop are escaped since the expected text is a regular expression.
    EXPECT_DEATH(
        {
            hidl_vec<uint8_t> v;
            v.resize(size_t(1) << 32);
        },
        "hidl_vec can't hold more than 2\\^32 elements\\.");
}

// ---- hidl_string -----------------------------------------------------------

TEST(HidlString, CopiesOwnMovesTransferExternalsBorrow) {
    hidl_string a("display");
    hidl_string b = a;
    EXPECT_EQ(a, b);
    EXPECT_NE(a.c_str(), b.c_str()) << "a copy has its own characters";
    // Saved before the move, because afterwards the source no longer points at these characters.
    const char* chars = a.c_str();
    hidl_string c = std::move(a);
    EXPECT_EQ(c.c_str(), chars) << "a move hands the characters over";
    EXPECT_TRUE(a.empty());
    EXPECT_STREQ(a.c_str(), "");
    a = c;
    EXPECT_EQ(a, "display");

    std::string backing = "external text";
    hidl_string ext;
    ext.setToExternal(backing.c_str(), backing.size());
    EXPECT_EQ(ext.c_str(), backing.c_str());
    {
        // Copying a borrowing string yields an owning one, so the copy does not depend on how long
        // the backing text lives.
        hidl_string copy = ext;
        EXPECT_NE(copy.c_str(), backing.c_str());
    }
    ext.clear();  // does not free the backing string
    EXPECT_EQ(backing, "external text");

    // The explicit length 3 keeps the embedded NUL, which a plain C string would end at. Size and
    // comparison must therefore use the stored length: by strcmp rules this value would equal "a".
    const hidl_string withNul(std::string("a\0b", 3));
    EXPECT_EQ(withNul.size(), 3u);
    EXPECT_EQ(withNul.c_str()[3], '\0');
    EXPECT_NE(withNul, hidl_string("a"));
    EXPECT_EQ(hidl_string(nullptr, 5).size(), 0u);
    // Assigning from its own characters once read them after freeing them.
    hidl_string tail("display panel");
    // The source lies inside the buffer being replaced: offset 8 skips "display " and lands on the
    // p of "panel". The assignment has to copy these characters before it releases the old ones.
    tail = tail.c_str() + 8;
    EXPECT_EQ(tail, "panel");
    EXPECT_EQ(std::string(hidl_string("xy")), "xy");
    EXPECT_TRUE(hidl_string("a") < hidl_string("b"));
}

// ---- hidl_vec --------------------------------------------------------------

TEST(HidlVec, CopiesOwnMovesTransferExternalsBorrow) {
    hidl_vec<int32_t> a{1, 2, 3};
    hidl_vec<int32_t> b = a;
    EXPECT_EQ(a, b);
    EXPECT_NE(a.data(), b.data());
    const int32_t* data = a.data();
    hidl_vec<int32_t> c = std::move(a);
    EXPECT_EQ(c.data(), data);
    EXPECT_EQ(a.size(), 0u);
    a = c;
    EXPECT_EQ(a, c);

    // Growing from 3 to 5 keeps the old elements and zeroes the new ones; shrinking to 2 keeps the
    // front.
    c.resize(5);
    EXPECT_EQ(std::vector<int32_t>(c), (std::vector<int32_t>{1, 2, 3, 0, 0}));
    c.resize(2);
    EXPECT_EQ(std::vector<int32_t>(c), (std::vector<int32_t>{1, 2}));

    std::vector<int32_t> backing{9, 8};
    hidl_vec<int32_t> ext;
    ext.setToExternal(backing.data(), backing.size());
    EXPECT_EQ(ext.data(), backing.data());
    ext = hidl_vec<int32_t>{4};  // releases nothing it does not own
    EXPECT_EQ(backing, (std::vector<int32_t>{9, 8}));

    hidl_vec<hidl_string> names{"one", "two"};
    hidl_vec<hidl_string> namesCopy = names;
    // Copying a vector copies its elements too, so each string in the copy has characters of its
    // own.
    EXPECT_NE(names[0].c_str(), namesCopy[0].c_str());
    EXPECT_EQ(names, namesCopy);
}

// ---- hidl_handle -----------------------------------------------------------

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(HidlHandle, OwnershipFollowsTheWayItWasMade) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);

    // fromFd owns a duplicate.
    hidl_handle owned = hidl_handle::fromFd(p[1]);
    ASSERT_NE(owned.fd(), -1);
    EXPECT_NE(owned.fd(), p[1]);
    // The number is kept aside because owned gives up its handle in the move below, and the test
    // still has to ask whether that descriptor is open.
    const int dupFd = owned.fd();

    // Copies own further duplicates; moves hand the same one over.
    hidl_handle copy = owned;
    EXPECT_NE(copy.fd(), dupFd);
    const int copyFd = copy.fd();
    hidl_handle moved = std::move(owned);
    EXPECT_EQ(moved.fd(), dupFd);
    EXPECT_EQ(owned.getNativeHandle(), nullptr);
    // Assigning an empty handle drops the old one and closes its descriptor. The isOpen checks
    // rely on nothing being opened in between, since the system hands out freed descriptor numbers
    // again.
    moved = hidl_handle();
    EXPECT_FALSE(isOpen(dupFd));
    EXPECT_TRUE(isOpen(copyFd));
    copy = hidl_handle();
    EXPECT_FALSE(isOpen(copyFd));

    // A handle made from a native handle only refers to it.
    native_handle_t* nh = native_handle_create(1, 1);
    nh->data[0] = p[0];
    nh->data[1] = 42;
    {
        hidl_handle ref(nh);
        EXPECT_EQ(ref->data[1], 42);
        EXPECT_EQ(ref.fd(), p[0]);
    }
    EXPECT_TRUE(isOpen(p[0]));
    // setTo with ownership closes and frees it.
    hidl_handle taker;
    // From here taker owns both nh and p[0], so neither may be used or released by the test again;
    // that is why only p[1] is closed by hand below.
    taker.setTo(nh, true);
    taker = hidl_handle();
    EXPECT_FALSE(isOpen(p[0]));
    ::close(p[1]);
    // A negative descriptor gives a handle with no native handle at all, not one that holds -1.
    EXPECT_EQ(hidl_handle::fromFd(-1).getNativeHandle(), nullptr);
}

}  // namespace
