// Runs one operation's loop a given number of times, for callgrind to count
// its instructions:  instruction_loop DRIVER OPERATION COUNT
#include "operation_loop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: instruction_loop DRIVER OPERATION COUNT\n");
        return 2;
    }
    pddll::host::DriverLibrary library(argv[1]);
    const auto api = pddll::host::DriverApi::resolve(library);
    pddll_instance *instance = api.init(nullptr, 0, 0, &bench::noOpSendData, &bench::noOpSetParameter);
    for (const auto &operation : bench::operations()) {
        if (std::strcmp(operation.name, argv[2]) == 0) {
            operation.loop(api, instance, std::strtoull(argv[3], nullptr, 10));
            api.release(instance);
            return 0;
        }
    }
    std::fprintf(stderr, "instruction_loop: no operation '%s'\n", argv[2]);
    return 2;
}
