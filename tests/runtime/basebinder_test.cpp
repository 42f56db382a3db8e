// The root operations on the wire (BpHwBase to BnHwBase through a real local
// binder), what the proxy makes of failing and malformed replies, its list of
// death recipients, and the conversions that look at proxies and stubs.
//
// ScriptedBinder stands in for a remote binder where one cannot be made to
// misbehave on purpose: it answers transactions with scripted replies or
// errors and records death links.
#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "hwrt/BaseBinder.h"
#include "hwrt/Loopback.h"
#include "hwrt/Parcel.h"
#include "hwrt/Support.h"

namespace android {
namespace hardware {
namespace {

using hidl::base::V1_0::BnHwBase;
using hidl::base::V1_0::BpHwBase;
using hidl::base::V1_0::DebugInfo;
using HashChain = hidl_vec<hidl_array<uint8_t, 32>>;

// Stands for a non-root interface in these tests: the first entry of Thing's chain, a cast target,
// and a token that the stub must refuse for root operations.
constexpr const char* kThing = "test.basebinder@1.0::IThing";

// Tests compare linked with unlinked by address. Entries stay in linked after an unlink, so an
// adapter's address cannot be reused while a test still compares it.
class ScriptedBinder : public IBinder {
public:
    // Fills the reply (a written parcel, delivered by the binder) or fails.
    using Script = std::function<status_t(uint32_t code, const Parcel& data, Parcel* written)>;

    // Without a script, transact answers DEAD_OBJECT to every code. Tests that only link and
    // unlink can use this form, because those calls go to the binder's own methods and not through
    // transact.
    explicit ScriptedBinder(Script script = nullptr) : mScript(std::move(script)) {}

    // Both directions pass through deliverTo, so the script reads a received request and the proxy
    // a received reply, not the parcels that were written. Everything runs on the caller's thread,
    // and the local parcels outlive the callback.
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t, TransactCallback callback) override {
        // Counted before any early return, so a transaction that fails still counts and zero
        // proves that nothing was sent.
        ++transactions;
        if (!mScript) return DEAD_OBJECT;
        Parcel request;
        status_t err = data.deliverTo(&request);
        if (err != OK) return err;
        // The script writes here rather than into the caller's reply, so when it returns an error
        // the caller's reply has not been touched.
        Parcel written;
        err = mScript(code, request, &written);
        if (err != OK) return err;
        err = written.deliverTo(reply);
        if (err == OK && callback) callback(*reply);
        return err;
    }
    // The link is recorded before linkResult is returned, so a refused link appears in linked too.
    // The binder-level cookie must be null: the cookie given to the proxy has to reach the
    // recipient by way of the adapter instead.
    status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie, uint32_t flags) override {
        linked.push_back(recipient);
        EXPECT_EQ(cookie, nullptr);
        EXPECT_EQ(flags, 0u);
        return linkResult;
    }
    status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void*, uint32_t, wp<DeathRecipient>*) override {
        // The raw pointer serves only for identity checks. It is recorded even when unlinkResult
        // is an error, so the size of unlinked is the number of unlink calls received.
        unlinked.push_back(recipient.unsafe_get());
        return unlinkResult;
    }
    bool isBinderAlive() const override { return true; }

    int transactions = 0;
    std::vector<sp<DeathRecipient>> linked;  // held strongly, as a real binder does
    std::vector<DeathRecipient*> unlinked;
    status_t linkResult = OK;
    status_t unlinkResult = OK;

private:
    Script mScript;
};

// A reply that is only the given status.
ScriptedBinder::Script replyStatus(Status status) {
    // The status is captured by value because the script runs long after this function's argument
    // is gone.
    return [status](uint32_t, const Parcel&, Parcel* reply) { return writeToParcel(status, reply); };
}

