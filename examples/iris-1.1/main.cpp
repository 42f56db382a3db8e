// The 1.1 package at work: a service implementing IIris 1.1 behind a binder,
// a client that knows it as IIris 1.0, casts it down to 1.1 and calls the new
// method, and a 1.1 callback handed over through the 1.0 registerCallback
// that the service casts down and calls with the new struct. Every call
// crosses the runtime's loopback as it would cross processes (wire images
// in, parcels out). Prints what it got; exit status 0 when all of it
// arrived as sent.
#include <cstdio>
#include <string>
#include <vector>

#include <hwrt/Loopback.h>
#include <hwrt/Support.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.1/BnHwIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.1/IIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.1/IIrisCallback.h>
#include <vendor/ovanu/hardware/quenbright_display/1.1/IIrisCallbackDefault.h>
#include <vendor/ovanu/hardware/quenbright_display/1.1/IIrisDefault.h>

namespace v1_0 = ::vendor::ovanu::hardware::quenbright_display::V1_0;
namespace v1_1 = ::vendor::ovanu::hardware::quenbright_display::V1_1;
using ::android::sp;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;

namespace {

v1_1::PanelStatus statusOf(int32_t panel) {
    v1_1::PanelStatus status{};
    status.uptimeMs = 86400000ull + uint64_t(panel);
    status.mode = panel == 0 ? "day" : "night";
    status.gamma = hidl_vec<int32_t>({22, 24, panel});
    status.panel = panel;
    status.brightness = 0.75f;
    return status;
}

// The 1.1 service: the new method, and callbacks cast down to 1.1 when
// they are. The other 1.0 methods answer EX_UNSUPPORTED_OPERATION.
class Service : public v1_1::IIrisDefault {
public:
    Return<void> getPanelStatus(int32_t panel, getPanelStatus_cb cb) override {
        cb(statusOf(panel));
        return ::android::hardware::Void();
    }
    Return<void> registerCallback(const sp<v1_0::IIrisCallback>& callback) override {
        sp<v1_1::IIrisCallback> newer = v1_1::IIrisCallback::castFrom(callback).withDefault(nullptr);
        if (newer == nullptr) return callback->onFeatureChanged(1, hidl_vec<int32_t>({1}));
        return newer->onPanelStatus(statusOf(1));
    }
};

class Listener : public v1_1::IIrisCallbackDefault {
public:
    Return<void> onPanelStatus(const v1_1::PanelStatus& status) override {
        got.push_back(std::string(status.mode) + "/" + std::to_string(status.panel));
        return ::android::hardware::Void();
    }
    std::vector<std::string> got;
};

bool same(const v1_1::PanelStatus& a, const v1_1::PanelStatus& b) {
    return a.uptimeMs == b.uptimeMs && std::string(a.mode) == std::string(b.mode) &&
           std::vector<int32_t>(a.gamma) == std::vector<int32_t>(b.gamma) && a.panel == b.panel &&
           a.brightness == b.brightness;
}

}  // namespace

int main() {
    sp<::android::hardware::loopback::Link> link = ::android::hardware::loopback::Link::create();
    sp<v1_1::IIris> service = new Service;
    sp<::android::hardware::IBinder> remote = link->remoteFor(new v1_1::BnHwIris(service));

    // A 1.0 client's proxy, cast down to 1.1 by the far side's chain.
    sp<v1_0::IIris> old = new v1_0::BpHwIris(remote);
    sp<v1_1::IIris> iris = v1_1::IIris::castFrom(old).withDefault(nullptr);
    if (iris == nullptr) {
        std::fprintf(stderr, "iris-1.1-demo: the service is no IIris 1.1\n");
        return 1;
    }
    int ok = 0;
    iris->getPanelStatus(0, [&](const v1_1::PanelStatus& status) {
        std::printf("getPanelStatus(0): mode %s, panel %d, %zu gamma values\n", status.mode.c_str(), status.panel,
                    status.gamma.size());
        ok += same(status, statusOf(0));
    });

    // A 1.1 callback through the 1.0 method, called back with the struct.
    sp<Listener> listener = new Listener;
    const bool registered = old->registerCallback(listener).isOk();
    const std::string heard = listener->got.empty() ? std::string("nothing") : listener->got[0];
    std::printf("registerCallback: %s, the service called back %zu time(s): %s\n", registered ? "ok" : "failed",
                listener->got.size(), heard.c_str());
    ok += registered && listener->got == std::vector<std::string>{"night/1"};

    std::printf("%s\n", ok == 2 ? "iris-1.1-demo: OK" : "iris-1.1-demo: FAILED");
    return ok == 2 ? 0 : 1;
}
