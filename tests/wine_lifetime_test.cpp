// ptzhost's Wine prefix over its life: after a check or a run of a DLL no
// process of the prefix is left (the wineserver and Wine's services
// included, and a process whose leader has ended while a thread of it runs
// on), on a prefix it made as on one it found, unless
// $PTZHOST_WINE_KEEP_WARM asks for the prefix to stay warm;
// the prefix is made once however many ptzhost start together, configured
// for a driver host that runs no desktop (its session starts only the
// service manager), brought current once when its configuration is older or
// a newer Wine updated it, made anew when it is ptzhost's and broken, and
// its registry stays whole across the quick ends. Run alone (RUN_SERIAL): it
// looks at every process of the prefixes, one of them the one the other
// Wine tests share.
#include "support/shell_command.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kWin32Dir = WIN32_BUILD_DIR;
const std::string kPrefix = PTZHOST_TEST_WINEPREFIX;
// A prefix of these tests' own, for what makes, breaks or reconfigures one.
const std::string kOwnPrefix = kPrefix + "-lifetime";

int shell(const std::string &command, std::string *output = nullptr) {
    const test_support::CommandOutcome run = test_support::shellCommand(command);
    if (output != nullptr) *output = run.output;
    return run.status;
}

std::string readText(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeText(const std::string &path, const std::string &text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

// The environment of a process or thread (a /proc folder) names the prefix.
bool namesPrefix(const std::string &folder, const std::string &prefix) {
    std::ifstream environment(folder + "/environ", std::ios::binary);  // others' and ended ones' cannot be opened
    const std::string wanted = "WINEPREFIX=" + prefix;
    for (std::string variable; std::getline(environment, variable, '\0');) {
        if (variable == wanted) return true;
    }
    return false;
}

// Processes of this user whose environment names the prefix: "PID COMMAND",
// each seen through any of its threads that still runs. A process whose
// leader has ended while another thread runs on (its /proc/PID/environ
// cannot be read then) is one too: "PID COMMAND (leader ended, thread TID
// runs)".
std::vector<std::string> processesOf(const std::string &prefix) {
    std::vector<std::string> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent *entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        DIR *tasks = opendir(("/proc/" + pid + "/task").c_str());
        if (tasks == nullptr) continue;
        while (const dirent *task = readdir(tasks)) {
            const std::string tid = task->d_name;
            const std::string thread = "/proc/" + pid + "/task/" + tid;
            if (tid.find_first_not_of("0123456789") != std::string::npos || !namesPrefix(thread, prefix)) continue;
            std::ifstream commandLine(thread + "/cmdline", std::ios::binary);
            std::string command;
            std::getline(commandLine, command, '\0');
            found.push_back(pid + " " + command + (namesPrefix("/proc/" + pid, prefix)
                                                        ? std::string()
                                                        : " (leader ended, thread " + tid + " runs)"));
            break;
        }
        closedir(tasks);
    }
    closedir(proc);
    return found;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const auto &line : lines) text += "  " + line + "\n";
    return text;
}

std::string ptzhostIn(const std::string &prefix, const std::string &environment, const std::string &arguments) {
    return "env -u PTZHOST_WINE_KEEP_WARM " + environment + " PTZHOST_WINEPREFIX=" + prefix + " " + PTZHOST + " " +
           arguments + " --driver-process " + kWin32Dir + "/bin/ptzhost-driver.exe";
}

std::string ptzhostWith(const std::string &environment, const std::string &arguments) {
    return ptzhostIn(kPrefix, environment, arguments);
}

const std::string kRun = "run " + kWin32Dir + "/bin/pddll.dll goto 5";

void endServer(const std::string &prefix) {
    shell("WINEPREFIX=" + prefix + " wineserver -k; WINEPREFIX=" + prefix + " wineserver -w");
}

// Ends what is left of a prefix of these tests' own once its server has
// ended: a process the server no longer knows of, which `wineserver -k`
// leaves. Waits (bounded) until none is left.
void endLeftovers(const std::string &prefix) {
    for (int round = 0; round < 500 && !processesOf(prefix).empty(); ++round) {
        for (const std::string &process : processesOf(prefix)) kill(std::stoi(process), SIGKILL);
        usleep(10 * 1000);
    }
}

