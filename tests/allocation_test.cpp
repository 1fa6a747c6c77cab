// What the driver takes from the heap, seen from the host's side. This test
// host replaces the global allocation functions and exports them, so the
// loaded driver's own allocations come here: they are counted, and can be
// made to fail.
#include "host_fixture.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Only allocations on a thread that armed the counter are counted, so
// GoogleTest's own bookkeeping elsewhere cannot disturb a figure.
thread_local bool counting = false;
thread_local bool failing = false;
thread_local int allocations = 0;
thread_local int deallocations = 0;

void *allocate(std::size_t size) {
    if (counting) {
        if (failing) return nullptr;
        ++allocations;
    }
    return std::malloc(size != 0 ? size : 1);
}
void deallocate(void *pointer) {
    if (counting && pointer != nullptr) ++deallocations;
    std::free(pointer);
}
}  // namespace

void *operator new(std::size_t size) {
    if (void *p = allocate(size)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void operator delete(void *p) noexcept { deallocate(p); }
void operator delete[](void *p) noexcept { deallocate(p); }
void operator delete(void *p, std::size_t) noexcept { deallocate(p); }
void operator delete[](void *p, std::size_t) noexcept { deallocate(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { deallocate(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { deallocate(p); }

namespace pddll::test {
namespace {

// Host callbacks that keep no record, so that every allocation counted is
// the driver's own.
int sendDataCalls = 0;
int setParameterCalls = 0;
int32_t PDDLL_CALLBACK countSendData(void *, const char *, int32_t) { return ++sendDataCalls, 0; }
int32_t PDDLL_CALLBACK countSetParameter(void *, const char *, const char *) {
    return ++setParameterCalls, 0;
}

class AllocationTest : public HostTest {
protected:
    // Counts what `calls` allocates and frees, on this thread only.
    template <typename Calls>
    std::pair<int, int> heapUse(Calls calls) {
        allocations = deallocations = 0;
        counting = true;
        calls();
        counting = false;
        return {allocations, deallocations};
    }
};

TEST_F(AllocationTest, WhenTheHeapIsExhaustedInitReturnsNullAndSendsNothing) {
    failing = true;
    pddll_instance *handle = nullptr;
    heapUse([&] { handle = api.init(context(0xF1), 0, 0, &recordSendData<0>, &recordSetParameter<0>); });
    failing = false;
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(takeCallbacks().empty());
    api.release(handle);
}

TEST_F(AllocationTest, OnlyInitAllocatesOnceAndReleaseFreesIt) {
    pddll_instance *handle = nullptr;
    EXPECT_EQ(heapUse([&] { handle = api.init(context(0xF2), 0, 0, &countSendData, &countSetParameter); }),
              std::make_pair(1, 0));
    ASSERT_NE(handle, nullptr);

    sendDataCalls = setParameterCalls = 0;
    EXPECT_EQ(heapUse([&] {
                  int32_t size = 0;
                  for (int32_t command : {int32_t{pddll_cmdGotoPreset}, int32_t{pddll_cmdStorePreset}, int32_t{pddll_cmdAux}, int32_t{105}}) {
                      for (int32_t argument : {5, 2, -2147483647 - 1, 2147483647}) {
                          api.execute(handle, command, argument);
                      }
                  }
                  api.movePtz(handle, -2147483647 - 1, 0, 2147483647);
                  api.handleEvent(handle, "address", "3");
                  api.handleEvent(handle, "address", "99999999999");
                  api.handleEvent(handle, "Acceleration", "1");
                  api.getModelList();
                  api.getCapabilities();
                  api.getIcon(0, 0, &size);
              }),
              std::make_pair(0, 0))
        << "commands and descriptor reads must not touch the heap";
    EXPECT_EQ(sendDataCalls, 3 * 3 + 1 + 1);  // the calls above did run
    EXPECT_EQ(setParameterCalls, 1);

    EXPECT_EQ(heapUse([&] { api.release(handle); }), std::make_pair(0, 1));
}

}  // namespace
}  // namespace pddll::test
