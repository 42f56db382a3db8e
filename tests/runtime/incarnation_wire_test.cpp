// Incarnations on the manager's wire, through the loopback link (the path
// between processes, without sockets): the proxy reads what the daemon's stub
// tells; a reader of the older layouts reads codes 1 and 5 as before; and the
// proxy, talking to a daemon that predates incarnations, gets the service and
// the entries with incarnation 0.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hwrt/BaseBinder.h"
#include "hwrt/Loopback.h"
#include "hwrt/Parcel.h"
#include "hwrt/ServiceManager.h"
#include "hwrt/Support.h"
#include "servicemanager/Internal.h"

namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::BHwBinder;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hardware::details::LocalServiceManager;
using ::android::hardware::details::makeServiceManagerProxy;
using ::android::hardware::details::makeServiceManagerStub;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hardware::loopback::Link;

// Heads the chain that TestService reports, with IBase after it. The manager lists a service once
// per chain descriptor, so the two services added in SetUp show up as 2 x 2 = 4 entries, the count
// that the dump tests expect.
constexpr const char* kDescriptor = "testpkg@1.0::ITest";

class TestService : public IBase {
public:
    // The vector is a temporary that lives only until cb returns, so a receiver that wants the
    // chain for longer has to copy it.
    Return<void> interfaceChain(interfaceChain_cb cb) override {
        cb(hidl_vec<hidl_string>{hidl_string(kDescriptor), hidl_string(IBase::descriptor)});
        return Void();
    }
};

// A string travels as two linked buffers: the hidl_string record first, then its characters, tied
// to the pointer field inside the record by handle and kOffsetOfBuffer. The parcel refers to s in
// place, so s must outlive the transaction.
status_t writeHidlString(const hidl_string& s, Parcel* parcel) {
    size_t handle = 0;
    status_t err = parcel->writeBuffer(&s, sizeof(s), &handle);
    if (err == OK) err = ::android::hardware::writeEmbeddedToParcel(s, parcel, handle, hidl_string::kOffsetOfBuffer);
    return err;
}

// Mirrors writeHidlString: the record, then the characters embedded in it. *out points into the
// parcel's memory and is valid only as long as the parcel's data. It is already set when the
// embedded read fails, so go by the returned status and not by the pointer.
status_t readHidlString(const Parcel& parcel, const hidl_string** out) {
    size_t handle = 0;
    const void* record = nullptr;
    status_t err = parcel.readBuffer(sizeof(hidl_string), &handle, &record);
    if (err != OK) return err;
    *out = static_cast<const hidl_string*>(record);
    return ::android::hardware::readEmbeddedFromParcel(**out, parcel, handle, hidl_string::kOffsetOfBuffer);
}

// A daemon from before incarnations, as far as these tests ask it: get (1)
// and debugDump (5) in their older layouts; code 8 is unknown to it.
class OlderDaemon : public BHwBinder {
public:
    explicit OlderDaemon(const sp<LocalServiceManager>& manager) : mManager(manager) {}

protected:
    // Answers by filling *reply and returning a status; the callback stays unused. Each write runs
    // only while err is OK, so the first failure stops the rest and is what the caller gets.
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t /*flags*/,
                        TransactCallback /*callback*/) override {
        // The interface token comes first in the request, so this check also moves the read
        // position to the arguments.
        if (!data.enforceInterface(IServiceManager::descriptor)) return ::android::BAD_TYPE;
        if (code == ::android::hardware::details::kServiceManagerGet) {
            const hidl_string* fqName = nullptr;
            const hidl_string* name = nullptr;
            status_t err = readHidlString(data, &fqName);
            if (err == OK) err = readHidlString(data, &name);
            if (err != OK) return err;
            // A failed lookup and an absent service both become nullptr here, and go out below as
            // an OK status followed by a null binder.
            sp<IBase> service = mManager->get(*fqName, *name).withDefault(nullptr);
            err = ::android::hardware::writeToParcel(Status::ok(), reply);
            if (err == OK) {
                err = reply->writeStrongBinder(service == nullptr ? nullptr
                                                                  : ::android::hardware::getOrCreateCachedBinder(service.get()));
            }
            return err;
        }
        // The incarnation call ends here as well. The proxy has to take this error as a sign of an
        // older daemon and still deliver the service.
        if (code != ::android::hardware::details::kServiceManagerDebugDump) return ::android::UNKNOWN_TRANSACTION;
        std::vector<IServiceManager::Entry> entries;
        // Copied out, since the reply is written after the callback has returned.
        mManager->debugDump([&](const std::vector<IServiceManager::Entry>& e) { entries = e; });
        status_t err = ::android::hardware::writeToParcel(Status::ok(), reply);
        // The layout is a count, then per entry descriptor, name, chain length, chain and pid.
        // Nothing follows the last pid, which is what the proxy must cope with when it looks for
        // incarnations.
        if (err == OK) err = reply->writeUint32(static_cast<uint32_t>(entries.size()));
        for (const auto& e : entries) {
            if (err == OK) err = reply->writeString(e.descriptor);
            if (err == OK) err = reply->writeString(e.name);
            if (err == OK) err = reply->writeUint32(static_cast<uint32_t>(e.chain.size()));
            for (const auto& d : e.chain) {
                if (err == OK) err = reply->writeString(d);
            }
            if (err == OK) err = reply->writeInt32(e.pid);
        }
        return err;
    }

