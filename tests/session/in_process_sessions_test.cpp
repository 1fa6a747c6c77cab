// Several in-process sessions of one driver in one host, called from as many
// threads at once as serve's devices call theirs: each session gets the
// callbacks of its own calls, also where they share a context value; a
// callback from a thread of the driver's own is a stray of the session whose
// context it carries and reaches no answer function; and a driver that ends
// the process during a call is named by that call, whatever calls of other
// sessions began and ended meanwhile.
#include "host_fixture.h"
#include "session/driver_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using pddll::host::CallbackEvent;
using pddll::host::CallbackKind;
using pddll::host::CallResult;
using pddll::host::DriverSession;
using Clock = std::chrono::steady_clock;

// What one session's answer function was given, from whichever thread.
class Answers {
public:
    int32_t record(const CallbackEvent &event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
        return 0;
    }
    std::vector<CallbackEvent> taken() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(events_, {});
    }

private:
    std::mutex mutex_;
    std::vector<CallbackEvent> events_;
};

struct Opened {
    std::shared_ptr<Answers> answers;
    std::unique_ptr<DriverSession> session;
    uint64_t context = 0;
    uint64_t handle = 0;
    CallResult init;
};

// An in-process session of `driver` with one instance opened with `context`.
Opened openInProcess(const std::string &driver, uint64_t context) {
    Opened opened;
    opened.answers = std::make_shared<Answers>();
    pddll::host::SessionOptions options;
    options.inProcess = true;
    options.answer = [answers = opened.answers](const CallbackEvent &event) { return answers->record(event); };
    opened.session = pddll::host::openDriverSession(driver, options);
    opened.context = context;
    opened.init = opened.session->init(context);
    opened.handle = static_cast<uint64_t>(opened.init.value);
    return opened;
}

// The example driver's move command (driver/README.md: "m-%3d.%3d.%3d").
std::string moveBytes(int32_t pan, int32_t tilt, int32_t zoom) {
    char text[48];
    const int length = std::snprintf(text, sizeof text, "m-%3d.%3d.%3d", static_cast<int>(pan),
                                     static_cast<int>(tilt), static_cast<int>(zoom));
    return std::string(text, static_cast<size_t>(length));
}

uint64_t strays(const DriverSession &session) {
    const DriverSession::StrayCallbacks counted = session.strayCallbacks();
    return counted.late + counted.otherThread;
}

// Whether each session's instances carry a context of their own or all the same one.
class InProcessConcurrency : public ::testing::TestWithParam<bool> {};

