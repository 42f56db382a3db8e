// A remote binder whose far side is a script: for proxy tests that need a
// peer replying with malformed data, an exception status or not at all, or
// refusing a death link. Everything else in those tests is real (parcels,
// proxies, the stub cache).
//
// Each transaction is recorded as a delivered copy of its request (read it
// item by item as the far side would); the reply is what replyWriter writes,
// delivered into the caller's reply parcel the way the transport would.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <hwrt/Binder.h>
#include <hwrt/Parcel.h>
#include <hwrt/Status.h>

namespace qbd_test {

class ScriptedRemoteBinder : public android::hardware::IBinder {
public:
    struct Request {
        uint32_t code = 0;
        uint32_t flags = 0;
        std::unique_ptr<android::hardware::Parcel> data;  // delivered
    };

    // What transact answers: transactStatus when not OK (no reply, the reader
    // is not called); otherwise the reply replyWriter builds. The default
    // reply is an OK status alone.
    android::status_t transactStatus = android::OK;
    std::function<void(android::hardware::Parcel&)> replyWriter;
    // What linkToDeath and unlinkToDeath answer.
    android::status_t linkStatus = android::OK;
    android::status_t unlinkStatus = android::OK;

    android::status_t transact(uint32_t code, const android::hardware::Parcel& data,
                               android::hardware::Parcel* reply, uint32_t flags,
                               TransactCallback callback) override;
    android::status_t linkToDeath(const android::sp<DeathRecipient>& recipient, void* cookie,
                                  uint32_t flags) override;
    android::status_t unlinkToDeath(const android::wp<DeathRecipient>& recipient, void* cookie, uint32_t flags,
                                    android::wp<DeathRecipient>* outRecipient) override;
    bool isBinderAlive() const override { return true; }

    size_t requestCount() const;
    // The i-th request, read position at its start.
    const Request& request(size_t i) const;
    // Death links currently held (strongly, as a real remote binder does).
    std::vector<android::sp<DeathRecipient>> links() const;
    int linkCalls() const;
    int unlinkCalls() const;

private:
    mutable std::mutex mMutex;  // guards everything below
    std::vector<Request> mRequests;
    std::vector<android::sp<DeathRecipient>> mLinks;
    int mLinkCalls = 0;
    int mUnlinkCalls = 0;
};

// Reply writers for the usual scripts.
void writeOkStatus(android::hardware::Parcel& reply);
std::function<void(android::hardware::Parcel&)> replyWithStatus(const android::hardware::Status& status);

}  // namespace qbd_test
