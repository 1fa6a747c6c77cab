// The device's reading of the byte stream: each command text, however the
// bytes are split, several at once, and what it makes of bytes that are no
// command.
#include "simulated_device/command_grammar.h"
#include "simulated_device/device_stream.h"
#include "printf_reference.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace {

using namespace std::string_literals;
using pddll::device::Command;
using pddll::device::CommandKind;
using pddll::device::StreamItem;
using pddll::device::StreamReader;
using pddll::device::Time;
using pddll::device::Unreadable;

const Time t0 = Time{} + std::chrono::hours(1);
const auto kGap = StreamReader::kDefaultIdleGap;

StreamItem command(CommandKind kind, std::array<int32_t, 3> values, std::string bytes) {
    return Command{kind, values, std::move(bytes)};
}
StreamItem goTo(int32_t preset, std::string bytes) { return command(CommandKind::gotoPreset, {preset, 0, 0}, std::move(bytes)); }
StreamItem move(int32_t pan, int32_t tilt, int32_t zoom, std::string bytes) {
    return command(CommandKind::move, {pan, tilt, zoom}, std::move(bytes));
}
StreamItem junk(std::string bytes) { return Unreadable{std::move(bytes)}; }
const StreamItem kInit = command(CommandKind::init, {}, "init1234");
const StreamItem kEvent = command(CommandKind::event, {}, "event");

std::string describe(const std::vector<StreamItem> &items) {
    std::string text;
    for (const StreamItem &item : items) {
        if (const auto *c = std::get_if<Command>(&item)) {
            text += std::string(pddll::device::commandName(c->kind)) + "(" + std::to_string(c->values[0]) + "," +
                    std::to_string(c->values[1]) + "," + std::to_string(c->values[2]) + ")";
        } else {
            text += "unreadable";
        }
        text += "[";
        const std::string &bytes =
            std::holds_alternative<Command>(item) ? std::get<Command>(item).bytes : std::get<Unreadable>(item).bytes;
        for (unsigned char b : bytes) text += (b >= 0x20 && b < 0x7F) ? std::string(1, char(b)) : "\\x" + std::to_string(b);
        text += "] ";
    }
    return text;
}

void append(std::vector<StreamItem> &to, std::vector<StreamItem> items) {
    to.insert(to.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

// The pieces fed one after another with no pause, then the line falls quiet.
std::vector<StreamItem> readQuickly(const std::vector<std::string> &pieces) {
    StreamReader reader;
    std::vector<StreamItem> items;
    for (const std::string &piece : pieces) append(items, reader.feed(piece, t0));
    append(items, reader.idle(t0 + kGap));
    return items;
}

struct StreamCase {
    const char *name;
    std::string bytes;
    std::vector<StreamItem> expected;  // after the idle gap that follows them
};

void PrintTo(const StreamCase &c, std::ostream *out) { *out << c.name; }

class ReadStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ReadStream, Whole) {
    const StreamCase &c = GetParam();
    EXPECT_EQ(describe(readQuickly({c.bytes})), describe(c.expected));
}

TEST_P(ReadStream, SplitInTwoAtEveryPosition) {
    const StreamCase &c = GetParam();
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
        EXPECT_EQ(describe(readQuickly({c.bytes.substr(0, cut), c.bytes.substr(cut)})), describe(c.expected))
            << "cut after " << cut << " bytes";
    }
}

