// Many host threads at once: command calls on shared instances and on
// instances of their own, while other threads open and release instances and
// read the descriptors. Every callback must carry its own instance's
// context, run on the calling thread and hold the right bytes.
#include "host_fixture.h"
#include "printf_reference.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace pddll::test {
namespace {

// What the last callback on this thread received. Thread-local: a callback
// made on any other thread than the caller's would not show here.
struct LastCallback {
    int calls = 0;
    void *context = nullptr;
    int32_t count = 0;
    char bytes[64] = {};
    char value[8] = {};
};
thread_local LastCallback last;

int32_t PDDLL_CALLBACK lastSendData(void *context, const char *bytes, int32_t count) {
    ++last.calls;
    last.context = context;
    last.count = count;
    if (count > 0 && count <= static_cast<int32_t>(sizeof last.bytes)) std::memcpy(last.bytes, bytes, static_cast<size_t>(count));
    return 11;
}
int32_t PDDLL_CALLBACK lastSetParameter(void *context, const char *, const char *value) {
    ++last.calls;
    last.context = context;
    std::snprintf(last.value, sizeof last.value, "%s", value);
    return 22;
}

pddll_instance *openCounted(void *hostContext) {
    return driver().init(hostContext, 0, 0, &lastSendData, &lastSetParameter);
}

struct Tally {
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> mismatches{0};
};

// One command call and the check of its one callback.
void callAndCheck(pddll_instance *instance, void *hostContext, uint32_t seed, Tally &tally) {
    const DriverApi &api = driver();
    const int before = last.calls;
    std::string expected;  // the bytes of the one sendData, if one is due
    bool ok = true;
    const auto argument = static_cast<int32_t>(seed % 2001) - 1000;
    switch (seed % 3) {
        case 0: {
            const int32_t command = pddll_cmdGotoPreset + static_cast<int32_t>((seed >> 8) % 3);
            ok = api.execute(instance, command, argument) == (argument == 2 ? pddll_errRefused : pddll_ok);
            if (argument != 2) expected = reference::executeBytes(command, argument);
            break;
        }
        case 1: {
            const auto zoom = static_cast<int32_t>(seed);
            ok = api.movePtz(instance, argument, -argument, zoom) == pddll_ok;
            expected = reference::moveBytes(argument, -argument, zoom);
            break;
        }
        default:
            ok = api.handleEvent(instance, "address", argument > 5 ? "9" : "0") == 22;
            ok = ok && std::strcmp(last.value, argument > 5 ? "5" : "1") == 0;
            break;
    }
    const int callbacks = last.calls - before;
    ok = ok && callbacks == (expected.empty() && seed % 3 == 0 ? 0 : 1);
    if (callbacks == 1) ok = ok && last.context == hostContext;
    if (!expected.empty()) {
        ok = ok && last.count == static_cast<int32_t>(expected.size()) &&
             std::memcmp(last.bytes, expected.data(), expected.size()) == 0;
    }
    tally.calls++;
    if (!ok) tally.mismatches++;
}

TEST(ConcurrencyTest, CallbacksStayWithTheirInstanceAndThreadUnderLoad) {
    // Long enough for the threads to overlap many times over, whatever the
    // machine's speed or a sanitizer's slowdown.
    const int kWorkers = 8, kChurners = 2, kMinRounds = 1000;
    const auto kDuration = std::chrono::seconds(2);
    const auto start = std::chrono::steady_clock::now();
    std::atomic<uint64_t> rounds{0};
    Tally tally;
    std::atomic<uint64_t> opened{0}, descriptorMismatches{0};
    void *const sharedContext = context(0x5A5A);
    pddll_instance *shared = openCounted(sharedContext);
    ASSERT_NE(shared, nullptr);
    std::atomic<bool> stop{false};

    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
        threads.emplace_back([&, w] {
            void *const own = context(0x10000 + static_cast<uintptr_t>(w));
            pddll_instance *instance = openCounted(own);
            uint32_t seed = 2166136261u ^ static_cast<uint32_t>(w);
            for (int i = 0; i < kMinRounds || std::chrono::steady_clock::now() - start < kDuration; ++i) {
                seed = seed * 1664525u + 1013904223u;
                callAndCheck(instance, own, seed, tally);
                callAndCheck(shared, sharedContext, seed >> 3, tally);
                rounds++;
            }
            driver().release(instance);
        });
    }
    const auto *models = driver().getModelList();
    const char *caps = driver().getCapabilities();
    for (int c = 0; c < kChurners; ++c) {
        threads.emplace_back([&, c] {
            while (!stop) {
                void *const own = context(0x20000 + static_cast<uintptr_t>(c));
                pddll_instance *instance = openCounted(own);
                const bool sentInit = last.context == own && last.count == 8 && std::memcmp(last.bytes, "init1234", 8) == 0;
                driver().release(instance);
                int32_t size = 0;
                if (!sentInit || driver().getModelList() != models || driver().getCapabilities() != caps ||
                    driver().getIcon(0, 0, &size) == nullptr || size != 143) {
                    descriptorMismatches++;
                }
                opened++;
            }
        });
    }
    for (int w = 0; w < kWorkers; ++w) threads[static_cast<size_t>(w)].join();
    stop = true;
    for (size_t t = kWorkers; t < threads.size(); ++t) threads[t].join();
    driver().release(shared);

    std::printf("%d worker threads: %llu command calls, %llu mismatches; %d churning threads: %llu instances "
                "opened and released, %llu mismatches\n",
                kWorkers, static_cast<unsigned long long>(tally.calls.load()),
                static_cast<unsigned long long>(tally.mismatches.load()), kChurners,
                static_cast<unsigned long long>(opened.load()),
                static_cast<unsigned long long>(descriptorMismatches.load()));
    EXPECT_EQ(tally.calls.load(), rounds.load() * 2);
    EXPECT_GE(rounds.load(), uint64_t{kWorkers} * kMinRounds);
    EXPECT_EQ(tally.mismatches.load(), 0u);
    EXPECT_GT(opened.load(), 0u);
    EXPECT_EQ(descriptorMismatches.load(), 0u);
}

}  // namespace
}  // namespace pddll::test