// The lines of a registry key's block in a hive wineserver saved (the key as
// the file writes it, its backslashes doubled), up to the blank line after
// it; empty when the key is not there.
std::string keyBlock(const std::string &hive, const std::string &key) {
    const std::string text = readText(hive);
    const size_t at = text.find("\n[" + key + "]");
    if (at == std::string::npos) return "";
    const size_t end = text.find("\n\n", at + 1);
    return text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

const std::string kPlugPlay = "System\\\\CurrentControlSet\\\\Services\\\\PlugPlay";
const std::string kRootDevices = "System\\\\CurrentControlSet\\\\Enum\\\\ROOT\\\\WINE";

// What ptzhost records of a prefix configured by this version: its
// configuration's version and Wine's stamp of the wine.inf it last applied.
std::string currentRecord(const std::string &prefix) {
    std::string stamp = readText(prefix + "/.update-timestamp");
    while (!stamp.empty() && (stamp.back() == '\n' || stamp.back() == '\r')) stamp.pop_back();
    return "configuration 1\nwine.inf " + stamp + "\n";
}

// Everything that tells a prefix configured for the driver host, and whole.
void expectConfigured(const std::string &prefix) {
    for (const char *hive : {"/system.reg", "/user.reg"}) {
        EXPECT_EQ(readText(prefix + hive).rfind("WINE REGISTRY Version 2\n", 0), 0u) << hive << " is not whole";
    }
    EXPECT_EQ(readText(prefix + "/.ptzhost-prefix"), currentRecord(prefix));
    EXPECT_NE(keyBlock(prefix + "/system.reg", kPlugPlay).find("\"Start\"=dword:00000003"), std::string::npos)
        << keyBlock(prefix + "/system.reg", kPlugPlay);
    EXPECT_EQ(keyBlock(prefix + "/system.reg", kRootDevices), "");
    EXPECT_NE(keyBlock(prefix + "/user.reg", "Software\\\\Wine\\\\Drivers").find("\"Graphics\"=\"null\""),
              std::string::npos);
    EXPECT_EQ(keyBlock(prefix + "/system.reg", "Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\RunServices")
                  .find("winemenubuilder"),
              std::string::npos);
}

// A prefix of its own for a test, in a new folder (its lock files beside it
// there), which ends what is left of it running and removes the folder.
class FreshPrefix {
public:
    FreshPrefix() : folder_(kPrefix + "-fresh-XXXXXX") {
        if (mkdtemp(folder_.data()) == nullptr) folder_.clear();
    }
    ~FreshPrefix() {
        if (folder_.empty()) return;
        endServer(path());
        endLeftovers(path());
        shell("rm -rf " + folder_);
    }
    FreshPrefix(const FreshPrefix &) = delete;
    FreshPrefix &operator=(const FreshPrefix &) = delete;

    // Empty when no folder could be made.
    std::string path() const { return folder_.empty() ? folder_ : folder_ + "/prefix"; }

private:
    std::string folder_;
};

class WineLifetime : public ::testing::Test {
protected:
    void SetUp() override {
        if (access((kWin32Dir + "/bin/pddll.dll").c_str(), F_OK) != 0) GTEST_SKIP() << "no win32 build at " << kWin32Dir;
        if (shell("command -v wineserver") != 0) GTEST_SKIP() << "Wine is not installed";
        for (const std::string &prefix : {kPrefix, kOwnPrefix}) {
            endServer(prefix);
            endLeftovers(prefix);  // an earlier run's (a test that failed, an older ptzhost)
            ASSERT_TRUE(processesOf(prefix).empty()) << "Wine of the prefix runs before the test:\n"
                                                     << joined(processesOf(prefix));
        }
    }
    void TearDown() override {
        endServer(kPrefix);
        endServer(kOwnPrefix);
    }

    // The tests' own prefix, made and configured by ptzhost when it is not.
    static void ownPrefixMade() {
        if (readText(kOwnPrefix + "/.ptzhost-prefix") == currentRecord(kOwnPrefix)) return;
        std::string output;
        ASSERT_EQ(shell(ptzhostIn(kOwnPrefix, "", kRun), &output), 0) << output;
    }
};

TEST_F(WineLifetime, NothingIsLeftAfterACheckOrARunOfADllAndTheRegistryStaysWhole) {
    std::string output;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(shell(ptzhostWith("", "check " + kWin32Dir + "/bin/pddll.dll --only init,quiet"), &output), 0) << output;
        EXPECT_EQ(joined(processesOf(kPrefix)), "") << "left after check " << i;
        expectConfigured(kPrefix);
    }
    ASSERT_EQ(shell(ptzhostWith("", kRun), &output), 0) << output;
    EXPECT_EQ(joined(processesOf(kPrefix)), "") << "left after run";
    expectConfigured(kPrefix);
}