TEST_P(InProcessConcurrency, EachSessionGetsTheCallbacksOfItsOwnCallsOnly) {
    constexpr int kSessions = 8;
    constexpr int kRounds = 150;
    const bool sharedContext = GetParam();
    std::vector<Opened> sessions;
    for (int i = 0; i < kSessions; ++i) {
        sessions.push_back(openInProcess(pddll::test::driverPath(), sharedContext ? 0x5EED : 0xC0FFEE00 + i));
        const Opened &opened = sessions.back();
        ASSERT_NE(opened.handle, 0u);
        ASSERT_EQ(opened.init.callbacks.size(), 1u) << "session " << i << ": its pddll_init's own callback";
        EXPECT_TRUE(opened.init.callbacks[0].onCallingThread);
        const std::vector<CallbackEvent> answered = opened.answers->taken();
        ASSERT_EQ(answered.size(), 1u) << "session " << i;
        EXPECT_EQ(answered[0].bytes, opened.init.callbacks[0].bytes);
    }

    // Each session's calls on a thread of its own, all let go at once: a
    // move whose values name the session, and a parameter the driver
    // corrects through setParameter with the host's own name text.
    struct Made {
        std::vector<CallResult> moves, events;
    };
    std::vector<Made> made(kSessions);
    std::atomic<int> starting{kSessions};
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < kSessions; ++i) {
            threads.emplace_back([&, i] {
                starting.fetch_sub(1);
                while (starting.load() != 0) std::this_thread::yield();
                Opened &opened = sessions[i];
                for (int round = 0; round < kRounds; ++round) {
                    made[i].moves.push_back(opened.session->movePtz(opened.handle, i, round, 0));
                    made[i].events.push_back(opened.session->handleEvent(opened.handle, std::string("address"),
                                                                         std::string("9")));
                }
            });
        }
        for (std::thread &thread : threads) thread.join();
    }

    for (int i = 0; i < kSessions; ++i) {
        SCOPED_TRACE("session " + std::to_string(i));
        const Opened &opened = sessions[i];
        std::vector<std::string> expected;
        for (int round = 0; round < kRounds; ++round) {
            const std::vector<CallbackEvent> &move = made[i].moves[round].callbacks;
            ASSERT_EQ(move.size(), 1u) << "round " << round << ": the move's callback went elsewhere";
            EXPECT_EQ(move[0].bytes, moveBytes(i, round, 0)) << "round " << round;
            EXPECT_EQ(move[0].context, opened.context);
            EXPECT_TRUE(move[0].onCallingThread);
            EXPECT_FALSE(move[0].late);
            const std::vector<CallbackEvent> &event = made[i].events[round].callbacks;
            ASSERT_EQ(event.size(), 1u) << "round " << round << ": the event's callback went elsewhere";
            EXPECT_EQ(event[0].kind, CallbackKind::setParameter);
            EXPECT_TRUE(event[0].nameIsHosts) << "round " << round << ": the name of another call's";
            EXPECT_EQ(event[0].value.text, "5");
            expected.push_back(moveBytes(i, round, 0));
            expected.push_back("");  // setParameter carries no bytes
        }
        std::vector<std::string> answered;
        for (const CallbackEvent &event : opened.answers->taken()) {
            EXPECT_TRUE(event.onCallingThread && !event.late);
            answered.push_back(event.bytes);
        }
        EXPECT_EQ(answered, expected) << "the answer function was given another session's callbacks";
        EXPECT_EQ(strays(*opened.session), 0u) << "a callback of a call was counted as no call's";
    }
    for (Opened &opened : sessions) opened.session->release(opened.handle);
}

INSTANTIATE_TEST_SUITE_P(Contexts, InProcessConcurrency, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &named) {
                             return std::string(named.param ? "OneShared" : "EachItsOwn");
                         });

#if defined(BROKEN_DIR)

std::string broken(const std::string &fault) { return std::string(BROKEN_DIR) + "/libbroken_" + fault + ".so"; }

// A driver that calls back from a thread of its own, during the call
// (foreign_thread, its pddll_init's callback too) or after it (late_callback,
// after its pddll_movePtz). Of three sessions the first, not the one made
// last, makes the call.
struct StrayCase {
    const char *fault;
    bool late;  // after the call returned; else during it
};

class InProcessStrayCallbacks : public ::testing::TestWithParam<StrayCase> {};

