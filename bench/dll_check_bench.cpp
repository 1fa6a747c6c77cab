// ptzhost check of the example driver as a Windows DLL under Wine beside
// the native check of the same source, paired: each iteration runs the
// native check, then the DLL's, and reports both and their ratio. Cold:
// Wine's server ends with each ptzhost (the default); warm: the server is
// kept running between runs ($PTZHOST_WINE_KEEP_WARM). Skipped without the
// win32 build or Wine. Run by hand (README.md), not a test.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char **environ;

namespace {

const std::string kPtzhost = PTZHOST_PATH;
const std::string kNativeDriver = PDDLL_DRIVER_PATH;
const std::string kDll = std::string(WIN32_BUILD_DIR) + "/bin/pddll.dll";
const std::string kDriverProcess = std::string(WIN32_BUILD_DIR) + "/bin/ptzhost-driver.exe";
const std::string kPrefix = BENCH_WINEPREFIX;

// Runs a program with its output discarded; its exit status, or -1.
int run(std::vector<std::string> arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (auto &argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Seconds one check takes; -1 when it does not pass.
double timedCheck(const std::vector<std::string> &arguments) {
    const auto start = std::chrono::steady_clock::now();
    const int status = run(arguments);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return status == 0 ? seconds : -1;
}

const std::vector<std::string> kNativeCheck = {kPtzhost, "check", kNativeDriver};
const std::vector<std::string> kDllCheck = {kPtzhost, "check", kDll, "--driver-process", kDriverProcess};

void endWarmServer() {
    unsetenv("PTZHOST_WINE_KEEP_WARM");
    setenv("WINEPREFIX", kPrefix.c_str(), 1);
    run({"/bin/sh", "-c", "wineserver -k; wineserver -w"});
}

void pairedChecks(benchmark::State &state, bool warm) {
    if (access(kDll.c_str(), F_OK) != 0 || access(kDriverProcess.c_str(), F_OK) != 0) {
        state.SkipWithError("no win32 build (pddll.dll and ptzhost-driver.exe) at " WIN32_BUILD_DIR);
        return;
    }
    setenv("PTZHOST_WINEPREFIX", kPrefix.c_str(), 1);
    if (warm) setenv("PTZHOST_WINE_KEEP_WARM", "60", 1);
    // Untimed: the prefix made (once), and for warm, the server started.
    if (timedCheck(kDllCheck) < 0) {
        state.SkipWithError("the DLL check does not pass (is Wine installed?)");
        endWarmServer();
        return;
    }
    double native = 0, dll = 0;
    for (auto _ : state) {
        const double n = timedCheck(kNativeCheck);
        const double d = timedCheck(kDllCheck);
        if (n < 0 || d < 0) {
            state.SkipWithError("a check failed");
            break;
        }
        native += n;
        dll += d;
        state.SetIterationTime(d);
    }
    if (warm) endWarmServer();
    unsetenv("PTZHOST_WINE_KEEP_WARM");
    const double iterations = static_cast<double>(state.iterations());
    if (iterations == 0 || native == 0) return;
    state.counters["native_s"] = native / iterations;
    state.counters["dll_s"] = dll / iterations;
    state.counters["ratio"] = dll / native;
}

void BM_CheckDllCold(benchmark::State &state) { pairedChecks(state, false); }
void BM_CheckDllWarm(benchmark::State &state) { pairedChecks(state, true); }

BENCHMARK(BM_CheckDllCold)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckDllWarm)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
