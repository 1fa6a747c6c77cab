// The frame reader and the replies file, as ptzdevice --frames uses them:
// tables of rules, input pieces and the frames (or errors) they must give.
#include "simulated_device/frame_device.h"
#include "simulated_device/frame_reader.h"
#include "simulated_device/reply_table.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace pddll::device;
using namespace std::chrono_literals;

std::string bytes(std::initializer_list<unsigned char> values) { return std::string(values.begin(), values.end()); }

// One piece of input: its bytes, then (when quietAfter) a quiet line long
// enough for any gap the case sets.
struct Piece {
    std::string bytes;
    bool quietAfter = false;
};

struct FrameCase {
    const char *name;
    const char *end, *start;  // ByteSet text, or nullptr
    size_t length;            // 0: none
    bool gap;                 // cut on a 10 ms gap
    std::vector<Piece> pieces;
    bool close;               // the stream ends after the pieces
    std::vector<Frame> expected;
};

FrameRules rulesOf(const FrameCase &c) {
    FrameRules rules;
    if (c.end) rules.end = ByteSet::parse(c.end);
    if (c.start) rules.start = ByteSet::parse(c.start);
    if (c.length) rules.length = c.length;
    if (c.gap) rules.idleGap = 10ms;
    return rules;
}

const std::string kGoto5 = bytes({0x81, 0x01, 0x04, 0x3F, 0x02, 0x05, 0xFF});
const std::string kStop = bytes({0x81, 0x01, 0x06, 0x01, 0x00, 0x00, 0x03, 0x03, 0xFF});

