// ptzhost as its users run it: a separate process, its output and its exit
// status, against our driver and against drivers with a planted fault.
#include "bytes_text.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>

namespace {

struct Outcome {
    int status;  // exit status, or -1 when killed by a signal
    std::string output;
};

Outcome ptzhost(const std::string &arguments, const std::string &input = "") {
    std::string command = PTZHOST " " + arguments + " 2>&1";
    if (!input.empty()) command = "printf '%b' '" + input + "' | " + command;
    FILE *pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    Outcome run{-1, ""};
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
    const int status = pclose(pipe);
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

const std::string kDriver = DRIVER_PATH;

// The names of the checks a report marks FAIL.
std::set<std::string> failedChecks(const std::string &report) {
    std::set<std::string> names;
    const std::regex line("^FAIL  ([a-z-]+) +.*$", std::regex::multiline);
    for (auto it = std::sregex_iterator(report.begin(), report.end(), line); it != std::sregex_iterator(); ++it) {
        names.insert((*it)[1]);
    }
    return names;
}

TEST(PtzhostCheck, PassesOnOurDriver) {
    const Outcome run = ptzhost("check " + kDriver);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(failedChecks(run.output).empty()) << run.output;
    EXPECT_NE(run.output.find("11 checks: 11 passed, 0 failed, 0 warned"), std::string::npos) << run.output;
}

struct BrokenCase {
    const char *driver;                // file in the test tree
    std::set<std::string> failing;     // exactly these checks fail
    const char *reason;                // and say this
};

void PrintTo(const BrokenCase &c, std::ostream *out) { *out << c.driver; }

class PtzhostBrokenDriver : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(PtzhostBrokenDriver, FailsTheRightCheckAndSurvives) {
    const BrokenCase &c = GetParam();
    const Outcome run = ptzhost(std::string("check --timeout 2 ") + BROKEN_DIR + "/" + c.driver);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(failedChecks(run.output), c.failing) << run.output;
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("11 checks: "), std::string::npos) << "the tool must finish its report";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PtzhostBrokenDriver,
    ::testing::Values(
        BrokenCase{"libbroken_sends_twice.so", {"init"}, "pddll_init made 2 sendDatas"},
        BrokenCase{"libbroken_moving_descriptor.so", {"descriptors"}, "pddll_getCapabilities returned"},
        BrokenCase{"libbroken_crashes.so",
                   {"callback-thread", "advertised-commands", "instances"},
                   "crashed with SIGSEGV"},
        BrokenCase{"libbroken_hangs.so", {"callback-thread", "instances"}, "timed out after 2 s"},
        BrokenCase{"libbroken_foreign_thread.so",
                   {"init", "callback-thread", "advertised-commands", "instances"},
                   "came on another thread"}),
    [](const auto &param) {
        std::string name = param.param.driver;
        name = name.substr(10, name.size() - 13);  // libbroken_X.so -> X
        return name;
    });

TEST(PtzhostCheck, JsonReportParses) {
    const Outcome run = ptzhost("check --json " + kDriver + " | python3 -c \"import json,sys; d=json.load(sys.stdin); "
                            "assert d['failed']==0 and len(d['checks'])==11, d; print('parsed', d['passed'])\"");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("parsed 11"), std::string::npos) << run.output;
}

TEST(PtzhostCheck, SelectsAndListsChecks) {
    const Outcome only = ptzhost("check --only init,release " + kDriver);
    EXPECT_EQ(only.status, 0) << only.output;
    EXPECT_NE(only.output.find("2 checks: 2 passed"), std::string::npos) << only.output;
    const Outcome skip = ptzhost("check --skip icon --skip init " + kDriver);
    EXPECT_NE(skip.output.find("9 checks: 9 passed"), std::string::npos) << skip.output;
    const Outcome inProcess = ptzhost("check --in-process " + kDriver);
    EXPECT_EQ(inProcess.status, 0) << inProcess.output;
    const Outcome list = ptzhost("check --list");
    EXPECT_NE(list.output.find("advertised-commands"), std::string::npos) << list.output;
    EXPECT_EQ(ptzhost("check --only nonsense " + kDriver).status, 2);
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
    for (const Outcome *run : {&words, &script}) {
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
    for (const char *arguments : {"", "frobnicate", "info", "check --timeout 0 x", "run"}) {
        const Outcome run = ptzhost(arguments);
        EXPECT_EQ(run.status, 2) << arguments << ": " << run.output;
    }
    const Outcome missing = ptzhost("info /nonexistent/driver.so");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("cannot load driver '/nonexistent/driver.so'"), std::string::npos) << missing.output;
    const Outcome lacking = ptzhost("info " + std::string(BROKEN_DIR) + "/libptzhost_not_a_driver.so");
    EXPECT_EQ(lacking.status, 1);
    EXPECT_NE(lacking.output.find("lacks the export 'pddll_getModelList'"), std::string::npos) << lacking.output;
    EXPECT_NE(ptzhost("--version").output.find("ptzhost " PDDLL_VERSION), std::string::npos);
    EXPECT_EQ(ptzhost("check --help").status, 0);
}

}  // namespace
