// A driver session's hold on its driver process: ended at once from another
// thread while a call hangs; nothing of it left when its host is killed;
// callbacks that are no call's counted, bounded and never delivered; what
// the driver prints handed on, bounded; a fault naming the call it came in.
#include "session/driver_session.h"
#include "session/process_reaper.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using pddll::host::DriverFault;
using pddll::host::DriverSession;
using Clock = std::chrono::steady_clock;

std::string broken(const std::string &fault) { return std::string(BROKEN_DIR) + "/libbroken_" + fault + ".so"; }

pddll::host::SessionOptions options() {
    pddll::host::SessionOptions chosen;
    chosen.launcher = {PTZHOST_DRIVER};
    chosen.callTimeoutSeconds = 30;
    return chosen;
}

// Alive, and not a zombie waiting to be reaped.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Each process whose parent is `parent`, from /proc.
std::set<pid_t> childrenOf(pid_t parent) {
    std::set<pid_t> found;
    DIR *proc = opendir("/proc");
    while (const dirent *entry = proc != nullptr ? readdir(proc) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const size_t close = line.rfind(')');
        char state = 0;
        int ppid = 0;
        if (close != std::string::npos && std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == parent && state != 'Z') {
            found.insert(pid);
        }
    }
    if (proc != nullptr) closedir(proc);
    return found;
}