// An implementation with answers of its own, counting the calls it gets.
class Thing : public IBase {
public:
    // Lists the most derived interface first and the root last. The vector is a temporary, which
    // is enough because cb runs before the statement ends.
    Return<void> interfaceChain(interfaceChain_cb cb) override {
        cb(hidl_vec<hidl_string>{hidl_string(kThing), hidl_string(IBase::descriptor)});
        return Void();
    }
    Return<void> debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) override {
        std::string text;
        // The semicolon after each option keeps the boundaries visible: {"--verbose", "panel"}
        // becomes "--verbose;panel;", 16 bytes.
        for (const hidl_string& o : options) text += std::string(o) + ";";
        // An empty handle is a legal argument, so a negative descriptor skips the write instead of
        // failing.
        if (fd.fd() >= 0) {
            EXPECT_EQ(write(fd.fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
        }
        return Void();
    }
    Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) override {
        cb(kThing);
        return Void();
    }
    Return<void> getHashChain(getHashChain_cb cb) override {
        HashChain chain(2);
        // Bytes 0 to 31 differ from each other, so a shifted or shortened digest shows up when the
        // test finds 31 at index 31.
        for (size_t i = 0; i < 32; ++i) chain[0][i] = static_cast<uint8_t>(i);
        chain[1] = hidl_array<uint8_t, 32>(IBase::kHash);
        cb(chain);
        return Void();
    }
    Return<void> setHALInstrumentation() override {
        ++instrumentations;
        return Void();
    }
    Return<void> ping() override {
        ++pings;
        return Void();
    }
    // Fixed values rather than the process's own, so the test can tell that this answer travelled.
    // The pointer needs 48 bits, so cutting it to 32 on the way would be noticed.
    Return<void> getDebugInfo(getDebugInfo_cb cb) override {
        DebugInfo info;
        info.pid = 4242;
        info.ptr = 0xfeedfacecafeULL;
        info.arch = DebugInfo::Architecture::IS_32BIT;
        cb(info);
        return Void();
    }
    Return<void> notifySyspropsChanged() override {
        ++syspropNotices;
        return Void();
    }

    // These counters have no lock. The tests that read them call through a local stub and look
    // only after the calls have returned.
    int instrumentations = 0;
    int pings = 0;
    int syspropNotices = 0;
};

class RootOperations : public ::testing::Test {
protected:
    // Declaration order matters: members are initialized from top to bottom, the stub needs impl
    // and the proxy needs the stub. Each test gets a new fixture, so the counters start at zero.
    sp<Thing> impl = new Thing();
    sp<BnHwBase> stub = new BnHwBase(impl, "test.basebinder@1.0", "IThing");
    // The proxy is built explicitly around a local stub, so calls go through parcels and
    // transaction codes although both ends share a process.
    sp<IBase> proxy = new BpHwBase(stub);
};

TEST_F(RootOperations, TravelFromProxyToImplementationAndBack) {
    EXPECT_TRUE(proxy->isRemote());
    int calls = 0;
    ASSERT_TRUE(proxy->interfaceChain([&](const hidl_vec<hidl_string>& chain) {
                         ++calls;
                         ASSERT_EQ(chain.size(), 2u);
                         EXPECT_EQ(chain[0], kThing);
                         EXPECT_EQ(chain[1], IBase::descriptor);
                     }).isOk());
    ASSERT_TRUE(proxy->interfaceDescriptor([&](const hidl_string& d) {
                         ++calls;
                         EXPECT_EQ(d, kThing);
                     }).isOk());
    ASSERT_TRUE(proxy->getHashChain([&](const HashChain& chain) {
                         ++calls;
                         ASSERT_EQ(chain.size(), 2u);
                         EXPECT_EQ(chain[0][31], 31);
                         EXPECT_EQ(chain[1][0], 0xec);
                     }).isOk());
    ASSERT_TRUE(proxy->getDebugInfo([&](const DebugInfo& info) {
                         ++calls;
                         EXPECT_EQ(info.pid, 4242);
                         EXPECT_EQ(info.ptr, 0u) << "an address of the implementation's process went out";
                         EXPECT_EQ(info.arch, DebugInfo::Architecture::IS_32BIT);
                     }).isOk());
    EXPECT_EQ(calls, 4) << "each result callback exactly once";

    ASSERT_TRUE(proxy->ping().isOk());
    ASSERT_TRUE(proxy->setHALInstrumentation().isOk());
    ASSERT_TRUE(proxy->notifySyspropsChanged().isOk());
    EXPECT_EQ(impl->pings, 1);
    EXPECT_EQ(impl->instrumentations, 1);
    EXPECT_EQ(impl->syspropNotices, 1);
}

