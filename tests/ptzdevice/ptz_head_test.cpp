// The simulated head: presets, auxiliary functions, moves in both modes,
// and the counts its report shows.
#include "simulated_device/ptz_head.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using pddll::device::Command;
using pddll::device::CommandKind;
using pddll::device::MoveMode;
using pddll::device::Position;
using pddll::device::PtzHead;
using pddll::device::Time;

const Time t0 = Time{} + std::chrono::hours(1);

Command numbered(CommandKind kind, int32_t number) { return Command{kind, {number, 0, 0}, ""}; }
Command moveTo(int32_t pan, int32_t tilt, int32_t zoom) { return Command{CommandKind::move, {pan, tilt, zoom}, ""}; }

TEST(PtzHeadPresets, StoreKeepsTheCurrentPositionAndGotoRecallsIt) {
    PtzHead head(MoveMode::position);
    EXPECT_TRUE(head.apply(moveTo(10, -20, 30), t0).ok);
    EXPECT_TRUE(head.apply(numbered(CommandKind::storePreset, 5), t0).ok);
    head.apply(moveTo(1, 2, 3), t0);
    head.apply(numbered(CommandKind::storePreset, 1234), t0);  // any number, as the device read it
    head.apply(moveTo(0, 0, 0), t0);

    EXPECT_TRUE(head.apply(numbered(CommandKind::gotoPreset, 5), t0).ok);
    EXPECT_EQ(head.position(), (Position{10, -20, 30}));
    EXPECT_TRUE(head.apply(numbered(CommandKind::gotoPreset, 1234), t0).ok);
    EXPECT_EQ(head.position(), (Position{1, 2, 3}));
    EXPECT_EQ(head.presets().size(), 2u);
}

TEST(PtzHeadPresets, StoringAgainReplacesThePreset) {
    PtzHead head(MoveMode::position);
    head.apply(moveTo(1, 1, 1), t0);
    head.apply(numbered(CommandKind::storePreset, 22), t0);
    head.apply(moveTo(7, 8, 9), t0);
    head.apply(numbered(CommandKind::storePreset, 22), t0);
    head.apply(moveTo(0, 0, 0), t0);
    head.apply(numbered(CommandKind::gotoPreset, 22), t0);
    EXPECT_EQ(head.position(), (Position{7, 8, 9}));
}

TEST(PtzHeadPresets, RecallingAPresetNeverStoredIsReportedAndChangesNothing) {
    PtzHead head(MoveMode::position);
    head.apply(moveTo(4, 5, 6), t0);
    head.apply(numbered(CommandKind::storePreset, 1), t0);
    head.apply(moveTo(7, 8, 9), t0);
    const auto outcome = head.apply(numbered(CommandKind::gotoPreset, 9), t0);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.note, "preset 9 not stored");
    EXPECT_EQ(head.position(), (Position{7, 8, 9}));
    EXPECT_EQ(head.presets().size(), 1u) << "no preset invented";
}

struct AuxCase {
    int32_t index;
    const char *name;  // nullptr: not a function of this family
};

class PtzHeadAux : public ::testing::TestWithParam<AuxCase> {};

TEST_P(PtzHeadAux, RunsTheNamedFunctionOrReportsTheIndex) {
    const AuxCase &c = GetParam();
    PtzHead head;
    head.apply(numbered(CommandKind::aux, 4), t0);  // Jump, as the one before
    const auto outcome = head.apply(numbered(CommandKind::aux, c.index), t0);
    if (c.name != nullptr) {
        EXPECT_TRUE(outcome.ok);
        EXPECT_EQ(head.lastAux(), c.name);
    } else {
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.note, "unknown aux function " + std::to_string(c.index));
        EXPECT_EQ(head.lastAux(), "Jump") << "an unknown index runs nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(Indexes, PtzHeadAux,
                         ::testing::Values(AuxCase{1, "Loop"}, AuxCase{4, "Jump"}, AuxCase{7, "Sleep"},
                                           AuxCase{0, nullptr}, AuxCase{2, nullptr}, AuxCase{3, nullptr},
                                           AuxCase{8, nullptr}, AuxCase{-1, nullptr}, AuxCase{1234, nullptr}));

TEST(PtzHeadCounts, CountEveryCommandEventAndUnreadableByte) {
    PtzHead head;
    head.apply(Command{CommandKind::init, {}, "init1234"}, t0);
    head.apply(Command{CommandKind::event, {}, "event"}, t0);
    head.apply(Command{CommandKind::event, {}, "event"}, t0);
    head.apply(numbered(CommandKind::gotoPreset, 3), t0);  // refused, still read
    head.countUnreadable(3);
    head.countUnreadable(2);
    EXPECT_EQ(head.commands(), 4u);
    EXPECT_EQ(head.events(), 2u);
    EXPECT_EQ(head.unreadableBytes(), 5u);
}

TEST(PtzHeadMoves, PositionModeTakesTheValuesAsTheNewPosition) {
    PtzHead head(MoveMode::position);
    head.apply(moveTo(-10, 5, 100), t0);
    head.advance(t0 + 10s);
    EXPECT_EQ(head.position(), (Position{-10, 5, 100}));
    EXPECT_EQ(head.speed(), (Position{}));
}

TEST(PtzHeadMoves, SpeedModeIntegratesUntilAllZeroStops) {
    PtzHead head(MoveMode::speed);
    head.apply(moveTo(10, 0, -4), t0);
    head.advance(t0 + 500ms);
    EXPECT_EQ(head.position(), (Position{5, 0, -2}));
    head.apply(moveTo(0, 0, 0), t0 + 2s);
    EXPECT_EQ(head.position(), (Position{20, 0, -8}));
    head.advance(t0 + 10s);
    EXPECT_EQ(head.position(), (Position{20, 0, -8})) << "all zero stops";
}

TEST(PtzHeadMoves, SpeedModeStoresWhereItHasGotAndARecallStops) {
    PtzHead head(MoveMode::speed);
    head.apply(moveTo(2, 0, 0), t0);
    head.apply(numbered(CommandKind::storePreset, 1), t0 + 1s);  // at pan 2
    head.apply(numbered(CommandKind::gotoPreset, 1), t0 + 3s);   // had got to 6
    EXPECT_EQ(head.position(), (Position{2, 0, 0}));
    head.advance(t0 + 5s);
    EXPECT_EQ(head.position(), (Position{2, 0, 0}));
}

}  // namespace
