// The manager proxy's list in chunks (code 7), against a scripted daemon on
// the loopback link: chunks are asked after the last name of the one
// before and joined in order; a daemon that does not know code 7 is asked
// for the whole list (code 3); a reply that cannot be read, or that says
// "more" without moving on, fails the call without calling back.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hwrt/Loopback.h"
#include "hwrt/Parcel.h"
#include "hwrt/ServiceManager.h"
#include "servicemanager/Internal.h"

namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::BHwBinder;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::details::kServiceManagerList;
using ::android::hardware::details::kServiceManagerListChunk;
using ::android::hardware::details::makeServiceManagerProxy;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hardware::loopback::Link;

// One reply of the scripted daemon: its code's answer after the cursor it
// was asked with.
struct Chunk {
    std::vector<std::string> names;
    bool more = false;
    uint32_t count = UINT32_MAX;  // sent as the count; UINT32_MAX: names.size()
};

class ScriptedDaemon : public BHwBinder {
public:
    // chunks: the answers to code 7, in order (none: code 7 is unknown);
    // whole: the answer to code 3.
    ScriptedDaemon(std::vector<Chunk> chunks, std::vector<std::string> whole)
        : mChunks(std::move(chunks)), mWhole(std::move(whole)) {}

    std::vector<std::string> cursors;  // what each code 7 request asked after
    int wholeAsked = 0;

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t, TransactCallback callback) override {
        if (!data.enforceInterface(IServiceManager::descriptor)) return ::android::BAD_TYPE;
        if (code == kServiceManagerList) {
            ++wholeAsked;
            const hidl_vec<hidl_string> names(std::vector<hidl_string>(mWhole.begin(), mWhole.end()));
            status_t err = ::android::hardware::writeToParcel(Status::ok(), reply);
            if (err == OK) err = ::android::hardware::writeStringVec(names, reply);
            if (err == OK) callback(*reply);  // the names are written in place
            return err;
        }
        if (code != kServiceManagerListChunk || cursors.size() >= mChunks.size()) return ::android::UNKNOWN_TRANSACTION;
        std::string after;
        if (data.readString(&after) != OK) return ::android::BAD_VALUE;
        const Chunk& c = mChunks[cursors.size()];
        cursors.push_back(after);
        status_t err = ::android::hardware::writeToParcel(Status::ok(), reply);
        if (err == OK) err = reply->writeUint32(c.count == UINT32_MAX ? uint32_t(c.names.size()) : c.count);
        for (const std::string& n : c.names) {
            if (err == OK) err = reply->writeString(n);
        }
        if (err == OK) err = reply->writeBool(c.more);
        return err;
    }

private:
    const std::vector<Chunk> mChunks;
    const std::vector<std::string> mWhole;
};

TEST(ListChunks, AreJoinedInOrderFallBackForOlderDaemonsAndFailWhenUnreadable) {
    struct Case {
        const char* what;
        std::vector<Chunk> chunks;
        std::vector<std::string> whole;
        bool ok;
        std::vector<std::string> listed;
        std::vector<std::string> cursors;
        int wholeAsked;
    };
    const Case cases[] = {
        {"chunks joined, each asked after the last name before",
         {{{"a@1.0::I/x", "a@1.0::I/y"}, true}, {{"b@1.0::I/z"}, false}},
         {},
         true,
         {"a@1.0::I/x", "a@1.0::I/y", "b@1.0::I/z"},
         {"", "a@1.0::I/y"},
         0},
        {"an older daemon (no code 7) is asked for the whole list",
         {},
         {"c@1.0::I/w"},
         true,
         {"c@1.0::I/w"},
         {},
         1},
        {"more without names would never end", {{{}, true}}, {}, false, {}, {""}, 0},
        {"a count beyond the names sent", {{{"a@1.0::I/x"}, false, 1000000}}, {}, false, {}, {""}, 0},
        {"code 7 unknown after a first chunk is a failure, not a fallback",
         {{{"a@1.0::I/x"}, true}},
         {"c@1.0::I/w"},
         false,
         {},
         {""},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sp<ScriptedDaemon> daemon = new ScriptedDaemon(c.chunks, c.whole);
        sp<Link> link = Link::create();
        sp<IServiceManager> proxy = makeServiceManagerProxy(link->remoteFor(daemon));
        bool called = false;
        std::vector<std::string> listed;
        Return<void> ret = proxy->list([&](const hidl_vec<hidl_string>& names) {
            called = true;
            for (const hidl_string& n : names) listed.emplace_back(n);
        });
        EXPECT_EQ(ret.isOk(), c.ok) << ret.description();
        if (!c.ok) {
            EXPECT_EQ(ret.status().exceptionCode(), Status::EX_TRANSACTION_FAILED);
        }
        EXPECT_EQ(called, c.ok);
        EXPECT_EQ(listed, c.listed);
        EXPECT_EQ(daemon->cursors, c.cursors);
        EXPECT_EQ(daemon->wholeAsked, c.wholeAsked);
    }
}

}  // namespace