TEST_F(WineLifetime, NothingIsLeftAfterChecksThatMakeFreshPrefixes) {
    // Making a prefix starts Wine's device services with it (the USB bus's
    // among them, with a thread of libusb's own that Wine does not know of),
    // and the end that follows meets processes whose leader has ended while
    // another thread still runs.
    std::deque<FreshPrefix> made;
    for (int i = 0; i < 2; ++i) {
        const std::string prefix = made.emplace_back().path();
        ASSERT_FALSE(prefix.empty());
        std::string output;
        ASSERT_EQ(shell(ptzhostIn(prefix, "", "check " + kWin32Dir + "/bin/pddll.dll --only init,quiet"), &output), 0)
            << output;
        expectConfigured(prefix);
        for (const FreshPrefix &each : made) {
            EXPECT_EQ(joined(processesOf(each.path())), "") << "left after check " << i << " of " << each.path();
        }
    }
}

TEST_F(WineLifetime, AWarmPrefixIsKeptOnlyWhenAskedAndRunsNoDesktopOrDeviceServices) {
    std::string output;
    ASSERT_EQ(shell(ptzhostWith("PTZHOST_WINE_KEEP_WARM=60", kRun), &output), 0) << output;
    const auto left = processesOf(kPrefix);
    bool server = false;
    for (const auto &process : left) {
        server = server || process.find("wineserver") != std::string::npos;
        // What a session of this prefix runs: the server, the service
        // manager, and the boot's own process until it is reaped.
        const bool expected = process.find("wineserver") != std::string::npos ||
                              process.find("services.exe") != std::string::npos ||
                              process.find("wineboot.exe") != std::string::npos;
        EXPECT_TRUE(expected) << "a session of the prefix runs " << process;
    }
    EXPECT_TRUE(server) << "no wineserver kept warm:\n" << joined(left);
}

TEST_F(WineLifetime, ACommandOnAColdPrefixStartsOneDriverProcess) {
    // Every program ptzhost starts under Wine, counted by a wine of the
    // test's own in front of the real one on PATH.
    std::string wine;
    ASSERT_EQ(shell("command -v wine", &wine), 0);
    wine.erase(wine.find_last_not_of("\n") + 1);
    const std::string bin = kPrefix + "-bin", log = bin + "/started";
    ASSERT_EQ(shell("mkdir -p " + bin + " && rm -f " + log), 0);
    writeText(bin + "/wine", "#!/bin/sh\necho \"$*\" >>" + log + "\nexec " + wine + " \"$@\"\n");
    ASSERT_EQ(chmod((bin + "/wine").c_str(), 0755), 0);
    std::string output;
    ASSERT_EQ(shell("PATH=" + bin + ":$PATH " + ptzhostWith("", kRun), &output), 0) << output;
    // The process that started the session is the one the run used.
    const std::string started = readText(log);
    size_t driverProcesses = 0;
    for (size_t at = started.find("ptzhost-driver.exe"); at != std::string::npos;
         at = started.find("ptzhost-driver.exe", at + 1)) {
        ++driverProcesses;
    }
    EXPECT_EQ(driverProcesses, 1u) << started;
    EXPECT_EQ(joined(processesOf(kPrefix)), "");
    shell("rm -rf " + bin);
}

TEST_F(WineLifetime, ABadKeepWarmValueIsRefused) {
    std::string output;
    EXPECT_EQ(shell(ptzhostWith("PTZHOST_WINE_KEEP_WARM=soon", kRun), &output), 1);
    EXPECT_NE(output.find("$PTZHOST_WINE_KEEP_WARM is 'soon', not a number of seconds"), std::string::npos) << output;
    EXPECT_EQ(joined(processesOf(kPrefix)), "");
}