TEST_P(InProcessStrayCallbacks, CountAsTheirOwnSessionsAndReachNoAnswer) {
    const StrayCase &stray = GetParam();
    constexpr int kSessions = 3;
    std::vector<Opened> sessions;
    std::vector<uint64_t> before;
    for (int i = 0; i < kSessions; ++i) {
        sessions.push_back(openInProcess(broken(stray.fault), 0xC0FFEE00 + i));
        ASSERT_NE(sessions.back().handle, 0u);
    }
    for (const Opened &opened : sessions) {
        if (!stray.late) {
            // pddll_init's own callback came from the driver's thread: found by its context, handed out before the call.
            ASSERT_EQ(opened.init.callbacks.size(), 1u);
            EXPECT_FALSE(opened.init.callbacks[0].onCallingThread);
            EXPECT_EQ(opened.init.callbacks[0].context, opened.context);
        }
        before.push_back(strays(*opened.session));
    }

    Opened &calling = sessions.front();
    const CallResult result = stray.late ? calling.session->movePtz(calling.handle, 1, 2, 3)
                                         : calling.session->execute(calling.handle, 102, 5);
    if (stray.late) {
        EXPECT_TRUE(result.callbacks.empty());
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (strays(*calling.session) == before.front() && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const std::vector<CallbackEvent> late = calling.session->settle(std::chrono::milliseconds(0));
        ASSERT_EQ(late.size(), 1u);
        EXPECT_TRUE(late[0].late);
        EXPECT_EQ(late[0].context, calling.context);
        EXPECT_EQ(late[0].bytes, "late");
        EXPECT_EQ(calling.session->strayCallbacks().late, 1u);
    } else {
        ASSERT_EQ(result.callbacks.size(), 1u) << "the call's callback from the driver's thread went elsewhere";
        EXPECT_FALSE(result.callbacks[0].onCallingThread);
        EXPECT_EQ(result.callbacks[0].bytes, "c102:5");
    }
    EXPECT_EQ(strays(*calling.session), before.front() + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a stray sent twice, or elsewhere, shows by now
    for (int i = 0; i < kSessions; ++i) {
        SCOPED_TRACE("session " + std::to_string(i));
        Opened &opened = sessions[i];
        if (i != 0) {
            EXPECT_EQ(strays(*opened.session), before[i]) << "another session's stray was counted here";
            EXPECT_TRUE(opened.session->settle(std::chrono::milliseconds(0)).empty());
        }
        for (const CallbackEvent &event : opened.answers->taken()) {
            EXPECT_TRUE(event.onCallingThread && !event.late) << "a stray reached the answer function: " << event.bytes;
        }
    }
    for (Opened &opened : sessions) opened.session->release(opened.handle);
}

INSTANTIATE_TEST_SUITE_P(Faults, InProcessStrayCallbacks,
                         ::testing::Values(StrayCase{"foreign_thread", false}, StrayCase{"late_callback", true}),
                         [](const ::testing::TestParamInfo<StrayCase> &named) { return std::string(named.param.fault); });

#endif  // BROKEN_DIR

// The process ends during a call of one session: from inside its callback,
// on its thread, as a driver's exit in that call would end it. Meanwhile a
// call of another session has ended already, or is still in progress.
enum class OtherCall { endedBefore, stillInProgress };

void endTheProcessDuringACall(OtherCall other) {
    std::atomic<bool> armed{false}, endingInCall{false}, otherInCall{false}, otherEnded{false};
    auto waitFor = [](const std::atomic<bool> &flag) {
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (!flag.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    pddll::host::SessionOptions options;
    options.inProcess = true;
    options.answer = [&](const CallbackEvent &) {
        if (!armed) return 0;
        endingInCall = true;
        if (other == OtherCall::endedBefore) waitFor(otherEnded);
        std::exit(0);
    };
    auto ending = pddll::host::openDriverSession(pddll::test::driverPath(), options);
    const uint64_t endingHandle = static_cast<uint64_t>(ending->init(0xE0).value);
    options.answer = [&](const CallbackEvent &) {
        if (!armed) return 0;
        otherInCall = true;
        if (other == OtherCall::stillInProgress) waitFor(otherEnded);  // not before the process ends
        return 0;
    };
    auto second = pddll::host::openDriverSession(pddll::test::driverPath(), options);
    const uint64_t secondHandle = static_cast<uint64_t>(second->init(0xE1).value);
    armed = true;
    std::thread otherThread([&] {
        if (other == OtherCall::endedBefore) waitFor(endingInCall);
        second->movePtz(secondHandle, 1, 2, 3);
        otherEnded = true;
    });
    if (other == OtherCall::stillInProgress) waitFor(otherInCall);
    ending->execute(endingHandle, 102, 5);
    otherThread.join();
}

class InProcessConcurrencyDeathTest : public ::testing::TestWithParam<OtherCall> {};

TEST_P(InProcessConcurrencyDeathTest, NamesTheCallTheProcessEndedIn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(endTheProcessDuringACall(GetParam()), ::testing::ExitedWithCode(1),
                "^ptzhost: pddll_execute\\(handle, 102, 5\\): the driver ended the process during the call\n$");
}

INSTANTIATE_TEST_SUITE_P(OtherSession, InProcessConcurrencyDeathTest,
                         ::testing::Values(OtherCall::endedBefore, OtherCall::stillInProgress),
                         [](const ::testing::TestParamInfo<OtherCall> &named) {
                             return std::string(named.param == OtherCall::endedBefore ? "EndedBefore"
                                                                                     : "StillInProgress");
                         });

}  // namespace
