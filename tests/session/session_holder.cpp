// A host that holds driver sessions and is then killed: opens each driver
// named (in a driver process each), prints "ready" with its pid, and makes a
// call of the last one that never returns (a driver that hangs).
//   session_holder DRIVER_PROCESS DRIVER...
#include "session/driver_session.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    pddll::host::SessionOptions options;
    options.launcher = {argv[1]};
    options.callTimeoutSeconds = 600;
    std::vector<std::unique_ptr<pddll::host::DriverSession>> sessions;
    std::vector<uint64_t> handles;
    for (int i = 2; i < argc; ++i) {
        sessions.push_back(pddll::host::openDriverSession(argv[i], options));
        handles.push_back(static_cast<uint64_t>(sessions.back()->init(0x1234).value));
    }
    std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    sessions.back()->movePtz(handles.back(), 1, 1, 0);
    return 0;
}
