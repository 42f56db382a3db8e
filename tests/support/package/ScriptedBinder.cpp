/*
 * Plays the far side of a binder in memory. A transaction is first copied into a parcel of its own
 * and recorded, then answered with the scripted error or with a reply that is built separately and
 * delivered to the caller. Death links are kept in a list that tests can inspect. The mutex covers
 * the records and counters but not the script fields, so set those before calls begin.
 */
#include "package/ScriptedBinder.h"

#include <algorithm>

namespace qbd_test {

using android::OK;
using android::sp;
using android::status_t;
using android::wp;
using android::hardware::Parcel;
using android::hardware::Status;

status_t ScriptedRemoteBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                        TransactCallback callback) {
    Request r;
    r.code = code;
    r.flags = flags;
    r.data = std::make_unique<Parcel>();
    // A request that cannot be delivered is returned as an error and leaves no record.
    const status_t delivered = data.deliverTo(r.data.get());
    if (delivered != OK) return delivered;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRequests.push_back(std::move(r));
    }
    // Checked after recording, so a scripted failure still counts in requestCount.
    if (transactStatus != OK) return transactStatus;
    Parcel written;
    if (replyWriter) {
        replyWriter(written);
    } else {
        writeOkStatus(written);
    }
    const status_t err = written.deliverTo(reply);
    if (err != OK) return err;
    if (callback) callback(*reply);
    return OK;
}

status_t ScriptedRemoteBinder::linkToDeath(const sp<DeathRecipient>& recipient, void*, uint32_t) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Counted before the check: a refused link raises linkCalls but is not held.
    ++mLinkCalls;
    if (linkStatus != OK) return linkStatus;
    mLinks.push_back(recipient);
    return OK;
}

status_t ScriptedRemoteBinder::unlinkToDeath(const wp<DeathRecipient>& recipient, void*, uint32_t,
                                             wp<DeathRecipient>*) {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mUnlinkCalls;
    auto it = std::find_if(mLinks.begin(), mLinks.end(),
                           [&](const sp<DeathRecipient>& l) { return wp<DeathRecipient>(l) == recipient; });
    // Removes one match, so a recipient linked twice stays linked once. The answer is unlinkStatus
    // whether or not a match was found.
    if (it != mLinks.end()) mLinks.erase(it);
    return unlinkStatus;
}

size_t ScriptedRemoteBinder::requestCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests.size();
}

const ScriptedRemoteBinder::Request& ScriptedRemoteBinder::request(size_t i) const {
    std::lock_guard<std::mutex> lock(mMutex);
    // Rewound so that repeated reads start at the first item; at() throws for an index out of
    // range.
    mRequests.at(i).data->setDataPosition(0);
    return mRequests.at(i);
}

std::vector<sp<ScriptedRemoteBinder::DeathRecipient>> ScriptedRemoteBinder::links() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLinks;
}

int ScriptedRemoteBinder::linkCalls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLinkCalls;
}

int ScriptedRemoteBinder::unlinkCalls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mUnlinkCalls;
}

void writeOkStatus(Parcel& reply) { android::hardware::writeToParcel(Status::ok(), &reply); }

std::function<void(Parcel&)> replyWithStatus(const Status& status) {
    return [status](Parcel& reply) { android::hardware::writeToParcel(status, &reply); };
}

}  // namespace qbd_test
