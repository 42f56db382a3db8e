// Compiled into each white-box test, which holds the runtime (or the package)
// itself: after its last test, the process must not have the shared copy of
// that library mapped as well (a second runtime, with singletons and
// registries of its own, would make the test's findings meaningless).
// QBD_OWN_COPY_OF names the shared library's file.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

const std::string kName = QBD_OWN_COPY_OF;

class OneRuntime : public ::testing::Environment {
public:
    void TearDown() override {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line)) {
            const size_t slash = line.rfind('/');
            if (slash == std::string::npos) continue;
            // The file's name starts with it (libhwrt.so.1.0.0 for libhwrt.so).
            if (line.compare(slash + 1, kName.size(), kName) != 0) continue;
            ADD_FAILURE() << "this test holds its own copy of " << kName << " and has the shared one mapped too: "
                          << line;
            return;
        }
    }
};

const auto* const gOneRuntime = ::testing::AddGlobalTestEnvironment(new OneRuntime);

}  // namespace