TEST_P(ReadStream, ByteByByte) {
    const StreamCase &c = GetParam();
    std::vector<std::string> bytes;
    for (char b : c.bytes) bytes.emplace_back(1, b);
    EXPECT_EQ(describe(readQuickly(bytes)), describe(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ReadStream,
    ::testing::Values(
        StreamCase{"init", "init1234", {kInit}},
        StreamCase{"goto_5", "goto-  5\0"s, {goTo(5, "goto-  5\0"s)}},
        StreamCase{"store_22", "sto-- 22\0"s, {command(CommandKind::storePreset, {22, 0, 0}, "sto-- 22\0"s)}},
        StreamCase{"aux_7", "aux--  7\0"s, {command(CommandKind::aux, {7, 0, 0}, "aux--  7\0"s)}},
        StreamCase{"goto_minus_5", "goto- -5\0"s, {goTo(-5, "goto- -5\0"s)}},
        StreamCase{"goto_0", "goto-  0\0"s, {goTo(0, "goto-  0\0"s)}},
        StreamCase{"goto_minus_99", "goto--99\0"s, {goTo(-99, "goto--99\0"s)}},
        StreamCase{"goto_999", "goto-999\0"s, {goTo(999, "goto-999\0"s)}},
        // Wider numbers: nine bytes, no zero byte; the device reads what it got.
        StreamCase{"goto_1234", "goto-1234", {goTo(1234, "goto-1234")}},
        StreamCase{"goto_int_max", "goto-2147", {goTo(2147, "goto-2147")}},
        StreamCase{"goto_minus_100", "goto--100", {goTo(-100, "goto--100")}},
        StreamCase{"goto_int_min", "goto--214", {goTo(-214, "goto--214")}},
        StreamCase{"wide_then_more", "goto-1234init1234", {goTo(1234, "goto-1234"), kInit}},
        // The zero byte missing: the next command start, or the quiet, ends it at eight.
        StreamCase{"no_zero_then_event", "goto-  5event", {goTo(5, "goto-  5"), kEvent}},
        StreamCase{"no_zero_at_the_end", "sto-- 22", {command(CommandKind::storePreset, {22, 0, 0}, "sto-- 22")}},
        StreamCase{"no_zero_then_junk", "goto-  5x", {goTo(5, "goto-  5"), junk("x")}},
        StreamCase{"move_zeros", "m-  0.  0.  0", {move(0, 0, 0, "m-  0.  0.  0")}},
        StreamCase{"move_ended_by_goto", "m--10.  5.100goto-  5\0"s,
                   {move(-10, 5, 100, "m--10.  5.100"), goTo(5, "goto-  5\0"s)}},
        StreamCase{"move_1000", "m-1000.  0.  0", {move(1000, 0, 0, "m-1000.  0.  0")}},
        StreamCase{"move_extremes", "m--2147483648.2147483647.-99",
                   {move(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), -99,
                         "m--2147483648.2147483647.-99")}},
        StreamCase{"move_then_move", "m-  1.  2.  3m-  4.  5.  6",
                   {move(1, 2, 3, "m-  1.  2.  3"), move(4, 5, 6, "m-  4.  5.  6")}},
        StreamCase{"event", "event", {kEvent}},
        StreamCase{"a_session_in_one_write",
                   "init1234goto-  5\0sto-- 22\0aux--  7\0m--10.  5.100eventgoto-1234"s,
                   {kInit, goTo(5, "goto-  5\0"s), command(CommandKind::storePreset, {22, 0, 0}, "sto-- 22\0"s),
                    command(CommandKind::aux, {7, 0, 0}, "aux--  7\0"s), move(-10, 5, 100, "m--10.  5.100"), kEvent,
                    goTo(1234, "goto-1234")}}),
    [](const auto &param) { return std::string(param.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Unreadable, ReadStream,
    ::testing::Values(
        StreamCase{"junk_then_goto", "xyzgoto-  5\0"s, {junk("xyz"), goTo(5, "goto-  5\0"s)}},
        StreamCase{"junk_alone", "\x01\xFFzz", {junk("\x01\xFFzz")}},
        StreamCase{"broken_start_then_init", "gotx-init1234", {junk("gotx-"), kInit}},
        StreamCase{"cut_init_then_init", "init123init1234", {junk("init123"), kInit}},
        StreamCase{"letters_in_the_number", "goto-a5\0event"s, {junk("goto-a5\0"s), kEvent}},
        StreamCase{"blank_inside_the_number", "goto-5 5\0event"s, {junk("goto-5 5\0"s), kEvent}},
        StreamCase{"only_a_sign", "goto-  -\0event"s, {junk("goto-  -\0"s), kEvent}},
        StreamCase{"stray_zero_byte", "event\0init1234"s, {kEvent, junk("\0"s), kInit}},
        StreamCase{"move_without_dots", "m-  1x  2event", {junk("m-  1x  2"), kEvent}},
        StreamCase{"move_beyond_32_bits", "m-2147483648.  0.  0event", {junk("m-2147483648.  0.  0"), kEvent}},
        StreamCase{"move_number_too_long", "m-   000000001.  0.  0event", {junk("m-   000000001.  0.  0"), kEvent}},
        StreamCase{"move_then_dot", "m-  1.  2.  3.event", {move(1, 2, 3, "m-  1.  2.  3"), junk("."), kEvent}},
        StreamCase{"wrong_hyphens", "sto-  22\0aux--  1\0"s,
                   {junk("sto-  22\0"s), command(CommandKind::aux, {1, 0, 0}, "aux--  1\0"s)}}),
    [](const auto &param) { return std::string(param.param.name); });

TEST(ReadStreamUnreadable, LongRunsComeInBoundedPieces) {
    const std::string noise(200, 'x');
    const auto items = readQuickly({noise + "event"});
    ASSERT_EQ(items.size(), 5u) << describe(items);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(std::get<Unreadable>(items[i]).bytes, std::string(64, 'x'));
    EXPECT_EQ(std::get<Unreadable>(items[3]).bytes, std::string(8, 'x'));
    EXPECT_EQ(describe({items[4]}), describe({kEvent}));
}

TEST(ReadStreamUnreadable, MemoryStaysBoundedOnAnyInput) {
    std::mt19937 random(7);
    StreamReader reader;
    const std::string alphabet = "m-. 0123456789goto-sto--aux--init1234event\0\xFF"s;
    size_t accounted = 0, fed = 0;
    for (int round = 0; round < 2000; ++round) {
        std::string piece(random() % 16, ' ');
        for (char &b : piece) b = alphabet[random() % alphabet.size()];
        fed += piece.size();
        for (const StreamItem &item : reader.feed(piece, t0)) {
            accounted += std::holds_alternative<Command>(item) ? std::get<Command>(item).bytes.size()
                                                               : std::get<Unreadable>(item).bytes.size();
        }
        ASSERT_LE(reader.bufferedBytes(), pddll::device::kMaxCommandBytes + StreamReader::kMaxUnreadableRun);
    }
    for (const StreamItem &item : reader.finish()) {
        accounted += std::holds_alternative<Command>(item) ? std::get<Command>(item).bytes.size()
                                                           : std::get<Unreadable>(item).bytes.size();
    }
    EXPECT_EQ(accounted, fed) << "every byte is a command's or reported unreadable, once";
    EXPECT_EQ(reader.bufferedBytes(), 0u);
}

// What the driver sends, the device reads back: every value through the
// same formatting the driver uses, many commands in one stream.
TEST(ReadStreamDriverBytes, DecodesWhatTheFormatsProduce) {
    const int32_t values[] = {0, 1, 5, -5, 22, 99, -99, 100, -100, 999, 1000, 1234, 12345, 99999, -1000,
                              std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()};
    // The number the device reads from the nine bytes of a go-to, store or aux.
    auto readBack = [](int32_t value) {
        if (value >= -99 && value <= 999) return value;
        return static_cast<int32_t>(std::stol(std::to_string(value).substr(0, 4)));
    };
    std::string stream;
    std::vector<StreamItem> expected;
    for (int32_t a : values) {
        for (auto [code, kind] : {std::pair{pddll_cmdGotoPreset, CommandKind::gotoPreset},
                                  std::pair{pddll_cmdStorePreset, CommandKind::storePreset},
                                  std::pair{pddll_cmdAux, CommandKind::aux}}) {
            const std::string bytes = pddll::reference::executeBytes(code, a);
            stream += bytes;
            expected.push_back(command(kind, {readBack(a), 0, 0}, bytes));
        }
        for (int32_t b : values) {
            const std::string bytes = pddll::reference::moveBytes(a, b, a);
            stream += bytes;
            expected.push_back(move(a, b, a, bytes));
        }
        stream += "event";
        expected.push_back(kEvent);
    }
    EXPECT_EQ(describe(readQuickly({stream})), describe(expected));
}

TEST(ReadStreamTime, MovesLastNumberEndsOnlyAfterTheIdleGap) {
    StreamReader reader;
    EXPECT_TRUE(reader.feed("m-  1.  2.  3", t0).empty());
    ASSERT_TRUE(reader.deadline().has_value());
    EXPECT_EQ(*reader.deadline(), t0 + kGap);
    EXPECT_TRUE(reader.idle(t0 + kGap - std::chrono::microseconds(1)).empty());
    EXPECT_EQ(describe(reader.idle(t0 + kGap)), describe({move(1, 2, 3, "m-  1.  2.  3")}));
    EXPECT_FALSE(reader.deadline().has_value());
    EXPECT_TRUE(reader.idle(t0 + 10 * kGap).empty()) << "settled once";
}

TEST(ReadStreamTime, BytesWithinTheGapContinueTheNumber) {
    StreamReader reader;
    EXPECT_TRUE(reader.feed("m-  1.  2.  3", t0).empty());
    EXPECT_TRUE(reader.feed("4", t0 + kGap / 2).empty());
    EXPECT_EQ(describe(reader.idle(t0 + kGap / 2 + kGap)), describe({move(1, 2, 34, "m-  1.  2.  34")}));
}

TEST(ReadStreamTime, BytesAfterTheGapStartAfresh) {
    StreamReader reader;
    EXPECT_TRUE(reader.feed("m-  1.  2.  3", t0).empty());
    EXPECT_EQ(describe(reader.feed("4event", t0 + kGap)),
              describe({move(1, 2, 3, "m-  1.  2.  3"), junk("4"), kEvent}));
}

TEST(ReadStreamTime, ACommandShortOfItsEndWaitsThroughQuiet) {
    StreamReader reader;
    EXPECT_TRUE(reader.feed("goto-  ", t0).empty());
    EXPECT_TRUE(reader.idle(t0 + 100 * kGap).empty());
    EXPECT_EQ(describe(reader.feed("5\0"s, t0 + 200 * kGap)), describe({goTo(5, "goto-  5\0"s)}));
}

TEST(ReadStreamTime, UnreadableBytesAreReportedWhenTheLineFallsQuiet) {
    StreamReader reader;
    EXPECT_TRUE(reader.feed("xy", t0).empty());
    EXPECT_EQ(describe(reader.idle(t0 + kGap)), describe({junk("xy")}));
}

TEST(ReadStreamTime, ALongerGapIsHonoured) {
    const auto gap = std::chrono::milliseconds(40);
    StreamReader reader(gap);
    EXPECT_EQ(reader.idleGap(), gap);
    EXPECT_TRUE(reader.feed("m-  1.  2.  3", t0).empty());
    EXPECT_TRUE(reader.idle(t0 + kGap).empty());
    EXPECT_EQ(reader.idle(t0 + gap).size(), 1u);
}

TEST(ReadStreamFinish, EndsWhatCanEndAndReportsTheRest) {
    StreamReader reader;
    EXPECT_TRUE(reader.feed("m-  1.  2.  3", t0).empty());
    EXPECT_EQ(describe(reader.finish()), describe({move(1, 2, 3, "m-  1.  2.  3")}));
    EXPECT_TRUE(reader.feed("goto-", t0).empty());
    EXPECT_EQ(describe(reader.finish()), describe({junk("goto-")}));
    // Held-back junk and a cut command together still come in bounded pieces.
    EXPECT_TRUE(reader.feed(std::string(60, 'x') + "goto-", t0).empty());
    EXPECT_EQ(describe(reader.finish()), describe({junk(std::string(60, 'x') + "goto"), junk("-")}));
    // The next stream does not inherit the cut command.
    EXPECT_EQ(describe(reader.feed("  5\0init1234"s, t0)), describe({junk("  5\0"s), kInit}));
}

}  // namespace