TEST_F(RootOperations, DebugHandsTheDescriptorToTheImplementation) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        hidl_handle handle = hidl_handle::fromFd(fds[1]);
        ASSERT_TRUE(proxy->debug(handle, hidl_vec<hidl_string>{"--verbose", "panel"}).isOk());
    }
    const std::string expected = "--verbose;panel;";
    // Sized to exactly the 16 expected bytes, so a shorter write fails the length check. If
    // nothing had been written, the read would block, since the write end is still open here.
    std::string got(expected.size(), '\0');
    // The implementation wrote before the call returned.
    ASSERT_EQ(read(fds[0], &got[0], got.size()), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, expected);
    close(fds[0]);
    close(fds[1]);
    EXPECT_TRUE(proxy->debug(hidl_handle(), hidl_vec<hidl_string>()).isOk()) << "no descriptor, no options";
}

TEST_F(RootOperations, StubRefusesUnknownCodesAndForeignTokens) {
    // Each row is meant to fail for one reason. The first three have the right token but a code
    // the stub does not know; the ping row has a real code with the token of another interface.
    struct Case {
        uint32_t code;
        const char* token;
        status_t expected;
    } cases[] = {
        {0, IBase::descriptor, UNKNOWN_TRANSACTION},
        {1, IBase::descriptor, UNKNOWN_TRANSACTION},
        {0xffffffffu, IBase::descriptor, UNKNOWN_TRANSACTION},
        {hidl::base::V1_0::kRootCodePing, kThing, BAD_TYPE},
        {hidl::base::V1_0::kRootCodeInterfaceChain, "", BAD_TYPE},
    };
    for (const Case& c : cases) {
        // New parcels for each case, so no token or reply is left over from the one before.
        Parcel data;
        Parcel reply;
        ASSERT_EQ(data.writeInterfaceToken(c.token), OK);
        EXPECT_EQ(stub->transact(c.code, data, &reply, 0), c.expected) << "code " << c.code;
    }
    // The error code alone would not show that the refused ping stopped before the implementation;
    // the untouched counter does.
    EXPECT_EQ(impl->pings, 0);
}

TEST_F(RootOperations, StubRejectsAMalformedDebugRequest) {
    // The request is built by hand because the proxy takes a typed handle and could not be made to
    // send this. The token is correct, so the refusal has to come from reading the arguments.
    Parcel data;
    Parcel reply;
    ASSERT_EQ(data.writeInterfaceToken(IBase::descriptor), OK);
    ASSERT_EQ(data.writeInt32(7), OK);  // not a handle
    // Any error will do: the test fixes that the request is refused, not which code reports it.
    EXPECT_NE(stub->transact(hidl::base::V1_0::kRootCodeDebug, data, &reply, 0), OK);
}

// An implementation that breaks the result-callback contract.
class Careless : public IBase {
public:
    Return<void> interfaceChain(interfaceChain_cb) override { return Void(); }  // never answers
    Return<void> interfaceDescriptor(interfaceDescriptor_cb) override {
        // Returns a failure in place of calling back; the stub has to carry this exception to the
        // proxy instead of reporting a missing answer.
        return Status::fromExceptionCode(Status::EX_SECURITY, "not for you");
    }
    Return<void> getDebugInfo(getDebugInfo_cb cb) override {
        // The two answers differ in pid, 1 and then 2, so the test can tell which one was kept.
        DebugInfo first;
        first.pid = 1;
        cb(first);
        DebugInfo second;
        second.pid = 2;
        cb(second);  // a second answer
        return Void();
    }
};

