// qbd-servicemanager: serves the service manager to the processes of its user
// (placeholder until the daemon lands).
#include <cstdio>

int main() {
    std::fprintf(stderr, "qbd-servicemanager: not available yet\n");
    return 1;
}
