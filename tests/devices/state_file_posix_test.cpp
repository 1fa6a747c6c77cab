// The kept-state file as POSIX keeps it: private to its user, left whole when
// its folder cannot be written, and whole after its writer is killed at any
// moment (state_writer, killed with SIGKILL while it replaces the file).
#include "devices/state_file.h"
#include "kept_states.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using pddll::host::devices::KeptState;
using pddll::host::devices::readStateFile;
using pddll::host::devices::StateFileError;
using pddll::host::devices::stateText;
using pddll::host::devices::writeStateFile;
using state_test::keptStateNumbered;
using state_test::numberOfKeptState;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using state_test::contentsOf;
using state_test::TempFolder;

TEST(StateFilePosix, IsReadableByItsUserAlone) {
    const TempFolder folder;
    const std::string path = folder.file("kept.state");
    const mode_t before = umask(0);  // even with nothing masked
    writeStateFile(path, keptStateNumbered(3));
    umask(before);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(StateFilePosix, AFolderThatCannotBeWrittenLeavesTheOldFile) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
    const TempFolder folder;
    const std::string path = folder.file("kept.state");
    writeStateFile(path, keptStateNumbered(1));
    const std::string old = contentsOf(path);
    fs::permissions(folder.path(), fs::perms::owner_read | fs::perms::owner_exec);
    try {
        writeStateFile(path, keptStateNumbered(2));
        ADD_FAILURE() << "written into a read-only folder";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code().value(), EACCES) << e.what();
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
    fs::permissions(folder.path(), fs::perms::owner_all);
    EXPECT_EQ(contentsOf(path), old);
    EXPECT_EQ(folder.names(), std::vector<std::string>{"kept.state"});
}

// A write that fails halfway (the file size limit reached) leaves the old
// file and no temporary one, for root too.
TEST(StateFilePosix, AWriteThatFailsHalfwayLeavesTheOldFile) {
    const TempFolder folder;
    const std::string path = folder.file("kept.state");
    writeStateFile(path, keptStateNumbered(1));
    const std::string old = contentsOf(path);
    const KeptState larger = keptStateNumbered(95);  // three devices, long notes
    ASSERT_GT(stateText(larger).size(), old.size() + 100);

    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit limited = before;
    limited.rlim_cur = old.size() + 50;
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    std::string what;
    int code = 0;
    try {
        writeStateFile(path, larger);
    } catch (const std::system_error &e) {
        what = e.what();
        code = e.code().value();
    }
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(code, EFBIG) << what;
    EXPECT_NE(what.find(path), std::string::npos) << what;
    EXPECT_EQ(contentsOf(path), old);
    EXPECT_EQ(folder.names(), std::vector<std::string>{"kept.state"});
}