TEST(RootOperationsOfACarelessImplementation, AnswerWithAFailureOrTheFirstResult) {
    sp<IBase> proxy = new BpHwBase(new BnHwBase(new Careless()));
    bool called = false;
    Return<void> chain = proxy->interfaceChain([&](const hidl_vec<hidl_string>&) { called = true; });
    EXPECT_FALSE(chain.isOk());
    // The implementation itself returned OK without an answer, so this exception is made by the
    // stub. It arrives as a status in the reply, not as a transport error.
    EXPECT_EQ(chain.status().exceptionCode(), Status::EX_ILLEGAL_STATE);
    EXPECT_FALSE(called);

    Return<void> descriptor = proxy->interfaceDescriptor([&](const hidl_string&) { called = true; });
    EXPECT_EQ(descriptor.status().exceptionCode(), Status::EX_SECURITY);
    EXPECT_FALSE(called);

    std::vector<int32_t> pids;
    ASSERT_TRUE(proxy->getDebugInfo([&](const DebugInfo& info) { pids.push_back(info.pid); }).isOk());
    // Only the first answer reaches the caller. The second is dropped without failing the call,
    // and the callback does not run twice.
    EXPECT_EQ(pids, std::vector<int32_t>{1});
    EXPECT_TRUE(proxy->ping().isOk()) << "the stub keeps serving";
}

// ---- failures and malformed replies at the proxy ----------------------------

// Calls every root operation with results and reports whether any result
// callback ran.
struct Outcome {
    std::vector<Status> statuses;
    // Shared by all the callbacks, so it tells that one ran but not which. That is enough where
    // none may run.
    bool anyCallback = false;
};

// Covers the four operations that return results through a callback, in a fixed order. The
// statuses are copied out so that they can be checked after the Return objects are gone.
Outcome callAll(const sp<IBase>& proxy) {
    Outcome out;
    auto note = [&](const Return<void>& r) { out.statuses.push_back(r.status()); };
    note(proxy->interfaceChain([&](const hidl_vec<hidl_string>&) { out.anyCallback = true; }));
    note(proxy->interfaceDescriptor([&](const hidl_string&) { out.anyCallback = true; }));
    note(proxy->getHashChain([&](const HashChain&) { out.anyCallback = true; }));
    note(proxy->getDebugInfo([&](const DebugInfo&) { out.anyCallback = true; }));
    return out;
}