class FrameReaderTable : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameReaderTable, CutsAsTheRulesSay) {
    const FrameCase &c = GetParam();
    FrameReader reader(rulesOf(c));
    std::vector<Frame> frames;
    Time now{};
    for (const Piece &piece : c.pieces) {
        for (Frame &frame : reader.feed(piece.bytes, now)) frames.push_back(std::move(frame));
        now += 1ms;
        if (piece.quietAfter) {
            now += 20ms;
            for (Frame &frame : reader.idle(now)) frames.push_back(std::move(frame));
        }
    }
    if (c.close) {
        for (Frame &frame : reader.finish()) frames.push_back(std::move(frame));
        EXPECT_EQ(reader.bufferedBytes(), 0u);
    }
    ASSERT_EQ(frames.size(), c.expected.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].bytes, c.expected[i].bytes) << "frame " << i;
        EXPECT_STREQ(frameCutName(frames[i].cut), frameCutName(c.expected[i].cut)) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameReaderTable,
    ::testing::Values(
        FrameCase{"EndByteWhole", "FF", nullptr, 0, false, {{kGoto5 + kStop}}, false,
                  {{kGoto5, FrameCut::end}, {kStop, FrameCut::end}}},
        FrameCase{"EndByteSplitAnywhere", "FF", nullptr, 0, false,
                  {{kGoto5.substr(0, 2)}, {kGoto5.substr(2) + kStop.substr(0, 4)}, {kStop.substr(4)}}, false,
                  {{kGoto5, FrameCut::end}, {kStop, FrameCut::end}}},
        FrameCase{"EndByteWaitsThroughQuietWithoutGapRule", "FF", nullptr, 0, false,
                  {{kGoto5.substr(0, 3), true}, {kGoto5.substr(3)}}, false, {{kGoto5, FrameCut::end}}},
        FrameCase{"EndByteShortFrameCutByGapWhenAsked", "FF", nullptr, 0, true,
                  {{bytes({0x81, 0x01}), true}, {kGoto5}}, false,
                  {{bytes({0x81, 0x01}), FrameCut::gap}, {kGoto5, FrameCut::end}}},
        FrameCase{"EndByteLeftoverAtClose", "FF", nullptr, 0, false, {{kGoto5 + bytes({0x81, 0x09})}}, true,
                  {{kGoto5, FrameCut::end}, {bytes({0x81, 0x09}), FrameCut::close}}},
        FrameCase{"StartByteCutsTheFrameBefore", nullptr, "80-8F", 0, false,
                  {{bytes({0x81, 0x01, 0x82, 0x02, 0x03})}}, true,
                  {{bytes({0x81, 0x01}), FrameCut::start}, {bytes({0x82, 0x02, 0x03}), FrameCut::close}}},
        FrameCase{"BytesBeforeAStartAreUnframed", "FF", "80-8F", 0, false,
                  {{bytes({0x01, 0x02}) + kGoto5 + bytes({0x33})}}, true,
                  {{bytes({0x01, 0x02}), FrameCut::unframed},
                   {kGoto5, FrameCut::end},
                   {bytes({0x33}), FrameCut::unframed}}},
        FrameCase{"FixedLength", nullptr, nullptr, 3, false, {{"abcdefgh"}}, true,
                  {{"abc", FrameCut::length}, {"def", FrameCut::length}, {"gh", FrameCut::close}}},
        FrameCase{"FixedLengthFromItsStartByte", nullptr, "A0", 3, false,
                  {{bytes({0x00, 0xA0, 0x01, 0x02, 0x03, 0xA0, 0x05})}}, true,
                  {{bytes({0x00}), FrameCut::unframed},
                   {bytes({0xA0, 0x01, 0x02}), FrameCut::length},
                   {bytes({0x03}), FrameCut::unframed},
                   {bytes({0xA0, 0x05}), FrameCut::close}}},
        FrameCase{"GapOnly", nullptr, nullptr, 0, true, {{"ab"}, {"c", true}, {"de", true}}, false,
                  {{"abc", FrameCut::gap}, {"de", FrameCut::gap}}},
        FrameCase{"EndByteSetOfSeveral", "0A,0D", nullptr, 0, false, {{"ab\rcd\n"}}, false,
                  {{"ab\r", FrameCut::end}, {"cd\n", FrameCut::end}}},
        FrameCase{"OneByteThatStartsAndEnds", "FF", "FF", 0, false, {{bytes({0xFF, 0xFF})}}, false,
                  {{bytes({0xFF}), FrameCut::end}, {bytes({0xFF}), FrameCut::end}}},
        FrameCase{"LongFrameCutAtTheLimit", "FF", nullptr, 0, false,
                  {{std::string(FrameReader::kMaxFrameBytes + 2, 'x')}}, true,
                  {{std::string(FrameReader::kMaxFrameBytes, 'x'), FrameCut::limit}, {"xx", FrameCut::close}}},
        FrameCase{"NothingAtAll", "FF", nullptr, 0, true, {{"", true}}, true, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FrameReader, DeadlineOnlyWithBytesWaitingAndAGap) {
    FrameRules rules;
    rules.end = ByteSet::parse("FF");
    FrameReader noGap(rules);
    noGap.feed("ab", Time{});
    EXPECT_FALSE(noGap.deadline().has_value());  // it waits for the end byte however long

    rules.idleGap = 10ms;
    FrameReader withGap(rules);
    EXPECT_FALSE(withGap.deadline().has_value());
    withGap.feed("ab", Time{} + 5ms);
    ASSERT_TRUE(withGap.deadline().has_value());
    EXPECT_EQ(*withGap.deadline(), Time{} + 15ms);
    EXPECT_TRUE(withGap.idle(Time{} + 14ms).empty());
    EXPECT_EQ(withGap.idle(Time{} + 15ms).size(), 1u);
    EXPECT_FALSE(withGap.deadline().has_value());
}

struct ByteSetCase {
    const char *text;
    std::vector<unsigned> in, out;
};

class ByteSetTable : public ::testing::TestWithParam<ByteSetCase> {};

TEST_P(ByteSetTable, HoldsWhatItNames) {
    const ByteSet set = ByteSet::parse(GetParam().text);
    for (unsigned byte : GetParam().in) EXPECT_TRUE(set.contains(static_cast<unsigned char>(byte))) << byte;
    for (unsigned byte : GetParam().out) EXPECT_FALSE(set.contains(static_cast<unsigned char>(byte))) << byte;
}

INSTANTIATE_TEST_SUITE_P(Cases, ByteSetTable,
                         ::testing::Values(ByteSetCase{"FF", {0xFF}, {0xFE, 0x00}},
                                           ByteSetCase{"80-8F", {0x80, 0x85, 0x8F}, {0x7F, 0x90}},
                                           ByteSetCase{"80-8f,a0", {0x8F, 0xA0}, {0x90, 0xA1}},
                                           ByteSetCase{"00-FF", {0x00, 0x7F, 0xFF}, {}}));

TEST(ByteSet, RefusesWhatIsNoSet) {
    for (const char *text : {"", "F", "FFF", "GG", "8F-80", "FF,", ",FF", "80-", "-80", "80--8F", "0x80"}) {
        EXPECT_THROW(ByteSet::parse(text), std::invalid_argument) << "'" << text << "'";
    }
}

struct MatchCase {
    const char *pattern;
    std::string frame;
    bool matches;
};

class PatternTable : public ::testing::TestWithParam<MatchCase> {};

TEST_P(PatternTable, MatchesWholeFramesOnly) {
    const std::string file = std::string(GetParam().pattern) + " => 01\n";
    const ReplyTable table = ReplyTable::parse(file);
    EXPECT_EQ(table.match(GetParam().frame) != nullptr, GetParam().matches)
        << GetParam().pattern << " against " << GetParam().frame.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PatternTable,
    ::testing::Values(MatchCase{"81 01 FF", bytes({0x81, 0x01, 0xFF}), true},
                      MatchCase{"81 01 FF", bytes({0x81, 0x01, 0xFF, 0x00}), false},  // whole frame, not a prefix
                      MatchCase{"81 01 FF", bytes({0x81, 0x01}), false},
                      MatchCase{"8? 01 FF", bytes({0x87, 0x01, 0xFF}), true},
                      MatchCase{"8? 01 FF", bytes({0x97, 0x01, 0xFF}), false},
                      MatchCase{"?7 01 FF", bytes({0x97, 0x01, 0xFF}), true},
                      MatchCase{"81 ?? FF", bytes({0x81, 0x5A, 0xFF}), true},
                      MatchCase{"81 ?? FF", bytes({0x81, 0xFF}), false},
                      MatchCase{"81 * FF", bytes({0x81, 0xFF}), true},  // * takes no bytes
                      MatchCase{"81 * FF", bytes({0x81, 0x01, 0xFF, 0x02, 0xFF}), true},
                      MatchCase{"81 * FF", bytes({0x81, 0x01, 0xFF, 0x02}), false},
                      MatchCase{"* 02 * FF", bytes({0x81, 0x01, 0x02, 0x03, 0xFF}), true},
                      MatchCase{"* 02 * FF", bytes({0x81, 0x01, 0x03, 0xFF}), false},
                      MatchCase{"81 *", bytes({0x81}), true}));

TEST(ReplyTable, FirstMatchingLineAnswersWithItsBytesAndDelay) {
    const ReplyTable table = ReplyTable::parse("# a device\n"
                                               "\n"
                                               "81 09 04 47 FF => 90 50 00 00 FF  delay 20  # zoom inquiry\r\n"
                                               "8? * FF => 90 41 FF\n"
                                               "88 * FF => 90 42 FF\n"
                                               "8? 30 01 FF => -\n");
    ASSERT_EQ(table.rules().size(), 4u);
    const ReplyRule *zoom = table.match(bytes({0x81, 0x09, 0x04, 0x47, 0xFF}));
    ASSERT_NE(zoom, nullptr);
    EXPECT_EQ(zoom->line, 3u);
    EXPECT_EQ(zoom->reply, bytes({0x90, 0x50, 0x00, 0x00, 0xFF}));
    EXPECT_EQ(zoom->delay, 20ms);
    const ReplyRule *any = table.match(bytes({0x88, 0x01, 0xFF}));
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(any->line, 4u);  // line 5 matches too, but comes later
    EXPECT_EQ(any->delay, 0ms);
    EXPECT_EQ(table.match(bytes({0x70, 0xFF})), nullptr);
}

// An ASCII protocol's replies file: quoted texts are their own bytes, in a
// pattern and in a reply, beside hex bytes and wildcards.
TEST(ReplyTable, QuotedTextStandsForItsBytes) {
    const ReplyTable table = ReplyTable::parse("\"GO\" ?? \"\\r\" => \"OK \\\"#1\\\"\" 0D 0A  delay 5  # a comment\n"
                                               "\"PT=>\" * 0D => \"\\x06\"\n");
    ASSERT_EQ(table.rules().size(), 2u);
    const ReplyRule *go = table.match("GO5\r");
    ASSERT_NE(go, nullptr);
    EXPECT_EQ(go->reply, "OK \"#1\"\r\n");
    EXPECT_EQ(go->delay, 5ms);
    EXPECT_EQ(go->pattern, "\"GO\" ?? \"\\r\"");
    EXPECT_EQ(table.match("GO55\r"), nullptr);
    EXPECT_EQ(table.match("go5\r"), nullptr);  // a text matches exactly, case and all
    const ReplyRule *position = table.match("PT=>+0100\r");
    ASSERT_NE(position, nullptr);  // "=>" inside quotes is text
    EXPECT_EQ(position->reply, bytes({0x06}));
}

struct BadLineCase {
    const char *text;
    size_t line;
    const char *says;
};

class BadReplyLines : public ::testing::TestWithParam<BadLineCase> {};

TEST_P(BadReplyLines, StopWithTheLineAndTheFault) {
    try {
        ReplyTable::parse(GetParam().text);
        FAIL() << "accepted: " << GetParam().text;
    } catch (const ReplyFileError &e) {
        EXPECT_EQ(e.line(), GetParam().line);
        const std::string message = e.what();
        EXPECT_EQ(message.rfind("line " + std::to_string(GetParam().line) + ": ", 0), 0u) << message;
        EXPECT_NE(message.find(GetParam().says), std::string::npos) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadReplyLines,
    ::testing::Values(BadLineCase{"81 FF\n", 1, "no '=>'"},
                      BadLineCase{"# ok\n81 FF => 01\n81 FF 01\n", 3, "no '=>'"},
                      BadLineCase{"=> 01\n", 1, "no pattern"},
                      BadLineCase{"81 FF =>\n", 1, "no reply"},
                      BadLineCase{"81 FF => delay 5\n", 1, "no reply"},
                      BadLineCase{"8 FF => 01\n", 1, "'8' is not a pattern byte"},
                      BadLineCase{"81 GF => 01\n", 1, "'GF' is not a pattern byte"},
                      BadLineCase{"81 FF => 0\n", 1, "'0' is not a reply byte"},
                      BadLineCase{"81 FF => ?? \n", 1, "'??' is not a reply byte"},
                      BadLineCase{"81 FF => 01 delay\n", 1, "'delay' takes one number"},
                      BadLineCase{"81 FF => 01 delay x\n", 1, "delay 'x'"},
                      BadLineCase{"81 FF => 01 delay 60001\n", 1, "delay '60001'"},
                      BadLineCase{"81 FF => 01 delay 5 02\n", 1, "'delay' takes one number"},
                      BadLineCase{"* => 01\n", 1, "at least one byte"},
                      BadLineCase{"81 FF => 01 => 02\n", 1, "more than one"},
                      BadLineCase{"81 FF => 01\n\n81 \x01 => 02\n", 3, "control byte"},
                      BadLineCase{"\"GO => 01\n", 1, "without its closing '\"'"},
                      BadLineCase{"\"\" FF => 01\n", 1, "an empty quoted text"},
                      BadLineCase{"81 FF => \"A\\q\"\n", 1, "'\\q' is no escape"}));

TEST(FrameDevice, AsciiFramesShowTheirTextBesideTheHex) {
    FrameRules rules;
    rules.end = ByteSet::parse("0D");
    std::ostringstream text, json;
    FrameDevice textDevice(rules, ReplyTable::parse("\"GO\" * 0D => \"OK\" 0D\n"), ReportFormat::text, text);
    FrameDevice jsonDevice(rules, ReplyTable::parse("\"GO\" * 0D => \"OK\" 0D\n"), ReportFormat::json, json);
    for (FrameDevice *device : {&textDevice, &jsonDevice}) {
        const auto replies = device->onBytes("GO \"5\"\r" + bytes({0x81, 0x0D}), Time{});
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].bytes, "OK\r");
    }
    EXPECT_EQ(text.str(),
              "frame 7 bytes [47 4F 20 22 35 22 0D] \"GO \\\"5\\\"\\r\" cut by end | rule line 1 reply [4F 4B 0D] \"OK\\r\" | "
              "frames 1 unframed bytes 0\n"
              "frame 2 bytes [81 0D] cut by end | no reply rule | frames 2 unframed bytes 0\n");
    EXPECT_EQ(json.str(),
              "{\"frame\":\"47 4F 20 22 35 22 0D\",\"frame_text\":\"GO \\\"5\\\"\\r\",\"length\":7,\"cut\":\"end\",\"rule\":1,"
              "\"reply\":\"4F 4B 0D\",\"reply_text\":\"OK\\r\",\"delay_ms\":0,\"frames\":1,\"unframed_bytes\":0}\n"
              "{\"frame\":\"81 0D\",\"length\":2,\"cut\":\"end\",\"rule\":null,\"reply\":null,\"delay_ms\":null,"
              "\"frames\":2,\"unframed_bytes\":0}\n");
}

