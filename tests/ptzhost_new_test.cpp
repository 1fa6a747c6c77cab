// ptzhost new as an author runs it: what it writes, and the names, files
// and folders it refuses (exit 2, one line, nothing written or replaced).
#include "support/shell_command.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using Outcome = test_support::CommandOutcome;

Outcome ptzhost(const std::string &arguments) {
    return test_support::shellCommand(std::string(PTZHOST) + " " + arguments);
}

std::string contents(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool exists(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

class PtzhostNew : public ::testing::Test {
protected:
    void SetUp() override {
        char path[] = "/tmp/ptzhost-new-XXXXXX";
        ASSERT_NE(mkdtemp(path), nullptr);
        root_ = path;
    }
    void TearDown() override {
        if (!root_.empty()) std::system(("rm -rf '" + root_ + "'").c_str());
    }
    std::string root_;
};

TEST_F(PtzhostNew, WritesTheProjectNamedAfterItsFolder) {
    const Outcome run = ptzhost("new " + root_ + "/pan_head --models 'PH 1,PH-2'");
    ASSERT_EQ(run.status, 0) << run.output;
    for (const char *file : {"CMakeLists.txt", "pan_head.cpp", "capabilities.xml", "icon.png"}) {
        EXPECT_NE(run.output.find("wrote " + root_ + "/pan_head/" + file), std::string::npos) << run.output;
    }
    const std::string cmake = contents(root_ + "/pan_head/CMakeLists.txt");
    EXPECT_NE(cmake.find("find_package(pddll CONFIG REQUIRED)"), std::string::npos) << cmake;
    EXPECT_NE(cmake.find("pddll_add_driver(TARGET pan_head"), std::string::npos) << cmake;
    const std::string source = contents(root_ + "/pan_head/pan_head.cpp");
    EXPECT_NE(source.find("{\"PH 1\", \"PH-2\", nullptr}"), std::string::npos) << source;
    for (const char *name : {"pddll_getModelList", "pddll_getCapabilities", "pddll_getIcon", "pddll_init",
                             "pddll_release", "pddll_execute", "pddll_movePtz", "pddll_handleEvent"}) {
        EXPECT_NE(source.find(std::string(name) + "("), std::string::npos) << name;
    }
    EXPECT_EQ(contents(root_ + "/pan_head/icon.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
}

TEST_F(PtzhostNew, TakesTheAuthorsDocumentAndIcon) {
    const std::string caps = std::string(EXAMPLE_DIR) + "/capabilities.xml";
    const std::string icon = std::string(EXAMPLE_DIR) + "/icon.png";
    const Outcome run = ptzhost("new " + root_ + "/p --name framed_copy --capabilities " + caps + " --icon " + icon);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(contents(root_ + "/p/capabilities.xml"), contents(caps));
    EXPECT_EQ(contents(root_ + "/p/icon.png"), contents(icon));
    EXPECT_TRUE(exists(root_ + "/p/framed_copy.cpp"));
}

TEST_F(PtzhostNew, AFolderInUseIsRefusedAndKeptAsItWas) {
    ASSERT_EQ(mkdir((root_ + "/used").c_str(), 0700), 0);
    { std::ofstream(root_ + "/used/CMakeLists.txt") << "mine\n"; }
    const Outcome run = ptzhost("new " + root_ + "/used");
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_EQ(run.output, "ptzhost: '" + root_ + "/used' is not empty: ptzhost new writes into a new or empty folder only\n");
    EXPECT_EQ(contents(root_ + "/used/CMakeLists.txt"), "mine\n");
    EXPECT_FALSE(exists(root_ + "/used/used.cpp"));
}

struct Refusal {
    const char *arguments;  // after "new ROOT/"
    const char *says;
};

class PtzhostNewRefuses : public PtzhostNew, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PtzhostNewRefuses, BadInputWithOneLineAndNothingWritten) {
    const std::string caps = std::string(EXAMPLE_DIR) + "/capabilities.xml";
    std::string arguments = GetParam().arguments;
    for (size_t at; (at = arguments.find("@CAPS@")) != std::string::npos;) arguments.replace(at, 6, caps);
    const Outcome run = ptzhost("new " + root_ + "/" + arguments);
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_EQ(run.output.rfind("ptzhost: ", 0), 0u) << run.output;
    EXPECT_NE(run.output.find(GetParam().says), std::string::npos) << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
    FILE *listing = popen(("ls -A '" + root_ + "'").c_str(), "r");
    ASSERT_NE(listing, nullptr);
    char first[256] = {0};
    const size_t n = fread(first, 1, sizeof first - 1, listing);
    pclose(listing);
    EXPECT_EQ(n, 0u) << "written: " << first;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PtzhostNewRefuses,
    ::testing::Values(Refusal{"x --name ../escape", "'../escape' is no driver name"},
                      Refusal{"x --name 'a b'", "'a b' is no driver name"},
                      Refusal{"x --name 9lives", "'9lives' is no driver name"},
                      Refusal{"my-cam", "'my-cam' is no driver name: a letter or '_', then letters, digits or '_' "
                                        "(at most 63); give one with --name"},
                      Refusal{"x --models 'A,B\"C'", "'B\"C' is no model name"},
                      Refusal{"x --models ','", "'' is no model name"},
                      Refusal{"x --models ' A'", "' A' is no model name"},
                      Refusal{"x --capabilities /nonexistent/caps.xml", "'/nonexistent/caps.xml' cannot be read"},
                      Refusal{"x --icon @CAPS@", "is not a PNG file"},
                      Refusal{"x --capabilities " EXAMPLE_DIR "/icon.png", "no element at all"}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

}  // namespace