private:
    const sp<LocalServiceManager> mManager;
};

class IncarnationWire : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mManager->add("a", mFirst).withDefault(false));
        ASSERT_TRUE(mManager->add("b", new TestService()).withDefault(false));
    }

    // Asks the manager directly, with no wire between, to get the value that the proxy's answer is
    // compared with. It uses EXPECT because ASSERT needs a function returning void; on failure the
    // caller gets the incarnation as it stood.
    IServiceManager::Incarnation held(const std::string& name) {
        IServiceManager::Incarnation incarnation;
        EXPECT_TRUE(mManager->getWithIncarnation(kDescriptor, name, &incarnation).isOk());
        return incarnation;
    }

    // The stub or the older daemon is built on this same object, so what held() reads directly and
    // what arrives over the link describe the same registrations.
    sp<LocalServiceManager> mManager = new LocalServiceManager();
    sp<TestService> mFirst = new TestService();
    sp<Link> mLink = Link::create();
};

TEST_F(IncarnationWire, TheProxyReadsWhatTheDaemonTells) {
    sp<IServiceManager> proxy = makeServiceManagerProxy(mLink->remoteFor(makeServiceManagerStub(mManager)));
    for (const std::string name : {"a", "b"}) {
        IServiceManager::Incarnation got;
        Return<sp<IBase>> service = proxy->getWithIncarnation(kDescriptor, name, &got);
        ASSERT_TRUE(service.isOk()) << service.description();
        EXPECT_NE(service.valueUnchecked(), nullptr);
        // held() looks the service up again after the proxy did, so equality also requires that a
        // lookup leaves the incarnation unchanged.
        EXPECT_EQ(got.number, held(name).number) << name;
        EXPECT_EQ(got.sinceMs, held(name).sinceMs) << name;
    }
    // Starts at 7 so that reading 0 afterwards shows the call wrote it. An unknown name is still a
    // successful call.
    IServiceManager::Incarnation none{7, 7};
    ASSERT_TRUE(proxy->getWithIncarnation(kDescriptor, "nosuch", &none).isOk());
    EXPECT_EQ(none.number, 0u);

    std::vector<IServiceManager::Entry> entries;
    ASSERT_TRUE(proxy->debugDump([&](const std::vector<IServiceManager::Entry>& e) { entries = e; }).isOk());
    ASSERT_EQ(entries.size(), 4u);
    for (const auto& e : entries) {
        // held() always asks under kDescriptor, while half of the entries are listed under IBase.
        // One registration must therefore carry the same incarnation under both descriptors.
        EXPECT_EQ(e.incarnation.number, held(e.name).number) << e.descriptor << "/" << e.name;
        EXPECT_EQ(e.incarnation.sinceMs, held(e.name).sinceMs) << e.descriptor << "/" << e.name;
    }
}