TEST(FrameDevice, ReportsEachFrameAndSendsTheRuleReply) {
    FrameRules rules;
    rules.end = ByteSet::parse("FF");
    rules.start = ByteSet::parse("80-8F");
    std::ostringstream report;
    FrameDevice device(rules, ReplyTable::parse("8? 01 * FF => 90 41 FF delay 7\n"), ReportFormat::json, report);
    const auto replies = device.onBytes(bytes({0x00}) + kGoto5 + bytes({0x81, 0x02, 0xFF}), Time{});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].bytes, bytes({0x90, 0x41, 0xFF}));
    EXPECT_EQ(replies[0].delay, 7ms);
    EXPECT_EQ(device.framesRead(), 2u);
    EXPECT_EQ(report.str(),
              "{\"unframed\":\"00\",\"length\":1,\"cut\":\"unframed\",\"frames\":0,\"unframed_bytes\":1}\n"
              "{\"frame\":\"81 01 04 3F 02 05 FF\",\"length\":7,\"cut\":\"end\",\"rule\":1,\"reply\":\"90 41 FF\","
              "\"delay_ms\":7,\"frames\":1,\"unframed_bytes\":1}\n"
              "{\"frame\":\"81 02 FF\",\"length\":3,\"cut\":\"end\",\"rule\":null,\"reply\":null,\"delay_ms\":null,"
              "\"frames\":2,\"unframed_bytes\":1}\n");
}

TEST(FrameDevice, TextLineNamesTheCutAndTheRule) {
    FrameRules rules;
    rules.end = ByteSet::parse("FF");
    std::ostringstream report;
    FrameDevice device(rules, ReplyTable::parse("81 * FF => -\n"), ReportFormat::text, report);
    EXPECT_TRUE(device.onBytes(kGoto5, Time{}).empty());  // matched, and answered with nothing
    device.onBytes(bytes({0x82}), Time{});
    device.onEnd(Time{});
    EXPECT_EQ(report.str(),
              "frame 7 bytes [81 01 04 3F 02 05 FF] cut by end | rule line 1 answers nothing | frames 1 unframed bytes 0\n"
              "frame 1 byte [82] cut by close | no reply rule | frames 2 unframed bytes 0\n");
}

}  // namespace
