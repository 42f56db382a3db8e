#include "hwrt/TaskRunner.h"

namespace android {
namespace hardware {
namespace details {
struct TaskRunner::Shared {};
TaskRunner::TaskRunner() {}
TaskRunner::~TaskRunner() {}
void TaskRunner::start(size_t) {}
bool TaskRunner::push(const Task&) { return false; }
}  // namespace details
}  // namespace hardware
}  // namespace android
