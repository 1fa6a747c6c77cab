// The calling conventions on 32-bit Windows, checked at the machine level:
// every export is called through a thunk that pushes the arguments as a
// cdecl caller does and compares the stack pointer and the callee-saved
// registers after the call; the callbacks the driver calls are genuinely
// stdcall. Any mismatch moves the stack or breaks a register, and fails here.
#include "observe/convention_thunk.h"  // the thunk ptzhost's probe calls through
#include "host_fixture.h"

#include <cstdint>
#include <cstring>

namespace pddll::test {
namespace {

// Light callbacks (no recording: a million calls stay cheap) that check what
// they are handed. Declared stdcall here in so many words, not through the
// header's macro, and pinned to the header's callback types: a header whose
// callback types were not stdcall could not compile this.
void *const kContext = context(0xC0DE);
uint32_t sendDataCalls = 0, setParameterCalls = 0, badArguments = 0;

int32_t __stdcall checkSendData(void *hostContext, const char *bytes, int32_t count) {
    if (hostContext != kContext || bytes == nullptr || count < 5 || count > 37) ++badArguments;
    return static_cast<int32_t>(++sendDataCalls);
}
int32_t __stdcall checkSetParameter(void *hostContext, const char *name, const char *value) {
    if (hostContext != kContext || std::strcmp(name, "address") != 0 || value[1] != '\0') ++badArguments;
    return static_cast<int32_t>(++setParameterCalls);
}
static_assert(std::is_same_v<decltype(&checkSendData), pddll_sendDataCallback>);
static_assert(std::is_same_v<decltype(&checkSetParameter), pddll_setParameterCallback>);

template <typename Fn>
const void *address(Fn fn) {
    return reinterpret_cast<const void *>(fn);
}
template <typename T>
uint32_t word(T value) {
    if constexpr (std::is_pointer_v<T>) return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
    else return static_cast<uint32_t>(value);
}

// Calls `fn` with `args` as cdecl and expects it to keep the stack and the
// callee-saved registers; returns its result.
template <typename Fn, typename... Args>
uint32_t call(Fn fn, Args... args) {
    const uint32_t words[] = {word(args)..., 0};
    ProbeCallState state{};
    probeCall(address(fn), words, sizeof...(Args), &state);
    EXPECT_EQ(state.stackMoved, 0) << "the callee moved the stack pointer: not cdecl";
    EXPECT_EQ(state.clobbered, 0u) << "the callee changed a callee-saved register";
    return state.result;
}

class ConventionTest : public HostTest {};

TEST_F(ConventionTest, TheThunkSeesAStdcallCalleeMoveTheStack) {
    // The instrument itself: a stdcall function removes its three arguments.
    const uint32_t words[] = {word(kContext), word("event"), 5};
    ProbeCallState state{};
    probeCall(address(&checkSendData), words, 3, &state);
    EXPECT_EQ(state.stackMoved, 12);
    EXPECT_EQ(state.clobbered, 0u);
}

TEST_F(ConventionTest, EveryExportIsCdeclAndEveryCallbackStdcallOverManyCalls) {
    int32_t size = 0;
    EXPECT_EQ(call(api.getModelList), word(api.getModelList()));
    EXPECT_EQ(call(api.getCapabilities), word(api.getCapabilities()));
    EXPECT_EQ(call(api.getIcon, 1, 2, &size), word(api.getIcon(0, 0, &size)));
    EXPECT_EQ(size, 143);

    sendDataCalls = setParameterCalls = badArguments = 0;
    auto *instance = reinterpret_cast<pddll_instance *>(
        call(api.init, kContext, 7, 0, &checkSendData, &checkSetParameter));
    ASSERT_NE(instance, nullptr);

    // Varied arguments, so that no single lucky value hides a fault.
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    const char *values[] = {"0", "3", "9", "  -7", "4294967299", ""};
    const int kCalls = 100000;
    int failures = 0;
    for (int i = 0; i < kCalls && failures == 0; ++i) {
        const int32_t command = 102 + static_cast<int32_t>(next() % 4);  // 105 is refused
        const int32_t argument = static_cast<int32_t>(next());
        const int32_t expected = command == 105 ? pddll_errBadCommand : argument == 2 ? pddll_errRefused : pddll_ok;
        if (static_cast<int32_t>(call(api.execute, instance, command, argument)) != expected) ++failures;
        if (call(api.movePtz, instance, next(), next() % 2000, next()) != 0) ++failures;
        const char *name = (next() & 1) != 0 ? "address" : "Acceleration";
        call(api.handleEvent, instance, name, values[next() % std::size(values)]);
        if (::testing::Test::HasFailure()) ++failures;
    }
    EXPECT_EQ(failures, 0);
    call(api.release, instance);
    EXPECT_EQ(badArguments, 0u);
    EXPECT_GE(sendDataCalls, static_cast<uint32_t>(kCalls));  // the callbacks really ran
    EXPECT_GT(setParameterCalls, 0u);
}

}  // namespace
}  // namespace pddll::test
