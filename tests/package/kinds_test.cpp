// The generated wire form of every item kind, through IKinds of the test
// package (tests/support/package/IKinds.txt): each scalar kind at its limits,
// a struct with string, vector, bool and nested struct fields, a vector of
// structs, a oneway method; across processes, and through the loopback wire
// path where a hand-built request shows what a stub refuses. And the
// generated default base, whose every method answers a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <hwrt/Loopback.h>
#include <hwrt/Parcel.h>
#include <hwrt/Support.h>

#include "package/FakeIris.h"
#include "package/IKinds.h"
#include "package/ServiceProcess.h"

namespace {

using android::OK;
using android::sp;
using android::status_t;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hardware::Parcel;
using android::hardware::Return;
using android::hardware::Status;
using namespace ::vendor::ovanu::hardware::quenbright_display::test::V1_0;

// Echoes what it gets; counts the calls; notify's values arrive on
// whatever thread the transport delivers them.
class EchoKinds : public IKinds {
public:
    Return<void> echoScalars(int8_t a, int16_t b, uint16_t c, uint32_t d, int64_t e, float f, double g,
                             echoScalars_cb cb) override {
        ++calls;
        cb(a, b, c, d, e, f, g);
        return android::hardware::Void();
    }
    Return<void> echoShape(const Shape& shape, echoShape_cb cb) override {
        ++calls;
        cb(shape);
        return android::hardware::Void();
    }
    Return<void> notify(int32_t value) override {
        std::lock_guard<std::mutex> lock(mutex);
        notified.push_back(value);
        changed.notify_all();
        return android::hardware::Void();
    }
    Return<uint32_t> count(const hidl_vec<Point>& points) override {
        ++calls;
        uint32_t sum = 0;
        for (const Point& p : points) sum += uint32_t(p.x + p.y);
        return sum;
    }

    Return<void> echoCallback(const sp<::vendor::ovanu::hardware::quenbright_display::V1_0::IIrisCallback>& callback,
                              echoCallback_cb cb) override {
        ++calls;
        cb(callback);
        return android::hardware::Void();
    }

