// Opening and closing instances, and whose callbacks a driver calls.
#include "host_fixture.h"

#include <climits>
#include <thread>

namespace pddll::test {
namespace {

class InstanceTest : public HostTest {};

struct OpeningCase {
    void *hostContext;
    intptr_t initValue;
    intptr_t notRead;
    int32_t sendDataResult;  // what the host's sendData answers to "init1234"
};

void PrintTo(const OpeningCase &c, std::ostream *out) {
    *out << "context " << c.hostContext << ", initValue " << c.initValue << ", notRead " << c.notRead
         << ", sendData answers " << c.sendDataResult;
}

class OpeningTest : public HostTest, public ::testing::WithParamInterface<OpeningCase> {};

TEST_P(OpeningTest, SendsInitOnceWithTheHostsContextWhateverTheCallbackAnswers) {
    const OpeningCase &c = GetParam();
    host::callbackLog::setSendDataResult(c.sendDataResult);
    pddll_instance *handle =
        api.init(c.hostContext, c.initValue, c.notRead, &recordSendData<0>, &recordSetParameter<0>);
    const auto calls = takeCallbacks();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, CallbackKind::sendData);
    EXPECT_EQ(calls[0].context, c.hostContext);
    EXPECT_EQ(calls[0].count, 8);
    EXPECT_EQ(hex(calls[0].bytes), "69 6E 69 74 31 32 33 34");  // "init1234", no zero byte
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    api.release(handle);
    EXPECT_TRUE(takeCallbacks().empty()) << "release must make no callback";
}

INSTANTIATE_TEST_SUITE_P(Cases, OpeningTest,
                         ::testing::Values(OpeningCase{context(0x1234), 0, 0, 0},
                                           OpeningCase{nullptr, 7, 0, 0},
                                           OpeningCase{context(0x5678), -1, 1, 0},
                                           OpeningCase{context(1), INTPTR_MAX, INTPTR_MIN, 0},
                                           OpeningCase{context(0xABC), 0, 0x7FFF, -1},
                                           OpeningCase{context(0xABD), 0, -1, INT32_MIN}));

TEST_F(InstanceTest, ReleasingANullHandleDoesNothing) {
    api.release(nullptr);
    EXPECT_TRUE(takeCallbacks().empty());
}

TEST_F(InstanceTest, EachInstanceCallsItsOwnCallbacksWithItsOwnContext) {
    Instance<0> first(context(0x1111));
    Instance<1> second(context(0x2222));
    ASSERT_NE(first.handle(), second.handle());

    // Interleaved calls of every kind that calls back.
    api.execute(first.handle(), pddll_cmdGotoPreset, 1);
    api.movePtz(second.handle(), 1, 2, 3);
    api.handleEvent(first.handle(), "address", "9");
    api.handleEvent(second.handle(), "Acceleration", "1");
    api.handleEvent(second.handle(), "address", "0");
    api.movePtz(first.handle(), 4, 5, 6);

    struct Expected { int sink; void *context; CallbackKind kind; };
    const Expected expected[] = {
        {0, context(0x1111), CallbackKind::sendData},  {1, context(0x2222), CallbackKind::sendData},
        {0, context(0x1111), CallbackKind::setParameter}, {1, context(0x2222), CallbackKind::sendData},
        {1, context(0x2222), CallbackKind::setParameter}, {0, context(0x1111), CallbackKind::sendData},
    };
    const auto calls = takeCallbacks();
    ASSERT_EQ(calls.size(), std::size(expected));
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].sink, expected[i].sink);
        EXPECT_EQ(calls[i].context, expected[i].context);
        EXPECT_EQ(calls[i].kind, expected[i].kind);
    }
}

// A host may call into the driver again from inside a callback.
pddll_instance *reentered = nullptr;
int32_t PDDLL_CALLBACK moveFromSetParameter(void *hostContext, const char *name, const char *value) {
    recordSetParameter<0>(hostContext, name, value);
    return driver().movePtz(reentered, 1, 2, 3) == pddll_ok ? 55 : -55;
}

TEST_F(InstanceTest, ACallbackMayCallBackIntoTheSameInstance) {
    reentered = api.init(context(0x7777), 0, 0, &recordSendData<0>, &moveFromSetParameter);
    ASSERT_NE(reentered, nullptr);
    takeCallbacks();
    EXPECT_EQ(api.handleEvent(reentered, "address", "9"), 55);
    const auto calls = takeCallbacks();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, CallbackKind::setParameter);
    EXPECT_EQ(calls[0].value, "5");
    EXPECT_EQ(calls[1].kind, CallbackKind::sendData);
    EXPECT_EQ(calls[1].bytes, "m-  1.  2.  3");
    EXPECT_EQ(calls[1].context, context(0x7777));
    api.release(reentered);
}

TEST_F(InstanceTest, CallsBackSynchronouslyOnTheCallingThread) {
    Instance<> instance(context(0x3333));
    std::thread::id caller;
    bool recordedBeforeReturn = false;
    std::thread other([&] {
        caller = std::this_thread::get_id();
        api.execute(instance.handle(), pddll_cmdAux, 4);
        recordedBeforeReturn = takeCallbacks().size() == 1;
        api.movePtz(instance.handle(), 0, 0, 0);
        api.handleEvent(instance.handle(), "address", "7");
        api.handleEvent(instance.handle(), "other", "");
    });
    other.join();
    EXPECT_TRUE(recordedBeforeReturn) << "the callback must have run before execute returned";
    const auto calls = takeCallbacks();
    ASSERT_EQ(calls.size(), 3u);
    for (const auto &call : calls) {
        EXPECT_EQ(call.thread, caller);
        EXPECT_NE(call.thread, std::this_thread::get_id());
    }
}

}  // namespace
}  // namespace pddll::test
