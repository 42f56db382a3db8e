// Service lookup and registration of both interfaces (placeholder bodies).
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIris.h>

namespace vendor {
namespace ovanu {
namespace hardware {
namespace quenbright_display {
namespace V1_0 {

using ::android::sp;
using ::android::hidl::manager::V1_0::IServiceNotification;

sp<IIris> IIris::getService(const std::string&, bool) { return nullptr; }
sp<IIris> IIris::tryGetService(const std::string&, bool) { return nullptr; }
::android::status_t IIris::registerAsService(const std::string&) { return ::android::INVALID_OPERATION; }
bool IIris::registerForNotifications(const std::string&, const sp<IServiceNotification>&) { return false; }

sp<IIrisCallback> IIrisCallback::getService(const std::string&, bool) { return nullptr; }
sp<IIrisCallback> IIrisCallback::tryGetService(const std::string&, bool) { return nullptr; }
::android::status_t IIrisCallback::registerAsService(const std::string&) { return ::android::INVALID_OPERATION; }
bool IIrisCallback::registerForNotifications(const std::string&, const sp<IServiceNotification>&) { return false; }

}  // namespace V1_0
}  // namespace quenbright_display
}  // namespace hardware
}  // namespace ovanu
}  // namespace vendor