    std::atomic<int> calls{0};
    std::mutex mutex;  // guards notified
    std::condition_variable changed;
    std::vector<int32_t> notified;
};

Shape sampleShape() {
    Shape s{};
    s.area = -12.5;
    s.sides = hidl_vec<float>({1.5f, -0.0f, std::numeric_limits<float>::infinity()});
    s.name = "hexagon";
    s.corners = 6;
    s.closed = true;
    s.tag = 0xfe;
    s.level = 0xfffe;
    s.origin = Point{-3, 4};
    return s;
}

bool sameShape(const Shape& a, const Shape& b) {
    if (a.sides.size() != b.sides.size()) return false;
    for (size_t k = 0; k < a.sides.size(); ++k) {
        if (std::memcmp(&a.sides[k], &b.sides[k], sizeof(float)) != 0) return false;
    }
    return a.area == b.area && std::string(a.name) == std::string(b.name) && a.corners == b.corners &&
           a.closed == b.closed && a.tag == b.tag && a.level == b.level && a.origin.x == b.origin.x &&
           a.origin.y == b.origin.y;
}

// Every call through kinds: scalars at their limits, the struct, the vector
// of structs.
void expectEchoes(IKinds& kinds) {
    struct Scalars {
        int8_t a;
        int16_t b;
        uint16_t c;
        uint32_t d;
        int64_t e;
        float f;
        double g;
    };
    const Scalars cases[] = {
        {INT8_MIN, INT16_MIN, 0, 0, INT64_MIN, -0.0f, std::numeric_limits<double>::denorm_min()},
        {INT8_MAX, INT16_MAX, UINT16_MAX, UINT32_MAX, INT64_MAX, std::numeric_limits<float>::max(), -1e300},
    };
    for (const Scalars& s : cases) {
        int got = 0;
        ASSERT_TRUE(kinds.echoScalars(s.a, s.b, s.c, s.d, s.e, s.f, s.g,
                                      [&](int8_t a, int16_t b, uint16_t c, uint32_t d, int64_t e, float f, double g) {
                                          ++got;
                                          EXPECT_EQ(a, s.a);
                                          EXPECT_EQ(b, s.b);
                                          EXPECT_EQ(c, s.c);
                                          EXPECT_EQ(d, s.d);
                                          EXPECT_EQ(e, s.e);
                                          EXPECT_EQ(std::memcmp(&f, &s.f, sizeof f), 0);
                                          EXPECT_EQ(std::memcmp(&g, &s.g, sizeof g), 0);
                                      })
                        .isOk());
        EXPECT_EQ(got, 1);
    }
    const Shape shape = sampleShape();
    int got = 0;
    ASSERT_TRUE(kinds.echoShape(shape, [&](const Shape& back) { got += sameShape(back, shape); }).isOk());
    EXPECT_EQ(got, 1);
    Shape empty{};
    ASSERT_TRUE(kinds.echoShape(empty, [&](const Shape& back) { got += sameShape(back, empty); }).isOk());
    EXPECT_EQ(got, 2);
    EXPECT_EQ(kinds.count(hidl_vec<Point>({{1, 2}, {30, 40}})).withDefault(0), 73u);
}

TEST(GeneratedKinds, EveryKindTravelsAcrossProcessesUnchanged) {
    qbd_test::ServiceProcess process = qbd_test::startServiceProcess(
        [] { return android::hardware::getOrCreateCachedBinder(sp<IKinds>(new EchoKinds).get()); });
    ASSERT_NE(process.binder, nullptr);
    sp<IKinds> kinds = new BpHwKinds(process.binder);
    expectEchoes(*kinds);
}

// An interface as a result: the callback handed over comes back as a proxy
// that reaches it (or, null, as null).
TEST(GeneratedKinds, AnInterfaceResultComesBackAndCallsThrough) {
    qbd_test::ServiceProcess process = qbd_test::startServiceProcess(
        [] { return android::hardware::getOrCreateCachedBinder(sp<IKinds>(new EchoKinds).get()); });
    ASSERT_NE(process.binder, nullptr);
    sp<IKinds> kinds = new BpHwKinds(process.binder);
    using ::vendor::ovanu::hardware::quenbright_display::V1_0::IIrisCallback;
    sp<qbd_test::RecordingIrisCallback> mine = new qbd_test::RecordingIrisCallback;
    sp<IIrisCallback> back;
    ASSERT_TRUE(kinds->echoCallback(mine, [&](const sp<IIrisCallback>& same) { back = same; }).isOk());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back, sp<IIrisCallback>(mine)) << "its own object, back in the process that owns it";
    ASSERT_TRUE(kinds->echoCallback(nullptr, [&](const sp<IIrisCallback>& same) { back = same; }).isOk());
    EXPECT_EQ(back, nullptr);
}

TEST(GeneratedKinds, ThePassthroughWrapperForwardsEveryKind) {
    sp<EchoKinds> impl = new EchoKinds;
    sp<IKinds> wrapped = new BsKinds(impl);
    expectEchoes(*wrapped);
    EXPECT_EQ(impl->calls.load(), 5);
}

class GeneratedKindsWire : public ::testing::Test {
protected:
    void SetUp() override {
        impl = new EchoKinds;
        link = android::hardware::loopback::Link::create();
        remote = link->remoteFor(new BnHwKinds(impl));
    }

    // A request of code with the token and what write adds.
    status_t send(uint32_t code, const std::function<status_t(Parcel&)>& write, uint32_t flags = 0) {
        Parcel request, reply;
        EXPECT_EQ(request.writeInterfaceToken(IKinds::descriptor), OK);
        EXPECT_EQ(write(request), OK);
        return remote->transact(code, request, &reply, flags, [](Parcel&) {});
    }

    sp<EchoKinds> impl;
    sp<android::hardware::loopback::Link> link;
    sp<IBinder> remote;
};

TEST_F(GeneratedKindsWire, AProxyOnTheLoopbackGetsEveryKindBack) {
    sp<IKinds> kinds = new BpHwKinds(remote);
    expectEchoes(*kinds);
}

