// ptzhost leaves no Wine behind: after a check or a run of a DLL, no process
// of its Wine prefix is left (the wineserver and Wine's services included),
// unless $PTZHOST_WINE_KEEP_WARM asks for the prefix to stay warm. Run alone
// (RUN_SERIAL): it looks at every process of the prefix the other Wine
// tests share.
#include "support/shell_command.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kWin32Dir = WIN32_BUILD_DIR;
const std::string kPrefix = PTZHOST_TEST_WINEPREFIX;

int shell(const std::string &command, std::string *output = nullptr) {
    const test_support::CommandOutcome run = test_support::shellCommand(command);
    if (output != nullptr) *output = run.output;
    return run.status;
}

// Processes of this user whose environment names the prefix: "PID COMMAND".
std::vector<std::string> processesOfPrefix() {
    std::vector<std::string> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return found;
    const std::string wanted = "WINEPREFIX=" + kPrefix;
    while (const dirent *entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream environ("/proc/" + pid + "/environ", std::ios::binary);  // others' cannot be opened
        std::string variable;
        bool ofPrefix = false;
        while (!ofPrefix && std::getline(environ, variable, '\0')) ofPrefix = variable == wanted;
        if (!ofPrefix) continue;
        std::ifstream commandLine("/proc/" + pid + "/cmdline", std::ios::binary);
        std::string command;
        std::getline(commandLine, command, '\0');
        found.push_back(pid + " " + command);
    }
    closedir(proc);
    return found;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const auto &line : lines) text += "  " + line + "\n";
    return text;
}

std::string ptzhostWith(const std::string &environment, const std::string &arguments) {
    return "env -u PTZHOST_WINE_KEEP_WARM " + environment + " PTZHOST_WINEPREFIX=" + kPrefix + " " + PTZHOST + " " + arguments + " --driver-process " +
           kWin32Dir + "/bin/ptzhost-driver.exe";
}

class WineLifetime : public ::testing::Test {
protected:
    void SetUp() override {
        if (access((kWin32Dir + "/bin/pddll.dll").c_str(), F_OK) != 0) GTEST_SKIP() << "no win32 build at " << kWin32Dir;
        if (shell("command -v wineserver") != 0) GTEST_SKIP() << "Wine is not installed";
        endServer();
        ASSERT_TRUE(processesOfPrefix().empty()) << "Wine of the prefix runs before the test:\n"
                                                 << joined(processesOfPrefix());
    }
    void TearDown() override { endServer(); }
    static void endServer() { shell("WINEPREFIX=" + kPrefix + " wineserver -k; WINEPREFIX=" + kPrefix + " wineserver -w"); }
};

TEST_F(WineLifetime, NothingIsLeftAfterACheckOrARunOfADll) {
    std::string output;
    ASSERT_EQ(shell(ptzhostWith("", "check " + kWin32Dir + "/bin/pddll.dll --only init,quiet"), &output), 0) << output;
    EXPECT_EQ(joined(processesOfPrefix()), "") << "left after check";
    ASSERT_EQ(shell(ptzhostWith("", "run " + kWin32Dir + "/bin/pddll.dll goto 5"), &output), 0) << output;
    EXPECT_EQ(joined(processesOfPrefix()), "") << "left after run";
}

TEST_F(WineLifetime, AWarmPrefixIsKeptOnlyWhenAsked) {
    std::string output;
    ASSERT_EQ(shell(ptzhostWith("PTZHOST_WINE_KEEP_WARM=60", "run " + kWin32Dir + "/bin/pddll.dll goto 5"), &output), 0)
        << output;
    const auto left = processesOfPrefix();
    bool server = false;
    for (const auto &process : left) server = server || process.find("wineserver") != std::string::npos;
    EXPECT_TRUE(server) << "no wineserver kept warm:\n" << joined(left);
}

TEST_F(WineLifetime, ABadKeepWarmValueIsRefused) {
    std::string output;
    EXPECT_EQ(shell(ptzhostWith("PTZHOST_WINE_KEEP_WARM=soon", "run " + kWin32Dir + "/bin/pddll.dll goto 5"), &output), 1);
    EXPECT_NE(output.find("$PTZHOST_WINE_KEEP_WARM is 'soon', not a number of seconds"), std::string::npos) << output;
    EXPECT_EQ(joined(processesOfPrefix()), "");
}

}  // namespace
