// ptzhost as its users run it: a separate process, its output and its exit
// status, against our driver and against drivers with a planted fault.
#include "support/shell_command.h"
#include "text/bytes_text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

namespace {

using Outcome = test_support::CommandOutcome;

Outcome ptzhost(const std::string &arguments, const std::string &input = "") {
    std::string command = PTZHOST " " + arguments;
    if (!input.empty()) command = "printf '%b' '" + input + "' | " + command;
    return test_support::shellCommand(command);
}

const std::string kDriver = DRIVER_PATH;
std::string broken(const std::string &fault) { return std::string(BROKEN_DIR) + "/libbroken_" + fault + ".so"; }

// The names of the checks a report marks with `status` (FAIL, SKIP, ...).
std::set<std::string> checksMarked(const std::string &report, const std::string &status) {
    std::set<std::string> names;
    const std::regex line("^" + status + "  ([a-z0-9-]+) +.*$", std::regex::multiline);
    for (auto it = std::sregex_iterator(report.begin(), report.end(), line); it != std::sregex_iterator(); ++it) {
        names.insert((*it)[1]);
    }
    return names;
}

std::set<std::string> failedChecks(const std::string &report) { return checksMarked(report, "FAIL"); }

// Nothing a driver says may reach the terminal raw: no control byte but
// the line break, whatever the driver's texts hold.
void expectTerminalSafe(const std::string &output, const std::string &what) {
    for (unsigned char c : output) {
        if ((c < 0x20 && c != '\n') || c == 0x7F) {
            ADD_FAILURE() << what << " printed the control byte " << int{c} << ":\n" << output;
            return;
        }
    }
}

const std::set<std::string> kAllChecks = {
    "exports",         "win32-image", "calling-convention",  "descriptors",   "model-list",  "capabilities",
    "icon",            "init",        "callback-thread",     "unknown-command", "move",      "advertised-commands",
    "set-parameter",   "instances",   "release",             "concurrency",   "quiet"};
// What a driver fails whose every instance breaks the contract in pddll_init.
const std::set<std::string> kEveryInstance = {"descriptors",     "init",          "callback-thread",
                                              "unknown-command", "move",          "advertised-commands",
                                              "set-parameter",   "instances",     "release",
                                              "concurrency",     "quiet"};

// The tally a report ends with: "15 checks: 14 passed, 0 failed, 0 warned, 1 skipped\n".
std::string tally(size_t passed, size_t failed, size_t warned, size_t skipped) {
    return std::to_string(passed + failed + warned + skipped) + " checks: " + std::to_string(passed) + " passed, " +
           std::to_string(failed) + " failed, " + std::to_string(warned) + " warned, " + std::to_string(skipped) +
           " skipped\n";
}
const std::string kTallyStart = std::to_string(kAllChecks.size()) + " checks: ";

// What the checks of a failed `exports` say instead of running.
const std::string kNeedsExports = "needs the eight exports; exports failed";

TEST(PtzhostCheck, PassesOnOurDriver) {
    const Outcome run = ptzhost("check " + kDriver);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(failedChecks(run.output).empty()) << run.output;
    EXPECT_NE(run.output.find(tally(kAllChecks.size() - 2, 0, 0, 2)), std::string::npos)
        << run.output;
    EXPECT_EQ(checksMarked(run.output, "SKIP"), (std::set<std::string>{"win32-image", "calling-convention"}))
        << run.output;
    EXPECT_NE(run.output.find("SKIP  win32-image         does not apply (not a Windows DLL)\n"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("SKIP  calling-convention  does not apply (not a 32-bit Windows driver)\n"),
              std::string::npos)
        << run.output;
    const Outcome inProcess = ptzhost("check --in-process --only calling-convention " + kDriver);
    EXPECT_EQ(inProcess.status, 0) << inProcess.output;
    EXPECT_NE(inProcess.output.find("SKIP  calling-convention  does not apply (not a 32-bit Windows driver)\n"
                                    "1 checks: 0 passed, 0 failed, 0 warned, 1 skipped\n"),
              std::string::npos)
        << inProcess.output;
}

// A driver whose exports fail is not called at all: every other check is
// skipped, naming the check that failed, and the skips are counted.
// The checks share one driver process: a sound driver's check starts one.
// A check that fails in a process another check used runs again in a fresh
// one, and its verdict is that one's: a driver whose pddll_init sends twice
// fails `init` alone, as it would with a process a check.
TEST(PtzhostCheck, ChecksShareOneDriverProcessAndAFailureRunsAgainAlone) {
    const std::string dir = "/tmp/ptzhost-starts-" + std::to_string(getpid());
    const std::string log = dir + "/starts", wrapper = dir + "/driver-process";
    ASSERT_EQ(test_support::shellCommand("mkdir -p " + dir).status, 0);
    {
        std::ofstream script(wrapper);
        script << "#!/bin/sh\necho start >> " << log << "\nexec " << PTZHOST_DRIVER << " \"$@\"\n";
    }
    ASSERT_EQ(test_support::shellCommand("chmod +x " + wrapper).status, 0);
    const auto starts = [&](const std::string &driver, int expectedStatus) {
        test_support::shellCommand("rm -f " + log);
        const Outcome run = ptzhost("check --driver-process " + wrapper + " " + driver);
        EXPECT_EQ(run.status, expectedStatus) << run.output;
        return std::make_pair(test_support::shellCommand("wc -l < " + log).output, run.output);
    };
    const auto [sound, soundReport] = starts(kDriver, 0);
    EXPECT_EQ(sound, "1\n") << "driver processes started: " << sound << soundReport;
    const auto [twice, twiceReport] = starts(broken("sends_twice"), 1);
    EXPECT_EQ(failedChecks(twiceReport), std::set<std::string>{"init"}) << twiceReport;
    // One shared process to `init`, a fresh one for `init` again, and one
    // shared by the rest.
    EXPECT_EQ(twice, "3\n") << "driver processes started: " << twice << twiceReport;
    test_support::shellCommand("rm -rf " + dir);
}

TEST(PtzhostCheck, AFailedExportsCheckSkipsTheRest) {
    const Outcome run = ptzhost("check " + broken("data_export"));
    EXPECT_EQ(run.status, 1) << run.output;
    std::set<std::string> rest = kAllChecks;
    rest.erase("exports");
    EXPECT_EQ(checksMarked(run.output, "SKIP"), rest) << run.output;
    EXPECT_NE(run.output.find("SKIP  init                " + kNeedsExports + "\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(tally(0, 1, 0, kAllChecks.size() - 1)), std::string::npos)
        << run.output;
    const Outcome json = ptzhost("check --json " + broken("data_export") +
                                 " | /usr/bin/python3 -c \"import json,sys; d=json.load(sys.stdin); "
                                 "print('skipped', d['skipped'], [c['status'] for c in d['checks']].count('SKIP'))\"");
    const std::string skips = std::to_string(kAllChecks.size() - 1);
    EXPECT_NE(json.output.find("skipped " + skips + " " + skips), std::string::npos) << json.output;
}

struct BrokenCase {
    const char *fault;                 // libbroken_<fault>.so in the test tree
    std::set<std::string> failing;     // check: exactly these checks fail
    const char *reason;                // and say this
    int infoStatus;                    // info: its exit status
    const char *infoSays;              // and this, when not empty
    int runStatus;                     // run goto 5, move 1 2 3, event address 9: its exit status
    const char *runSays;               // and this, when not empty
    const char *skipSays = "";         // check: a SKIP line says this, when not empty
};

void PrintTo(const BrokenCase &c, std::ostream *out) { *out << c.fault; }

class PtzhostBrokenDriver : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(PtzhostBrokenDriver, EachCommandNamesTheFaultAndSurvives) {
    const BrokenCase &c = GetParam();
    const std::string driver = broken(c.fault);

    const Outcome check = ptzhost("check --timeout 2 " + driver);
    EXPECT_EQ(check.status, 1) << check.output;
    EXPECT_EQ(failedChecks(check.output), c.failing) << check.output;
    EXPECT_NE(check.output.find(c.reason), std::string::npos) << check.output;
    EXPECT_NE(check.output.find(c.skipSays), std::string::npos) << check.output;
    EXPECT_NE(check.output.find(kTallyStart), std::string::npos) << "the tool must finish its report";
    expectTerminalSafe(check.output, "check");

    const Outcome json = ptzhost("check --json --timeout 2 " + driver +
                                 " | /usr/bin/python3 -c \"import json,sys; d=json.load(sys.stdin); print('parsed', d['failed'])\"");
    EXPECT_NE(json.output.find("parsed " + std::to_string(c.failing.size())), std::string::npos) << json.output;

    const Outcome info = ptzhost("info --timeout 2 " + driver);
    EXPECT_EQ(info.status, c.infoStatus) << info.output;
    EXPECT_NE(info.output.find(c.infoSays), std::string::npos) << info.output;
    expectTerminalSafe(info.output, "info");

    const Outcome run = ptzhost("run --timeout 2 " + driver + " goto 5 move 1 2 3 event address 9");
    EXPECT_EQ(run.status, c.runStatus) << run.output;
    EXPECT_NE(run.output.find(c.runSays), std::string::npos) << run.output;
    expectTerminalSafe(run.output, "run");
}

const std::set<std::string> kCallsExecute = {"callback-thread", "advertised-commands", "instances", "concurrency",
                                              "quiet"};
const std::set<std::string> kCallsMove = {"callback-thread", "move", "instances", "concurrency", "quiet"};

INSTANTIATE_TEST_SUITE_P(
    Faults, PtzhostBrokenDriver,
    ::testing::Values(
        // The contract, in calls.
        BrokenCase{"sends_twice", {"init"}, "pddll_init made 2 sendDatas", 0, "", 0, ""},
        BrokenCase{"moving_descriptor", {"descriptors"}, "pddll_getCapabilities returned", 0, "", 0, ""},
        BrokenCase{"foreign_thread", kEveryInstance, "sendData during pddll_init came on another thread", 0, "", 1,
                   "(on another thread)"},
        BrokenCase{"late_callback", {"callback-thread", "move", "concurrency"}, "a sendData arrived after its call had returned", 0, "", 0, ""},
        // Crashes, hangs and exits, at load and in calls.
        BrokenCase{"crash_at_load", {"exports"}, "loading the driver: crashed with SIGSEGV", 1,
                   "ptzhost: loading the driver: crashed with SIGSEGV", 1,
                   "ptzhost: loading the driver: crashed with SIGSEGV"},
        BrokenCase{"hang_at_load", {"exports"}, "loading the driver: timed out after 2 s", 1,
                   "ptzhost: loading the driver: timed out after 2 s", 1, "ptzhost: loading the driver: timed out"},
        BrokenCase{"crashes", kCallsExecute, "pddll_execute(handle, 102, 1): crashed with SIGSEGV", 0, "", 1,
                   "ptzhost: pddll_execute(handle, 102, 5): crashed with SIGSEGV"},
        BrokenCase{"hangs", kCallsMove, "pddll_movePtz(handle, 1, -1, 0): timed out after 2 s", 0, "", 1,
                   "ptzhost: pddll_movePtz(handle, 1, 2, 3): timed out after 2 s (the driver hangs)"},
        BrokenCase{"exits_in_call", kCallsExecute, "the driver process exited with status 0 during the call", 0, "", 1,
                   "ptzhost: pddll_execute(handle, 102, 5): the driver process exited with status 0"},
        BrokenCase{"thread_exit_in_call", kCallsMove, "ended the thread it was called on", 0, "", 1,
                   "ptzhost: pddll_movePtz(handle, 1, 2, 3): ended the thread it was called on"},
        BrokenCase{"stops", kCallsExecute, "pddll_execute(handle, 102, 1): stopped with SIGSTOP", 0, "", 1,
                   "ptzhost: pddll_execute(handle, 102, 5): stopped with SIGSTOP"},
        // Beside the calls.
        BrokenCase{"prints", {"quiet"}, "to its standard output or error: \"hello from the driver\\x0A\\x1B[31m", 1,
                   "the driver wrote 22 bytes to its standard output or error", 1,
                   "the driver wrote 16 bytes to its standard output or error (a driver prints nothing): "
                   "\"\\x1B[31mopened"},
        // Its only output an unflushed printf: the check flushes the C
        // runtime's buffers after each call, so the text shows.
        BrokenCase{"unflushed_printf", {"quiet"},
                   "the driver wrote 7 bytes to its standard output or error: \"opened\\x0A\"", 0, "", 1,
                   "the driver wrote 7 bytes to its standard output or error (a driver prints nothing): "
                   "\"opened\\x0A\""},
        BrokenCase{"forks", {"quiet"}, "the driver left 2 processes behind", 0, "", 1,
                   "the driver left 2 processes behind; ptzhost ended them"},
        // Descriptors and exports.
        BrokenCase{"unterminated_name", {"model-list"}, "model 1's name has no zero byte within 256 bytes", 1,
                   "(no zero byte within 256 bytes)", 0, ""},
        BrokenCase{"unended_model_list", {"model-list"}, "no null address within 64 entries", 1,
                   "(no null address within 64 entries)", 0, ""},
        BrokenCase{"bad_model_pointer", {"model-list"}, "model 2's name is not readable memory at 0x10", 1,
                   "  2    (not readable memory past this)", 0, ""},
        // A document's fault is reported once; the checks that read it skip.
        BrokenCase{"unterminated_document", {"capabilities"},
                   "the capabilities document has no zero byte within 65536 bytes", 1,
                   "problem: the document has no zero byte within 65536 bytes", 0, "",
                   "SKIP  set-parameter       needs a readable capabilities document; capabilities failed\n"},
        BrokenCase{"escapes", {"model-list", "capabilities"},
                   "model 1's name holds the byte 0x1B", 1, "  1  \\x1B[2J\\x1B[HCleared", 0, "",
                   "SKIP  advertised-commands needs a readable capabilities document; capabilities failed\n"},
        BrokenCase{"icon_writes_beside", {"icon"}, "pddll_getIcon wrote past the four bytes of its size argument", 1,
                   "(pddll_getIcon wrote past the four bytes of its size argument)", 0, ""},
        BrokenCase{"icon_bad_crc", {"icon"}, "the icon is not a sound PNG: chunk IEND has a wrong CRC", 1,
                   "(not a sound PNG: chunk IEND has a wrong CRC)", 0, ""},
        BrokenCase{"icon_not_16", {"icon"}, "the icon is 1x1, not 16x16", 1, "(1x1, 67 bytes", 0, ""},
        BrokenCase{"data_export", {"exports"}, "exported as data, not code: pddll_execute", 0, "", 1,
                   "ptzhost: the driver exports 'pddll_execute' as data, not code"},
        // Callbacks with bad pointers, counts and names.
        BrokenCase{"bad_count", kEveryInstance, "sendData during pddll_init has count -1", 0, "", 1,
                   "(a count out of bounds)"},
        BrokenCase{"null_bytes", {"callback-thread", "advertised-commands", "instances", "concurrency"},
                   "sendData during pddll_execute(handle, 102, 1) has a null address", 0, "", 1, "(null address)"},
        BrokenCase{"unreadable_bytes", {"callback-thread", "move", "instances", "concurrency"},
                   "has count 13 but not that many readable bytes at 0x10", 0, "", 1, "(not readable past this)"},
        BrokenCase{"set_parameter_copy", {"set-parameter", "instances"}, "not the host's own name text", 0, "", 1,
                   "name \"address\" (not the host's own name text)"},
        BrokenCase{"set_parameter_null_value", {"set-parameter", "instances"},
                   "setParameter during pddll_handleEvent(handle, \"address\", \"9\") was given a null value", 0, "", 1,
                   "value (null)"},
        // Movement, extremes included.
        BrokenCase{"move_result", {"move"},
                   "pddll_movePtz(handle, 0, 0, 0) returned 6, not a documented result code: return pddll_ok (0)", 0,
                   "", 0, ""},
        BrokenCase{"move_extremes", {"move"},
                   "pddll_movePtz(handle, -2147483648, 2147483647, 0): crashed with SIGSEGV", 0, "", 0, ""},
        // State of a call kept where an overlapping call reaches it.
        BrokenCase{"shared_state", {"concurrency"},
                   " of 8 calls at once on 6 instances while 2 others opened and closed, carried context 0xcc0", 0, "",
                   0, ""},
        BrokenCase{"execute_shared_state", {"concurrency"},
                   "sendData during pddll_execute(handle, 102, 1) of 8 calls at once on 6 instances while 2 others "
                   "opened and closed, carried context 0xcc0",
                   0, "", 0, ""}),
    [](const auto &param) { return std::string(param.param.fault); });

// A document that promises what the driver refuses: the check warns, once,
// with the refusals folded into ranges, and the exit status stays 0.
struct WarnCase {
    const char *fault;    // libbroken_<fault>.so
    const char *warning;  // the one check that warns
    const char *reason;   // the whole of its line after the name
};

void PrintTo(const WarnCase &c, std::ostream *out) { *out << c.fault; }

class PtzhostAdvertisedNotAccepted : public ::testing::TestWithParam<WarnCase> {};

TEST_P(PtzhostAdvertisedNotAccepted, WarnsOnceNamingTheFix) {
    const WarnCase &c = GetParam();
    const Outcome check = ptzhost("check --timeout 5 " + broken(c.fault));
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_TRUE(failedChecks(check.output).empty()) << check.output;
    EXPECT_EQ(checksMarked(check.output, "WARN"), std::set<std::string>{c.warning}) << check.output;
    const std::string name = c.warning;
    const std::string line = "WARN  " + name + std::string(20 - name.size(), ' ') + c.reason + "\n";
    EXPECT_NE(check.output.find(line), std::string::npos) << line << check.output;
    EXPECT_NE(check.output.find(tally(kAllChecks.size() - 3, 0, 1, 2)), std::string::npos) << check.output;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PtzhostAdvertisedNotAccepted,
    ::testing::Values(
        WarnCase{"refused_presets", "advertised-commands",
                 "goto and store 65-128 refused (-2), though advertised: advertise only the presets and aux indexes "
                 "the driver accepts (129 accepted)"},
        WarnCase{"refused_aux", "advertised-commands",
                 "aux 1 refused (-2), though advertised: advertise only the presets and aux indexes the driver "
                 "accepts (6 accepted)"},
        WarnCase{"corrected_default", "set-parameter",
                 "the driver corrects the advertised default of 'address' 0 to 1: advertise a default the driver "
                 "accepts"}),
    [](const auto &param) { return std::string(param.param.fault); });

// Our driver refuses one preset inside its range: named, not warned of.
TEST(PtzhostCheck, ARefusalInsideTheRangeIsNamedNotWarned) {
    const Outcome run = ptzhost("check --only advertised-commands " + kDriver);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("PASS  advertised-commands 45 accepted; goto and store 2 refused (-2)\n"),
              std::string::npos)
        << run.output;
}

// The processes a forking driver leaves behind end with ptzhost, the one
// that left the driver's process group too.
TEST(PtzhostBrokenDriver, NoProcessOutlivesPtzhost) {
    const std::string pids = ::testing::TempDir() + "ptzhost_forks_" + std::to_string(getpid()) + ".pids";
    setenv("BROKEN_PID_FILE", pids.c_str(), 1);  // where the driver's children note their pids
    for (const char *command : {"check --only quiet", "run"}) {
        std::remove(pids.c_str());
        const Outcome run = ptzhost(std::string(command) + " " + broken("forks"), "");
        EXPECT_EQ(run.status, 1) << run.output;
        std::ifstream file(pids);
        int pid = 0, seen = 0;
        while (file >> pid) {
            ++seen;
            EXPECT_NE(kill(pid, 0), 0) << command << ": process " << pid << " outlived ptzhost";
        }
        EXPECT_EQ(seen, 2) << command;
    }
    std::remove(pids.c_str());
    unsetenv("BROKEN_PID_FILE");
}

TEST(PtzhostCheck, JsonReportParses) {
    const Outcome run = ptzhost("check --json " + kDriver + " | /usr/bin/python3 -c \"import json,sys; d=json.load(sys.stdin); "
                            "assert d['failed']==0 and d['warned']==0, d; print('parsed', len(d['checks']), d['passed'], "
                            "d['skipped'])\"");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("parsed " + std::to_string(kAllChecks.size()) + " " +
                              std::to_string(kAllChecks.size() - 2) + " 2"),
              std::string::npos)
        << run.output;
}

TEST(PtzhostCheck, SelectsAndListsChecks) {
    const Outcome only = ptzhost("check --only init,release " + kDriver);
    EXPECT_EQ(only.status, 0) << only.output;
    EXPECT_NE(only.output.find("2 checks: 2 passed"), std::string::npos) << only.output;
    const Outcome skip = ptzhost("check --skip icon --skip init " + kDriver);
    EXPECT_NE(skip.output.find(tally(kAllChecks.size() - 4, 0, 0, 2)), std::string::npos) << skip.output;
    const Outcome inProcess = ptzhost("check --in-process " + kDriver);
    EXPECT_EQ(inProcess.status, 0) << inProcess.output;
    EXPECT_NE(inProcess.output.find(tally(kAllChecks.size() - 2, 0, 0, 2)), std::string::npos) << inProcess.output;
    // --list names every check, one a line, with its summary.
    const Outcome list = ptzhost("check --list");
    std::set<std::string> listed;
    const std::regex line("^([a-z0-9-]+) +[a-zA-Z0-9].*$", std::regex::multiline);
    for (auto it = std::sregex_iterator(list.output.begin(), list.output.end(), line); it != std::sregex_iterator(); ++it) {
        listed.insert((*it)[1]);
    }
    EXPECT_EQ(listed, kAllChecks) << list.output;
    EXPECT_EQ(ptzhost("check --only nonsense " + kDriver).status, 2);
}

// The in-process path, kept for a debugger, runs the driver in ptzhost
// itself: a driver that exits takes ptzhost along, but not with success.
TEST(PtzhostCheck, InProcessDriverThatExitsFailsTheRun) {
    const Outcome run = ptzhost("check --in-process " + broken("exits_in_call"));
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("ptzhost: pddll_execute(handle, 102, 1): the driver ended the process during the call"),
              std::string::npos)
        << run.output;
}

// A driver in ptzhost's own process that ends the thread it was called on,
// the main one: every thread left blocks the end signals, yet SIGTERM still
// ends ptzhost, soon and as a signal ends a program.
TEST(PtzhostInProcess, ADriverThatEndsTheMainThreadStillEndsAtSigterm) {
    const std::string driver = broken("thread_exit_in_call");
    for (const char *command : {"check", "run"}) {
        // run's one step is a move, the call the driver ends its thread in.
        const char *step = std::string(command) == "run" ? "move 1 0 0" : nullptr;
        const pid_t ptzhost = fork();
        if (ptzhost == 0) {
            const int quiet = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; ++fd) dup2(quiet, fd);
            execl(PTZHOST, PTZHOST, command, "--in-process", driver.c_str(), step, static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_GT(ptzhost, 0);
        // Until its main thread is gone: a zombie leader whose other threads live.
        bool mainThreadGone = false;
        for (int wait = 0; wait < 1000 && !mainThreadGone; ++wait) {
            std::ifstream stat("/proc/" + std::to_string(ptzhost) + "/stat");
            std::string line;
            std::getline(stat, line);
            const size_t close = line.rfind(')');
            mainThreadGone = close != std::string::npos && line.compare(close + 2, 1, "Z") == 0 &&
                             std::filesystem::exists("/proc/" + std::to_string(ptzhost) + "/task");
            if (!mainThreadGone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(mainThreadGone) << command;
        const auto sent = std::chrono::steady_clock::now();
        kill(ptzhost, SIGTERM);
        int status = 0;
        pid_t ended = 0;
        while ((ended = waitpid(ptzhost, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() - sent < std::chrono::seconds(2)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (ended == 0) {
            ADD_FAILURE() << command << ": still running 2 s after SIGTERM";
            kill(ptzhost, SIGKILL);
            waitpid(ptzhost, &status, 0);
            continue;
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << command << ": status " << status;
    }
}

// The examples' bytes, exactly, from words and from a script.
TEST(PtzhostRun, PrintsTheExactBytesOfEachCall) {
    const char *expected[] = {
        "count 8\n    69 6E 69 74 31 32 33 34\n",
        "goto 5: pddll_execute(handle, 102, 5) -> 0 (pddll_ok)\n",
        "count 9\n    67 6F 74 6F 2D 20 20 35 00\n    \"goto-  5.\"",
        "count 9\n    73 74 6F 2D 2D 20 32 32 00\n",
        "count 9\n    61 75 78 2D 2D 20 20 37 00\n",
        "count 13\n    6D 2D 2D 31 30 2E 20 20 35 2E 31 30 30\n",
        "setParameter  context 0xc0ffee  name \"address\"  value \"5\"",
        "count 5\n    65 76 65 6E 74\n",
        "exec 105 2: pddll_execute(handle, 105, 2) -> -1 (pddll_errBadCommand)\n  (no callback)",
        "goto 2: pddll_execute(handle, 102, 2) -> -2 (pddll_errRefused)\n  (no callback)",
    };
    const Outcome words = ptzhost("run " + kDriver +
                              " goto 5 store 22 aux 7 move -10 5 100 event address 9 'event Acceleration 3' "
                              "exec 105 2 goto 2");
    const Outcome script = ptzhost("run " + kDriver + " --script -",
                               "# a comment\\ngoto 5\\nstore 22\\n\\naux 7 # trailing\\nmove -10 5 100\\n"
                               "event address 9\\nevent Acceleration \"3\"\\nexec 105 2\\ngoto 2\\n");
    const Outcome inProcess = ptzhost("run --in-process " + kDriver +
                                  " goto 5 store 22 aux 7 move -10 5 100 event address 9 'event Acceleration 3' "
                                  "exec 105 2 goto 2");
    for (const Outcome *run : {&words, &script, &inProcess}) {
        EXPECT_EQ(run->status, 0) << run->output;
        for (const char *text : expected) EXPECT_NE(run->output.find(text), std::string::npos) << text << "\n" << run->output;
    }
}

TEST(PtzhostRun, ABadStepIsNamedAndNothingRuns) {
    const Outcome run = ptzhost("run " + kDriver + " --script -", "goto 5\\nmove 1 2\\ngoto 6\\n");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.output.find("standard input line 2"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("pddll_"), std::string::npos) << "nothing may run: " << run.output;
    const Outcome words = ptzhost("run " + kDriver + " goto 5 jump 3");
    EXPECT_EQ(words.status, 2);
    EXPECT_NE(words.output.find("step 2: unknown step 'jump'"), std::string::npos) << words.output;
    EXPECT_EQ(ptzhost("run " + kDriver + " goto 99999999999").status, 2);
}

// A value with blanks is double-quoted within its step; a step that reads
// as too many words says so, in a script, as one word or as several.
TEST(PtzhostRun, AValueWithBlanksIsToldToBeQuoted) {
    const std::string hint = "a value with blanks is double-quoted within the step: event NAME \"TWO WORDS\"";
    for (const std::string &arguments :
         {std::string(" event label Hello World"), std::string(" 'event label Hello World'")}) {
        const Outcome run = ptzhost("run " + kDriver + arguments);
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_NE(run.output.find(hint), std::string::npos) << arguments << ": " << run.output;
    }
    const Outcome script = ptzhost("run " + kDriver + " --script -", "event label Hello World\\n");
    EXPECT_NE(script.output.find("standard input line 1: 'event label Hello World' should be event NAME VALUE (" + hint),
              std::string::npos)
        << script.output;
    // Other faults get no such hint, and a quoted value runs.
    EXPECT_EQ(ptzhost("run " + kDriver + " goto 5 jump 3").output.find(hint), std::string::npos);
    const Outcome quoted = ptzhost("run " + kDriver + " 'event Acceleration \"Hello World\"'");
    EXPECT_EQ(quoted.status, 0) << quoted.output;
    EXPECT_NE(quoted.output.find("pddll_handleEvent(handle, \"Acceleration\", \"Hello World\")"), std::string::npos)
        << quoted.output;
}

// ptzhost lint reads the document as its author writes it: each problem
// on a compiler-style line naming the file's own line and the element.
struct LintCase {
    const char *name;
    const char *document;
    int status;
    const char *says;  // the whole of one line of its report
};

TEST(PtzhostLint, NamesTheFileAndLineOfEachProblem) {
    const LintCase cases[] = {
        {"sound", "<caps>\n  <presetRange>1-8</presetRange>\n  <aux name='Wiper' index='1'></aux>\n</caps>\n", 0,
         "@: sound: presets 1-8, 1 aux, 0 parameters, 0 controls; 77 bytes embedded"},
        {"double_quotes",
         "<caps>\n  <presetRange>1-8</presetRange>\n\n  <aux name=\"Wiper\" index='1'></aux>\n</caps>\n", 1,
         "@:4: error: <aux> writes name=\"...\" in double quotes: write name='...' (hosts read single-quoted values)"},
        {"empty_element",
         "<caps>\n  <presetRange>1-8</presetRange>\n  <element id='2' type='button'\n    pos='0,0'/>\n</caps>\n", 1,
         "@:3: error: <element/> is in the empty-element form: write <element ...></element> (hosts read a start tag "
         "and an end tag)"},
        {"element_rule", "<caps>\n  <presetRange>1-8</presetRange>\n  <aux name='Wiper' index='one'></aux>\n</caps>\n",
         1, "@:3: error: <aux name='Wiper'> has no whole-number index"},
        {"not_ascii", "<caps>\n  <presetRange>1-8</presetRange>\n  <aux name='W\xC3\xA4sche' index='1'></aux>\n</caps>\n",
         1, "@:3: error: the byte 0xC3 is not printable ASCII (write other characters as &#NNN; references)"},
        {"unclosed", "<caps>\n  <presetRange>1-8</presetRange>\n  <aux name='W' index='1'>\n</caps>\n", 1,
         "@:4: error: </caps> comes while <aux> of line 3 is open: <aux> is never closed"},
    };
    const std::string dir = "/tmp/ptzhost-lint-" + std::to_string(getpid());
    ASSERT_EQ(test_support::shellCommand("mkdir -p " + dir).status, 0);
    for (const LintCase &c : cases) {
        const std::string file = dir + "/" + c.name + ".xml";
        { std::ofstream(file, std::ios::binary) << c.document; }
        const Outcome run = ptzhost("lint " + file);
        EXPECT_EQ(run.status, c.status) << c.name << ": " << run.output;
        std::string line = c.says;
        line.replace(line.find('@'), 1, file);
        EXPECT_NE(run.output.find(line + "\n"), std::string::npos) << c.name << ": " << line << "\n" << run.output;
    }
    const Outcome missing = ptzhost("lint " + dir + "/none.xml");
    EXPECT_EQ(missing.status, 1) << missing.output;
    EXPECT_NE(missing.output.find("cannot read the capabilities document"), std::string::npos) << missing.output;
    test_support::shellCommand("rm -rf " + dir);
}

TEST(PtzhostInfo, ShowsTablesAndTheIcon) {
    const Outcome run = ptzhost("info " + kDriver);
    EXPECT_EQ(run.status, 0) << run.output;
    for (const char *text : {"1  Dll_Model1", "2  Dll-Model2", "1 to 22", "7      Sleep", "Acceleration  0",
                             "7   -      combobox  128,24  0=Hello, 1=Smile", "(16x16, 143 bytes",
                             "  · · · · · · · ██· · · · · · · ·"}) {
        EXPECT_NE(run.output.find(text), std::string::npos) << text << "\n" << run.output;
    }
    const Outcome raw = ptzhost("info --raw " + kDriver);
    EXPECT_EQ(raw.output.substr(0, 31), "<caps><presetRange>1-22</preset");
}

TEST(PtzhostInfo, WritesTheIconFile) {
    const std::string file = std::string(BROKEN_DIR) + "/icon-out.png";
    std::remove(file.c_str());
    ASSERT_EQ(ptzhost("info --icon-out " + file + " " + kDriver).status, 0);
    FILE *png = std::fopen(file.c_str(), "rb");
    ASSERT_NE(png, nullptr);
    char bytes[200];
    const size_t size = std::fread(bytes, 1, sizeof bytes, png);
    std::fclose(png);
    EXPECT_EQ(size, 143u);
    EXPECT_EQ(pddll::host::hexPairs(std::string(bytes, 8)), "89 50 4E 47 0D 0A 1A 0A");
}

TEST(PtzhostUsage, BadInputIsOneLineAndStatusTwo) {
    for (const char *arguments : {"", "frobnicate", "info", "check --timeout 0 x", "check --timeout inf x",
                                  "check --timeout nan x", "run --timeout -1 x", "run"}) {
        const Outcome run = ptzhost(arguments);
        EXPECT_EQ(run.status, 2) << arguments << ": " << run.output;
    }
    const Outcome missing = ptzhost("info /nonexistent/driver.so");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("cannot load driver '/nonexistent/driver.so'"), std::string::npos) << missing.output;
    // check of a missing file: one line, not a failure a check.
    const Outcome missingCheck = ptzhost("check /nonexistent/driver.so");
    EXPECT_EQ(missingCheck.status, 1);
    EXPECT_EQ(missingCheck.output,
              "ptzhost: cannot check the driver: cannot open '/nonexistent/driver.so': No such file or directory\n");
    const Outcome lacking = ptzhost("info " + std::string(BROKEN_DIR) + "/libptzhost_not_a_driver.so");
    EXPECT_EQ(lacking.status, 1);
    EXPECT_NE(lacking.output.find("lacks the export 'pddll_getModelList'"), std::string::npos) << lacking.output;
    const Outcome noProcess = ptzhost("info --driver-process /nonexistent/ptzhost-driver " + kDriver);
    EXPECT_EQ(noProcess.status, 1);
    EXPECT_NE(noProcess.output.find("cannot start the driver process '/nonexistent/ptzhost-driver'"), std::string::npos)
        << noProcess.output;
    EXPECT_NE(ptzhost("--version").output.find("ptzhost " PDDLL_VERSION), std::string::npos);
    EXPECT_EQ(ptzhost("check --help").status, 0);
}

// A full disk is a failure, not a report.
TEST(PtzhostUsage, WriteErrorsOnStandardOutputFail) {
    for (const char *command : {"check ", "info ", "run "}) {
        // Standard error to the test, standard output to a full device.
        const Outcome run = ptzhost(std::string(command) + kDriver + " 2>&1 >/dev/full");
        EXPECT_EQ(run.status, 1) << command << run.output;
        EXPECT_NE(run.output.find("cannot write to standard output"), std::string::npos) << run.output;
    }
}

// Runs the rest of the test in a fresh folder, and leaves it on the way out.
class InFreshFolder {
public:
    InFreshFolder() {
        char here[4096];
        EXPECT_NE(getcwd(here, sizeof here), nullptr);
        before_ = here;
        std::string folder = std::string(BROKEN_DIR) + "/bare-name-XXXXXX";
        EXPECT_NE(mkdtemp(folder.data()), nullptr) << folder;
        folder_ = folder;
        EXPECT_EQ(chdir(folder_.c_str()), 0) << folder_;
    }
    ~InFreshFolder() {
        EXPECT_EQ(chdir(before_.c_str()), 0);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

private:
    std::string before_, folder_;
};

size_t occurrences(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// A bare file name is the file in the current folder, for either session,
// and a driver that cannot be loaded is named once.
TEST(PtzhostUsage, BareNameLoadsTheFileInTheCurrentFolder) {
    InFreshFolder folder;
    ASSERT_TRUE(std::filesystem::copy_file(kDriver, "libx.so"));
    for (const char *session : {"", "--in-process "}) {
        const Outcome run = ptzhost(std::string("run ") + session + "libx.so goto 5");
        EXPECT_EQ(run.status, 0) << session << run.output;
        EXPECT_NE(run.output.find("goto 5: pddll_execute(handle, 102, 5) -> 0 (pddll_ok)\n"), std::string::npos)
            << session << run.output;

        for (const std::string missing : {"libmissing.so", "/nonexistent/driver.so"}) {
            const Outcome lost = ptzhost(std::string("run ") + session + missing + " goto 5");
            EXPECT_EQ(lost.status, 1) << session << lost.output;
            EXPECT_EQ(lost.output.rfind("ptzhost: cannot load driver '" + missing + "': ", 0), 0u)
                << session << lost.output;
            EXPECT_EQ(occurrences(lost.output, "cannot load driver"), 1u) << session << lost.output;
        }
    }
}

// ------------------------------------------- Windows drivers, through Wine
// The win32 build's pddll.dll and its broken DLLs, run by this ptzhost in
// the Windows driver process under Wine; skipped when that build is absent.

const std::string kWin32Dir = WIN32_BUILD_DIR;

// Why the Wine tests cannot run here, or empty.
std::string wineMissing() {
    for (const std::string &file : {kWin32Dir + "/bin/pddll.dll", kWin32Dir + "/bin/ptzhost-driver.exe"}) {
        if (!std::ifstream(file)) return "no " + file + " (build the win32 preset first)";
    }
    if (std::system("command -v wine >/dev/null 2>&1") != 0) return "Wine is not installed";
    return "";
}

// ptzhost with the Windows driver process named, in the test tree's prefix.
Outcome underWine(const std::string &arguments) {
    setenv("PTZHOST_WINEPREFIX", PTZHOST_TEST_WINEPREFIX, 1);
    return ptzhost(arguments + " --driver-process " + kWin32Dir + "/bin/ptzhost-driver.exe");
}

const std::string kDll = kWin32Dir + "/bin/pddll.dll";
std::string brokenDll(const std::string &fault) { return kWin32Dir + "/tests/broken_drivers/broken_" + fault + ".dll"; }

// The output with the handle's value (an address, of another width on
// Windows) and the driver's path left out.
std::string comparable(const std::string &output, const std::string &driver) {
    std::string text = std::regex_replace(output, std::regex("handle 0x[0-9a-f]+"), "handle H");
    for (size_t at; (at = text.find(driver)) != std::string::npos;) text.replace(at, driver.size(), "DRIVER");
    return text;
}

#define SKIP_WITHOUT_WINE()                                               \
    if (const std::string why = wineMissing(); !why.empty()) GTEST_SKIP() << why

TEST(PtzhostWine, CheckPassesOnOurDll) {
    SKIP_WITHOUT_WINE();
    const Outcome run = underWine("check " + kDll);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(failedChecks(run.output).empty()) << run.output;
    EXPECT_NE(run.output.find(tally(kAllChecks.size(), 0, 0, 0)), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("PASS  calling-convention  8 exports cdecl over 22 calls, EBX, ESI, EDI and EBP kept; "
                              "sendData called as stdcall, setParameter called as stdcall\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("PASS  win32-image         the eight exports, and only system DLLs imported "
                              "(KERNEL32.dll and msvcrt.dll)\n"),
              std::string::npos)
        << run.output;
}

TEST(PtzhostWine, RunAndInfoShowWhatTheSharedObjectShows) {
    SKIP_WITHOUT_WINE();
    for (const std::string command : {"run %s goto 5 store 22 aux 7 move -10 5 100 event address 9 "
                                      "'event Acceleration 3' exec 105 2 goto 2",
                                      "info %s", "info --raw %s"}) {
        auto with = [&](const std::string &driver) {
            return std::regex_replace(command, std::regex("%s"), driver);
        };
        const Outcome dll = underWine(with(kDll));
        const Outcome so = ptzhost(with(kDriver));
        EXPECT_EQ(dll.status, 0) << dll.output;
        EXPECT_EQ(comparable(dll.output, kDll), comparable(so.output, kDriver)) << command;
    }
    const std::string file = std::string(BROKEN_DIR) + "/icon-out-dll.png";
    std::remove(file.c_str());
    ASSERT_EQ(underWine("info --icon-out " + file + " " + kDll).status, 0);
    std::ifstream png(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(png)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.size(), 143u);
}

struct WineCase {
    const char *fault;              // broken_<fault>.dll in the win32 test tree
    std::set<std::string> failing;  // check: exactly these checks fail
    const char *reason;             // and say this
    int runStatus;                  // run goto 5, move 1 2 3: its exit status
    const char *runSays;            // and this
};

void PrintTo(const WineCase &c, std::ostream *out) { *out << c.fault; }

class PtzhostWineBroken : public ::testing::TestWithParam<WineCase> {};

TEST_P(PtzhostWineBroken, CheckAndRunNameTheFaultAndSurvive) {
    SKIP_WITHOUT_WINE();
    const WineCase &c = GetParam();
    const Outcome check = underWine("check --timeout 2 " + brokenDll(c.fault));
    EXPECT_EQ(check.status, 1) << check.output;
    EXPECT_EQ(failedChecks(check.output), c.failing) << check.output;
    EXPECT_NE(check.output.find(c.reason), std::string::npos) << check.output;
    EXPECT_NE(check.output.find(kTallyStart), std::string::npos) << "the tool must finish its report";
    if (c.failing == std::set<std::string>{"calling-convention"}) {
        EXPECT_NE(check.output.find("SKIP  init                needs cdecl exports and stdcall callbacks; "
                                    "calling-convention failed: "),
                  std::string::npos)
            << check.output;
    }
    const Outcome run = underWine("run --timeout 2 " + brokenDll(c.fault) + " goto 5 move 1 2 3");
    EXPECT_EQ(run.status, c.runStatus) << run.output;
    EXPECT_NE(run.output.find(c.runSays), std::string::npos) << run.output;
    expectTerminalSafe(check.output + run.output, "check and run");
}

// A Windows driver's conventions are probed too: a driver that faults in a
// call fails that check as well.
std::set<std::string> withConventions(std::set<std::string> checks) {
    checks.insert("calling-convention");
    return checks;
}
const std::set<std::string> kWineCallsExecute = withConventions(kCallsExecute);
const std::set<std::string> kWineCallsMove = withConventions(kCallsMove);

INSTANTIATE_TEST_SUITE_P(
    Faults, PtzhostWineBroken,
    ::testing::Values(
        WineCase{"crashes", kWineCallsExecute,
                 "pddll_execute(handle, 102, 1): crashed with 0xC0000005 access violation", 1,
                 "ptzhost: pddll_execute(handle, 102, 5): crashed with 0xC0000005 access violation"},
        WineCase{"divides_by_zero", kWineCallsExecute,
                 "pddll_execute(handle, 102, 1): crashed with 0xC0000094 integer divide by zero", 1,
                 "ptzhost: pddll_execute(handle, 102, 5): crashed with 0xC0000094 integer divide by zero"},
        WineCase{"stack_overflow", kWineCallsExecute,
                 "pddll_execute(handle, 102, 1): crashed with 0xC00000FD stack overflow", 1,
                 "ptzhost: pddll_execute(handle, 102, 5): crashed with 0xC00000FD stack overflow"},
        WineCase{"hangs", kWineCallsMove, "pddll_movePtz(handle, 1, -1, 0): timed out after 2 s", 1,
                 "ptzhost: pddll_movePtz(handle, 1, 2, 3): timed out after 2 s (the driver hangs)"},
        WineCase{"thread_exit_in_call", kWineCallsMove,
                 "pddll_movePtz(handle, 1, -1, 0): ended the thread it was called on", 1,
                 "ptzhost: pddll_movePtz(handle, 1, 2, 3): ended the thread it was called on"},
        WineCase{"exits_in_call", kWineCallsExecute, "the driver process exited with status 0 during the call", 1,
                 "ptzhost: pddll_execute(handle, 102, 5): the driver process exited with status 0"},
        WineCase{"prints", {"quiet"}, "to its standard output or error: \"hello from the driver\\x0D\\x0A\\x1B[31m", 1,
                 "the driver wrote 17 bytes to its standard output or error (a driver prints nothing)"},
        WineCase{"decorated", {"exports"},
                 "found instead: pddll_getModelList@0, pddll_getCapabilities@0, pddll_getIcon@12, pddll_init@20, "
                 "pddll_release@4, pddll_execute@12, pddll_movePtz@16, pddll_handleEvent@12 (exports "
                 "pddll_getModelList@0 instead of pddll_getModelList: '@0' marks it stdcall: declare the exports "
                 "PDDLL_CALL (cdecl), as pddll.h does, and export plain names (a .def file)",
                 1, "ptzhost: the driver lacks the export 'pddll_init'"},
        WineCase{"underscored", {"exports"},
                 "found instead: _pddll_getModelList, _pddll_getCapabilities, _pddll_getIcon, _pddll_init, "
                 "_pddll_release, _pddll_execute, _pddll_movePtz, _pddll_handleEvent (exports _pddll_getModelList "
                 "instead of pddll_getModelList: export plain names (a .def file))",
                 1, "ptzhost: the driver lacks the export 'pddll_init'"},
        // The calling conventions. Stdcall exports pass unnoticed in the
        // driver process's own calls, which take the stack pointer back from
        // their frames; only the probe sees them.
        WineCase{"stdcall_exports", {"calling-convention"},
                 "pddll_getIcon, pddll_init, pddll_execute, pddll_movePtz, pddll_handleEvent and pddll_release removed "
                 "their arguments (12, 20, 12, 16, 12 and 4 bytes): they are stdcall; exports must be cdecl",
                 0, "move 1 2 3: pddll_movePtz(handle, 1, 2, 3) -> 0 (pddll_ok)"},
        // Cdecl call sites of the stdcall callbacks throw the driver's frame
        // off by 12 bytes: it would crash in every ordinary pddll_init, so
        // the checks that open an instance skip, citing the finding.
        WineCase{"cdecl_callbacks", {"calling-convention"},
                 "pddll_init, pddll_execute, pddll_movePtz and pddll_handleEvent called sendData as cdecl: callbacks "
                 "are stdcall (PDDLL_CALLBACK); pddll_handleEvent called setParameter as cdecl: callbacks are stdcall "
                 "(PDDLL_CALLBACK)",
                 1, "ptzhost: pddll_init(0xc0ffee, 0, 0, sendData, setParameter): crashed with 0xC0000005 access violation"},
        // A DLL that needs the compiler's runtime beside it: the system
        // cannot load it, and the loader names the DLLs it lacks and the fix
        // (for run as for check).
        WineCase{"shared_runtime", {"exports", "win32-image"},
                 "error 126: Module not found. (the missing module: it imports libgcc_s_dw2-1.dll and "
                 "libstdc++-6.dll, found neither beside it nor among the system DLLs: link the runtime statically "
                 "(-static -static-libgcc -static-libstdc++)",
                 1, "error 126: Module not found. (the missing module: it imports libgcc_s_dw2-1.dll and "
                    "libstdc++-6.dll"},
        WineCase{"move_result", {"move"}, "pddll_movePtz(handle, 0, 0, 0) returned 6, not a documented result code", 0,
                 "move 1 2 3: pddll_movePtz(handle, 1, 2, 3) -> 6"},
        WineCase{"shared_state", {"concurrency"},
                 " of 8 calls at once on 6 instances while 2 others opened and closed, carried context 0xcc0", 0,
                 "move 1 2 3: pddll_movePtz(handle, 1, 2, 3) -> 0"},
        WineCase{"execute_shared_state", {"concurrency"},
                 "sendData during pddll_execute(handle, 102, 1) of 8 calls at once on 6 instances while 2 others "
                 "opened and closed, carried context 0xcc0",
                 0, "goto 5: pddll_execute(handle, 102, 5) -> 0"},
        // msvcrt's buffer, flushed by the check through the DLL's own C runtime.
        WineCase{"unflushed_printf", {"quiet"},
                 "the driver wrote 8 bytes to its standard output or error: \"opened\\x0D\\x0A\"", 1,
                 "the driver wrote 8 bytes to its standard output or error (a driver prints nothing)"},
        // The driver process keeps a pointer in EBX across pddll_movePtz, so
        // outside the probe the fault shows as a crash.
        WineCase{"clobbers_register", {"calling-convention"}, "pddll_movePtz changed EBX, which a callee must preserve", 1,
                 "ptzhost: pddll_movePtz(handle, 1, 2, 3): crashed with 0xC0000005 access violation"}),
    [](const auto &param) { return std::string(param.param.fault); });

// A DLL that passes but exports more than the eight, or promises presets it
// refuses: one WARN line each, and status 0.
TEST(PtzhostWine, WarnsOfExtraExportsAndRefusedPresets) {
    SKIP_WITHOUT_WINE();
    const std::pair<const char *, const char *> cases[] = {
        {"extra_exports",
         "WARN  win32-image         exports DriverSelfTest and pddll_version besides the eight: list only the eight in "
         "the .def file\n"},
        {"refused_presets", "WARN  advertised-commands goto and store 65-128 refused (-2), though advertised"},
    };
    for (const auto &[fault, line] : cases) {
        const Outcome run = underWine("check --timeout 5 " + brokenDll(fault));
        EXPECT_EQ(run.status, 0) << fault << run.output;
        EXPECT_TRUE(failedChecks(run.output).empty()) << run.output;
        EXPECT_EQ(checksMarked(run.output, "WARN").size(), 1u) << run.output;
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
        EXPECT_NE(run.output.find(tally(kAllChecks.size() - 1, 0, 1, 0)), std::string::npos) << run.output;
    }
}

// What stands in the way of running a DLL is named, before any session.
TEST(PtzhostWine, NamesADllOfAnotherArchitecture) {
    const std::string x86_64 = PE_X86_64_DLL;
    if (!std::ifstream(x86_64)) GTEST_SKIP() << "no x86-64 DLL at " << x86_64 << " (the mingw-w64 compilers are missing)";
    for (const char *command : {"check ", "info ", "run "}) {
        const Outcome run = ptzhost(command + x86_64);
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("ptzhost: '" + x86_64 + "' is an x86-64 DLL; ptzhost runs 32-bit (i386) drivers"),
                  std::string::npos)
            << run.output;
    }
}

// The Windows driver process opens the DLL by its Wine name; ptzhost names
// it by the path it was given, once.
TEST(PtzhostWine, NamesADllThatFailsToLoadByItsPath) {
    SKIP_WITHOUT_WINE();
    const std::string dll = kWin32Dir + "/tests/broken_drivers/refuses_load.dll";
    const Outcome run = underWine("info " + dll);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(run.output.rfind("ptzhost: cannot load driver '" + dll + "': error 1114", 0), 0u) << run.output;
    EXPECT_EQ(occurrences(run.output, "cannot load driver"), 1u) << run.output;
    EXPECT_EQ(run.output.find("Z:"), std::string::npos) << run.output;
}

TEST(PtzhostWine, NamesAMissingDriverProcessAndRefusesInProcess) {
    SKIP_WITHOUT_WINE();
    const Outcome noProcess = ptzhost("info --driver-process /nonexistent/ptzhost-driver.exe " + kDll);
    EXPECT_EQ(noProcess.status, 1) << noProcess.output;
    EXPECT_NE(noProcess.output.find("there is none at '/nonexistent/ptzhost-driver.exe'"), std::string::npos)
        << noProcess.output;
    // What to do, for an author who holds the package alone.
    EXPECT_NE(noProcess.output.find("install a pddll package that carries it (PREFIX/share/pddll/win32/"),
              std::string::npos)
        << noProcess.output;
    const Outcome inProcess = underWine("run --in-process " + kDll + " goto 5");
    EXPECT_EQ(inProcess.status, 2) << inProcess.output;
    EXPECT_NE(inProcess.output.find("--in-process cannot load the Windows DLL"), std::string::npos) << inProcess.output;
}

}  // namespace
