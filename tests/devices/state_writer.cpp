// A test helper: writes the kept states FIRST, FIRST+1, ... FIRST+COUNT-1
// one after the other to one file, as serve does while its devices change.
// The crash test kills it at random moments and reads what it left.
//   state_writer FILE FIRST COUNT
#include "kept_states.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: state_writer FILE FIRST COUNT\n");
        return 2;
    }
    const std::string path = argv[1];
    const uint64_t first = std::strtoull(argv[2], nullptr, 10);
    const uint64_t count = std::strtoull(argv[3], nullptr, 10);
    try {
        for (uint64_t n = first; n < first + count; ++n) {
            pddll::host::devices::writeStateFile(path, state_test::keptStateNumbered(n));
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "state_writer: %s\n", e.what());
        return 1;
    }
    return 0;
}
