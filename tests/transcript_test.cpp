// ptzhost record, replay and diff as a driver author runs them: transcripts
// written and read back, hand-written ones in either byte notation, every
// difference named with its step and line, bad files refused with the line,
// and two drivers compared call by call.
#include "support/shell_command.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

using Outcome = test_support::CommandOutcome;

const std::string kDriver = DRIVER_PATH;
const std::string kFramed = FRAMED_DRIVER;
std::string broken(const std::string &fault) { return std::string(BROKEN_DIR) + "/libbroken_" + fault + ".so"; }

Outcome ptzhost(const std::string &arguments) { return test_support::shellCommand(PTZHOST " " + arguments); }

class Transcripts : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ptzhost_transcript_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { test_support::shellCommand("rm -rf '" + dir_ + "'"); }

    std::string write(const std::string &name, const std::string &text) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    static std::string read(const std::string &path) {
        std::ifstream file(path, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::string dir_;
};

// The example driver's first bytes, as a transcript holds them.
const std::string kOpen = "open\n  send \"init1234\"\n";

TEST_F(Transcripts, WhatRecordWritesReplaysAsAMatch) {
    const std::string steps = write("steps", "goto 5\nstore 22\naux 7\ngoto 2\nmove -10 5 100\n"
                                             "event address 9\nevent 4 \"two words\"\nevent 4 \"a \\\"quote\\\" # not a comment\"\n"
                                             "exec 105 1\n");
    const std::string file = dir_ + "/session.transcript";
    const Outcome recorded = ptzhost("record " + kDriver + " --script " + steps + " -o " + file);
    ASSERT_EQ(recorded.status, 0) << recorded.output;
    EXPECT_NE(recorded.output.find("wrote " + file + ": open, 9 steps and close"), std::string::npos) << recorded.output;
    const std::string text = read(file);
    // Each step, its call, its result and its bytes, readably.
    for (const char *line : {"open initValue 0    # pddll_init(", "  send \"init1234\"\n",
                             "goto 5    # pddll_execute(handle, 102, 5)\n  result 0    # pddll_ok\n  send \"goto-  5\" 00\n",
                             "goto 2    # pddll_execute(handle, 102, 2)\n  result -2    # pddll_errRefused\n  # no callback\n",
                             "move -10 5 100    # pddll_movePtz(handle, -10, 5, 100)\n  result 0    # pddll_ok\n  send \"m--10.  5.100\"\n",
                             "event address 9    # pddll_handleEvent(handle, \"address\", \"9\")\n  result 0    # pddll_ok\n"
                             "  setParameter \"address\" \"5\"\n",
                             "event 4 \"two words\"", "event 4 \"a \\\"quote\\\" # not a comment\"",
                             "exec 105 1    # pddll_execute(handle, 105, 1)\n  result -1    # pddll_errBadCommand\n",
                             "close    # pddll_release(handle)\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << "no '" << line << "' in\n" << text;
    }
    const Outcome replayed = ptzhost("replay " + kDriver + " " + file);
    EXPECT_EQ(replayed.status, 0) << replayed.output;
    EXPECT_NE(replayed.output.find("11 entries of " + file + ": 11 match, 0 differ"), std::string::npos) << replayed.output;
    EXPECT_NE(replayed.output.find("event 4 \"two words\" (line "), std::string::npos) << replayed.output;

    // Standard output when no file is named; the same transcript.
    const Outcome toOutput = ptzhost("record " + kDriver + " --script " + steps);
    ASSERT_EQ(toOutput.status, 0) << toOutput.output;
    EXPECT_EQ(toOutput.output, text);
}

TEST_F(Transcripts, HandWrittenInEitherNotationMatches) {
    const std::string file = write("hand.transcript",
                                   "# by hand\n"
                                   "open initValue 7\n"
                                   "  send 69 6E 69 74 \"1234\"      # hex, then text\n"
                                   "goto 5\n"
                                   "  result 0\n"
                                   "  send \"goto-  5\\0\"\n"
                                   "store 9\n"
                                   "  result 0\n"
                                   "  send 73746F2D2D2020 \"9\" 00\n"
                                   "event address \"  3\"\n"
                                   "  result 3\n"
                                   "event address 0\n"
                                   "  result 0\n"
                                   "  setParameter address \"1\"\n"
                                   "move 1 2 3\n"
                                   "  result 0\n"
                                   "  send \"m-\\x20\\x20\" \"1.  2.  3\"\n"
                                   "close\n");
    const Outcome replayed = ptzhost("replay " + kDriver + " " + file);
    EXPECT_EQ(replayed.status, 0) << replayed.output;
    EXPECT_NE(replayed.output.find(": 7 match, 0 differ"), std::string::npos) << replayed.output;
}

// A transcript's step that the driver does otherwise, and what replay says.
struct Mismatch {
    const char *name;
    const char *steps;  // the transcript between open and close
    const char *says;   // in replay's report, after the step's "DIFFERS"
};

void PrintTo(const Mismatch &mismatch, std::ostream *out) { *out << mismatch.name; }

class ReplayMismatch : public Transcripts, public ::testing::WithParamInterface<Mismatch> {};

TEST_P(ReplayMismatch, NamesTheStepAndShowsBothSides) {
    const std::string file = write("t.transcript", kOpen + "goto 3\n  result 0\n  send \"goto-  3\" 00\n" +
                                                       GetParam().steps + "goto 4\n  result 0\n  send \"goto-  4\" 00\nclose\n");
    const Outcome replayed = ptzhost("replay " + kDriver + " " + file);
    EXPECT_EQ(replayed.status, 1) << replayed.output;
    EXPECT_NE(replayed.output.find(GetParam().says), std::string::npos) << replayed.output;
    // The steps before and after it are run and match.
    EXPECT_NE(replayed.output.find("goto 3 (line 3): matches\n"), std::string::npos) << replayed.output;
    EXPECT_NE(replayed.output.find("goto 4 ("), std::string::npos) << replayed.output;
    EXPECT_NE(replayed.output.find(": 4 match, 1 differ\n"), std::string::npos) << replayed.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayMismatch,
    ::testing::Values(
        Mismatch{"OneByte", "goto 5\n  result 0\n  send \"goto-  6\" 00\n",
                 "goto 5 (line 6): DIFFERS\n  callback 1 (sendData):\n"
                 "    first difference at byte 8 (expected 9 bytes, actual 9)\n"
                 "    expected  67 6F 74 6F 2D 20 20 36 00\n"
                 "    actual    67 6F 74 6F 2D 20 20 35 00\n"
                 "                                   ^^\n"
                 "    expected  \"goto-  6\" 00\n"
                 "    actual    \"goto-  5\" 00\n"},
        Mismatch{"ByteMissing", "goto 5\n  result 0\n  send \"goto-  5\"\n",
                 "first difference at byte 9 (expected 8 bytes, actual 9)"},
        Mismatch{"Result", "goto 2\n  result 0\n", "goto 2 (line 6): DIFFERS\n  result: expected 0 (pddll_ok), actual -2 (pddll_errRefused)\n"},
        Mismatch{"CallbackMissing", "store 2\n  result -2\n  send \"sto--  2\" 00\n",
                 "store 2 (line 6): DIFFERS\n  callback 1: expected send \"sto--  2\" 00, actual none (0 callbacks in all)\n"},
        Mismatch{"CallbackUnexpected", "aux 1\n  result 0\n",
                 "aux 1 (line 6): DIFFERS\n  callback 1: expected none (0 callbacks in all), actual send \"aux--  1\" 00\n"},
        Mismatch{"ParameterValue", "event address 9\n  result 0\n  setParameter address \"9\"\n",
                 "callback 1 (setParameter): expected \"address\" \"9\", actual \"address\" \"5\"\n"},
        Mismatch{"KindOfCallback", "event address 9\n  result 0\n  send \"event\"\n",
                 "callback 1: expected send \"event\", actual setParameter \"address\" \"5\"\n"}),
    [](const auto &c) { return std::string(c.param.name); });

// A file replay cannot read: exit 2, one line naming the file's line.
struct BadFile {
    const char *name;
    const char *text;
    const char *says;  // after "ptzhost: FILE"
};

void PrintTo(const BadFile &file, std::ostream *out) { *out << file.name; }

class ReplayBadFile : public Transcripts, public ::testing::WithParamInterface<BadFile> {};

TEST_P(ReplayBadFile, NamesTheLineAndRunsNothing) {
    const std::string file = write("bad.transcript", GetParam().text);
    const Outcome replayed = ptzhost("replay " + kDriver + " " + file);
    EXPECT_EQ(replayed.status, 2) << replayed.output;
    EXPECT_EQ(replayed.output, "ptzhost: " + file + GetParam().says + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayBadFile,
    ::testing::Values(
        BadFile{"Empty", "# nothing\n", ": no open, steps and close in it (is it a transcript?)"},
        BadFile{"StepBeforeOpen", "goto 1\n  result 0\nclose\n", " line 1: 'goto' before open (a transcript starts with open)"},
        BadFile{"SendBeforeOpen", "\n  send 00\n", " line 2: 'send' before open (a transcript starts with open)"},
        BadFile{"UnknownStep", "open\nfly 3\n  result 0\nclose\n",
                " line 2: unknown step 'fly' (a line is a step, open, close, result, send or setParameter)"},
        BadFile{"StepArguments", "open\ngoto x\n  result 0\nclose\n",
                " line 2: 'x' is not a 32-bit integer (goto N) (a line is a step, open, close, result, send or setParameter)"},
        BadFile{"NotHex", "open\n  send 81 zz\nclose\n",
                " line 2: 'zz' is neither hex pairs nor a quoted text (send 81 01 FF, send \"goto\" 00)"},
        BadFile{"OddHex", "open\n  send 810\nclose\n",
                " line 2: '810' is neither hex pairs nor a quoted text (send 81 01 FF, send \"goto\" 00)"},
        BadFile{"NoBytes", "open\n  send\nclose\n", " line 2: send takes its bytes (send 81 01 FF, send \"\" for none)"},
        BadFile{"Unclosed", "open\n  send \"abc\nclose\n", " line 2: a quoted text is not closed (a \" is missing)"},
        BadFile{"UnknownEscape", "open\n  send \"a\\q\"\nclose\n",
                " line 2: unknown escape \\q (a quoted text takes \\\\ \\\" \\0 \\t \\n \\r \\xNN)"},
        BadFile{"ShortHexEscape", "open\n  send \"\\x4\"\nclose\n", " line 2: \\x takes two hex digits (\\x0D)"},
        BadFile{"ResultOnOpen", "open\n  result 0\nclose\n", " line 2: open and close have no result; a step has"},
        BadFile{"NoResult", "open\ngoto 1\n  send \"goto-  1\" 00\ngoto 3\n  result 0\nclose\n",
                " line 2: the step 'goto 1' has no result line (result 0) before line 4"},
        BadFile{"NoResultAtTheEnd", "open\ngoto 1\nclose\n",
                " line 2: the step 'goto 1' has no result line (result 0) before line 3"},
        BadFile{"TwoResults", "open\ngoto 1\n  result 0\n  result 0\nclose\n",
                " line 4: a second result for the step on line 2"},
        BadFile{"ResultNotANumber", "open\ngoto 1\n  result ok\nclose\n",
                " line 3: result takes one whole number (result 0, result -2)"},
        BadFile{"NoClose", "open\ngoto 1\n  result 0\n", " line 3: the transcript ends without close"},
        BadFile{"AfterClose", "open\nclose\ngoto 1\n", " line 3: 'goto' after close (close ends the transcript)"},
        BadFile{"SecondOpen", "open\nopen\nclose\n", " line 2: a second open (one transcript, one instance)"},
        BadFile{"OpenArguments", "open 3\nclose\n", " line 1: open takes nothing or initValue N (open initValue 0)"},
        BadFile{"SetParameterArguments", "open\nevent address 9\n  result 0\n  setParameter address\nclose\n",
                " line 4: setParameter takes a name and a value (setParameter address \"5\")"}),
    [](const auto &c) { return std::string(c.param.name); });

TEST_F(Transcripts, TheBadFileOfAReplayIsNamedWithTheDirectory) {
    const Outcome missing = ptzhost("replay " + kDriver + " " + dir_ + "/none.transcript");
    EXPECT_EQ(missing.status, 2) << missing.output;
    EXPECT_EQ(missing.output, "ptzhost: cannot read the transcript '" + dir_ + "/none.transcript'\n");
}

// A driver that breaks the contract or prints gets no transcript: it would
// hold what the driver must not do.
TEST_F(Transcripts, RecordWritesNothingForADriverThatMisbehaves) {
    const std::string steps = write("steps", "goto 5\nmove 1 2 3\n");
    struct Case {
        std::string driver;
        int status;
        const char *says;
    };
    for (const Case &c : {Case{broken("prints"), 1, "the driver wrote"},
                          Case{broken("foreign_thread"), 1, "a callback broke the interface contract (came on another thread"},
                          Case{broken("crashes"), 1, "ptzhost: pddll_execute(handle, 102, 5): crashed with SIGSEGV"}}) {
        const std::string file = dir_ + "/out.transcript";
        const Outcome recorded = ptzhost("record " + c.driver + " --script " + steps + " -o " + file);
        EXPECT_EQ(recorded.status, c.status) << c.driver << "\n" << recorded.output;
        EXPECT_NE(recorded.output.find(c.says), std::string::npos) << c.driver << "\n" << recorded.output;
        EXPECT_NE(access(file.c_str(), F_OK), 0) << c.driver << " left a transcript";
    }
}

TEST_F(Transcripts, ReplayStopsWhereTheDriverFails) {
    const std::string file = write("t.transcript", "open\n  send \"hello\"\ngoto 5\n  result 0\n  send \"c102:5\"\n"
                                                   "goto 6\n  result 0\nclose\n");
    const Outcome replayed = ptzhost("replay " + broken("crashes") + " " + file);
    EXPECT_EQ(replayed.status, 1) << replayed.output;
    EXPECT_NE(replayed.output.find("goto 5 (line 3): the driver failed: pddll_execute(handle, 102, 5): crashed with SIGSEGV"),
              std::string::npos)
        << replayed.output;
    EXPECT_NE(replayed.output.find("the steps after it did not run"), std::string::npos) << replayed.output;
    EXPECT_EQ(replayed.output.find("goto 6"), std::string::npos) << replayed.output;
}

TEST_F(Transcripts, AStepValueNoLineCanHoldIsRefusedBeforeTheDriverRuns) {
    const Outcome recorded = ptzhost("record " + kDriver + " $'event 4 \"a\nb\"'");
    EXPECT_EQ(recorded.status, 2) << recorded.output;
}

TEST_F(Transcripts, RecordRefusesStepsItCannotRead) {
    const Outcome recorded = ptzhost("record " + kDriver + " goto x");
    EXPECT_EQ(recorded.status, 2) << recorded.output;
    EXPECT_EQ(recorded.output, "ptzhost: step 1: 'x' is not a 32-bit integer (goto N)\n");
}

// diff of a driver against itself finds nothing; against another, each
// difference, descriptors first.
TEST(PtzhostDiff, ADriverAgainstItselfHasNoDifference) {
    const Outcome same = ptzhost("diff " + kDriver + " " + kDriver);
    EXPECT_EQ(same.status, 0) << same.output;
    EXPECT_TRUE(std::regex_search(same.output, std::regex("\n[0-9]{3,} calls compared in one instance and in two: 0 differ\n$")))
        << same.output;
}

TEST(PtzhostDiff, TwoDriversDifferInDescriptorsResultsAndBytes) {
    const Outcome other = ptzhost("diff " + kDriver + " " + kFramed + " --shown 2");
    EXPECT_EQ(other.status, 1) << other.output;
    for (const char *says : {"model list:\n  A Dll_Model1 and Dll-Model2\n  B FX-100, FX-200 and FX-300 Dome\n",
                             "capabilities document:\n    first difference at byte 22 (A 476 bytes, B ",
                             "icon: A 143 bytes, B 127 bytes, first difference at byte ",
                             "instance 1: pddll_init\n  callback 1 (sendData):\n",
                             "(more differences are counted, not shown: --shown 0 shows them all)\n", "; and 3 of the descriptors\n"}) {
        EXPECT_NE(other.output.find(says), std::string::npos) << "no '" << says << "' in\n" << other.output;
    }
}

TEST(PtzhostDiff, PrintsNoControlByteOfTheCorpusTexts) {
    // The text box samples hold control bytes; every difference is shown.
    const Outcome all = ptzhost("diff " + kDriver + " " + kFramed + " --shown 0");
    EXPECT_EQ(all.status, 1) << all.output;
    EXPECT_NE(all.output.find("instance 1: event 4 \\x01\\x7F\n"), std::string::npos) << all.output;
    for (unsigned char c : all.output) {
        if ((c < 0x20 && c != '\n') || c == 0x7F) {
            ADD_FAILURE() << "printed the control byte " << int{c};
            break;
        }
    }
}

TEST(PtzhostDiff, APresetRefusedPastTheDocumentsRangeIsNamed) {
    // Refuses presets above 64, where our driver sends them: the corpus
    // calls each advertised preset and the one past the end.
    const Outcome refused = ptzhost("diff " + kDriver + " " + broken("refused_presets") + " --shown 0");
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("instance 1: goto 2147483647\n  result: A 0 (pddll_ok), B -2 (pddll_errRefused)\n"),
              std::string::npos)
        << refused.output;
}

TEST(PtzhostDiff, ADriverThatFailsStopsTheComparisonNamingItsCall) {
    const Outcome crashed = ptzhost("diff " + kDriver + " " + broken("crashes"));
    EXPECT_EQ(crashed.status, 1) << crashed.output;
    EXPECT_TRUE(std::regex_search(crashed.output,
                                  std::regex("\ninstance 1: goto -?[0-9]+: B failed: pddll_execute\\(handle, 102, -?[0-9]+\\): "
                                             "crashed with SIGSEGV[^\n]*\nthe calls after it were not made\n")))
        << crashed.output;
}

TEST(PtzhostDiff, NeedsTwoDrivers) {
    const Outcome one = ptzhost("diff " + kDriver);
    EXPECT_EQ(one.status, 2) << one.output;
}

}  // namespace
