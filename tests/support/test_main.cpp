// The tests' main: GoogleTest's, run with a runtime folder of the test's own.
// CTest runs each test as a process of its own, so each gets a fresh
// $XDG_RUNTIME_DIR: the records the hosts it starts keep there (of their
// driver processes), and what their sweeps read, are its own, never another
// test's, another run's or those of the machine's other hosts.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#endif

int main(int argc, char **argv) {
#if !defined(_WIN32)
    // A death test's child, started anew, shares its parent's folder.
    bool deathTestChild = false;
    for (int i = 1; i < argc; ++i) deathTestChild = deathTestChild || std::strstr(argv[i], "internal_run_death_test");
#endif
    ::testing::InitGoogleTest(&argc, argv);
#if !defined(_WIN32)
    if (deathTestChild) return RUN_ALL_TESTS();
    const char *temporary = std::getenv("TMPDIR");
    std::string folder = std::string(temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp") +
                         "/pddll-test-runtime-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) {  // made 0700, this user's
        std::perror("a runtime folder for the test");
        return 1;
    }
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    const pid_t owner = getpid();
#endif
    const int result = RUN_ALL_TESTS();
#if !defined(_WIN32)
    if (getpid() == owner) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
#endif
    return result;
}
