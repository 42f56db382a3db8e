// The proxies against a scripted far side: what each method puts on the
// wire, item by item, and what it makes of every kind of reply. The far side
// is a test double (ScriptedRemoteBinder); the parcels, proxies, stub cache
// and trace recorder are the real ones.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <hwrt/BaseBinder.h>
#include <hwrt/Parcel.h>
#include <hwrt/Support.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BnHwIrisCallback.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIrisCallback.h>

#include "package/FakeIris.h"
#include "package/ParcelReads.h"
#include "package/ScriptedBinder.h"
#include "package/TraceCapture.h"

namespace {

using android::BAD_VALUE;
using android::DEAD_OBJECT;
using android::NO_MEMORY;
using android::NOT_ENOUGH_DATA;
using android::OK;
using android::sp;
using android::status_t;
using android::UNKNOWN_ERROR;
using android::wp;
using android::hardware::hidl_death_recipient;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hardware::Parcel;
using android::hardware::Return;
using android::hardware::Status;
using android::hidl::base::V1_0::BnHwBase;
using android::hidl::base::V1_0::IBase;
using qbd_test::readVector;
using qbd_test::RecordingIrisCallback;
using qbd_test::ScriptedRemoteBinder;
using qbd_test::TraceCapture;
using qbd_test::V1_0::BpHwIris;
using qbd_test::V1_0::BpHwIrisCallback;
using qbd_test::V1_0::IIris;
using qbd_test::V1_0::IIrisCallback;

// The descriptor strings every request is checked against. expectHeader passes one of them to
// enforceInterface, so they must match the proxies' descriptors character for character.
constexpr char kIrisToken[] = "vendor.ovanu.hardware.quenbright_display@1.0::IIris";
constexpr char kCallbackToken[] = "vendor.ovanu.hardware.quenbright_display@1.0::IIrisCallback";

// ---- reading a recorded request the way the far side would ------------------

std::string readString(const Parcel& p) {
    size_t handle = 0;
    const void* record = nullptr;
    EXPECT_EQ(p.readBuffer(16, &handle, &record), OK);
    if (record == nullptr) return {};
    const auto* s = static_cast<const hidl_string*>(record);
    EXPECT_EQ(android::hardware::readEmbeddedFromParcel(*s, p, handle, 0), OK);
    return std::string(*s);
}

// Call this after the last expected item has been read. It catches extra arguments that the
// individual reads would never notice.
void expectFullyRead(const Parcel& p) { EXPECT_EQ(p.dataPosition(), p.dataSize()) << "items left over"; }

// ---- scripted replies, written with the plain parcel operations ----------------

template <typename T>
std::function<void(Parcel&)> replyWithVector(int32_t result, std::vector<T> values) {
    // The writer may run for several calls, so the record is shared with the returned lambda and
    // not left as a local. Copies of the std::function then use the same record, which keeps one
    // address as long as any of them exists.
    auto record = std::make_shared<hidl_vec<T>>(values);
    return [result, record](Parcel& reply) {
        android::hardware::writeToParcel(Status::ok(), &reply);
        // The order is status, result, record, data, which is the order the tests expect the
        // proxies to read in. The record's handle comes back from writeBuffer and is needed to
        // attach the data at offset 0 of it.
        reply.writeInt32(result);
        size_t handle = 0, child = 0;
        reply.writeBuffer(record.get(), 16, &handle);
        reply.writeEmbeddedBuffer(record->data(), record->size() * sizeof(T), &child, handle, 0);
    };
}

// Same layout as replyWithVector with a string record in place of the vector. The embedded write
// is left to the library helper, which adds the characters and their terminating NUL.
std::function<void(Parcel&)> replyWithString(int32_t result, const std::string& value) {
    auto record = std::make_shared<hidl_string>(value);
    return [result, record](Parcel& reply) {
        android::hardware::writeToParcel(Status::ok(), &reply);
        reply.writeInt32(result);
        size_t handle = 0;
        reply.writeBuffer(record.get(), 16, &handle);
        android::hardware::writeEmbeddedToParcel(*record, &reply, handle, 0);
    };
}

class ProxyTest : public ::testing::Test {
protected:
    // The binder is declared before the proxy because members are initialised in declaration order
    // and the proxy's initialiser uses it. A test that replaces the binder must make a new proxy
    // too, since the old one keeps talking to the old binder.
    sp<ScriptedRemoteBinder> binder = new ScriptedRemoteBinder;
    sp<BpHwIris> iris = new BpHwIris(binder);