// What a killed writer left beside the file is removed by the next write;
// a live process's, and another file's, are not.
TEST(StateFilePosix, TheNextWriteRemovesTheTemporaryFilesOfEndedWriters) {
    const TempFolder folder;
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const std::string dead = "kept.state.tmp-" + std::to_string(ended) + "-1-0";
    const std::string live = "kept.state.tmp-" + std::to_string(getppid()) + "-1-0";
    const std::string other = "other.state.tmp-" + std::to_string(ended) + "-1-0";
    for (const std::string &name : {dead, live, other}) std::ofstream(folder.file(name)) << "half a state";
    writeStateFile(folder.file("kept.state"), keptStateNumbered(2));
    std::vector<std::string> names = folder.names();
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected{"kept.state", live, other};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

pid_t startWriter(const std::string &path, uint64_t first, uint64_t count) {
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string from = std::to_string(first), many = std::to_string(count);
        execl(STATE_WRITER, STATE_WRITER, path.c_str(), from.c_str(), many.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

// The number of the whole kept state the file holds; a failure if it holds anything else.
std::optional<uint64_t> stateNumberIn(const std::string &path) {
    try {
        const std::optional<KeptState> state = readStateFile(path, state_test::keptStateDriver());
        if (!state) return std::nullopt;
        const auto number = numberOfKeptState(*state);
        if (!number) ADD_FAILURE() << "a state none of the writers wrote";
        return number;
    } catch (const StateFileError &e) {
        ADD_FAILURE() << "the file is not whole: " << e.what();
        return std::nullopt;
    }
}

// 50 runs of the writer, each writing 1,000 states numbered on from the last
// run's; each killed with SIGKILL at a random moment. The file is read while
// the writer runs and after each kill: always one whole state, the one there
// before (the old) or one of this run's (new), never a state gone back.
TEST(StateFileCrash, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewState) {
    constexpr int kKills = 50;
    constexpr uint64_t kStatesPerRun = 1000;
    const TempFolder folder;
    const std::string path = folder.file("kept.state");

    // One run to its end, for how long a run takes.
    const auto started = std::chrono::steady_clock::now();
    const pid_t calibration = startWriter(path, 0, kStatesPerRun);
    int status = 0;
    ASSERT_EQ(waitpid(calibration, &status, 0), calibration);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed: " << status;
    const auto runTime = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(stateNumberIn(path), std::optional<uint64_t>(kStatesPerRun - 1));

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    // Kill within the run's first half (bounded at 400 ms), so each kill lands among its writes.
    const auto window = std::min<std::chrono::steady_clock::duration>(runTime / 2, 400ms);
    std::uniform_int_distribution<long long> moment(0, std::chrono::duration_cast<std::chrono::microseconds>(window).count());

    uint64_t last = kStatesPerRun - 1;  // the state in the file
    std::vector<pid_t> killed;
    size_t checked = 1, killedMidRun = 0, temporariesLeft = 0, statesWritten = 0;
    for (int kill = 0; kill < kKills && !HasFailure(); ++kill) {
        const uint64_t first = (kill + 1) * kStatesPerRun;
        const pid_t writer = startWriter(path, first, kStatesPerRun);
        ASSERT_GT(writer, 0);
        const auto at = std::chrono::steady_clock::now() + std::chrono::microseconds(moment(random));
        // Read as another process of the user would while the writer runs.
        while (std::chrono::steady_clock::now() < at) {
            const auto number = stateNumberIn(path);
            ++checked;
            ASSERT_TRUE(number && (*number == last || (*number >= first && *number < first + kStatesPerRun)))
                << "read " << (number ? std::to_string(*number) : "nothing") << " with " << last << " before, run from "
                << first << " (seed " << seed << ")";
            last = *number;
        }
        ::kill(writer, SIGKILL);
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
            ++killedMidRun;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed: " << status;
        }
        const auto number = stateNumberIn(path);
        ++checked;
        ASSERT_TRUE(number && (*number == last || (*number >= first && *number < first + kStatesPerRun)))
            << "after kill " << kill << ": read " << (number ? std::to_string(*number) : "nothing") << " with " << last
            << " before, run from " << first << " (seed " << seed << ")";
        if (*number >= first) statesWritten += *number - first + 1;
        last = *number;
        // A writer killed between creating its temporary file and renaming it
        // leaves that one; the next run's first write removes it.
        // (A writer killed before its first write leaves the one before it.)
        killed.push_back(writer);
        for (const std::string &name : folder.names()) {
            if (name == "kept.state") continue;
            const bool ofAKilledWriter = std::any_of(killed.begin(), killed.end(), [&](pid_t pid) {
                return name.rfind("kept.state.tmp-" + std::to_string(pid) + "-", 0) == 0;
            });
            EXPECT_TRUE(ofAKilledWriter) << name << ": not the temporary file of a writer this test killed";
            ++temporariesLeft;
        }
    }
    std::cout << kKills << " kills (" << killedMidRun << " mid-run), " << checked << " reads each a whole state, "
              << statesWritten << " states renamed into place before the kills, " << temporariesLeft
              << " temporary files left by a kill (each removed by the next run); runs of " << kStatesPerRun << " states take "
              << std::chrono::duration_cast<std::chrono::milliseconds>(runTime).count() << " ms; seed " << seed << "\n";
    RecordProperty("kills", kKills);
    RecordProperty("reads", static_cast<int>(checked));
    EXPECT_GT(killedMidRun, static_cast<size_t>(kKills / 2)) << "the kills mostly came after the writer was done";
}

}  // namespace