// What a stub refuses before the implementation is called: a bool field that
// is neither 0 nor 1, a 16-bit value out of range, a string field whose
// buffer is missing, a record of the wrong size.
TEST_F(GeneratedKindsWire, MalformedItemsAreRefusedAndNothingIsCalled) {
    struct Case {
        const char* what;
        uint32_t code;
        std::function<status_t(Parcel&)> write;
    };
    auto shapeWith = [](uint8_t closedByte, bool withName) {
        return [closedByte, withName](Parcel& p) {
            auto record = std::make_shared<Shape>(sampleShape());
            std::memcpy(reinterpret_cast<unsigned char*>(record.get()) + offsetof(Shape, closed), &closedByte, 1);
            size_t handle = 0;
            status_t err = p.writeBuffer(record.get(), sizeof(Shape), &handle);
            size_t child = 0;
            if (err == OK) {
                err = p.writeEmbeddedBuffer(record->sides.data(), record->sides.size() * sizeof(float), &child, handle,
                                            offsetof(Shape, sides));
            }
            if (err == OK && withName) {
                err = android::hardware::writeEmbeddedToParcel(record->name, &p, handle, offsetof(Shape, name));
            }
            // The parcel refers to the record until it is sent.
            static std::vector<std::shared_ptr<Shape>> keep;
            keep.push_back(record);
            return err;
        };
    };
    auto scalars = [](int32_t sixteen) {
        return [sixteen](Parcel& p) {
            status_t err = p.writeInt8(1);
            if (err == OK) err = p.writeInt32(sixteen);
            if (err == OK) err = p.writeUint32(7);
            if (err == OK) err = p.writeUint32(8);
            if (err == OK) err = p.writeInt64(9);
            if (err == OK) err = p.writeUint32(0);
            if (err == OK) err = p.writeUint64(0);
            return err;
        };
    };
    const Case cases[] = {
        {"a bool field of 2", 2, shapeWith(2, true)},
        {"a bool field of 255", 2, shapeWith(255, true)},
        {"a string field without its buffer", 2, shapeWith(1, false)},
        {"an int16 of 40000", 1, scalars(40000)},
        {"an int16 of -40000", 1, scalars(-40000)},
        {"a struct record too short",
         2,
         [](Parcel& p) {
             static const uint8_t bytes[8] = {};
             size_t handle = 0;
             return p.writeBuffer(bytes, sizeof bytes, &handle);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(send(c.code, c.write), OK);
    }
    EXPECT_EQ(impl->calls.load(), 0);
    // The same requests made right are served.
    EXPECT_EQ(send(2, shapeWith(1, true)), OK);
    EXPECT_EQ(send(1, scalars(-32768)), OK);
    EXPECT_EQ(impl->calls.load(), 2);
}

TEST_F(GeneratedKindsWire, AOnewayMethodIsSentOnewayAndGetsNoReply) {
    std::atomic<uint32_t> flagsSeen{0};
    sp<IBinder> observed = new hwrt_test::FnBinder(
        [&](uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags, IBinder::TransactCallback cb) {
            flagsSeen = flags | 0x80000000u;
            return sp<BnHwKinds>(new BnHwKinds(impl))->onTransact(code, data, reply, flags, cb);
        });
    sp<IKinds> kinds = new BpHwKinds(link->remoteFor(observed));
    ASSERT_TRUE(kinds->notify(42).isOk());
    std::unique_lock<std::mutex> lock(impl->mutex);
    ASSERT_TRUE(impl->changed.wait_for(lock, std::chrono::seconds(10), [&] { return !impl->notified.empty(); }));
    EXPECT_EQ(impl->notified, std::vector<int32_t>{42});
    EXPECT_EQ(flagsSeen.load() & ~0x80000000u, uint32_t(IBinder::FLAG_ONEWAY));
}

TEST(GeneratedDefaultBase, EveryMethodAnswersUnsupportedAndCallsNoCallback) {
    class OnlyCount : public IKindsDefault {
    public:
        Return<uint32_t> count(const hidl_vec<Point>& points) override { return uint32_t(points.size()); }
    };
    sp<IKinds> kinds = new OnlyCount;
    int calls = 0;
    const Return<void> scalars = kinds->echoScalars(0, 0, 0, 0, 0, 0, 0, [&](auto...) { ++calls; });
    EXPECT_EQ(scalars.status().exceptionCode(), Status::EX_UNSUPPORTED_OPERATION);
    EXPECT_EQ(kinds->echoShape(Shape{}, [&](const Shape&) { ++calls; }).status().exceptionCode(),
              Status::EX_UNSUPPORTED_OPERATION);
    EXPECT_EQ(kinds->notify(1).status().exceptionCode(), Status::EX_UNSUPPORTED_OPERATION);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(kinds->count(hidl_vec<Point>({{1, 1}})).withDefault(0), 1u) << "what the double overrides works";
}

}  // namespace