// What an older client reads: get's reply is the status and the binder, and
// nothing more; debugDump's entries parse with the older layout.
TEST_F(IncarnationWire, OlderReadersReadTheRepliesAsBefore) {
    // The raw binder, without the proxy, so that the test itself decides how the reply is parsed.
    sp<IBinder> daemon = mLink->remoteFor(makeServiceManagerStub(mManager));
    {
        Parcel data;
        Parcel reply;
        const hidl_string descriptor(kDescriptor);  // sent from where they are
        const hidl_string name("a");
        ASSERT_EQ(data.writeInterfaceToken(IServiceManager::descriptor), OK);
        ASSERT_EQ(writeHidlString(descriptor, &data), OK);
        ASSERT_EQ(writeHidlString(name, &data), OK);
        ASSERT_EQ(daemon->transact(::android::hardware::details::kServiceManagerGet, data, &reply), OK);
        Status status;
        ASSERT_EQ(::android::hardware::readFromParcel(&status, reply), OK);
        ASSERT_TRUE(status.isOk());
        sp<IBinder> binder;
        ASSERT_EQ(reply.readNullableStrongBinder(&binder), OK);
        EXPECT_NE(binder, nullptr);
        // Reading must end exactly at the last byte: an incarnation appended after the binder
        // would leave the position short of the size.
        EXPECT_EQ(reply.dataPosition(), reply.dataSize()) << "get's reply carries more than before";
    }
    Parcel data;
    Parcel reply;
    ASSERT_EQ(data.writeInterfaceToken(IServiceManager::descriptor), OK);
    ASSERT_EQ(daemon->transact(::android::hardware::details::kServiceManagerDebugDump, data, &reply), OK);
    Status status;
    ASSERT_EQ(::android::hardware::readFromParcel(&status, reply), OK);
    ASSERT_TRUE(status.isOk());
    uint32_t count = 0;
    ASSERT_EQ(reply.readUint32(&count), OK);
    ASSERT_EQ(count, 4u);
    // Reads strictly in the older order. Anything added after an entry's pid would be taken for
    // the next entry's descriptor, and the name and chain length checks would then fail. Bytes
    // after the fourth entry are not checked, so newer data can only go there.
    for (uint32_t i = 0; i < count; ++i) {
        std::string descriptor;
        std::string name;
        uint32_t chainLength = 0;
        ASSERT_EQ(reply.readString(&descriptor), OK);
        ASSERT_EQ(reply.readString(&name), OK);
        EXPECT_TRUE(name == "a" || name == "b") << name;
        ASSERT_EQ(reply.readUint32(&chainLength), OK);
        ASSERT_EQ(chainLength, 2u);
        for (uint32_t j = 0; j < chainLength; ++j) {
            std::string d;
            // The value doesn't matter, but it must be read to bring the position to the pid.
            ASSERT_EQ(reply.readString(&d), OK);
        }
        int32_t pid = 0;
        ASSERT_EQ(reply.readInt32(&pid), OK);
        // The loopback keeps both ends in this process, and the services were added from it.
        EXPECT_EQ(pid, getpid());
    }
}

TEST_F(IncarnationWire, AnOlderDaemonGivesTheServiceAndIncarnationZero) {
    sp<IServiceManager> proxy = makeServiceManagerProxy(mLink->remoteFor(new OlderDaemon(mManager)));
    // Nonzero at the start, so the zeros below must come from the proxy and can't be left over
    // from initialization.
    IServiceManager::Incarnation got{7, 7};
    Return<sp<IBase>> service = proxy->getWithIncarnation(kDescriptor, "a", &got);
    ASSERT_TRUE(service.isOk()) << service.description();
    EXPECT_NE(service.valueUnchecked(), nullptr);
    EXPECT_EQ(got.number, 0u);
    EXPECT_EQ(got.sinceMs, 0);

    std::vector<IServiceManager::Entry> entries;
    Return<void> dumped = proxy->debugDump([&](const std::vector<IServiceManager::Entry>& e) { entries = e; });
    ASSERT_TRUE(dumped.isOk()) << dumped.description();
    // The dump stops after the last pid, and the proxy must read that as incarnation 0 for all
    // four entries, not as a malformed reply.
    ASSERT_EQ(entries.size(), 4u);
    for (const auto& e : entries) {
        EXPECT_EQ(e.chain.size(), 2u);
        EXPECT_EQ(e.incarnation.number, 0u) << e.descriptor << "/" << e.name;
    }
}

}  // namespace