TEST_F(WineLifetime, TwoStartedTogetherMakeAFreshPrefixOnceAndConfigured) {
    ASSERT_EQ(shell("rm -rf " + kOwnPrefix), 0);
    const std::string out = kOwnPrefix + ".out";
    const int status = shell("(" + ptzhostIn(kOwnPrefix, "", kRun) + " >" + out + "1 2>&1; echo $? >" + out +
                             "1.status) & (" + ptzhostIn(kOwnPrefix, "", kRun) + " >" + out + "2 2>&1; echo $? >" +
                             out + "2.status) & wait");
    ASSERT_EQ(status, 0);
    for (const char *which : {"1", "2"}) {
        EXPECT_EQ(readText(out + which + ".status"), "0\n") << readText(out + which);
        unlink((out + which).c_str());
        unlink((out + which + ".status").c_str());
    }
    expectConfigured(kOwnPrefix);
    EXPECT_EQ(joined(processesOf(kOwnPrefix)), "");
}

TEST_F(WineLifetime, AnOlderConfigurationIsBroughtCurrentOnce) {
    ownPrefixMade();
    // As an older ptzhost left it: its record older, the service it did not
    // leave out started with the session again.
    writeText(kOwnPrefix + "/.ptzhost-prefix", "configuration 0\n");
    ASSERT_EQ(shell("WINEPREFIX=" + kOwnPrefix + " WINEDEBUG=-all wine reg add " +
                    "'HKLM\\System\\CurrentControlSet\\Services\\PlugPlay' /v Start /t REG_DWORD /d 2 /f"),
              0);
    endServer(kOwnPrefix);
    ASSERT_NE(keyBlock(kOwnPrefix + "/system.reg", kPlugPlay).find("\"Start\"=dword:00000002"), std::string::npos);

    std::string output;
    ASSERT_EQ(shell(ptzhostIn(kOwnPrefix, "", kRun), &output), 0) << output;
    expectConfigured(kOwnPrefix);
    EXPECT_EQ(joined(processesOf(kOwnPrefix)), "");
    // Once: a current prefix is not configured again.
    struct stat before {}, after {};
    ASSERT_EQ(stat((kOwnPrefix + "/.ptzhost-prefix").c_str(), &before), 0);
    sleep(1);  // a rewrite would show in the time, to the second
    ASSERT_EQ(shell(ptzhostIn(kOwnPrefix, "", kRun), &output), 0) << output;
    ASSERT_EQ(stat((kOwnPrefix + "/.ptzhost-prefix").c_str(), &after), 0);
    EXPECT_EQ(before.st_mtime, after.st_mtime);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(WineLifetime, APrefixAnotherWineUpdatedIsConfiguredAgain) {
    ownPrefixMade();
    // Wine's stamp of another wine.inf: the next session brings the prefix
    // up to this Wine's, which restores what the configuration changed.
    writeText(kOwnPrefix + "/.update-timestamp", "1\n");
    std::string output;
    ASSERT_EQ(shell(ptzhostIn(kOwnPrefix, "", kRun), &output), 0) << output;
    EXPECT_NE(readText(kOwnPrefix + "/.update-timestamp"), "1\n");
    expectConfigured(kOwnPrefix);
    EXPECT_EQ(joined(processesOf(kOwnPrefix)), "");
}

TEST_F(WineLifetime, ABrokenPrefixOfPtzhostsIsMadeAnew) {
    ownPrefixMade();
    writeText(kOwnPrefix + "/system.reg", "not a registry\n");
    std::string output;
    ASSERT_EQ(shell(ptzhostIn(kOwnPrefix, "", kRun), &output), 0) << output;
    expectConfigured(kOwnPrefix);
    EXPECT_EQ(joined(processesOf(kOwnPrefix)), "");
}

TEST_F(WineLifetime, ADamagedPrefixPtzhostDidNotMakeIsLeftAsItIs) {
    const std::string foreign = kPrefix + "-foreign";
    ASSERT_EQ(shell("rm -rf " + foreign + " && mkdir -p " + foreign), 0);
    writeText(foreign + "/system.reg", "not a registry\n");
    writeText(foreign + "/user.reg", "WINE REGISTRY Version 2\n");
    std::string output;
    EXPECT_EQ(shell(ptzhostIn(foreign, "", kRun), &output), 1) << output;
    EXPECT_NE(output.find("the Wine prefix '" + foreign + "' is damaged"), std::string::npos) << output;
    EXPECT_NE(output.find("ptzhost did not make it"), std::string::npos) << output;
    EXPECT_EQ(readText(foreign + "/system.reg"), "not a registry\n");
    EXPECT_EQ(joined(processesOf(foreign)), "");
    shell("rm -rf " + foreign);
}

}  // namespace
