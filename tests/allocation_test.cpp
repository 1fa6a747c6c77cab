// What the driver takes from the heap, seen from the host's side. The test
// host puts itself between the loaded driver and the C heap, so the driver's
// allocations are counted and can be made to fail:
//  - on Linux this executable defines malloc and free (glibc lets a program
//    replace them), and exports them, so the driver binds to these;
//  - on Windows it rewrites the driver's import slots for msvcrt's malloc
//    and free, as the DLL takes them from there.
#include "host_fixture.h"

#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {
// Only allocations on a thread that armed the counter are counted, so
// GoogleTest's own bookkeeping cannot disturb a figure.
thread_local bool counting = false;
thread_local bool failing = false;
thread_local int allocations = 0;
thread_local int deallocations = 0;

bool refuse() {
    if (!counting) return false;
    if (failing) return true;
    ++allocations;
    return false;
}
void noteFree(void *pointer) {
    if (counting && pointer != nullptr) ++deallocations;
}
}  // namespace

#if defined(_WIN32)
namespace {
void *(__cdecl *realMalloc)(size_t) = nullptr;
void(__cdecl *realFree)(void *) = nullptr;
void *__cdecl hookedMalloc(size_t size) { return refuse() ? nullptr : realMalloc(size); }
void __cdecl hookedFree(void *pointer) {
    noteFree(pointer);
    realFree(pointer);
}

// The import slot through which `module` calls `function` of `dll`.
void **importSlot(HMODULE module, const char *dll, const char *function) {
    auto *base = reinterpret_cast<BYTE *>(module);
    auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + reinterpret_cast<IMAGE_DOS_HEADER *>(base)->e_lfanew);
    const auto &directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto *import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + directory.VirtualAddress);
         import->Name != 0; ++import) {
        if (_stricmp(reinterpret_cast<char *>(base + import->Name), dll) != 0) continue;
        auto *names = reinterpret_cast<IMAGE_THUNK_DATA *>(base + import->OriginalFirstThunk);
        auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + import->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            auto *byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<char *>(byName->Name), function) == 0) {
                return reinterpret_cast<void **>(&slots->u1.Function);
            }
        }
    }
    return nullptr;
}

template <typename Fn>
void hook(HMODULE module, const char *function, Fn replacement, Fn &original) {
    void **slot = importSlot(module, "msvcrt.dll", function);
    ASSERT_NE(slot, nullptr) << "the driver does not import " << function << " from msvcrt.dll";
    DWORD protection;
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection);
    original = reinterpret_cast<Fn>(*slot);
    *slot = reinterpret_cast<void *>(replacement);
    VirtualProtect(slot, sizeof *slot, protection, &protection);
}

void interposeHeap() {
    static bool done = false;
    if (done) return;
    done = true;
    HMODULE module = GetModuleHandleA(PDDLL_DRIVER_FILE);
    ASSERT_NE(module, nullptr);
    hook(module, "malloc", &hookedMalloc, realMalloc);
    hook(module, "free", &hookedFree, realFree);
}
}  // namespace
#else
extern "C" {
void *__libc_malloc(size_t);
void __libc_free(void *);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);

void *malloc(size_t size) { return refuse() ? nullptr : __libc_malloc(size); }
void *calloc(size_t count, size_t size) { return refuse() ? nullptr : __libc_calloc(count, size); }
void *realloc(void *pointer, size_t size) { return refuse() ? nullptr : __libc_realloc(pointer, size); }
void free(void *pointer) {
    noteFree(pointer);
    __libc_free(pointer);
}
}
namespace {
void interposeHeap() {}  // done by the definitions above
}  // namespace
#endif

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
    void SetUp() override {
        HostTest::SetUp();
        interposeHeap();
    }
    // What `calls` allocates and frees, on this thread only.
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
    const int32_t commands[] = {pddll_cmdGotoPreset, pddll_cmdStorePreset, pddll_cmdAux, 105};
    EXPECT_EQ(heapUse([&] {
                  int32_t size = 0;
                  for (int32_t command : commands) {
                      for (int32_t argument : {5, 2, INT32_MIN, INT32_MAX}) api.execute(handle, command, argument);
                  }
                  api.movePtz(handle, INT32_MIN, 0, INT32_MAX);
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