TEST(RootOperationsAtTheProxy, FailWithoutCallingBackWhenTheReplyIsMissingOrBad) {
    // The rows move from no reply at all, through a reply with a failed status, to replies that
    // start well but cannot be parsed. All four operations must treat a row alike.
    struct Case {
        const char* what;
        ScriptedBinder::Script script;
        int32_t exception;
        status_t error;  // for EX_TRANSACTION_FAILED
    } cases[] = {
        {"dead object", nullptr, Status::EX_TRANSACTION_FAILED, DEAD_OBJECT},
        {"refused transaction", [](uint32_t, const Parcel&, Parcel*) { return status_t(FAILED_TRANSACTION); },
         Status::EX_TRANSACTION_FAILED, FAILED_TRANSACTION},
        {"failed status", replyStatus(Status::fromExceptionCode(Status::EX_SECURITY, "denied")),
         Status::EX_SECURITY, OK},
        {"OK status without results", replyStatus(Status::ok()), Status::EX_TRANSACTION_FAILED, 0},
        {"empty reply", [](uint32_t, const Parcel&, Parcel*) { return status_t(OK); },
         Status::EX_TRANSACTION_FAILED, 0},
        {"results of the wrong shape",
         [](uint32_t, const Parcel&, Parcel* reply) {
             // The status reads as OK, so the proxy goes on to the results and finds a bare 64-bit
             // number. None of the four operations returns that shape, so one script serves them
             // all.
             status_t err = writeToParcel(Status::ok(), reply);
             if (err == OK) err = reply->writeUint64(0x1122334455667788ULL);
             return err;
         },
         Status::EX_TRANSACTION_FAILED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sp<IBase> proxy = new BpHwBase(new ScriptedBinder(c.script));
        const Outcome out = callAll(proxy);
        EXPECT_FALSE(out.anyCallback);
        for (const Status& s : out.statuses) {
            EXPECT_EQ(s.exceptionCode(), c.exception) << s.description();
            // Zero means the exact error is not checked. Rows such as "empty reply" only require a
            // failed transaction, and the failed-status row has no transport error to compare.
            if (c.error != 0) {
                EXPECT_EQ(s.transactionError(), c.error);
            }
        }
    }
}

TEST(RootOperationsAtTheProxy, SendTheRootTokenAndTheOperationsCode) {
    // Declared before the binder whose script refers to it, so it outlives the script.
    std::vector<uint32_t> codes;
    sp<IBinder> binder = new ScriptedBinder([&](uint32_t code, const Parcel& data, Parcel* reply) {
        codes.push_back(code);
        EXPECT_TRUE(data.enforceInterface(IBase::descriptor));
        // An OK status is a complete reply for operations without results, so the same script can
        // answer all three calls.
        return writeToParcel(Status::ok(), reply);
    });
    sp<IBase> proxy = new BpHwBase(binder);
    EXPECT_TRUE(proxy->ping().isOk());
    EXPECT_TRUE(proxy->setHALInstrumentation().isOk());
    EXPECT_TRUE(proxy->notifySyspropsChanged().isOk());
    // Comparing the whole vector checks the codes, their order and that each call made exactly one
    // transaction.
    EXPECT_EQ(codes, (std::vector<uint32_t>{hidl::base::V1_0::kRootCodePing,
                                            hidl::base::V1_0::kRootCodeSetHALInstrumentation,
                                            hidl::base::V1_0::kRootCodeNotifySyspropsChanged}));
}

// ---- death recipients --------------------------------------------------------

class Recipient : public hidl_death_recipient {
public:
    void serviceDied(uint64_t cookie, const wp<IBase>& who) override {
        cookies.push_back(cookie);
        whos.push_back(who);
    }
    std::vector<uint64_t> cookies;
    std::vector<wp<IBase>> whos;
};

class DeathRecipients : public ::testing::Test {
protected:
    // Kept as the concrete type so that tests can set linkResult and unlinkResult and read the
    // records. This reference also keeps the records readable after the proxy is gone.
    sp<ScriptedBinder> remote = new ScriptedBinder();
    sp<IBase> proxy = new BpHwBase(remote);
    sp<Recipient> recipient = new Recipient();
};

TEST_F(DeathRecipients, UnlinkUndoesLinksNewestFirstOneAtATime) {
    // The default handed to withDefault is the opposite of what is expected, here and below, so a
    // call that fails outright cannot pass for the right answer.
    ASSERT_TRUE(proxy->linkToDeath(recipient, 1).withDefault(false));
    ASSERT_TRUE(proxy->linkToDeath(recipient, 2).withDefault(false));
    ASSERT_EQ(remote->linked.size(), 2u);

    EXPECT_TRUE(proxy->unlinkToDeath(recipient).withDefault(false));
    ASSERT_EQ(remote->unlinked.size(), 1u);
    EXPECT_EQ(remote->unlinked[0], remote->linked[1].get()) << "the newest link goes first";

    // With links 1 and 2 made, the first unlink took link 2 and this one takes link 1. The remote
    // now refuses, but the proxy drops its entry all the same, which the third call shows by
    // finding nothing.
    remote->unlinkResult = NAME_NOT_FOUND;
    Return<bool> second = proxy->unlinkToDeath(recipient);
    ASSERT_TRUE(second.isOk());
    EXPECT_FALSE(second.valueUnchecked()) << "the remote binder's answer";
    ASSERT_EQ(remote->unlinked.size(), 2u);
    EXPECT_EQ(remote->unlinked[1], remote->linked[0].get());

    Return<bool> third = proxy->unlinkToDeath(recipient);
    ASSERT_TRUE(third.isOk());
    EXPECT_FALSE(third.valueUnchecked());
    EXPECT_EQ(remote->unlinked.size(), 2u) << "nothing left to unlink: the remote binder is not called";

    sp<Recipient> stranger = new Recipient();
    EXPECT_FALSE(proxy->unlinkToDeath(stranger).withDefault(true));
    EXPECT_FALSE(proxy->unlinkToDeath(nullptr).withDefault(true));
    EXPECT_EQ(remote->unlinked.size(), 2u);
}

TEST_F(DeathRecipients, ARefusedLinkIsStillFoundByUnlink) {
    // The proxy keeps its entry although the remote refused the link. The later unlink therefore
    // still reaches the remote, whose OK becomes true.
    remote->linkResult = DEAD_OBJECT;
    Return<bool> linked = proxy->linkToDeath(recipient, 9);
    ASSERT_TRUE(linked.isOk()) << "a refusal is a value, not a failed call";
    EXPECT_FALSE(linked.valueUnchecked());
    EXPECT_TRUE(proxy->unlinkToDeath(recipient).withDefault(false));
    EXPECT_EQ(remote->unlinked.size(), 1u);
}

TEST_F(DeathRecipients, ANullRecipientMatchesOnlyANullOne) {
    ASSERT_TRUE(proxy->linkToDeath(recipient, 1).withDefault(false));
    // The null link is the newer one, so the next unlink must pick linked[1].
    ASSERT_TRUE(proxy->linkToDeath(nullptr, 2).withDefault(false));
    EXPECT_TRUE(proxy->unlinkToDeath(nullptr).withDefault(false));
    ASSERT_EQ(remote->unlinked.size(), 1u);
    EXPECT_EQ(remote->unlinked[0], remote->linked[1].get());
    // The link for recipient is still in the list here. If null matched any entry, this call would
    // remove it and return true.
    EXPECT_FALSE(proxy->unlinkToDeath(nullptr).withDefault(true));
    EXPECT_TRUE(proxy->unlinkToDeath(recipient).withDefault(false));
}

TEST_F(DeathRecipients, LastReferenceUnlinksEveryLinkNewestFirst) {
    ASSERT_TRUE(proxy->linkToDeath(recipient, 1).withDefault(false));
    ASSERT_TRUE(proxy->linkToDeath(recipient, 2).withDefault(false));
    // Drops the only strong reference, so the proxy is destroyed here and its unlinks are finished
    // before the next line counts them.
    proxy.clear();
    ASSERT_EQ(remote->unlinked.size(), 2u) << "the links go with the proxy";
    EXPECT_EQ(remote->unlinked[0], remote->linked[1].get());
    EXPECT_EQ(remote->unlinked[1], remote->linked[0].get());
}

TEST_F(DeathRecipients, TheAdapterTellsTheRecipientWhileItLives) {
    // Counts its notices where the count outlives it.
    class CountingRecipient : public hidl_death_recipient {
    public:
        explicit CountingRecipient(std::shared_ptr<std::vector<uint64_t>> cookies) : mCookies(std::move(cookies)) {}
        void serviceDied(uint64_t cookie, const wp<IBase>& who) override {
            mCookies->push_back(cookie);
            mWho = who;
        }
        wp<IBase> mWho;

    private:
        std::shared_ptr<std::vector<uint64_t>> mCookies;
    };
    auto cookies = std::make_shared<std::vector<uint64_t>>();
    sp<CountingRecipient> counting = new CountingRecipient(cookies);
    ASSERT_TRUE(proxy->linkToDeath(counting, 77).withDefault(false));
    sp<IBinder::DeathRecipient> adapter = remote->linked[0];
    // Called by hand, as a binder would on death. It passes the remote binder, yet the recipient
    // has to be given the proxy it was linked through, with its own cookie 77.
    adapter->binderDied(wp<IBinder>(remote));
    ASSERT_EQ(*cookies, std::vector<uint64_t>{77});
    EXPECT_EQ(counting->mWho.promote(), proxy);

    // The adapter holds the recipient weakly: once gone, nobody is told.
    const wp<CountingRecipient> gone = counting;
    counting.clear();
    EXPECT_EQ(gone.promote(), nullptr) << "the adapter must not keep the recipient alive";
    adapter->binderDied(wp<IBinder>(remote));
    EXPECT_EQ(*cookies, std::vector<uint64_t>{77}) << "a recipient that is gone was told";
}

// ---- conversions that look at proxies and stubs ------------------------------

TEST(Conversions, OfAProxyUseItsRemoteBinder) {
    // The parcel refers to the chain's memory until the reply is delivered.
    const hidl_vec<hidl_string> chain{hidl_string(kThing), hidl_string(IBase::descriptor)};
    sp<IBinder> binder = new ScriptedBinder([&chain](uint32_t code, const Parcel&, Parcel* reply) {
        status_t err = writeToParcel(Status::ok(), reply);
        // Only the chain request gets results after the status; any other code is answered with a
        // bare OK.
        if (err == OK && code == hidl::base::V1_0::kRootCodeInterfaceChain) err = writeStringVec(chain, reply);
        return err;
    });
    sp<IBase> proxy = new BpHwBase(binder);
    EXPECT_EQ(getOrCreateCachedBinder(proxy.get()), binder);

    // The proxy's C++ type says nothing about kThing. The answer comes from the chain fetched from
    // the remote, where kThing is the first entry.
    Return<bool> can = details::canCastInterface(proxy.get(), kThing, false);
    ASSERT_TRUE(can.isOk()) << can.description();
    EXPECT_TRUE(can.valueUnchecked());
    // Source and target are both IBase, so the outcome depends on the name alone. The last
    // template argument is the proxy class to build around the binder.
    Return<sp<IBase>> cast = details::castInterface<IBase, IBase, BpHwBase>(proxy, kThing, false);
    ASSERT_TRUE(cast.isOk());
    ASSERT_NE(cast.valueUnchecked(), nullptr);
    EXPECT_NE(cast.valueUnchecked(), proxy) << "a new proxy";
    EXPECT_EQ(getOrCreateCachedBinder(cast.valueUnchecked().get()), binder) << "on the same binder";
}

TEST(Conversions, OfAnUnreachableProxyCarryTheFailureOnlyWhenAsked) {
    sp<IBase> proxy = new BpHwBase(new ScriptedBinder());  // every call: DEAD_OBJECT
    // The last argument is false, yet the failure still comes back: that flag does not silence
    // canCastInterface as it does castInterface below.
    Return<bool> can = details::canCastInterface(proxy.get(), kThing, false);
    ASSERT_FALSE(can.isOk());
    EXPECT_TRUE(can.isDeadObject());

    // With false, an unreachable remote looks the same as an interface that is not supported: an
    // OK result holding null. Callers who need to tell them apart must pass true.
    Return<sp<IBase>> quiet = details::castInterface<IBase, IBase, BpHwBase>(proxy, kThing, false);
    ASSERT_TRUE(quiet.isOk());
    EXPECT_EQ(quiet.valueUnchecked(), nullptr);
    Return<sp<IBase>> told = details::castInterface<IBase, IBase, BpHwBase>(proxy, kThing, true);
    EXPECT_TRUE(told.isDeadObject());
}

TEST(Conversions, FromBinderGivesTheImplementationOfALocalStubAndAProxyOtherwise) {
    sp<IBase> impl = new Thing();
    sp<IBinder> stub = new BnHwBase(impl);
    EXPECT_TRUE(stub->checkSubclass(IBase::descriptor));
    // The copy has the same text at another address, so a comparison of pointers alone would fail
    // the next check.
    const std::string copy = IBase::descriptor;
    EXPECT_TRUE(stub->checkSubclass(copy.c_str())) << "compared by string too";
    EXPECT_FALSE(stub->checkSubclass(kThing));
    // The extra parentheses keep the commas between template arguments from splitting the macro's
    // arguments.
    EXPECT_EQ((fromBinder<IBase, BpHwBase, BnHwBase>(stub)), impl);

    sp<IBinder> foreign = new ScriptedBinder();
    sp<IBase> proxy = fromBinder<IBase, BpHwBase, BnHwBase>(foreign);
    ASSERT_NE(proxy, nullptr);
    EXPECT_TRUE(proxy->isRemote());
    EXPECT_EQ(getOrCreateCachedBinder(proxy.get()), foreign);
    // The cast holds because foreign was created as a ScriptedBinder above. A zero count means the
    // proxy was made without checking what interface the remote has.
    EXPECT_EQ(static_cast<ScriptedBinder*>(foreign.get())->transactions, 0) << "nothing is asked of the far side";
    EXPECT_EQ((fromBinder<IBase, BpHwBase, BnHwBase>(nullptr)), nullptr);
}

// ---- over a loopback link: the path between processes ------------------------

// Told on a binder thread; the test waits for it.
class WaitingRecipient : public hidl_death_recipient {
public:
    // The cookie and the proxy are stored under one lock, so the waiting test cannot see one
    // without the other.
    void serviceDied(uint64_t cookie, const wp<IBase>& who) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mCookies.push_back(cookie);
        mWho = who;
        mCv.notify_all();
    }
    // The cookies told, once at least one was, or after 10 s.
    std::vector<uint64_t> waitForNotice(wp<IBase>* who) {
        std::unique_lock<std::mutex> lock(mMutex);
        // The predicate covers a notice that came before the wait began, as well as spurious
        // wakeups. After a timeout the returned vector is empty, so the test fails instead of
        // hanging.
        mCv.wait_for(lock, std::chrono::seconds(10), [&] { return !mCookies.empty(); });
        *who = mWho;
        return mCookies;
    }

private:
    std::mutex mMutex;  // guards mCookies, mWho
    std::condition_variable mCv;
    std::vector<uint64_t> mCookies;
    wp<IBase> mWho;
};