bool allGoneWithin(const std::set<pid_t> &pids, std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    for (;;) {
        bool any = false;
        for (pid_t pid : pids) any = any || running(pid);
        if (!any) return true;
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(SessionEndNow, EndsAHungCallFromAnotherThreadAtOnce) {
    auto session = pddll::host::openDriverSession(broken("hangs"), options());
    const uint64_t handle = static_cast<uint64_t>(session->init(0x1234).value);
    std::promise<std::string> outcome;
    std::thread caller([&] {
        try {
            session->movePtz(handle, 1, 1, 0);
            outcome.set_value("returned");
        } catch (const DriverFault &fault) {
            outcome.set_value(fault.what());
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // well inside the hung call
    const auto asked = Clock::now();
    session->endNow();
    std::future<std::string> ended = outcome.get_future();
    const bool inTime = ended.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    EXPECT_TRUE(inTime) << "the call returned " << took << " ms after endNow()";
    caller.join();
    EXPECT_EQ(ended.get(), "pddll_movePtz(handle, 1, 1, 0): ended at once by the host (the host is ending)");
    // Every later call says the same, and closing does not wait.
    EXPECT_THROW(session->execute(handle, 102, 1), DriverFault);
    const auto closing = Clock::now();
    session->close();
    EXPECT_LT(Clock::now() - closing, std::chrono::milliseconds(200));
}

TEST(SessionEndNow, BetweenCallsFailsTheNextOneAndIsSafeTwice) {
    auto session = pddll::host::openDriverSession(std::string(DRIVER_PATH), options());
    const uint64_t handle = static_cast<uint64_t>(session->init(0x1234).value);
    EXPECT_EQ(session->execute(handle, 102, 1).value, 0);
    session->endNow();
    session->endNow();
    EXPECT_THROW(session->execute(handle, 102, 1), DriverFault);
    session->close();
}

// A fault names the call it came in, with the arguments it was made with;
// each later call is refused with the same text, naming that first call.
TEST(SessionFaults, NameTheCallTheyCameIn) {
    struct Case {
        const char *driver;
        const char *call;
        std::string expected;
    };
    const Case cases[] = {
        {"crashes", "execute", "pddll_execute(handle, 102, 1): crashed with SIGSEGV (Segmentation fault)"},
        {"hangs", "move", "pddll_movePtz(handle, -7, 8, 9): timed out after 0.5 s (the driver hangs)"},
    };
    for (const Case &fault : cases) {
        pddll::host::SessionOptions chosen = options();
        chosen.callTimeoutSeconds = 0.5;
        auto session = pddll::host::openDriverSession(broken(fault.driver), chosen);
        const uint64_t handle = static_cast<uint64_t>(session->init(0x1234).value);
        std::string first, later;
        try {
            if (std::string(fault.call) == "execute") {
                session->execute(handle, 102, 1);
            } else {
                session->movePtz(handle, -7, 8, 9);
            }
        } catch (const DriverFault &error) {
            first = error.what();
        }
        try {
            session->execute(handle, 101, 2);
        } catch (const DriverFault &error) {
            later = error.what();
        }
        EXPECT_EQ(first, fault.expected) << fault.driver;
        EXPECT_EQ(later, fault.expected) << fault.driver;
        session->close();
    }
}

// The holder opens a driver that forks (a child in its group, a grandchild
// that leaves it) and one that hangs, then is killed in the hung call.
TEST(SessionLifetime, NothingOfAKilledHostOutlivesIt) {
    const std::string pidFile = ::testing::TempDir() + "session_lifetime_forks_" + std::to_string(getpid());
    std::remove(pidFile.c_str());
    setenv("BROKEN_PID_FILE", pidFile.c_str(), 1);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        dup2(out[1], 1);
        execl(SESSION_HOLDER, SESSION_HOLDER, PTZHOST_DRIVER, broken("forks").c_str(), broken("hangs").c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    ::close(out[1]);
    char line[64] = {};
    ASSERT_GT(read(out[0], line, sizeof line - 1), 0);
    ::close(out[0]);
    ASSERT_EQ(std::strncmp(line, "ready", 5), 0) << line;
    const std::set<pid_t> driverProcesses = childrenOf(holder);
    EXPECT_EQ(driverProcesses.size(), 2u);
    std::set<pid_t> forked;
    for (int wait = 0; wait < 100 && forked.size() < 2; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        forked.clear();
        std::ifstream file(pidFile);
        for (int pid = 0; file >> pid;) forked.insert(pid);
    }
    ASSERT_EQ(forked.size(), 2u);

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    // Its driver processes die with it (their parent-death signal)...
    EXPECT_TRUE(allGoneWithin(driverProcesses, std::chrono::seconds(1)));
    // ...and what they started is ended by the next host's first start
    // (this one's, or that of a host started meanwhile: either sweeps).
    pddll::host::sweepLeftByDeadHosts();
    EXPECT_TRUE(allGoneWithin(forked, std::chrono::seconds(1)));
    unsetenv("BROKEN_PID_FILE");
}

// What a driver process forked stays its session's to end and to count,
// however long ago the driver process itself ended: the sweep of orphans
// each second leaves it alone, or the session would say nothing was left.
TEST(SessionLifetime, WhatAnEndedDriverProcessForkedIsLeftForItsSessionToCount) {
    pddll::host::sweepOrphans();
    const pddll::host::SpawnedProcess started =
        pddll::host::spawnDriverProcess({"/bin/sh", "-c", "sleep 60 & echo $!; exit 0"});
    for (int fd : {started.requests, started.output}) ::close(fd);
    char line[32] = {};
    ASSERT_GT(read(started.replies, line, sizeof line - 1), 0);
    ::close(started.replies);
    const pid_t forked = static_cast<pid_t>(std::atoi(line));
    ASSERT_GT(forked, 0);
    int status = 0;
    for (int wait = 0; wait < 500 && pddll::host::waitDriverProcess(started.pid, status) != started.pid; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Long enough for the sweep to have run twice since the driver process ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(running(forked));
    EXPECT_EQ(pddll::host::endProcessGroup(started.pid, true), 1u);
    EXPECT_TRUE(allGoneWithin({forked}, std::chrono::seconds(1)));
}

TEST(SessionLifetime, ARecordOfALiveHostOrAnotherProcessIsLeftAlone) {
    const std::string folder = pddll::host::driverRecordFolder();
    ASSERT_FALSE(folder.empty());
    // A dead host's record naming this very process (another start time),
    // and this live host's record: nobody is signalled, the stale one goes.
    pid_t sleeper = fork();
    if (sleeper == 0) {
        setpgid(0, 0);
        execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    const std::string dead = folder + "/999999999." + std::to_string(sleeper);
    std::ofstream(dead) << "999999999 1 " << sleeper << " 1\n";  // recorded with a start time it does not have
    EXPECT_EQ(pddll::host::sweepLeftByDeadHosts(), 0u);
    EXPECT_TRUE(running(sleeper));
    EXPECT_NE(access(dead.c_str(), F_OK), 0) << "the stale record stays";
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
}

// A driver calling back from a thread of its own for ever: none of those
// callbacks reaches the answer function, and the session keeps a bounded
// number of them however many come.
TEST(SessionStrayCallbacks, AreCountedBoundedAndNeverDelivered) {
    auto chosen = options();
    std::atomic<size_t> answered{0};
    std::atomic<bool> strayAnswered{false};
    chosen.answer = [&](const pddll::host::CallbackEvent &event) {
        ++answered;
        if (event.bytes == "late") strayAnswered = true;
        return 0;
    };
    auto session = pddll::host::openDriverSession(broken("late_flood"), chosen);
    const uint64_t handle = static_cast<uint64_t>(session->init(0x1234).value);
    size_t calls = 0;
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 50; ++i, ++calls) {
            const pddll::host::CallResult result = session->execute(handle, 102, i);
            for (const auto &event : result.callbacks) {
                if (event.onCallingThread) {
                    EXPECT_EQ(event.bytes, "c102:" + std::to_string(i));
                }
            }
            EXPECT_LE(result.callbacks.size(), DriverSession::kKeptLateCallbacks + 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // between calls, they are late
        EXPECT_LE(session->settle(std::chrono::milliseconds(0)).size(), DriverSession::kKeptLateCallbacks);
    }
    const DriverSession::StrayCallbacks stray = session->strayCallbacks();
    EXPECT_FALSE(strayAnswered) << "a stray callback was passed to the answer function";
    EXPECT_EQ(answered, calls + 1);  // init's own, and each call's one sendData
    EXPECT_GT(stray.late + stray.otherThread, 1000u);
    EXPECT_EQ(stray.bytes, 4 * (stray.late + stray.otherThread));
    EXPECT_GT(stray.dropped, 0u);
    session->close();
}

TEST(SessionOutput, HandsOnWhatTheDriverPrintedBoundedToItsLatest) {
    auto session = pddll::host::openDriverSession(broken("prints"), options());
    session->modelList();  // prints "hello from the driver"
    size_t dropped = 99;
    EXPECT_EQ(session->takeOutput(dropped), "hello from the driver\n");
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(session->takeOutput(dropped), "");  // taken once
    for (int i = 0; i < 300; ++i) session->modelList();  // 22 bytes each: more than is kept
    const std::string latest = session->takeOutput(dropped);
    EXPECT_EQ(latest.size(), DriverSession::kKeptOutputBytes);
    EXPECT_EQ(dropped, 300 * 22 - DriverSession::kKeptOutputBytes);
    EXPECT_EQ(latest.substr(latest.size() - 22), "hello from the driver\n");
    session->close();
}

// The driver process holds its three pipes and nothing else.
TEST(SessionDescriptors, TheDriverProcessHoldsOnlyItsPipes) {
    auto session = pddll::host::openDriverSession(std::string(DRIVER_PATH), options());
    const std::set<pid_t> mine = childrenOf(getpid());
    ASSERT_EQ(mine.size(), 1u);
    const pid_t driver = *mine.begin();
    std::vector<std::string> targets;
    DIR *fds = opendir(("/proc/" + std::to_string(driver) + "/fd").c_str());
    ASSERT_NE(fds, nullptr);
    while (const dirent *entry = readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        char target[256] = {};
        const std::string link = "/proc/" + std::to_string(driver) + "/fd/" + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0) targets.push_back(target);
    }
    closedir(fds);
    size_t devNull = 0;
    for (const auto &target : targets) devNull += target == "/dev/null" ? 1 : 0;
    EXPECT_EQ(devNull, 1u) << "standard input, once";
    EXPECT_EQ(targets.size(), 5u);  // standard input and error, and the two pipes to the host
    session->close();
}

}  // namespace
