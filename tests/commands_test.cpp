// The device commands: exact bytes, counts and results, as the host receives
// them.
#include "host_fixture.h"
#include "printf_reference.h"

#include <climits>
#include <random>

namespace pddll::test {
namespace {

constexpr const char *kNothingSent = nullptr;

// What one call made: the bytes of its single sendData, or nothing.
std::string sentBytes(const std::vector<CallbackRecord> &calls) {
    if (calls.size() != 1 || calls[0].kind != CallbackKind::sendData) {
        ADD_FAILURE() << "expected exactly one sendData, got " << calls.size() << " callbacks";
        return {};
    }
    EXPECT_EQ(calls[0].count, static_cast<int32_t>(calls[0].bytes.size()));
    return calls[0].bytes;
}

using reference::executeBytes;
using reference::moveBytes;

const int32_t kBoundaries[] = {INT32_MIN, INT32_MAX, -100, 1000, 999, -99};
const int32_t kCommands[] = {pddll_cmdGotoPreset, pddll_cmdStorePreset, pddll_cmdAux};

// ------------------------------------------------------------- execute

struct ExecuteCase {
    int32_t command;
    int32_t argument;
    int32_t result;
    const char *sentHex;  // kNothingSent: no callback at all
};

void PrintTo(const ExecuteCase &c, std::ostream *out) { *out << "execute " << c.command << " " << c.argument; }

class ExecuteTest : public HostTest, public ::testing::WithParamInterface<ExecuteCase> {};

TEST_P(ExecuteTest, SendsTheDocumentedBytesAndResult) {
    const ExecuteCase &c = GetParam();
    host::callbackLog::setSendDataResult(-7);  // a failing transmission is not reported
    Instance<> instance(context(0xE1));
    EXPECT_EQ(api.execute(instance.handle(), c.command, c.argument), c.result);
    const auto calls = takeCallbacks();
    if (c.sentHex == kNothingSent) {
        EXPECT_TRUE(calls.empty());
    } else {
        EXPECT_EQ(hex(sentBytes(calls)), c.sentHex);
        EXPECT_EQ(calls[0].context, context(0xE1));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecuteTest,
    ::testing::Values(
        ExecuteCase{102, 5, pddll_ok, "67 6F 74 6F 2D 20 20 35 00"},
        ExecuteCase{103, 22, pddll_ok, "73 74 6F 2D 2D 20 32 32 00"},
        ExecuteCase{104, 7, pddll_ok, "61 75 78 2D 2D 20 20 37 00"},
        ExecuteCase{102, -5, pddll_ok, "67 6F 74 6F 2D 20 2D 35 00"},
        ExecuteCase{102, 0, pddll_ok, "67 6F 74 6F 2D 20 20 30 00"},
        ExecuteCase{102, 1234, pddll_ok, "67 6F 74 6F 2D 31 32 33 34"},
        ExecuteCase{103, 23, pddll_ok, "73 74 6F 2D 2D 20 32 33 00"},  // outside the preset range
        ExecuteCase{104, 3, pddll_ok, "61 75 78 2D 2D 20 20 33 00"},   // not an advertised aux
        // -2147483648 makes 16 characters; the first nine are sent: "goto--214".
        ExecuteCase{102, INT32_MIN, pddll_ok, "67 6F 74 6F 2D 2D 32 31 34"},
        ExecuteCase{102, 2, pddll_errRefused, kNothingSent},
        ExecuteCase{103, 2, pddll_errRefused, kNothingSent},
        ExecuteCase{104, 2, pddll_errRefused, kNothingSent},
        ExecuteCase{105, 5, pddll_errBadCommand, kNothingSent},
        ExecuteCase{105, 2, pddll_errBadCommand, kNothingSent},
        ExecuteCase{101, 2, pddll_errBadCommand, kNothingSent},
        ExecuteCase{0, 0, pddll_errBadCommand, kNothingSent},
        ExecuteCase{INT32_MIN, 5, pddll_errBadCommand, kNothingSent},
        ExecuteCase{INT32_MAX, INT32_MIN, pddll_errBadCommand, kNothingSent}));

TEST_F(HostTest, ExecuteAtTheInt32BoundariesSendsPrintfsFirstNineBytes) {
    Instance<> instance(context(0xE2));
    for (int32_t command : kCommands) {
        for (int32_t argument : kBoundaries) {
            SCOPED_TRACE(testing::Message() << command << " " << argument);
            EXPECT_EQ(api.execute(instance.handle(), command, argument), pddll_ok);
            EXPECT_EQ(hex(sentBytes(takeCallbacks())), hex(executeBytes(command, argument)));
        }
    }
}

// ------------------------------------------------------------- movePtz

struct MoveCase {
    int32_t pan, tilt, zoom;
    const char *sentHex;
};

void PrintTo(const MoveCase &c, std::ostream *out) { *out << "move " << c.pan << " " << c.tilt << " " << c.zoom; }

class MoveTest : public HostTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(MoveTest, SendsTheWholeTextWithoutAZeroByte) {
    const MoveCase &c = GetParam();
    host::callbackLog::setSendDataResult(-7);
    Instance<> instance(context(0xA1));
    EXPECT_EQ(api.movePtz(instance.handle(), c.pan, c.tilt, c.zoom), pddll_ok);
    const auto calls = takeCallbacks();
    EXPECT_EQ(hex(sentBytes(calls)), c.sentHex);
    EXPECT_EQ(calls.at(0).context, context(0xA1));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MoveTest,
    ::testing::Values(
        MoveCase{0, 0, 0, "6D 2D 20 20 30 2E 20 20 30 2E 20 20 30"},
        MoveCase{-10, 5, 100, "6D 2D 2D 31 30 2E 20 20 35 2E 31 30 30"},
        MoveCase{1000, 0, 0, "6D 2D 31 30 30 30 2E 20 20 30 2E 20 20 30"},
        // 37 characters, past what a 32-byte buffer holds: sent whole.
        MoveCase{INT32_MIN, INT32_MIN, INT32_MIN,
                 "6D 2D 2D 32 31 34 37 34 38 33 36 34 38 2E 2D 32 31 34 37 34 38 33 36 34 38 2E "
                 "2D 32 31 34 37 34 38 33 36 34 38"}));

TEST_F(HostTest, MoveAtTheInt32BoundariesInEachPositionSendsPrintfsText) {
    Instance<> instance(context(0xA2));
    for (int position = 0; position < 3; ++position) {
        for (int32_t value : kBoundaries) {
            int32_t v[3] = {7, -8, 9};
            v[position] = value;
            SCOPED_TRACE(testing::Message() << v[0] << " " << v[1] << " " << v[2]);
            EXPECT_EQ(api.movePtz(instance.handle(), v[0], v[1], v[2]), pddll_ok);
            EXPECT_EQ(sentBytes(takeCallbacks()), moveBytes(v[0], v[1], v[2]));
        }
    }
}

// ------------------------------------------------- printf equivalence

// The encoders do not use printf; these prove the bytes are printf's anyway.
std::vector<int32_t> differentialValues() {
    std::vector<int32_t> values(std::begin(kBoundaries), std::end(kBoundaries));
    for (int32_t v = -1000; v <= 100000; ++v) values.push_back(v);
    const int32_t extremes[] = {INT32_MIN + 1, INT32_MAX - 1, -999999999, -1000000000, 999999999,
                                1000000000, -9999, -10000, 99999, 1000000};
    values.insert(values.end(), std::begin(extremes), std::end(extremes));
    std::mt19937 random(20261222);  // fixed seed: a failure reproduces
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
    for (int i = 0; i < 20000; ++i) values.push_back(any(random));
    return values;
}

TEST_F(HostTest, ExecuteBytesEqualPrintfOverAWideRange) {
    Instance<> instance(context(0xD1));
    int mismatches = 0;
    for (int32_t argument : differentialValues()) {
        if (argument == 2) continue;  // refused, covered above
        for (int32_t command : kCommands) {
            api.execute(instance.handle(), command, argument);
            const auto calls = takeCallbacks();
            if (calls.size() != 1 || calls[0].count != 9 ||
                calls[0].bytes != executeBytes(command, argument)) {
                if (++mismatches <= 5) ADD_FAILURE() << "command " << command << " argument " << argument;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(HostTest, MoveBytesEqualPrintfOverAWideRange) {
    Instance<> instance(context(0xD2));
    const auto values = differentialValues();
    int mismatches = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        // Each value in every position, beside neighbours of other widths.
        const int32_t pan = values[i], tilt = values[(i * 7 + 1) % values.size()],
                      zoom = values[(i * 13 + 5) % values.size()];
        for (const auto &[p, t, z] : {std::tuple{pan, tilt, zoom}, std::tuple{zoom, pan, tilt},
                                      std::tuple{tilt, zoom, pan}}) {
            api.movePtz(instance.handle(), p, t, z);
            const auto calls = takeCallbacks();
            if (calls.size() != 1 || calls[0].bytes != moveBytes(p, t, z) ||
                calls[0].count != static_cast<int32_t>(calls[0].bytes.size())) {
                if (++mismatches <= 5) ADD_FAILURE() << p << " " << t << " " << z;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// --------------------------------------------------------- handleEvent

enum class Expect { noCallback, setParameter, sendEvent };

struct EventCase {
    const char *name;   // may be nullptr
    const char *value;  // may be nullptr
    Expect expect;
    int32_t read;           // noCallback: the number returned
    const char *corrected;  // setParameter: the value text asked for
};

void PrintTo(const EventCase &c, std::ostream *out) {
    *out << "event " << (c.name ? "'" + std::string(c.name) + "'" : "null") << " "
         << (c.value ? "'" + std::string(c.value) + "'" : "null");
}

constexpr int32_t kSendDataAnswer = 77;
constexpr int32_t kSetParameterAnswer = -9;

class EventTest : public HostTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventTest, ValidatesAddressAndSendsEventForOtherNames) {
    const EventCase &c = GetParam();
    host::callbackLog::setSendDataResult(kSendDataAnswer);
    host::callbackLog::setSetParameterResult(kSetParameterAnswer);
    Instance<> instance(context(0xB1));
    const int32_t result = api.handleEvent(instance.handle(), c.name, c.value);
    const auto calls = takeCallbacks();
    switch (c.expect) {
        case Expect::noCallback:
            EXPECT_EQ(result, c.read);
            EXPECT_TRUE(calls.empty());
            break;
        case Expect::setParameter:
            EXPECT_EQ(result, kSetParameterAnswer) << "the callback's result is passed through";
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].kind, CallbackKind::setParameter);
            EXPECT_EQ(calls[0].context, context(0xB1));
            EXPECT_EQ(calls[0].name, c.name) << "the host's own name text is passed back";
            EXPECT_EQ(calls[0].value, c.corrected);
            break;
        case Expect::sendEvent:
            EXPECT_EQ(result, kSendDataAnswer) << "the callback's result is passed through";
            EXPECT_EQ(hex(sentBytes(calls)), "65 76 65 6E 74");
            EXPECT_EQ(calls.at(0).context, context(0xB1));
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Address, EventTest,
    ::testing::Values(
        EventCase{"address", "3", Expect::noCallback, 3, nullptr},
        EventCase{"address", "1", Expect::noCallback, 1, nullptr},
        EventCase{"address", "5", Expect::noCallback, 5, nullptr},
        EventCase{"address", "   4", Expect::noCallback, 4, nullptr},
        EventCase{"address", "\t\n\v\f\r 2", Expect::noCallback, 2, nullptr},
        EventCase{"address", "4abc", Expect::noCallback, 4, nullptr},
        EventCase{"address", "+5", Expect::noCallback, 5, nullptr},
        EventCase{"address", "0004", Expect::noCallback, 4, nullptr},
        EventCase{"address", " +01", Expect::noCallback, 1, nullptr},
        EventCase{"address", "3.9", Expect::noCallback, 3, nullptr},
        EventCase{"address", "9", Expect::setParameter, 0, "5"},
        EventCase{"address", "17", Expect::setParameter, 0, "5"},
        EventCase{"address", "007", Expect::setParameter, 0, "5"},   // leading zeros, then a digit above 5
        EventCase{"address", "0010", Expect::setParameter, 0, "5"},  // leading zeros, then two digits
        EventCase{"address", "6", Expect::setParameter, 0, "5"},
        EventCase{"address", "2147483647", Expect::setParameter, 0, "5"},
        EventCase{"address", "0", Expect::setParameter, 0, "1"},
        EventCase{"address", "000", Expect::setParameter, 0, "1"},
        EventCase{"address", "-0", Expect::setParameter, 0, "1"},
        EventCase{"address", "+", Expect::setParameter, 0, "1"},
        EventCase{"address", "-3", Expect::setParameter, 0, "1"},
        EventCase{"address", "", Expect::setParameter, 0, "1"},
        EventCase{"address", "abc", Expect::setParameter, 0, "1"},
        EventCase{"address", "- 3", Expect::setParameter, 0, "1"},  // a sign, then no digits
        EventCase{"address", "+-3", Expect::setParameter, 0, "1"},
        EventCase{"address", "-2147483648", Expect::setParameter, 0, "1"},
        EventCase{"address", nullptr, Expect::setParameter, 0, "1"}));  // null reads as empty

// A number beyond 32 bits never wraps into 1..5: it is corrected to the nearer bound.
INSTANTIATE_TEST_SUITE_P(
    OutOfRange, EventTest,
    ::testing::Values(EventCase{"address", "4294967299", Expect::setParameter, 0, "5"},
                      EventCase{"address", "2147483648", Expect::setParameter, 0, "5"},
                      EventCase{"address", "4294967296", Expect::setParameter, 0, "5"},
                      EventCase{"address", "99999999999999999999999999", Expect::setParameter, 0, "5"},
                      EventCase{"address", "-4294967295", Expect::setParameter, 0, "1"},
                      EventCase{"address", "-2147483649", Expect::setParameter, 0, "1"},
                      EventCase{"address", "-18446744073709551613", Expect::setParameter, 0, "1"}));

INSTANTIATE_TEST_SUITE_P(
    OtherNames, EventTest,
    ::testing::Values(EventCase{"Acceleration", "3", Expect::sendEvent, 0, nullptr},
                      EventCase{"Acceleration", "99", Expect::sendEvent, 0, nullptr},
                      EventCase{"Address", "9", Expect::sendEvent, 0, nullptr},
                      EventCase{"ADDRESS", "0", Expect::sendEvent, 0, nullptr},
                      EventCase{"address ", "9", Expect::sendEvent, 0, nullptr},
                      EventCase{"addres", "9", Expect::sendEvent, 0, nullptr},
                      EventCase{"addressx", "9", Expect::sendEvent, 0, nullptr},
                      EventCase{"", "9", Expect::sendEvent, 0, nullptr},
                      EventCase{nullptr, "9", Expect::sendEvent, 0, nullptr},  // null is not "address"
                      EventCase{"7", nullptr, Expect::sendEvent, 0, nullptr}));

}  // namespace
}  // namespace pddll::test