TEST(RootOperationsOverALink, ReachTheFarObjectAndReportItsDeath) {
    sp<loopback::Link> link = loopback::Link::create();
    ASSERT_NE(link, nullptr);
    sp<Thing> impl = new Thing();
    sp<IBinder> remote = link->remoteFor(new BnHwBase(impl));
    ASSERT_NE(remote, nullptr);
    // Without a local object behind it, this binder cannot shortcut to impl, so calls have to use
    // the link.
    EXPECT_EQ(remote->localBinder(), nullptr);
    sp<IBase> proxy = new BpHwBase(remote);

    std::vector<std::string> chain;
    // Copied into std::string so that the chain can be checked after the callback, without relying
    // on the lifetime of its argument.
    ASSERT_TRUE(proxy->interfaceChain([&](const hidl_vec<hidl_string>& c) { chain.assign(c.begin(), c.end()); })
                    .isOk());
    EXPECT_EQ(chain, (std::vector<std::string>{kThing, IBase::descriptor}));

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_TRUE(proxy->debug(hidl_handle::fromFd(fds[1]), hidl_vec<hidl_string>{"far"}).isOk());
    char got[4] = {};
    ASSERT_EQ(read(fds[0], got, 4), 4) << "the descriptor crossed the link";
    // The buffer has no terminating zero, since all four bytes hold text, so the length is given.
    EXPECT_EQ(std::string(got, 4), "far;");
    close(fds[0]);
    close(fds[1]);

    sp<WaitingRecipient> recipient = new WaitingRecipient();
    // Linked before the far side is killed, so that the death has someone to report to. The test
    // holds both recipient and proxy until the end, because the adapter does not keep the
    // recipient alive and who is weak.
    ASSERT_TRUE(proxy->linkToDeath(recipient, 0x5eed).withDefault(false));
    link->killFar();
    wp<IBase> who;
    EXPECT_EQ(recipient->waitForNotice(&who), std::vector<uint64_t>{0x5eed});
    EXPECT_EQ(who.promote(), proxy);
    EXPECT_TRUE(proxy->ping().isDeadObject());
}

}  // namespace
}  // namespace hardware
}  // namespace android
