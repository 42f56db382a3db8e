// The stubs fed real request parcels directly through onTransact: dispatch,
// every handler's reads and replies, malformed and truncated requests, the
// contract checks on implementations, and how an implementation's failure
// reaches the client.
#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <hwrt/BaseBinder.h>
#include <hwrt/Parcel.h>
#include <hwrt/Support.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BnHwIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BnHwIrisCallback.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIrisCallback.h>

#include "ServerCall.h"
#include "package/BoundedThread.h"
#include "package/FakeIris.h"
#include "package/ParcelReads.h"
#include "package/ScriptedBinder.h"
#include "package/TraceCapture.h"

namespace {

using android::BAD_TYPE;
using android::BAD_VALUE;
using android::NO_MEMORY;
using android::NOT_ENOUGH_DATA;
using android::OK;
using android::sp;
using android::status_t;
using android::UNEXPECTED_NULL;
using android::UNKNOWN_TRANSACTION;
using android::wp;
using android::hardware::BHwBinder;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hardware::Parcel;
using android::hardware::Status;
using android::hidl::base::V1_0::BnHwBase;
using android::hidl::base::V1_0::DebugInfo;
using android::hidl::base::V1_0::IBase;
using qbd_test::Outcome;
using qbd_test::RecordingIris;
using qbd_test::readVector;
using qbd_test::RecordingIrisCallback;
using qbd_test::TraceCapture;
using qbd_test::V1_0::BnHwIris;
using qbd_test::V1_0::BnHwIrisCallback;
using qbd_test::V1_0::IIris;
using qbd_test::V1_0::IIrisCallback;

// ---- requests as lists of items --------------------------------------------

using Item = std::function<status_t(Parcel&)>;

// Builds the item that opens a request. It captures the descriptor as a bare pointer, so the
// characters must outlive the item, as the interfaces' descriptor constants do.
Item token(const char* descriptor) {
    return [descriptor](Parcel& p) { return p.writeInterfaceToken(descriptor); };
}
Item int32Item(int32_t v) {
    return [v](Parcel& p) { return p.writeInt32(v); };
}
// The first record of a request always gets handle 0.
template <typename T>
std::vector<Item> vectorItems(std::vector<T> values) {
    // Both items share one record through the shared pointer, so the 16-byte record and the
    // element data written after it come from the same vector. Each copy of an item keeps that
    // storage alive, also when a request is copied or cut short.
    auto record = std::make_shared<hidl_vec<T>>(values);
    return {[record](Parcel& p) {
                size_t h = 0;
                return p.writeBuffer(record.get(), 16, &h);
            },
            [record](Parcel& p) {
                size_t child = 0;
                // The data is hung on the record with handle 0 at offset 0. The size is in bytes:
                // {10, 20} as int32_t gives 2 * 4 = 8, and an empty vector gives 0.
                return p.writeEmbeddedBuffer(record->data(), record->size() * sizeof(T), &child, 0, 0);
            }};
}
// Has the two-item shape of vectorItems: first the 16-byte string record, then its characters,
// written by the runtime's own helper against handle 0. A request cut between the two therefore
// has a record without characters.
std::vector<Item> stringItems(const std::string& value) {
    auto record = std::make_shared<hidl_string>(value);
    return {[record](Parcel& p) {
                size_t h = 0;
                return p.writeBuffer(record.get(), 16, &h);
            },
            [record](Parcel& p) { return android::hardware::writeEmbeddedToParcel(*record, &p, 0, 0); }};
}
// Flattens the lists in order, which becomes the order of writing into the parcel. The parts are
// taken by value, so their items can be moved out without touching the caller's lists.
std::vector<Item> join(std::vector<std::vector<Item>> parts) {
    std::vector<Item> out;
    for (auto& part : parts)
        for (auto& item : part) out.push_back(std::move(item));
    return out;
}

// One well-formed request. The tests rely on its layout: items[0] is replaced to forge a request
// for another interface, and a prefix of items makes a truncated one.
struct RequestCase {
    const char* method;
    uint32_t code;
    std::vector<Item> items;  // token first
};

// One request for each IIris method, in code order, so the index is the code minus one. Tests pick
// by index: 0 is irisConfigureSet, 1, 4 and 5 are the methods that answer through a result
// callback, and 2 and 3 are the callback registrations. A new entry belongs at the end, or those
// indexes shift.
std::vector<RequestCase> irisRequests() {
    const char* t = IIris::descriptor;
    // Arguments of one type differ within a request, such as the bytes 1, 2 and 3 of
    // panelReadWrite, so a handler that swaps two of them is caught when the recorded call is
    // compared.
    return {
        {"irisConfigureSet", 1, join({{token(t), int32Item(3)}, vectorItems<int32_t>({10, 20})})},
        {"irisConfigureGet", 2, join({{token(t), int32Item(4)}, vectorItems<int32_t>({})})},
        {"registerCallback", 3, {token(t), [](Parcel& p) { return p.writeStrongBinder(nullptr); }}},
        {"registerCallback2",
         4,
         {token(t), [](Parcel& p) { return p.writeUint64(99); }, [](Parcel& p) { return p.writeStrongBinder(nullptr); }}},
        {"panelReadWrite", 5,
         join({{token(t), [](Parcel& p) { return p.writeBool(true); }, [](Parcel& p) { return p.writeUint8(1); },
                [](Parcel& p) { return p.writeUint8(2); }, [](Parcel& p) { return p.writeBool(false); }},
               vectorItems<uint8_t>({7, 8, 9}),
               {[](Parcel& p) { return p.writeUint8(3); }}})},
        {"irisConfigureBatch", 6, join({{token(t), int32Item(5)}, stringItems("cfg")})},
    };
}

// The single request of the callback interface. Its code 1 is also irisConfigureSet's code on the
// other stub, so only the token tells the two requests apart.
RequestCase callbackRequest() {
    return {"onFeatureChanged", 1, join({{token(IIrisCallback::descriptor), int32Item(6)}, vectorItems<int32_t>({1})})};
}

// What one onTransact did.
struct Served {
    // The return value of onTransact, which is separate from the status written inside a reply: an
    // implementation's failure gives OK here and the error in the reply.
    status_t status = OK;
    int replies = 0;  // reply callback invocations
    size_t unsentReplyBytes = 0;  // what the handler left in the reply parcel
    std::unique_ptr<Parcel> reply;  // the reply that goes out, readable; null if none
};

// Writes the first count items into a request, delivers it and runs one transaction on the calling
// thread. A count below items.size() gives a truncated request, and a replyLimit of 0 leaves the
// reply parcel's size at its default.
Served serve(const sp<BnHwBase>& stub, uint32_t code, const std::vector<Item>& items, size_t count,
             uint32_t flags = 0, size_t replyLimit = 0) {
    Parcel request;
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(items[i](request), OK) << "item " << i;
    Parcel data;
    // Handlers read from a delivered parcel, not from the one that was written. The written one
    // stays in scope until onTransact has returned.
    EXPECT_EQ(request.deliverTo(&data), OK);
    Parcel reply;
    // The limit must be in place before the handler runs, because it is the handler's own writes
    // that have to run into it.
    if (replyLimit) reply.setMaxSize(replyLimit);
    Served out;
    // The runtime's rule: a reply handed to the callback goes out then and
    // there (its buffers may live only that long); otherwise an OK result
    // sends *reply.
    auto replyCb = [&](Parcel& p) {
        ++out.replies;
        out.reply = std::make_unique<Parcel>();
        // Delivery happens inside the callback, while the buffers the reply refers to are still
        // there. Doing it after onTransact returns could read results the implementation has
        // already released.
        EXPECT_EQ(p.deliverTo(out.reply.get()), OK);
    };
    out.status = stub->onTransact(code, data, &reply, flags, replyCb);
    // Taken whether or not a reply was sent, so a refused request can be shown to have left
    // nothing behind, not even a status.
    out.unsentReplyBytes = reply.dataSize();
    // A failed transaction that never used the callback leaves out.reply null, so tests check the
    // pointer before they read from it.
    if (out.replies == 0 && out.status == OK) {
        out.reply = std::make_unique<Parcel>();
        EXPECT_EQ(reply.deliverTo(out.reply.get()), OK);
    }
    return out;
}

// Sends the request whole, with no limit on the reply.
Served serve(const sp<BnHwBase>& stub, const RequestCase& c, uint32_t flags = 0) {
    return serve(stub, c.code, c.items, c.items.size(), flags);
}

// Reading moves the parcel's position past the status. It has to be called exactly once on a reply
// and before the results, which follow the status.
Status readStatus(const Parcel& reply) {
    Status s;
    EXPECT_EQ(android::hardware::readFromParcel(&s, reply), OK);
    return s;
}

// Position and size agree only when the reads before it used up the whole reply, so this catches a
// handler that writes more than its results.
void expectFullyRead(const Parcel& p) { EXPECT_EQ(p.dataPosition(), p.dataSize()) << "items left over"; }

// The framework builds a new fixture for each test, so the recorded calls start empty and settings
// made on impl do not leak into the next test.
class StubTest : public ::testing::Test {
protected:
    // Members are initialised in the order of declaration, so each implementation has to stand
    // above the stub that is built on it.
    sp<RecordingIris> impl = new RecordingIris;
    sp<BnHwIris> stub = new BnHwIris(impl);
    sp<RecordingIrisCallback> callbackImpl = new RecordingIrisCallback;
    sp<BnHwIrisCallback> callbackStub = new BnHwIrisCallback(callbackImpl);
};

// ---- dispatch ------------------------------------------------------------------

TEST_F(StubTest, CodesOutsideTheInterfaceGoToTheBaseStub) {
    // The request is valid for code 1, so the code alone can be the reason for a refusal.
    const RequestCase set = irisRequests()[0];
    // These are the value just below the first code, the one just above the last (6), and the
    // largest possible. The callback interface ends at code 1, so its loop below uses 2 as the
    // upper neighbour.
    for (uint32_t code : {0u, 7u, 0xffffffffu}) {
        const Served s = serve(stub, code, set.items, set.items.size());
        EXPECT_EQ(s.status, UNKNOWN_TRANSACTION) << code;
        EXPECT_EQ(s.replies, 0);
    }
    const RequestCase change = callbackRequest();
    for (uint32_t code : {0u, 2u, 0xffffffffu}) {
        EXPECT_EQ(serve(callbackStub, code, change.items, change.items.size()).status, UNKNOWN_TRANSACTION) << code;
    }
    EXPECT_EQ(impl->callCount(), 0u);
    EXPECT_TRUE(callbackImpl->calls().empty());

    // A root operation is answered by the base stub from the implementation.
    const std::vector<Item> ping = {token(IBase::descriptor)};
    // Both stubs are held as the base type and go through the same checks, since neither interface
    // handles the root codes by itself.
    for (const sp<BnHwBase>& s : {sp<BnHwBase>(stub), sp<BnHwBase>(callbackStub)}) {
        const Served served = serve(s, android::hidl::base::V1_0::kRootCodePing, ping, 1);
        EXPECT_EQ(served.status, OK);
        ASSERT_NE(served.reply, nullptr);
        EXPECT_TRUE(readStatus(*served.reply).isOk());
        // The base stub's own UNEXPECTED_NULL is not rewritten.
        Parcel request, data;
        token(IBase::descriptor)(request);
        request.deliverTo(&data);
        EXPECT_EQ(s->onTransact(android::hidl::base::V1_0::kRootCodePing, data, nullptr, 0, [](Parcel&) {}),
                  UNEXPECTED_NULL);
    }
}

// A request flagged oneway is still answered: irisConfigureSet through the reply callback,
// onFeatureChanged by leaving its status for the runtime to send.
TEST_F(StubTest, TheOnewayFlagIsIgnored) {
    const RequestCase set = irisRequests()[0];
    const Served s = serve(stub, set, IBinder::FLAG_ONEWAY);
    EXPECT_EQ(s.status, OK);
    EXPECT_EQ(s.replies, 1);
    ASSERT_NE(s.reply, nullptr);
    EXPECT_TRUE(readStatus(*s.reply).isOk());
    const Served c = serve(callbackStub, callbackRequest(), IBinder::FLAG_ONEWAY);
    EXPECT_EQ(c.status, OK);
    ASSERT_NE(c.reply, nullptr);
    EXPECT_TRUE(readStatus(*c.reply).isOk());
}

TEST(StubDispatch, UnexpectedNullBecomesANullPointerReply) {
    Parcel reply;
    // The error code turns into OK because the failure now travels as a status in the reply, and
    // the transaction itself has succeeded.
    EXPECT_EQ(qbd_test::V1_0::internal::finishDispatch(UNEXPECTED_NULL, &reply), OK);
    Parcel readable;
    ASSERT_EQ(reply.deliverTo(&readable), OK);
    EXPECT_EQ(readStatus(readable).exceptionCode(), Status::EX_NULL_POINTER);
    // Other results pass unchanged and leave the reply alone.
    for (status_t other : {OK, BAD_VALUE, BAD_TYPE, NOT_ENOUGH_DATA}) {
        Parcel untouched;
        EXPECT_EQ(qbd_test::V1_0::internal::finishDispatch(other, &untouched), other);
        EXPECT_EQ(untouched.dataSize(), 0u);
    }
    // The write's own failure is the result.
    Parcel full;
    // Eight bytes are too few for the status, so the null pointer reply cannot be written and
    // NO_MEMORY takes the place of UNEXPECTED_NULL.
    full.setMaxSize(8);
    EXPECT_EQ(qbd_test::V1_0::internal::finishDispatch(UNEXPECTED_NULL, &full), NO_MEMORY);
}

// ---- requests that are refused ------------------------------------------------

TEST_F(StubTest, ARequestForAnotherInterfaceIsRefusedUntouched) {
    // The capture has to exist before the requests are served, otherwise the check that no trace
    // section was opened would prove nothing.
    TraceCapture capture;
    // Each case is taken by value because its token is replaced. The rest of the request stays
    // well formed, so the refusal can only come from the token.
    for (RequestCase c : irisRequests()) {
        c.items[0] = token(IIrisCallback::descriptor);
        const Served s = serve(stub, c);
        EXPECT_EQ(s.status, BAD_TYPE) << c.method;
        EXPECT_EQ(s.replies, 0) << c.method;
        EXPECT_EQ(s.unsentReplyBytes, 0u) << c.method;
    }
    RequestCase c = callbackRequest();
    c.items[0] = token(IIris::descriptor);
    EXPECT_EQ(serve(callbackStub, c).status, BAD_TYPE);
    EXPECT_EQ(impl->callCount(), 0u);
    EXPECT_TRUE(callbackImpl->calls().empty());
    EXPECT_TRUE(capture.events().empty());
}

TEST_F(StubTest, ATruncatedRequestIsRefusedBeforeAnythingIsCalled) {
    TraceCapture capture;
    // Pairs each request with the stub it is meant for, so that one loop cuts the requests of both
    // interfaces.
    std::vector<std::pair<sp<BnHwBase>, RequestCase>> all;
    for (const RequestCase& c : irisRequests()) all.push_back({stub, c});
    all.push_back({callbackStub, callbackRequest()});
    for (const auto& [target, c] : all) {
        // Tries each proper prefix of the request. irisConfigureSet has four items, so it is cut
        // after 0, 1, 2 and 3; after 3 the vector's record is there but its data is missing.
        for (size_t n = 0; n < c.items.size(); ++n) {
            const Served s = serve(target, c.code, c.items, n);
            // No token: another interface's request; later, no item left
            // (docs/parcel-encoding.md).
            EXPECT_EQ(s.status, n == 0 ? BAD_TYPE : NOT_ENOUGH_DATA) << c.method << " cut after " << n << " items";
            EXPECT_EQ(s.replies, 0) << c.method << " " << n;
            EXPECT_EQ(s.unsentReplyBytes, 0u) << c.method << " " << n;
        }
    }
    EXPECT_EQ(impl->callCount(), 0u);
    EXPECT_TRUE(callbackImpl->calls().empty());
    EXPECT_TRUE(capture.events().empty()) << "no section for a request that was never served";
}

TEST_F(StubTest, AMalformedVectorOrStringIsRefused) {
    const char* t = IIris::descriptor;
    auto record = [](std::shared_ptr<hidl_vec<int32_t>> r) {
        return [r](Parcel& p) {
            size_t h = 0;
            return p.writeBuffer(r.get(), 16, &h);
        };
    };
    // Three elements of 4 bytes need 12 bytes of data. The cases below supply 8 bytes, none at
    // all, or the right 12 at the wrong offset.
    auto three = std::make_shared<hidl_vec<int32_t>>(std::vector<int32_t>{1, 2, 3});
    // Being static, the array can be used by the lambdas without a capture, and it outlives the
    // parcels that refer to it.
    static const int32_t two[2] = {1, 2};
    // A record claiming 2^32 - 1 elements.
    auto huge = std::make_shared<hidl_vec<int32_t>>(std::vector<int32_t>{1});
    // The third 32-bit word of the record, at byte 8, holds the element count. With 4-byte
    // elements the claim comes to 17179869180 bytes, which does not fit in 32 bits, while the
    // request supplies 4.
    reinterpret_cast<uint32_t*>(huge.get())[2] = 0xffffffffu;
    // The record states a length of 4, so the data must be 5 bytes with the terminator. One case
    // sends 3 bytes, the other sends 5 whose last is an X.
    auto four = std::make_shared<hidl_string>("four");
    // The codes of docs/parcel-encoding.md: a record whose data disagrees with
    // it is malformed (BAD_VALUE); an item of another kind is BAD_TYPE.
    struct Case {
        const char* what;
        uint32_t code;
        std::vector<Item> items;
        // Most cases are records that disagree with their data, so they take this default. The
        // last case names BAD_TYPE because an int64 stands where an int32 is read.
        status_t expected = BAD_VALUE;
    };
    // Each case starts with the right token and breaks a single thing after it, so the expected
    // status belongs to that defect alone.
    const std::vector<Case> cases = {
        {"data shorter than the count", 1,
         {token(t), int32Item(0), record(three),
          [](Parcel& p) { size_t c; return p.writeEmbeddedBuffer(two, 8, &c, 0, 0); }}},
        {"absent data for a non-empty record", 2,
         {token(t), int32Item(0), record(three),
          [](Parcel& p) { size_t c; return p.writeEmbeddedBuffer(nullptr, 0, &c, 0, 0); }}},
        {"count that overflows the size", 1,
         {token(t), int32Item(0), record(huge),
          [](Parcel& p) { size_t c; return p.writeEmbeddedBuffer(two, 4, &c, 0, 0); }}},
        {"data hung at another offset", 2,
         {token(t), int32Item(0), record(three),
          [three](Parcel& p) { size_t c; return p.writeEmbeddedBuffer(three->data(), 12, &c, 0, 8); }}},
        {"record of the wrong size", 1,
         {token(t), int32Item(0), [three](Parcel& p) { size_t h; return p.writeBuffer(three.get(), 8, &h); },
          [three](Parcel& p) { size_t c; return p.writeEmbeddedBuffer(three->data(), 12, &c, 0, 0); }}},
        {"string characters shorter than its length", 6,
         {token(t), int32Item(0), [four](Parcel& p) { size_t h; return p.writeBuffer(four.get(), 16, &h); },
          [](Parcel& p) { size_t c; return p.writeEmbeddedBuffer("fo", 3, &c, 0, 0); }}},
        {"string without its NUL", 6,
         {token(t), int32Item(0), [four](Parcel& p) { size_t h; return p.writeBuffer(four.get(), 16, &h); },
          [](Parcel& p) { size_t c; return p.writeEmbeddedBuffer("fourX", 5, &c, 0, 0); }}},
        {"an item of the wrong kind", 1,
         join({{token(t), [](Parcel& p) { return p.writeInt64(0); }}, vectorItems<int32_t>({1})}), BAD_TYPE},
    };
    TraceCapture capture;
    for (const Case& c : cases) {
        const Served s = serve(stub, c.code, c.items, c.items.size());
        EXPECT_EQ(s.status, c.expected) << c.what;
        EXPECT_EQ(s.replies, 0) << c.what;
        EXPECT_EQ(s.unsentReplyBytes, 0u) << c.what;
    }
    EXPECT_EQ(impl->callCount(), 0u);
    EXPECT_TRUE(capture.events().empty());
}

// ---- served requests ----------------------------------------------------------

TEST_F(StubTest, EachMethodReceivesItsArgumentsAndAnswersWithItsResults) {
    // The outputs are set before any request is served and differ from the inputs, so a handler
    // that echoes its arguments would not pass.
    impl->result = -42;
    impl->outValues = {5, 6};
    impl->outData = {0xaa};
    impl->outString = "done";
    const auto requests = irisRequests();
    std::vector<Served> served;
    // Requests are served one after another in list order, which is what lets calls[i] be compared
    // with requests[i] below.
    for (const RequestCase& c : requests) served.push_back(serve(stub, c));
    const auto calls = impl->calls();
    // This check must stop the test when it fails, because the code below indexes calls up to the
    // last request.
    ASSERT_EQ(calls.size(), requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(calls[i].method, requests[i].method);
        EXPECT_EQ(served[i].status, OK) << requests[i].method;
        ASSERT_NE(served[i].reply, nullptr) << requests[i].method;
        // This also moves each reply past its status, so the reads further down begin directly at
        // the results.
        EXPECT_TRUE(readStatus(*served[i].reply).isOk()) << requests[i].method;
    }
    // irisConfigureSet: type and values in, the result out through the reply callback.
    EXPECT_EQ(calls[0].type, 3);
    EXPECT_EQ(calls[0].values, (std::vector<int32_t>{10, 20}));
    EXPECT_EQ(served[0].replies, 1);
    int32_t result = 0;
    EXPECT_EQ(served[0].reply->readInt32(&result), OK);
    EXPECT_EQ(result, -42);
    expectFullyRead(*served[0].reply);
    // irisConfigureGet: an empty vector arrives empty.
    EXPECT_EQ(calls[1].type, 4);
    EXPECT_TRUE(calls[1].values.empty());
    EXPECT_EQ(served[1].replies, 1);
    EXPECT_EQ(served[1].reply->readInt32(&result), OK);
    EXPECT_EQ(result, -42);
    // The vector follows the result code in the reply, so it can only be read after readInt32 has
    // moved the position past that code.
    EXPECT_EQ(readVector<int32_t>(*served[1].reply), (std::vector<int32_t>{5, 6}));
    expectFullyRead(*served[1].reply);
    // The callback registrations: a null binder is a null callback; the
    // reply is the status alone and goes out without the reply callback.
    EXPECT_EQ(calls[2].callback, nullptr);
    EXPECT_EQ(calls[3].id, 99u);
    EXPECT_EQ(calls[3].callback, nullptr);
    // With no results to carry, these two replies must be used up once the status has been read.
    for (size_t i : {2, 3}) {
        EXPECT_EQ(served[i].replies, 0);
        expectFullyRead(*served[i].reply);
    }
    // panelReadWrite
    EXPECT_TRUE(calls[4].flag1);
    EXPECT_FALSE(calls[4].flag2);
    // The first two bytes come before the second flag and the third comes after the payload, so
    // the three values also show that the handler reads its arguments in the order they were
    // written.
    EXPECT_EQ(calls[4].byte1, 1);
    EXPECT_EQ(calls[4].byte2, 2);
    EXPECT_EQ(calls[4].byte3, 3);
    EXPECT_EQ(calls[4].payload, (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_EQ(served[4].replies, 1);
    EXPECT_EQ(served[4].reply->readInt32(&result), OK);
    EXPECT_EQ(readVector<uint8_t>(*served[4].reply), (std::vector<uint8_t>{0xaa}));
    expectFullyRead(*served[4].reply);
    // irisConfigureBatch
    EXPECT_EQ(calls[5].type, 5);
    EXPECT_EQ(calls[5].config, "cfg");
    EXPECT_EQ(served[5].replies, 1);
    EXPECT_EQ(served[5].reply->readInt32(&result), OK);
    size_t handle = 0;
    const void* record = nullptr;
    ASSERT_EQ(served[5].reply->readBuffer(16, &handle, &record), OK);
    const auto* output = static_cast<const hidl_string*>(record);
    // The characters are a separate buffer hung on the record. They have to be read and matched
    // against it before the string may be used.
    ASSERT_EQ(android::hardware::readEmbeddedFromParcel(*output, *served[5].reply, handle, 0), OK);
    EXPECT_EQ(std::string(*output), "done");
    expectFullyRead(*served[5].reply);

    // onFeatureChanged
    const Served c = serve(callbackStub, callbackRequest());
    EXPECT_EQ(c.status, OK);
    EXPECT_EQ(c.replies, 0);
    ASSERT_NE(c.reply, nullptr);
    EXPECT_TRUE(readStatus(*c.reply).isOk());
    expectFullyRead(*c.reply);
    ASSERT_EQ(callbackImpl->calls().size(), 1u);
    EXPECT_EQ(callbackImpl->calls()[0].type, 6);
    EXPECT_EQ(callbackImpl->calls()[0].values, (std::vector<int32_t>{1}));
}

TEST_F(StubTest, AReceivedCallbackBinderBecomesACallbackObject) {
    sp<RecordingIrisCallback> local = new RecordingIrisCallback;
    const sp<IBinder> localStub = new BnHwIrisCallback(local);
    const sp<IBinder> foreign = new qbd_test::ScriptedRemoteBinder;
    const sp<IBinder> irisStub = new BnHwIris(new RecordingIris);
    // All three transactions succeed, even the one with the wrong kind of stub: the handler passes
    // a null callback to the implementation and does not refuse the request. That is why three
    // recorded calls are expected.
    for (const sp<IBinder>& binder : {localStub, foreign, irisStub}) {
        const std::vector<Item> items = {token(IIris::descriptor), [binder](Parcel& p) { return p.writeStrongBinder(binder); }};
        EXPECT_EQ(serve(stub, 3, items, items.size()).status, OK);
    }
    const auto calls = impl->calls();
    ASSERT_EQ(calls.size(), 3u);
    // Compares identity, not content: a binder that belongs to this process must lead back to the
    // very object, without a proxy in between.
    EXPECT_EQ(calls[0].callback, sp<IIrisCallback>(local)) << "this process's own callback, itself";
    ASSERT_NE(calls[1].callback, nullptr);
    EXPECT_TRUE(calls[1].callback->isRemote()) << "a proxy for a remote binder";
    EXPECT_EQ(calls[2].callback, nullptr) << "a stub of another interface is no callback";
}

TEST_F(StubTest, ServerSectionsCloseBeforeTheReplyGoesOut) {
    // The order matches irisRequests(), because labels[i] is compared with the events of
    // requests[i].
    const char* labels[] = {"HIDL::IIris::irisConfigureSet::server",  "HIDL::IIris::irisConfigureGet::server",
                            "HIDL::IIris::registerCallback::server",  "HIDL::IIris::registerCallback2::server",
                            "HIDL::IIris::panelReadWrite::server",    "HIDL::IIris::irisConfigureBatch::server"};
    const auto requests = irisRequests();
    for (size_t i = 0; i < requests.size(); ++i) {
        TraceCapture capture;
        const RequestCase& c = requests[i];
        Parcel request, data, reply;
        for (const Item& item : c.items) item(request);
        request.deliverTo(&data);
        std::vector<std::string> atReply;
        // The events are copied at the moment the reply is handed over. Finding the closing E
        // already in that copy proves that the section ended before the reply went out.
        EXPECT_EQ(stub->onTransact(c.code, data, &reply, 0, [&](Parcel&) { atReply = capture.events(); }), OK);
        const std::vector<std::string> expected = {std::string("B:") + labels[i], "E"};
        EXPECT_EQ(capture.events(), expected) << c.method;
        // Codes 3 and 4 leave their reply to the runtime and never call this callback, so atReply
        // stays empty for them.
        if (c.code != 3 && c.code != 4) {
            EXPECT_EQ(atReply, expected) << c.method;
        }
    }
    TraceCapture capture;
    serve(callbackStub, callbackRequest());
    EXPECT_EQ(capture.events(), (std::vector<std::string>{"B:HIDL::IIrisCallback::onFeatureChanged::server", "E"}));
}

TEST_F(StubTest, AReplyThatCannotBeWrittenIsNotSent) {
    // Room for the status and nothing more.
    Parcel probe;
    // Measures how much an OK status takes up, so the limit does not rest on a fixed number that
    // would go stale with the encoding.
    android::hardware::writeToParcel(Status::ok(), &probe);
    Parcel::WireImage image;
    ASSERT_EQ(probe.wireImage(&image), OK);
    const RequestCase set = irisRequests()[0];
    TraceCapture capture;
    // With the limit at exactly the size of the status, the status fits and the int32 result after
    // it does not. The failure thus comes in the middle of the reply, which must then be withheld
    // as a whole.
    Served s = serve(stub, set.code, set.items, set.items.size(), 0, image.total);
    EXPECT_EQ(s.status, NO_MEMORY);
    EXPECT_EQ(s.replies, 0);
    EXPECT_EQ(capture.events(), (std::vector<std::string>{"B:HIDL::IIris::irisConfigureSet::server", "E"}));

    // 300000 elements are 1200000 bytes as int32_t and 300000 bytes as uint8_t or characters, all
    // far above the limit of 4096 used below.
    impl->outValues.assign(300000, 1);
    for (const RequestCase& c : {irisRequests()[1], irisRequests()[4], irisRequests()[5]}) {
        impl->outData.assign(300000, 1);
        impl->outString.assign(300000, 'z');
        s = serve(stub, c.code, c.items, c.items.size(), 0, 4096);
        EXPECT_EQ(s.status, NO_MEMORY) << c.method;
        EXPECT_EQ(s.replies, 0) << c.method;
    }
}

// ---- implementations that fail or break the result-callback contract ------------

TEST_F(StubTest, AFailedReturnReachesTheClientAsTheReplyStatus) {
    impl->outcome = Outcome::kFailure;
    TraceCapture capture;
    const auto requests = irisRequests();
    for (const RequestCase& c : requests) {
        const Served s = serve(stub, c);
        // The transaction succeeded although the method failed: the failure is carried in the
        // reply's status and not in onTransact's return value.
        EXPECT_EQ(s.status, OK) << c.method;
        // Set and the callback methods hand the reply over themselves; the
        // registrations leave it to the runtime.
        EXPECT_EQ(s.replies, (c.code == 3 || c.code == 4) ? 0 : 1) << c.method;
        ASSERT_NE(s.reply, nullptr) << c.method;
        EXPECT_EQ(readStatus(*s.reply), impl->failure) << c.method;
        // A failed call sends its status and no results, so nothing may follow the status in the
        // reply.
        expectFullyRead(*s.reply);
    }
    // One closing event for each of the six requests shows that the failure path ends its trace
    // section as well.
    EXPECT_EQ(capture.count("E"), requests.size()) << "every section closes";

    callbackImpl->answer = Status::fromExceptionCode(Status::EX_SECURITY, "denied");
    const Served c = serve(callbackStub, callbackRequest());
    EXPECT_EQ(c.status, OK);
    ASSERT_NE(c.reply, nullptr);
    EXPECT_EQ(readStatus(*c.reply), callbackImpl->answer);
}

// Covers the three methods with a result callback. The reply goes out while the callback runs, so
// a failed Return that comes afterwards can no longer change it, and no second reply may be sent.
TEST_F(StubTest, AFailureAfterTheResultsIsDropped) {
    impl->outcome = Outcome::kResultsThenFailure;
    for (const RequestCase& c : {irisRequests()[1], irisRequests()[4], irisRequests()[5]}) {
        const Served s = serve(stub, c);
        EXPECT_EQ(s.status, OK) << c.method;
        EXPECT_EQ(s.replies, 1) << c.method;
        ASSERT_NE(s.reply, nullptr);
        EXPECT_TRUE(readStatus(*s.reply).isOk()) << c.method << ": the client has its results";
    }
}

TEST_F(StubTest, BreakingTheResultCallbackContractEndsTheProcess) {
    // In this style the framework starts the test program again for each death test and runs the
    // test up to that statement, so the child does not inherit a process with other threads
    // running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto requests = irisRequests();
    // The pointers refer into requests, which must therefore stay alive and unchanged for the
    // whole loop.
    for (const RequestCase* c : {&requests[1], &requests[4], &requests[5]}) {
        const std::string name = c->method;
        // The outcome is set outside the death statement, so the child process sets it too on its
        // way there. The parent never runs the statement and lives on to the next case.
        impl->outcome = Outcome::kNoCallback;
        EXPECT_DEATH(serve(stub, *c), "vendor\\.ovanu\\.hardware\\.quenbright_display@1\\.0::Iris.*" + name +
                                          ": _hidl_cb not called, but must be called once\\.");
        impl->outcome = Outcome::kTwice;
        EXPECT_DEATH(serve(stub, *c), name + ": _hidl_cb called a second time, but must be called once\\.");
    }
}

// Two threads invoking _hidl_cb at once: exactly one delivers, the other
// ends the process. The check and the mark are one atomic step, so the
// process ends even when both invocations start together.
class RacingCallbackIris : public RecordingIris {
public:
    android::hardware::Return<void> irisConfigureGet(int32_t, const hidl_vec<int32_t>&,
                                                     irisConfigureGet_cb cb) override {
        // Counts the threads that have arrived. Each adds itself and then waits for the value 2,
        // so both leave the wait at nearly the same moment.
        std::atomic<int> ready{0};
        const hidl_vec<int32_t> values{1};
        auto deliver = [&] {
            ready.fetch_add(1);
            // Both start together (or after a second, at the latest).
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            // Spins without sleeping, since a sleep would spread the two invocations apart. The
            // deadline keeps a thread from waiting forever if the other one does not arrive.
            while (ready.load() < 2 && std::chrono::steady_clock::now() < deadline) {
            }
            cb(1, values);
        };
        std::thread other(deliver);
        // The serving thread makes the other of the two invocations, so both happen while the
        // handler's call into the implementation is still running.
        deliver();
        // The second thread uses ready, values and cb by reference, so it must have finished
        // before this function returns.
        other.join();
        return android::hardware::Void();
    }
};

TEST(StubContract, ResultCallbackInvokedFromTwoThreadsAtOnceEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sp<BnHwIris> stub = new BnHwIris(new RacingCallbackIris);
    const RequestCase get = irisRequests()[1];
    // Without an atomic flag both invocations may pass the check and write
    // one reply together; repeat to give that a chance.
    EXPECT_DEATH(
        {
            for (int i = 0; i < 200; ++i) serve(stub, get);
        },
        "irisConfigureGet: _hidl_cb called a second time, but must be called once\\.");
}

// The handlers demand what they use, as the base stub does: a stub with its
// implementation and a reply parcel; the three methods that reply from inside
// the result callback need the reply callback as well.
TEST_F(StubTest, AHandlerWithoutItsReplyParcelOrCallbackIsRefused) {
    using Handler = status_t (*)(BnHwBase*, const Parcel&, Parcel*, IBinder::TransactCallback);
    // Calls the handlers directly, around onTransact, because dispatch would always pass a stub.
    // The raw stub pointers are owned by the fixture and stay valid for the whole test.
    struct HandlerCase {
        RequestCase request;
        Handler handler;
        BnHwBase* stub;
        bool needsCallback;
    };
    const auto requests = irisRequests();
    const std::vector<HandlerCase> cases = {
        {requests[0], &BnHwIris::_hidl_irisConfigureSet, stub.get(), false},
        {requests[1], &BnHwIris::_hidl_irisConfigureGet, stub.get(), true},
        {requests[2], &BnHwIris::_hidl_registerCallback, stub.get(), false},
        {requests[3], &BnHwIris::_hidl_registerCallback2, stub.get(), false},
        {requests[4], &BnHwIris::_hidl_panelReadWrite, stub.get(), true},
        {requests[5], &BnHwIris::_hidl_irisConfigureBatch, stub.get(), true},
        {callbackRequest(), &BnHwIrisCallback::_hidl_onFeatureChanged, callbackStub.get(), false},
    };
    // Fills an out parameter because the ASSERT macros can only be used in a function that returns
    // void.
    auto requestOf = [](const RequestCase& c, Parcel* data) {
        Parcel request;
        for (const Item& item : c.items) ASSERT_EQ(item(request), OK);
        ASSERT_EQ(request.deliverTo(data), OK);
    };
    int replies = 0;
    // One counter serves all cases, so the single check after the loop shows that no refusal along
    // the way sent a reply.
    auto replyCb = [&](Parcel&) { ++replies; };
    for (const HandlerCase& c : cases) {
        SCOPED_TRACE(c.request.method);
        Parcel data;
        requestOf(c.request, &data);
        EXPECT_EQ(c.handler(c.stub, data, nullptr, replyCb), UNEXPECTED_NULL);
        Parcel reply;
        // The same reply parcel is used for the refusals that follow, so its size at the end shows
        // that none of them wrote even a status.
        EXPECT_EQ(c.handler(nullptr, data, &reply, replyCb), UNEXPECTED_NULL);
        if (c.needsCallback) {
            // Checked only for the methods that hand over the reply from inside the result
            // callback. The others can leave their reply in the parcel, as the end of this test
            // shows for irisConfigureSet.
            EXPECT_EQ(c.handler(c.stub, data, &reply, nullptr), UNEXPECTED_NULL);
        }
        EXPECT_EQ(reply.dataSize(), 0u);
        // Through dispatch: no reply parcel, nothing can be written.
        Parcel again;
        requestOf(c.request, &again);
        EXPECT_EQ(c.stub->onTransact(c.request.code, again, nullptr, 0, replyCb), UNEXPECTED_NULL);
    }
    EXPECT_EQ(replies, 0);
    EXPECT_EQ(impl->callCount(), 0u);
    EXPECT_TRUE(callbackImpl->calls().empty());

    // irisConfigureSet's reply holds no buffer of the implementation's: without
    // a reply callback it is left for the runtime to send.
    Parcel data;
    requestOf(requests[0], &data);
    Parcel reply;
    EXPECT_EQ(BnHwIris::_hidl_irisConfigureSet(stub.get(), data, &reply, nullptr), OK);
    Parcel readable;
    ASSERT_EQ(reply.deliverTo(&readable), OK);
    EXPECT_TRUE(readStatus(readable).isOk());
    int32_t result = 0;
    EXPECT_EQ(readable.readInt32(&result), OK);
    // The test never sets impl->result, so the comparison is with whatever value the
    // implementation starts with.
    EXPECT_EQ(result, impl->result);
}

// ---- construction, destruction, own root operations ------------------------------

TEST(StubLifecycle, TheImplementationsSettingsAreApplied) {
    sp<RecordingIris> plain = new RecordingIris;
    sp<BnHwIris> stub = new BnHwIris(plain);
    EXPECT_EQ(stub->getMinSchedulerPolicy(), 0);
    EXPECT_EQ(stub->getMinSchedulerPriority(), 0);
    EXPECT_FALSE(stub->isRequestingSid());

    sp<RecordingIrisCallback> tuned = new RecordingIrisCallback;
    // The settings are made on the implementation before its stub is built and then read back from
    // the stub. The untouched pair above shows the defaults: 0, 0 and false.
    android::hardware::setMinSchedulerPolicy(tuned, SCHED_FIFO, 10);
    android::hardware::setRequestingSid(tuned, true);
    sp<BnHwIrisCallback> tunedStub = new BnHwIrisCallback(tuned);
    EXPECT_EQ(tunedStub->getMinSchedulerPolicy(), SCHED_FIFO);
    EXPECT_EQ(tunedStub->getMinSchedulerPriority(), 10);
    EXPECT_TRUE(tunedStub->isRequestingSid());
    EXPECT_EQ(tunedStub->getImpl(), sp<IBase>(tuned));
}

TEST(StubLifecycle, DestructionRemovesOnlyItsOwnStubMapEntry) {
    // The map is shared by the whole process, so the test compares sizes before and after and does
    // not expect the map to be empty.
    auto& map = android::hardware::details::gBnMap;
    sp<RecordingIris> impl = new RecordingIris;
    const IBase* key = impl.get();

    sp<BnHwIris> stub = new BnHwIris(impl);
    // The entry holds a weak pointer, so it does not keep the stub alive, and the clear() below
    // drops the last strong reference and runs the destructor.
    map.set(key, wp<BHwBinder>(stub));
    stub.clear();
    EXPECT_FALSE(map.contains(key));

    // Two stubs share one implementation and so one key. When the older one goes, it must compare
    // the entry with itself before erasing, or it would remove the entry of the newer stub.
    sp<BnHwIris> older = new BnHwIris(impl);
    sp<BnHwIris> newer = new BnHwIris(impl);
    map.set(key, wp<BHwBinder>(newer));
    older.clear();
    ASSERT_TRUE(map.contains(key)) << "an entry naming another stub stays";
    EXPECT_EQ(map.get(key), wp<BHwBinder>(newer));
    newer.clear();
    EXPECT_FALSE(map.contains(key));

    // A stub that was never entered in the map must leave it alone when destroyed, which the
    // unchanged size shows.
    const size_t before = map.size();
    sp<BnHwIris> unmapped = new BnHwIris(impl);
    unmapped.clear();
    EXPECT_EQ(map.size(), before);
    // The remaining reference is the test's own. A higher count would mean that a destroyed stub
    // still holds the implementation.
    EXPECT_EQ(impl->getStrongCount(), 1) << "every stub let the implementation go";
}

TEST(StubLifecycle, OwnPingAndDebugInfo) {
    sp<RecordingIris> impl = new RecordingIris;
    sp<BnHwIris> stub = new BnHwIris(impl);
    sp<BnHwIrisCallback> callbackStub = new BnHwIrisCallback(new RecordingIrisCallback);
    EXPECT_TRUE(stub->ping().isOk());
    EXPECT_TRUE(callbackStub->ping().isOk());

    struct Target {
        // Wraps the call so that two unrelated stub types can go through one loop. The lambdas
        // refer to the local stubs, which outlive the array.
        std::function<android::hardware::Return<void>(IBase::getDebugInfo_cb)> getDebugInfo;
        const void* address;
    };
    const Target targets[] = {
        {[&](IBase::getDebugInfo_cb cb) { return stub->getDebugInfo(cb); }, stub.get()},
        {[&](IBase::getDebugInfo_cb cb) { return callbackStub->getDebugInfo(cb); }, callbackStub.get()},
    };
    for (const char* debuggable : {"1", "0"}) {
        // The setting changes between rounds within one process, so a value remembered from the
        // first round would fail the second.
        setenv("HWRT_DEBUGGABLE", debuggable, 1);
        for (const Target& t : targets) {
            int calls = 0;
            DebugInfo info;
            EXPECT_TRUE(t.getDebugInfo([&](const DebugInfo& i) {
                             ++calls;
                             info = i;
                         }).isOk());
            EXPECT_EQ(calls, 1);
            EXPECT_EQ(info.pid, getpid());
            // The object's address is reported only with the setting at "1"; with "0" the field
            // must be 0, so that no address leaves the process.
            EXPECT_EQ(info.ptr, debuggable[0] == '1' ? reinterpret_cast<uintptr_t>(t.address) : 0u);
            EXPECT_EQ(info.arch, DebugInfo::Architecture::IS_64BIT);
        }
    }
    // The environment belongs to the whole process, so the variable is removed again for the tests
    // that run after this one.
    unsetenv("HWRT_DEBUGGABLE");
}

TEST_F(StubTest, ConcurrentRequestsOnOneStubShareNothing) {
    // Set before any thread starts; from then on the handlers only read it.
    impl->outValues = {1, 2, 3, 4};
    const RequestCase get = irisRequests()[1];
    std::vector<qbd_test::BoundedThread> threads;
    // Each thread counts in its own element, and the vector keeps its size while they run, so the
    // counters need no lock.
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value because t changes as the loop goes on; by reference, a
        // thread could count in another one's element.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                Served s = serve(stub, get);
                // The status is read first and the result next, since the vector comes after both.
                // A round counts only if the whole reply is intact, so a mix-up between two
                // requests shows as a count below 200.
                if (s.status == OK && s.replies == 1 && s.reply && readStatus(*s.reply).isOk()) {
                    int32_t result = 0;
                    s.reply->readInt32(&result);
                    if (readVector<int32_t>(*s.reply) == std::vector<int32_t>{1, 2, 3, 4}) ++good[t];
                }
            }
        });
    }
    // The counters may be read only once the threads have finished, so a failed join ends the test
    // here.
    for (auto& th : threads) ASSERT_TRUE(th.join()) << "a thread serving requests finished";
    for (int t = 0; t < 4; ++t) EXPECT_EQ(good[t], 200);
    // Four threads with 200 requests each make 800 calls; a smaller number would mean that a
    // request did not reach the implementation or was not recorded.
    EXPECT_EQ(impl->callCount(), 800u);
}

}  // namespace