    // For tests that make exactly one call. The count is checked with EXPECT because an ASSERT
    // cannot be used in a function that returns a value.
    const ScriptedRemoteBinder::Request& onlyRequest() {
        EXPECT_EQ(binder->requestCount(), 1u);
        return binder->request(0);
    }
    // Must come before any argument is read: enforceInterface reads the token at the front of the
    // parcel and leaves the position at the first argument. For the same reason it can run only
    // once per recorded request.
    void expectHeader(const ScriptedRemoteBinder::Request& r, uint32_t code, const char* token) {
        EXPECT_EQ(r.code, code);
        EXPECT_EQ(r.flags, 0u) << "every call is two-way";
        EXPECT_TRUE(r.data->enforceInterface(token));
    }
};

// One call of each method, results counted; the methods without _hidl_cb
// count a successful Return as one delivery.
struct MethodCase {
    // The name is more than a label for messages: the malformed-reply test compares it to decide
    // which outcome a method should have.
    const char* name;
    // All methods are brought to Return<void> so that one loop can drive them, whatever they
    // really return. The counter shows whether results reached the caller.
    std::function<Return<void>(BpHwIris&, int* delivered)> call;
};

// The order of the entries matters: the trace test pairs them by index with its own list of
// section labels, so a method added or moved here has to change there as well. The two
// registration entries ignore the counter, which stays 0 for them even on success.
std::vector<MethodCase> irisMethods() {
    return {
        {"irisConfigureSet",
         [](BpHwIris& p, int* n) -> Return<void> {
             // The one method whose result is the return value and not a callback argument. Its
             // status is carried over into a Return<void>, and the fallback value of a failed call
             // is checked here so that every failure test covers it.
             Return<int32_t> r = p.irisConfigureSet(1, {1});
             if (!r.isOk()) {
                 EXPECT_EQ(r.valueUnchecked(), 0) << "a failed irisConfigureSet holds 0";
                 return r.status();
             }
             ++*n;
             return Return<void>();
         }},
        {"irisConfigureGet",
         [](BpHwIris& p, int* n) { return p.irisConfigureGet(1, {1}, [n](int32_t, const hidl_vec<int32_t>&) { ++*n; }); }},
        {"registerCallback", [](BpHwIris& p, int*) { return p.registerCallback(nullptr); }},
        {"registerCallback2", [](BpHwIris& p, int*) { return p.registerCallback2(5, nullptr); }},
        {"panelReadWrite",
         [](BpHwIris& p, int* n) {
             return p.panelReadWrite(true, 1, 2, false, {3}, 4, [n](int32_t, const hidl_vec<uint8_t>&) { ++*n; });
         }},
        {"irisConfigureBatch",
         [](BpHwIris& p, int* n) { return p.irisConfigureBatch(1, "c", [n](int32_t, const hidl_string&) { ++*n; }); }},
    };
}

// ---- requests --------------------------------------------------------------

TEST_F(ProxyTest, ConfigureSetAndGetSendTypeThenTheValuesRecordAndData) {
    // No elements, a single negative one, and 100000 elements, which make a 400000-byte data
    // buffer. The empty case matters because the record and its data item must still both be
    // present.
    const std::vector<std::vector<int32_t>> sizes = {{}, {-5}, std::vector<int32_t>(100000, 3)};
    for (const auto& values : sizes) {
        // A fresh binder for each size restarts the request count at 0, so the set call is always
        // request 0 and the get call request 1.
        binder = new ScriptedRemoteBinder;
        iris = new BpHwIris(binder);
        binder->replyWriter = [](Parcel& reply) {
            android::hardware::writeToParcel(Status::ok(), &reply);
            reply.writeInt32(0);
        };
        EXPECT_TRUE(iris->irisConfigureSet(-9, values).isOk());
        // irisConfigureGet also reads a vector from the reply, so the status-and-integer writer
        // used for irisConfigureSet would make it fail.
        binder->replyWriter = replyWithVector<int32_t>(0, {});
        EXPECT_TRUE(iris->irisConfigureGet(-9, values, [](int32_t, const hidl_vec<int32_t>&) {}).isOk());
        ASSERT_EQ(binder->requestCount(), 2u);
        // The transaction codes equal call order here: code 1 is found at index 0 and code 2 at
        // index 1. Both requests carry the same arguments, so one set of checks serves both.
        for (uint32_t code : {1u, 2u}) {
            const auto& r = binder->request(code - 1);
            expectHeader(r, code, kIrisToken);
            int32_t type = 0;
            EXPECT_EQ(r.data->readInt32(&type), OK);
            EXPECT_EQ(type, -9);
            EXPECT_EQ(readVector<int32_t>(*r.data), values) << "size " << values.size();
            expectFullyRead(*r.data);
        }
    }
}

TEST_F(ProxyTest, RegisterCallbackSendsNullOrTheCallbacksOwnStub) {
    sp<RecordingIrisCallback> callback = new RecordingIrisCallback;
    // The order of these four calls fixes the indexes used below: requests 0 and 1 have code 3,
    // requests 2 and 3 have code 4, and the null callbacks are 0 and 3. No reply writer is set, as
    // these methods need only the default successful status.
    EXPECT_TRUE(iris->registerCallback(nullptr).isOk());
    EXPECT_TRUE(iris->registerCallback(callback).isOk());
    // An id that needs all 64 bits. If it were cut to 32 bits on the way, 0x76543210 would arrive
    // and the comparison would fail.
    EXPECT_TRUE(iris->registerCallback2(0xfedcba9876543210ull, callback).isOk());
    EXPECT_TRUE(iris->registerCallback2(1, nullptr).isOk());
    ASSERT_EQ(binder->requestCount(), 4u);

    std::vector<sp<IBinder>> sent;
    for (size_t i = 0; i < 4; ++i) {
        const auto& r = binder->request(i);
        expectHeader(r, i < 2 ? 3 : 4, kIrisToken);
        if (i >= 2) {
            uint64_t id = 0;
            EXPECT_EQ(r.data->readUint64(&id), OK) << "id comes before the binder";
            EXPECT_EQ(id, i == 2 ? 0xfedcba9876543210ull : 1u);
        }
        sp<IBinder> b;
        // The nullable read accepts a null binder as a valid item, so a null callback is told
        // apart from a missing argument: the first reads OK, the second does not.
        EXPECT_EQ(r.data->readNullableStrongBinder(&b), OK);
        expectFullyRead(*r.data);
        sent.push_back(b);
    }
    EXPECT_EQ(sent[0], nullptr);
    EXPECT_EQ(sent[3], nullptr);
    // An in-process callback travels as its stub, the same one every time.
    ASSERT_NE(sent[1], nullptr);
    EXPECT_EQ(sent[1], sent[2]);
    // These are ASSERTs because the static_cast below is only defined if the binder really is a
    // local stub derived from BnHwBase. checkSubclass with the base descriptor establishes that.
    ASSERT_NE(sent[1]->localBinder(), nullptr);
    ASSERT_TRUE(sent[1]->checkSubclass(IBase::descriptor));
    // The stub leads back to the very object that was registered, so a call arriving at it would
    // reach this callback and not a copy.
    EXPECT_EQ(static_cast<BnHwBase*>(sent[1].get())->getImpl(), sp<IBase>(callback));
}

TEST_F(ProxyTest, PanelReadWriteSendsByte3AfterThePayloadData) {
    binder->replyWriter = replyWithVector<uint8_t>(0, {});
    // Three bytes, so the length is not a multiple of four, with both extremes 0 and 0xff among
    // the values.
    const std::vector<uint8_t> payload = {0, 1, 0xff};
    EXPECT_TRUE(iris->panelReadWrite(true, 0x11, 0x22, false, payload, 0x33,
                                     [](int32_t, const hidl_vec<uint8_t>&) {})
                    .isOk());
    const auto& r = onlyRequest();
    expectHeader(r, 5, kIrisToken);
    // Each flag starts as the opposite of what is expected, and the three bytes sent are all
    // different. A read that leaves its output untouched, or two arguments in swapped order,
    // therefore shows up.
    bool flag1 = false, flag2 = true;
    uint8_t byte1 = 0, byte2 = 0, byte3 = 0;
    EXPECT_EQ(r.data->readBool(&flag1), OK);
    EXPECT_EQ(r.data->readUint8(&byte1), OK);
    EXPECT_EQ(r.data->readUint8(&byte2), OK);
    EXPECT_EQ(r.data->readBool(&flag2), OK);
    EXPECT_EQ(readVector<uint8_t>(*r.data), payload);
    // The last argument follows the vector's data, not just its record. Reading it any earlier
    // would meet a buffer item instead of a byte.
    EXPECT_EQ(r.data->readUint8(&byte3), OK);
    expectFullyRead(*r.data);
    EXPECT_TRUE(flag1);
    EXPECT_FALSE(flag2);
    EXPECT_EQ(byte1, 0x11);
    EXPECT_EQ(byte2, 0x22);
    EXPECT_EQ(byte3, 0x33);
}

TEST_F(ProxyTest, ConfigureBatchSendsTypeThenTheStringRecordAndCharacters) {
    // One writer answers all three calls below. The output it sends is irrelevant here, but it
    // must be well formed or the calls would not be OK.
    binder->replyWriter = replyWithString(0, "");
    // Empty, short and 300000 characters long. The empty string still travels as a record plus a
    // character buffer, which readString insists on.
    const std::vector<std::string> configs = {"", "k=v", std::string(300000, 'x')};
    for (const std::string& config : configs)
        EXPECT_TRUE(iris->irisConfigureBatch(77, config, [](int32_t, const hidl_string&) {}).isOk());
    ASSERT_EQ(binder->requestCount(), configs.size());
    for (size_t i = 0; i < configs.size(); ++i) {
        const auto& r = binder->request(i);
        expectHeader(r, 6, kIrisToken);
        int32_t type = 0;
        EXPECT_EQ(r.data->readInt32(&type), OK);
        EXPECT_EQ(type, 77);
        EXPECT_EQ(readString(*r.data), configs[i]);
        expectFullyRead(*r.data);
    }
}

TEST_F(ProxyTest, OnFeatureChangedSendsTheCallbackTokenAndCode1) {
    // Built on the fixture's binder, which records whatever is transacted on it. Only the token
    // tells this request with code 1 from an irisConfigureSet request, which uses code 1 too.
    sp<BpHwIrisCallback> callback = new BpHwIrisCallback(binder);
    EXPECT_TRUE(callback->isRemote());
    EXPECT_TRUE(callback->onFeatureChanged(12, {}).isOk());
    EXPECT_TRUE(callback->onFeatureChanged(13, {4, 5}).isOk());
    ASSERT_EQ(binder->requestCount(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const auto& r = binder->request(i);
        expectHeader(r, 1, kCallbackToken);
        int32_t type = 0;
        EXPECT_EQ(r.data->readInt32(&type), OK);
        // The types sent were 12 and 13, so index 0 expects 12 and index 1 expects 13. A request
        // recorded out of order would fail here.
        EXPECT_EQ(type, 12 + int32_t(i));
        EXPECT_EQ(readVector<int32_t>(*r.data), (i == 0 ? std::vector<int32_t>() : std::vector<int32_t>({4, 5})));
        expectFullyRead(*r.data);
    }
}

// ---- replies -----------------------------------------------------------------

TEST_F(ProxyTest, ResultsReachTheCallerOnceAsTheReplyCarriesThem) {
    EXPECT_TRUE(iris->isRemote());
    binder->replyWriter = [](Parcel& reply) {
        android::hardware::writeToParcel(Status::ok(), &reply);
        // A negative result is passed through as data. Only the status decides whether the call is
        // OK, so -123 does not turn into a failure.
        reply.writeInt32(-123);
    };
    Return<int32_t> set = iris->irisConfigureSet(0, {});
    ASSERT_TRUE(set.isOk());
    EXPECT_EQ(set.valueUnchecked(), -123);

    const std::vector<int32_t> many(250000, 9);  // a megabyte
    for (const auto& values : {std::vector<int32_t>{}, std::vector<int32_t>{42}, many}) {
        binder->replyWriter = replyWithVector<int32_t>(5, values);
        // Counted outside the lambda because the expectations inside it prove nothing if it never
        // runs. The count also catches a second delivery.
        int calls = 0;
        EXPECT_TRUE(iris->irisConfigureGet(0, {}, [&](int32_t result, const hidl_vec<int32_t>& got) {
                            ++calls;
                            EXPECT_EQ(result, 5);
                            EXPECT_EQ(std::vector<int32_t>(got), values);
                        }).isOk());
        EXPECT_EQ(calls, 1);
    }

    binder->replyWriter = replyWithVector<uint8_t>(6, {1, 2, 3});
    int calls = 0;
    EXPECT_TRUE(iris->panelReadWrite(false, 0, 0, false, {}, 0, [&](int32_t result, const hidl_vec<uint8_t>& data) {
                        ++calls;
                        EXPECT_EQ(result, 6);
                        EXPECT_EQ(std::vector<uint8_t>(data), (std::vector<uint8_t>{1, 2, 3}));
                    }).isOk());
    EXPECT_EQ(calls, 1);

    for (const std::string& out : {std::string(), std::string("out"), std::string(100000, 'q')}) {
        binder->replyWriter = replyWithString(8, out);
        // The counter is shared by the three string cases, so it goes back to 0 before each call.
        calls = 0;
        EXPECT_TRUE(iris->irisConfigureBatch(0, "", [&](int32_t result, const hidl_string& output) {
                            ++calls;
                            EXPECT_EQ(result, 8);
                            EXPECT_EQ(std::string(output), out);
                        }).isOk());
        EXPECT_EQ(calls, 1);
    }
}

TEST_F(ProxyTest, AFailureStatusFromTheFarSideComesBackUnchangedWithoutResults) {
    // Three kinds of failure: an exception with a message, one without, and a plain status_t. The
    // comparisons below are on the whole Status, not just on isOk().
    const Status failures[] = {
        Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "bad type"),
        Status::fromExceptionCode(Status::EX_NULL_POINTER),
        Status::fromStatusT(DEAD_OBJECT),
    };
    for (const Status& failure : failures) {
        // Whatever follows a failed status is never looked at.
        binder->replyWriter = [failure](Parcel& reply) {
            android::hardware::writeToParcel(failure, &reply);
            // These look like a result and a further item. If irisConfigureSet read on past the
            // failed status it would return 1, and the check in irisMethods that a failed call
            // holds 0 would catch it.
            reply.writeInt32(1);
            reply.writeInt32(2);
        };
        for (const MethodCase& m : irisMethods()) {
            int delivered = 0;
            Return<void> r = m.call(*iris, &delivered);
            EXPECT_EQ(r.status(), failure) << m.name << " " << failure.description();
            EXPECT_EQ(delivered, 0) << m.name;
        }
        sp<BpHwIrisCallback> callback = new BpHwIrisCallback(binder);
        EXPECT_EQ(callback->onFeatureChanged(0, {}).status(), failure);
    }
}

TEST_F(ProxyTest, MalformedRepliesFailWithoutResults) {
    struct Case {
        const char* what;
        std::function<void(Parcel&)> reply;
        status_t expected;
    };
    // The replies reach further with each of the first three cases, so each one stops a method at
    // a different read. Of the 24 combinations with irisMethods, 17 must fail; the other 7 are the
    // early continues below.
    const std::vector<Case> cases = {
        {"empty reply", [](Parcel&) {}, NOT_ENOUGH_DATA},
        {"status only", qbd_test::writeOkStatus, NOT_ENOUGH_DATA},
        {"status and result only",
         [](Parcel& reply) {
             qbd_test::writeOkStatus(reply);
             reply.writeInt32(1);
         },
         NOT_ENOUGH_DATA},
        {"result of the wrong kind",
         [](Parcel& reply) {
             qbd_test::writeOkStatus(reply);
             // A 64-bit integer where a 32-bit one is expected. The parcel keeps track of item
             // kinds, so the outcome is BAD_TYPE and not half of the value taken as a result.
             reply.writeInt64(1);
         },
         android::BAD_TYPE},
    };
    for (const Case& c : cases) {
        binder->replyWriter = c.reply;
        for (const MethodCase& m : irisMethods()) {
            int delivered = 0;
            Return<void> r = m.call(*iris, &delivered);
            // The void methods read nothing after the status.
            const bool statusOnlyMethod = std::string(m.name).rfind("registerCallback", 0) == 0;
            // The prefix test matches both registration methods. A reply that holds at least a
            // good status is complete for them, so only the empty reply can make them fail.
            if (statusOnlyMethod && std::string(c.what) != "empty reply") {
                EXPECT_TRUE(r.isOk()) << m.name << ": " << c.what;
                continue;
            }
            // The result integer is all this method reads, so a reply that is cut short for the
            // others is whole for this one.
            if (std::string(m.name) == "irisConfigureSet" && std::string(c.what) == "status and result only") {
                EXPECT_TRUE(r.isOk()) << "complete for irisConfigureSet";
                continue;
            }
            EXPECT_EQ(r.status(), Status::fromStatusT(c.expected)) << m.name << ": " << c.what;
            EXPECT_EQ(delivered, 0) << m.name << ": " << c.what;
        }
    }
}

TEST_F(ProxyTest, AResultRecordWhoseDataDoesNotMatchItsCountIsRefused) {
    // The record claims 3 elements; the data buffer holds 2, or 4, or none.
    for (size_t sent : {size_t(0), size_t(2), size_t(4)}) {
        // The honest record: three int32_t elements, so 12 bytes of data are due. The loop sends
        // 0, 8 or 16 bytes in their place, which covers missing, short and surplus data.
        auto record = std::make_shared<hidl_vec<int32_t>>(std::vector<int32_t>{1, 2, 3});
        auto data = std::make_shared<std::vector<int32_t>>(sent, 7);
        binder->replyWriter = [record, data](Parcel& reply) {
            qbd_test::writeOkStatus(reply);
            reply.writeInt32(0);
            size_t handle = 0, child = 0;
            reply.writeBuffer(record.get(), 16, &handle);
            // Without elements an explicit null pointer and length 0 are written, so the data item
            // is still there. What is refused is the mismatch with the count, not a missing item.
            reply.writeEmbeddedBuffer(data->empty() ? nullptr : data->data(), data->size() * 4, &child, handle, 0);
        };
        int calls = 0;
        Return<void> r = iris->irisConfigureGet(0, {}, [&](int32_t, const hidl_vec<int32_t>&) { ++calls; });
        EXPECT_EQ(r.status(), Status::fromStatusT(BAD_VALUE)) << sent << " elements sent";
        EXPECT_EQ(calls, 0);
    }
    // A string record whose length disagrees with its characters.
    auto record = std::make_shared<hidl_string>("four");
    binder->replyWriter = [record](Parcel& reply) {
        qbd_test::writeOkStatus(reply);
        reply.writeInt32(0);
        size_t handle = 0, child = 0;
        reply.writeBuffer(record.get(), 16, &handle);
        // The record says four characters, which needs 5 bytes with the NUL; only 3 are sent. The
        // exact error is not pinned down below, only that the call fails and delivers nothing.
        reply.writeEmbeddedBuffer("fo", 3, &child, handle, 0);
    };
    int calls = 0;
    EXPECT_FALSE(iris->irisConfigureBatch(0, "", [&](int32_t, const hidl_string&) { ++calls; }).isOk());
    EXPECT_EQ(calls, 0);
}

TEST_F(ProxyTest, AFailedTransactionIsReturnedAndTheNextCallStartsAfresh) {
    // From here every transaction on this binder fails, and no reply writer is set. The proxies
    // have to take their error from the transaction itself.
    binder->transactStatus = DEAD_OBJECT;
    for (const MethodCase& m : irisMethods()) {
        int delivered = 0;
        Return<void> r = m.call(*iris, &delivered);
        // Both parts are checked: the general code says that the transport failed, and
        // transactionError keeps the original status, here DEAD_OBJECT.
        EXPECT_EQ(r.status().exceptionCode(), Status::EX_TRANSACTION_FAILED) << m.name;
        EXPECT_EQ(r.status().transactionError(), DEAD_OBJECT) << m.name;
        EXPECT_EQ(delivered, 0) << m.name;
    }
    sp<BpHwIrisCallback> callback = new BpHwIrisCallback(binder);
    EXPECT_EQ(callback->onFeatureChanged(0, {}).status().transactionError(), DEAD_OBJECT);

    // The same two proxies are used again on purpose. Success now shows that neither of them
    // remembers the earlier failure.
    binder->transactStatus = OK;
    binder->replyWriter = replyWithVector<int32_t>(1, {2});
    int delivered = 0;
    EXPECT_TRUE(iris->irisConfigureGet(0, {}, [&](int32_t, const hidl_vec<int32_t>&) { ++delivered; }).isOk());
    EXPECT_EQ(delivered, 1);
    // Clearing the writer brings back the double's default successful reply, which is enough for a
    // method that reads only the status.
    binder->replyWriter = nullptr;
    EXPECT_TRUE(callback->onFeatureChanged(0, {}).isOk());
}

TEST_F(ProxyTest, AnEmptyResultCallbackIsRefusedBeforeAnythingIsSent) {
    // nullptr becomes an empty std::function here, which would have nothing to receive the
    // results.
    EXPECT_EQ(iris->irisConfigureGet(0, {}, nullptr).status(), Status::fromStatusT(BAD_VALUE));
    EXPECT_EQ(iris->panelReadWrite(false, 0, 0, false, {}, 0, nullptr).status(), Status::fromStatusT(BAD_VALUE));
    EXPECT_EQ(iris->irisConfigureBatch(0, "", nullptr).status(), Status::fromStatusT(BAD_VALUE));
    // The refusal must come before the transaction. Otherwise the far side would carry out a call
    // whose results nobody can take.
    EXPECT_EQ(binder->requestCount(), 0u);
}

// ---- requests that cannot be written ---------------------------------------

TEST_F(ProxyTest, ARequestPastTheParcelSizeLimitIsNotSent) {
    // The limit is a static setting that outlives this test, so the old value is kept and put back
    // straight after the last call, before any result is checked.
    const size_t saved = Parcel::defaultMaxSize();
    Parcel::setDefaultMaxSize(4096);
    // 2000 elements of 4 bytes make 8000 bytes, well over the 4096 allowed. The 5000-character
    // string below passes the limit in the same way.
    const hidl_vec<int32_t> big(std::vector<int32_t>(2000, 1));
    Return<int32_t> set = iris->irisConfigureSet(0, big);
    int delivered = 0;
    Return<void> get = iris->irisConfigureGet(0, big, [&](int32_t, const hidl_vec<int32_t>&) { ++delivered; });
    Return<void> batch =
        iris->irisConfigureBatch(0, std::string(5000, 'x'), [&](int32_t, const hidl_string&) { ++delivered; });
    Parcel::setDefaultMaxSize(saved);
    EXPECT_EQ(set.status(), Status::fromStatusT(NO_MEMORY));
    // A request that could not be written leaves the same fallback value of 0 as a failed reply.
    EXPECT_EQ(set.valueUnchecked(), 0);
    EXPECT_EQ(get.status(), Status::fromStatusT(NO_MEMORY));
    EXPECT_EQ(batch.status(), Status::fromStatusT(NO_MEMORY));
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(binder->requestCount(), 0u);
}

// An in-process object that claims to be remote but is no proxy: there is no
// binder to send, and nothing is.
struct RemoteLookingCallback : RecordingIrisCallback {
    // The only difference from RecordingIrisCallback, whose instances are sent as a stub. Claiming
    // to be remote is therefore enough to change how the callback is turned into a binder.
    bool isRemote() const override { return true; }
};

TEST_F(ProxyTest, ACallbackThatCannotBecomeABinderIsNotSent) {
    sp<IIrisCallback> callback = new RemoteLookingCallback;
    Return<void> one = iris->registerCallback(callback);
    Return<void> two = iris->registerCallback2(1, callback);
    // The failure is reported to the caller and is not softened into sending null, which
    // registerCallback accepts as a valid argument.
    EXPECT_EQ(one.status(), Status::fromStatusT(UNKNOWN_ERROR));
    EXPECT_EQ(two.status(), Status::fromStatusT(UNKNOWN_ERROR));
    EXPECT_EQ(binder->requestCount(), 0u);
}

// ---- trace sections ----------------------------------------------------------

TEST_F(ProxyTest, EveryCallClosesItsClientSectionOnceOnEveryPath) {
    struct Path {
        const char* what;
        // Runs on a fresh binder just before the call and sets how the far side will behave for
        // that one path.
        std::function<void(ScriptedRemoteBinder&)> script;
    };
    const std::vector<Path> paths = {
        {"success",
         [](ScriptedRemoteBinder& b) {
             b.replyWriter = [](Parcel& reply) {
                 qbd_test::writeOkStatus(reply);
                 reply.writeInt32(0);
                 // Static, so the record stays at one address after the writer returns. The 2
                 // bytes written below are the character and its NUL.
                 static const hidl_string record("s");
                 size_t handle = 0, child = 0;
                 reply.writeBuffer(&record, 16, &handle);
                 reply.writeEmbeddedBuffer(record.c_str(), 2, &child, handle, 0);
             };
         }},
        {"transaction fails", [](ScriptedRemoteBinder& b) { b.transactStatus = DEAD_OBJECT; }},
        {"failure status", [](ScriptedRemoteBinder& b) { b.replyWriter = qbd_test::replyWithStatus(Status::fromExceptionCode(-3)); }},
        {"reply ends early", [](ScriptedRemoteBinder& b) { b.replyWriter = [](Parcel&) {}; }},
    };
    // Matched by index with irisMethods, so both lists must keep the same order and length.
    const char* labels[] = {"HIDL::IIris::irisConfigureSet::client",  "HIDL::IIris::irisConfigureGet::client",
                            "HIDL::IIris::registerCallback::client",  "HIDL::IIris::registerCallback2::client",
                            "HIDL::IIris::panelReadWrite::client",    "HIDL::IIris::irisConfigureBatch::client"};
    for (const Path& path : paths) {
        const auto methods = irisMethods();
        for (size_t i = 0; i < methods.size(); ++i) {
            // A new binder and proxy for each method, so that settings from one path cannot carry
            // over into the next.
            binder = new ScriptedRemoteBinder;
            iris = new BpHwIris(binder);
            path.script(*binder);
            // Created after the setup and directly before the call, so only events from that call
            // are captured.
            TraceCapture capture;
            int delivered = 0;
            (void)methods[i].call(*iris, &delivered).isOk();
            // Comparing the whole list is what makes this strict: a missing end, a second end or a
            // nested section would all differ. The outcome of the call is deliberately ignored, as
            // only the trace counts here.
            EXPECT_EQ(capture.events(), (std::vector<std::string>{std::string("B:") + labels[i], "E"}))
                << methods[i].name << ": " << path.what;
        }
        binder = new ScriptedRemoteBinder;
        path.script(*binder);
        sp<BpHwIrisCallback> callback = new BpHwIrisCallback(binder);
        TraceCapture capture;
        (void)callback->onFeatureChanged(0, {}).isOk();
        EXPECT_EQ(capture.events(),
                  (std::vector<std::string>{"B:HIDL::IIrisCallback::onFeatureChanged::client", "E"}))
            << path.what;
    }
    // A request that is never sent still closes its section.
    const size_t saved = Parcel::defaultMaxSize();
    TraceCapture capture;
    // 100 elements of 4 bytes are 400 bytes, which cannot fit in 64, so the call fails while the
    // request is being written.
    Parcel::setDefaultMaxSize(64);
    Return<int32_t> r = iris->irisConfigureSet(0, hidl_vec<int32_t>(std::vector<int32_t>(100, 0)));
    Parcel::setDefaultMaxSize(saved);
    EXPECT_FALSE(r.isOk());
    EXPECT_EQ(capture.events(), (std::vector<std::string>{"B:HIDL::IIris::irisConfigureSet::client", "E"}));
}

TEST_F(ProxyTest, NoSectionIsRecordedWhileTheHalCategoryIsOff) {
    // XOR with all ones flips every bit, leaving each category on except HAL. On four bits, a tag
    // of 0100 would give 1011. The proxies must therefore test their own category, not just
    // whether tracing is on at all.
    TraceCapture capture(ATRACE_TAG_HAL ^ ~0ull);
    for (const MethodCase& m : irisMethods()) {
        int delivered = 0;
        (void)m.call(*iris, &delivered).isOk();
    }
    EXPECT_TRUE(capture.events().empty());
}

// ---- death recipients --------------------------------------------------------

struct Recipient : hidl_death_recipient {
    int died = 0;
    void serviceDied(uint64_t, const wp<IBase>&) override { ++died; }
};

TEST_F(ProxyTest, EachUnlinkUndoesOneLinkNewestFirst) {
    sp<Recipient> recipient = new Recipient;
    // withDefault gives the fallback if the call itself failed. Throughout these tests the
    // fallback is the opposite of the expected answer, so a failed call cannot pass for the right
    // one.
    EXPECT_TRUE(iris->linkToDeath(recipient, 1).withDefault(false));
    EXPECT_TRUE(iris->linkToDeath(recipient, 2).withDefault(false));
    // Linking the same recipient twice makes two separate links, on the proxy and on the remote
    // binder alike. They are not merged.
    EXPECT_EQ(iris->deathRecipientCount(), 2u);
    ASSERT_EQ(binder->links().size(), 2u);
    // Holds a strong reference to the second link's object, so it can still be compared by
    // identity after it has been unlinked.
    const sp<IBinder::DeathRecipient> newest = binder->links()[1];

    EXPECT_TRUE(iris->unlinkToDeath(recipient).withDefault(false));
    EXPECT_EQ(iris->deathRecipientCount(), 1u);
    ASSERT_EQ(binder->links().size(), 1u);
    EXPECT_NE(binder->links()[0], newest) << "the newest link goes first";

    EXPECT_TRUE(iris->unlinkToDeath(recipient).withDefault(false));
    EXPECT_EQ(iris->deathRecipientCount(), 0u);
    // The third unlink finds no entry left and answers false. The unlink count on the binder stays
    // at 2, one for each link made.
    EXPECT_FALSE(iris->unlinkToDeath(recipient).withDefault(true));
    EXPECT_EQ(binder->unlinkCalls(), 2) << "nothing left: the remote binder is not asked";
}

TEST_F(ProxyTest, UnlinkOfARecipientNeverLinkedAsksNothing) {
    sp<Recipient> linked = new Recipient;
    EXPECT_TRUE(iris->linkToDeath(linked, 0).withDefault(false));
    // A recipient the proxy has no entry for, and then null. Both are answered from the proxy's
    // own list, and the link made above has to survive them.
    EXPECT_FALSE(iris->unlinkToDeath(new Recipient).withDefault(true));
    EXPECT_FALSE(iris->unlinkToDeath(nullptr).withDefault(true));
    EXPECT_EQ(binder->unlinkCalls(), 0);
    EXPECT_EQ(iris->deathRecipientCount(), 1u);
}

TEST_F(ProxyTest, ARefusedLinkReportsFalseAndCanStillBeUnlinked) {
    binder->linkStatus = DEAD_OBJECT;
    sp<Recipient> recipient = new Recipient;
    Return<bool> linked = iris->linkToDeath(recipient, 0);
    // A refused link is an ordinary answer of false, not a failed call, so isOk() and the value
    // are checked separately.
    EXPECT_TRUE(linked.isOk());
    EXPECT_FALSE(linked.valueUnchecked());
    // The proxy keeps its entry even though the remote binder refused the link. That is why the
    // unlink below still reaches the binder once.
    EXPECT_EQ(iris->deathRecipientCount(), 1u);
    binder->unlinkStatus = android::NAME_NOT_FOUND;
    Return<bool> unlinked = iris->unlinkToDeath(recipient);
    EXPECT_TRUE(unlinked.isOk());
    EXPECT_FALSE(unlinked.valueUnchecked()) << "the remote binder's answer";
    EXPECT_EQ(binder->unlinkCalls(), 1);
    // The entry is dropped whatever the remote binder answered, so a second unlink would find
    // nothing.
    EXPECT_EQ(iris->deathRecipientCount(), 0u);
}

// Proxies made and dropped on one shared remote binder leave no links on it.
// (That a recipient then hears nothing of a real death is shown over the
// loopback, where a death can be delivered.)
TEST_F(ProxyTest, TheLastStrongReferenceUnlinksEveryLinkFromTheSharedBinder) {
    sp<Recipient> recipient = new Recipient;
    sp<BpHwIrisCallback> callback = new BpHwIrisCallback(binder);
    EXPECT_TRUE(iris->linkToDeath(recipient, 0).withDefault(false));
    EXPECT_TRUE(iris->linkToDeath(recipient, 1).withDefault(false));
    EXPECT_TRUE(callback->linkToDeath(recipient, 0).withDefault(false));
    // Two links come from iris and one from callback, all on one binder and for one recipient. The
    // split of 2 and 1 is what the counts below tell apart.
    ASSERT_EQ(binder->links().size(), 3u);
    // The fixture holds the only strong reference, so this releases the proxy at once and its
    // unlinking is done by the next line. Another sp to it in this test would delay that and break
    // the counts.
    iris.clear();
    EXPECT_EQ(binder->unlinkCalls(), 2);
    EXPECT_EQ(binder->links().size(), 1u) << "the other proxy's link stays";
    callback.clear();
    EXPECT_EQ(binder->unlinkCalls(), 3);
    EXPECT_TRUE(binder->links().empty());
}

}  // namespace
