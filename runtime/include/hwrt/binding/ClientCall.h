// The client side of every method, driven by its method table row
// (MethodTable.h), for the generated proxies of a package and the runtime's
// own: open the client trace section (when the row has a label), write the interface token
// and the arguments in order, send the request as one transaction, read the
// reply, close the section.
//
// Everything of a call lives in its own frame: the two parcels, the status,
// the reply reader. Nothing is shared between calls and no lock is taken, so
// any number of threads may call the same proxy at once.
//
// Failure mapping, the same for every method: a failed write or transaction
// or an unreadable reply becomes exception code -129 carrying the local
// status code; a reply whose status is not OK is handed back unchanged and
// nothing after it is read. Results reach the caller only from a reply whose
// status is OK and that was read completely: a returned result as the value
// of the Return (0 or empty on failure), results of a result callback through
// one call of it, in place in the reply parcel. An empty result callback is
// refused with BAD_VALUE before anything is sent: the results would have
// nowhere to go.
#pragma once

#include <cstdint>
#include <tuple>
#include <utility>

#include "hwrt/Binder.h"
#include "hwrt/Errors.h"
#include "hwrt/Interface.h"
#include "hwrt/Parcel.h"
#include "hwrt/ParcelItems.h"
#include "hwrt/ProcessState.h"
#include "hwrt/Status.h"

#include "hwrt/binding/MethodTable.h"
#include "hwrt/binding/Received.h"
#include "hwrt/binding/Tracing.h"

namespace android {
namespace hardware {
namespace binding {

// One call's frame. The section is declared first so that it closes last:
// the reply parcel is released, then the request, then the section closes,
// on every return path.
class ClientFrame {
    struct Section {
        explicit Section(const char* label) : label(label) { traceBegin(label); }
        ~Section() { traceEnd(label); }
        Section(const Section&) = delete;
        Section& operator=(const Section&) = delete;
        const char* const label;
    } mSection;

public:
    explicit ClientFrame(const char* label) : mSection(label) {}

    ::android::hardware::Parcel request;
    ::android::hardware::Parcel reply;
};

template <typename M, typename Args = typename M::Args>
struct Client;

template <typename M, typename... A>
struct Client<M, Kinds<A...>> {
    // The token and the arguments, then the request on the remote binder
    // behind iface. A method passing an interface starts this process's
    // binder thread pool once the request is complete (a request that cannot
    // be built starts nothing). The binder reference is dropped when transact
    // returns; UNEXPECTED_NULL when iface has no binder.
    static ::android::status_t send(ClientFrame& frame, ::android::hardware::IInterface* iface,
                                    ::android::hardware::IBinder::TransactCallback replyReader, const A&... args) {
        ::android::status_t err = frame.request.writeInterfaceToken(M::Interface::descriptor);
        if (err == ::android::OK) err = ::android::hardware::writeItems(frame.request, args...);
        if (err != ::android::OK) return err;
        if constexpr (M::passesInterface) ::android::hardware::ProcessState::self()->startThreadPool();
        const ::android::sp<::android::hardware::IBinder> binder = ::android::hardware::IInterface::asBinder(iface);
        if (binder == nullptr) return ::android::UNEXPECTED_NULL;
        const uint32_t flags = M::info.oneway ? uint32_t(::android::hardware::IBinder::FLAG_ONEWAY) : 0u;
        return binder->transact(M::info.code, frame.request, &frame.reply, flags, replyReader);
    }

    // A method without a result callback: its Return holds the returned
    // result, if it has one.
    static ::android::hardware::Return<typename M::Returned> call(::android::hardware::IInterface* iface,
                                                                  const A&... args) {
        static_assert(M::delivery != Delivery::kCallback, "results through a callback: use callWithResults");
        using R = typename M::Returned;
        ClientFrame frame(M::info.labels.client);
        ::android::status_t err = send(frame, iface, nullptr, args...);
        if constexpr (M::info.oneway) {
            if (err == ::android::OK) return ::android::hardware::Return<void>();
            return ::android::hardware::Status::fromStatusT(err);
        } else {
            ::android::hardware::Status status;
            if (err == ::android::OK) err = ::android::hardware::readFromParcel(&status, frame.reply);
            if (err == ::android::OK && !status.isOk()) return status;
            if constexpr (std::is_void<R>::value) {
                if (err == ::android::OK) return ::android::hardware::Return<void>();
            } else {
                Received<R> result{};
                if (err == ::android::OK) err = ::android::hardware::readItems(frame.reply, &result);
                if (err == ::android::OK) return receivedValue(result);
            }
            return ::android::hardware::Status::fromStatusT(err);
        }
    }

    // A method whose results come back through callback. The reply reader
    // runs inside transact, so callback sees the results where they lie in
    // the reply parcel.
    static ::android::hardware::Return<void> callWithResults(::android::hardware::IInterface* iface,
                                                             const typename M::Callback& callback, const A&... args) {
        static_assert(M::delivery == Delivery::kCallback, "no result callback: use call");
        ClientFrame frame(M::info.labels.client);
        if (!callback) return ::android::hardware::Status::fromStatusT(::android::BAD_VALUE);
        ::android::hardware::Status status;
        ::android::status_t readErr = ::android::OK;
        auto replyReader = [&](::android::hardware::Parcel& reply) {
            readErr = ::android::hardware::readFromParcel(&status, reply);
            if (readErr != ::android::OK || !status.isOk()) return;
            readErr = deliverResults(reply, callback, static_cast<typename M::Results*>(nullptr));
        };
        ::android::status_t err = send(frame, iface, replyReader, args...);
        if (err == ::android::OK) err = readErr;
        if (err != ::android::OK) return ::android::hardware::Status::fromStatusT(err);
        return status;
    }

private:
    // Reads the results in order and hands them to callback once, in place.
    template <typename Callback, typename... R>
    static ::android::status_t deliverResults(const ::android::hardware::Parcel& reply, const Callback& callback,
                                              Kinds<R...>*) {
        std::tuple<Received<R>...> results{};
        const ::android::status_t err =
            std::apply([&](auto&... r) { return ::android::hardware::readItems(reply, &r...); }, results);
        if (err != ::android::OK) return err;
        std::apply([&](const auto&... r) { callback(receivedValue(r)...); }, results);
        return ::android::OK;
    }
};

}  // namespace binding
}  // namespace hardware
}  // namespace android
