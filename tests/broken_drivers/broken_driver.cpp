// A small driver of the interface with one deliberate fault, chosen when it
// is compiled: -DBROKEN_<FAULT> (see the list in tests/CMakeLists.txt).
// ptzhost's tests check that info, run and check name the fault and survive
// it. Without a fault macro it is a sound driver. Drivers whose fault is not
// in the icon take the icon from driver/icon.cpp. Built for 32-bit Windows
// too, with the faults that exist there.

// Exports of the wrong convention: stdcall, under plain names
// (BROKEN_STDCALL_EXPORTS) or under the names gcc decorates them with
// (BROKEN_DECORATED). The header's own cdecl declarations are renamed out of
// the way, so that the definitions below declare them afresh; the build
// names driver/icon.cpp's cdecl pddll_getIcon cdecl_pddll_getIcon for them.
#if defined(BROKEN_STDCALL_EXPORTS) || defined(BROKEN_DECORATED)
#define BROKEN_CONVENTION
#undef pddll_getIcon
#define pddll_getModelList header_pddll_getModelList
#define pddll_getCapabilities header_pddll_getCapabilities
#define pddll_getIcon header_pddll_getIcon
#define pddll_init header_pddll_init
#define pddll_release header_pddll_release
#define pddll_execute header_pddll_execute
#define pddll_movePtz header_pddll_movePtz
#define pddll_handleEvent header_pddll_handleEvent
#include "pddll.h"
#undef pddll_getModelList
#undef pddll_getCapabilities
#undef pddll_getIcon
#undef pddll_init
#undef pddll_release
#undef pddll_execute
#undef pddll_movePtz
#undef pddll_handleEvent
#undef PDDLL_CALL
#define PDDLL_CALL __stdcall
#else
#include "pddll.h"
#endif

// pddll_movePtz returns with EBX changed (BROKEN_CLOBBERS_REGISTER): the
// sound body below takes another name, and a stub of assembly that calls it
// takes the export's.
#if defined(BROKEN_CLOBBERS_REGISTER)
#if !defined(_WIN32) || !defined(__i386__)
#error "this fault is 32-bit Windows' only"
#endif
#define pddll_movePtz sound_pddll_movePtz
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#if defined(BROKEN_FORKS) || defined(BROKEN_STOPS)
#error "this fault is POSIX's only"
#endif
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

struct pddll_instance {
    void *hostContext;
    pddll_sendDataCallback sendData;
    pddll_setParameterCallback setParameter;
};

namespace {

[[noreturn, maybe_unused]] void hang() {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

[[maybe_unused]] void crash(int value) {
    // An unmapped address that is not null: the compiler may drop a store
    // through null as undefined, but must make this one.
    volatile uintptr_t unmapped = 8;
    *reinterpret_cast<volatile int *>(unmapped) = value;
}

#if defined(BROKEN_STACK_OVERFLOW)
// Recurses until the stack is gone (far sooner than the bound); the volatile
// frame keeps it a recursion.
int32_t overflow(int32_t depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth == INT32_MAX) return frame[0];
    return overflow(depth + 1) + frame[0];
}
#endif

#if defined(BROKEN_ESCAPES)
// Terminal escape sequences, raw in a name and as character references in
// the document (which reach a host decoded).
const char *const kModels[] = {"\x1b[2J\x1b[HCleared", nullptr};
const char kCapabilities[] =
    "<caps><presetRange>1-3</presetRange><aux name='&#27;[2JLoop' index='1'></aux>"
    "<parameter name='address'>&#27;[31m1</parameter>"
    "<element id='1' label='&#27;]0;title&#7;' type='button' pos='0,0'></element></caps>";
#elif defined(BROKEN_REFUSED_PRESETS)
// Advertises twice the presets it accepts (see pddll_execute).
const char kCapabilities[] =
    "<caps><presetRange>1-128</presetRange><aux name='A' index='1'></aux>"
    "<parameter name='address'>1</parameter></caps>";
#elif defined(BROKEN_CORRECTED_DEFAULT)
// A default of its own parameter that pddll_handleEvent corrects to 1.
const char kCapabilities[] =
    "<caps><presetRange>1-3</presetRange><aux name='A' index='1'></aux>"
    "<parameter name='address'>0</parameter></caps>";
#else
const char kCapabilities[] =
    "<caps><presetRange>1-3</presetRange><aux name='A' index='1'></aux>"
    "<parameter name='address'>1</parameter></caps>";
#endif

#if defined(BROKEN_UNTERMINATED_NAME)
// A name with no zero byte within any bound a host should read to.
char kLongName[4096];
const char *const kModels[] = {kLongName, nullptr};
#elif defined(BROKEN_UNENDED_MODEL_LIST)
const char *kModels[100];  // filled below: no null entry
#elif defined(BROKEN_BAD_MODEL_POINTER)
const char *const kModels[] = {"Good", reinterpret_cast<const char *>(16), nullptr};
#elif !defined(BROKEN_ESCAPES)
const char *const kModels[] = {"Broken", nullptr};
#endif

#if defined(BROKEN_UNTERMINATED_DOCUMENT)
char kHugeDocument[200 * 1024];  // filled with markup and no zero byte
#endif

#if defined(BROKEN_ICON_WRITES_BESIDE) || defined(BROKEN_ICON_BAD_CRC) || defined(BROKEN_ICON_NOT_16)
// A 1x1 grey PNG; the fault variants alter it below.
unsigned char kIcon[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x3A, 0x7E, 0x9B, 0x55, 0x00,
    0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78, 0xDA, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01,
    0xE5, 0x27, 0xDE, 0xFC, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
#endif

#if defined(BROKEN_CDECL_CALLBACKS)
// The callbacks called through pointers of the wrong convention: each call
// site removes the arguments that the stdcall callback has removed already.
using CdeclSendData = int32_t (*)(void *, const char *, int32_t);
using CdeclSetParameter = int32_t (*)(void *, const char *, const char *);
template <typename To, typename From>
To asCdecl(From callback) {
    return reinterpret_cast<To>(reinterpret_cast<void (*)()>(callback));
}
#endif

int32_t send(pddll_instance *instance, const char *text, int32_t length) {
#if defined(BROKEN_CDECL_CALLBACKS)
    return asCdecl<CdeclSendData>(instance->sendData)(instance->hostContext, text, length);
#elif defined(BROKEN_FOREIGN_THREAD)
    // Synchronous, but from a thread the host did not call on.
    int32_t result = 0;
    std::thread([&] { result = instance->sendData(instance->hostContext, text, length); }).join();
    return result;
#else
    return instance->sendData(instance->hostContext, text, length);
#endif
}

int32_t send(pddll_instance *instance, const char *text) {
    return send(instance, text, static_cast<int32_t>(std::strlen(text)));
}

#if defined(BROKEN_FORKS)
// Notes this process's pid where the test can find it, says so on `noted`,
// then lingers.
[[noreturn]] void linger(int noted) {
    if (const char *file = std::getenv("BROKEN_PID_FILE")) {
        if (FILE *f = std::fopen(file, "a")) {
            std::fprintf(f, "%d\n", static_cast<int>(getpid()));
            std::fclose(f);
        }
    }
    const char byte = 1;
    (void)!write(noted, &byte, 1);
    close(noted);
    sleep(60);
    _exit(0);
}

// A child in the driver's process group and a grandchild that leaves it;
// back once both have noted their pids, so that the host cannot end them
// before they could (the test counts the pids).
void leaveProcessesBehind() {
    int noted[2];
    if (pipe(noted) != 0) return;
    if (fork() == 0) {
        close(noted[0]);
        if (fork() == 0) {
            setsid();
            linger(noted[1]);
        }
        linger(noted[1]);
    }
    close(noted[1]);
    char byte;
    for (int seen = 0; seen < 2;) {
        const ssize_t n = read(noted[0], &byte, 1);
        if (n == 1) {
            ++seen;
        } else if (n == 0 || errno != EINTR) {
            break;  // a fork failed, or a child died
        }
    }
    close(noted[0]);
}
#endif

// Runs when the library is loaded, before any export is called.
__attribute__((constructor)) void onLoad() {
#if defined(BROKEN_CRASH_AT_LOAD)
    crash(1);
#elif defined(BROKEN_HANG_AT_LOAD)
    hang();
#elif defined(BROKEN_UNTERMINATED_NAME)
    std::memset(kLongName, 'N', sizeof kLongName);
#elif defined(BROKEN_UNENDED_MODEL_LIST)
    for (auto &entry : kModels) entry = "M";
#elif defined(BROKEN_UNTERMINATED_DOCUMENT)
    const char head[] = "<caps><presetRange>1-3</presetRange><aux name='A' index='1'></aux>";
    std::memset(kHugeDocument, ' ', sizeof kHugeDocument);
    std::memcpy(kHugeDocument, head, sizeof head - 1);
#elif defined(BROKEN_ICON_BAD_CRC)
    kIcon[sizeof kIcon - 1] ^= 0xFF;  // the CRC of IEND, after the image data
#endif
}

}  // namespace

extern "C" {

PDDLL_EXPORT const char *const *PDDLL_CALL pddll_getModelList(void) {
#if defined(BROKEN_PRINTS)
    std::printf("hello from the driver\n");
    std::fflush(stdout);
#endif
    return kModels;
}

PDDLL_EXPORT const char *PDDLL_CALL pddll_getCapabilities(void) {
#if defined(BROKEN_MOVING_DESCRIPTOR)
    // Hands out a fresh copy every other call.
    static int calls = 0;
    static char kCapabilitiesCopy[sizeof kCapabilities];
    if (++calls % 2 == 0) {
        std::memcpy(kCapabilitiesCopy, kCapabilities, sizeof kCapabilities);
        return kCapabilitiesCopy;
    }
#elif defined(BROKEN_UNTERMINATED_DOCUMENT)
    return kHugeDocument;
#endif
    return kCapabilities;
}

#if defined(BROKEN_CONVENTION)
const unsigned char *cdecl_pddll_getIcon(intptr_t notRead1, intptr_t notRead2, int32_t *size);
PDDLL_EXPORT const unsigned char *PDDLL_CALL pddll_getIcon(intptr_t notRead1, intptr_t notRead2, int32_t *size) {
    return cdecl_pddll_getIcon(notRead1, notRead2, size);
}
#endif

#if defined(BROKEN_ICON_WRITES_BESIDE) || defined(BROKEN_ICON_BAD_CRC) || defined(BROKEN_ICON_NOT_16)
PDDLL_EXPORT const unsigned char *PDDLL_CALL pddll_getIcon(intptr_t, intptr_t, int32_t *size) {
#if defined(BROKEN_ICON_WRITES_BESIDE)
    // As if the size were 64 bits wide.
    const int64_t wide = sizeof kIcon;
    std::memcpy(size, &wide, sizeof wide);
#else
    *size = sizeof kIcon;
#endif
    return kIcon;
}
#endif

PDDLL_EXPORT pddll_instance *PDDLL_CALL pddll_init(void *hostContext, intptr_t, intptr_t,
                                                   pddll_sendDataCallback sendData,
                                                   pddll_setParameterCallback setParameter) {
    auto *instance = new pddll_instance{hostContext, sendData, setParameter};
#if defined(BROKEN_BAD_COUNT)
    send(instance, "hello", -1);
#else
    send(instance, "hello");
#endif
#if defined(BROKEN_SENDS_TWICE)
    send(instance, "hello");
#elif defined(BROKEN_PRINTS)
    std::fprintf(stderr, "\x1b[31mopened\x1b[0m\n");
#elif defined(BROKEN_UNFLUSHED_PRINTF)
    // Its only output, and never flushed: the text waits in the C runtime's
    // buffer for the process to end.
    std::printf("opened\n");
#elif defined(BROKEN_FORKS)
    leaveProcessesBehind();
#elif defined(BROKEN_LATE_FLOOD)
    // Calls back from a thread of its own, for ever, during calls and between them.
    std::thread([sendData = instance->sendData, context = instance->hostContext] {
        for (;;) sendData(context, "late", 4);
    }).detach();
#endif
    return instance;
}

PDDLL_EXPORT void PDDLL_CALL pddll_release(pddll_instance *instance) { delete instance; }

#if !defined(BROKEN_DATA_EXPORT)
PDDLL_EXPORT int32_t PDDLL_CALL pddll_execute(pddll_instance *instance, int32_t command, int32_t argument) {
    if (command < pddll_cmdGotoPreset || command > pddll_cmdAux) return pddll_errBadCommand;
#if defined(BROKEN_CRASHES)
    if (argument >= 0) crash(argument);
#elif defined(BROKEN_EXITS_IN_CALL)
    std::exit(0);
#elif defined(BROKEN_STOPS)
    raise(SIGSTOP);
#elif defined(BROKEN_DIVIDES_BY_ZERO)
    volatile int32_t zero = 0;
    return argument / zero;
#elif defined(BROKEN_STACK_OVERFLOW)
    return overflow(argument);
#elif defined(BROKEN_NULL_BYTES)
    send(instance, nullptr, 9);
    return pddll_ok;
#elif defined(BROKEN_REFUSED_PRESETS)
    if (command != pddll_cmdAux && argument > 64) return pddll_errRefused;
#elif defined(BROKEN_REFUSED_AUX)
    if (command == pddll_cmdAux && argument == 1) return pddll_errRefused;  // the one it advertises
#elif defined(BROKEN_SET_PARAMETER_IN_EXECUTE)
    // Asks for a parameter where only pddll_handleEvent may, then sends as usual.
    instance->setParameter(instance->hostContext, "address", "5");
#elif defined(BROKEN_EXECUTE_SHARED_STATE)
    // The call's instance kept in a global, as if one pddll_execute ran at
    // a time: one that overlaps this one sends for the other's instance. It
    // waits a little for a second call to come in (none does when the calls
    // come one at a time).
    static std::atomic<pddll_instance *> current{nullptr};
    static std::atomic<int> inFlight{0};
    current = instance;
    ++inFlight;
    for (int i = 0; i < 200 && inFlight.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    instance = current.load();
    --inFlight;
#endif
    char text[32];
    std::snprintf(text, sizeof text, "c%d:%d", static_cast<int>(command), static_cast<int>(argument));
    send(instance, text);
    return pddll_ok;
}
#endif

PDDLL_EXPORT int32_t PDDLL_CALL pddll_movePtz(pddll_instance *instance, int32_t pan, int32_t tilt, int32_t zoom) {
#if defined(BROKEN_HANGS)
    hang();
#elif defined(BROKEN_THREAD_EXIT_IN_CALL) && defined(_WIN32)
    ExitThread(0);
#elif defined(BROKEN_THREAD_EXIT_IN_CALL)
    pthread_exit(nullptr);
#elif defined(BROKEN_UNREADABLE_BYTES)
    send(instance, reinterpret_cast<const char *>(16), 13);
    return pddll_ok;
#elif defined(BROKEN_LATE_CALLBACK)
    // Answers once the call has returned, from a thread of its own.
    std::thread([sendData = instance->sendData, context = instance->hostContext] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sendData(context, "late", 4);
    }).detach();
    return pddll_ok;
#endif
#if defined(BROKEN_MOVE_EXTREMES)
    if (pan == INT32_MIN) crash(pan);  // as a driver that negates it into a table index might
#elif defined(BROKEN_SHARED_STATE)
    // The instance kept in a global for the call, as if one call ran at a
    // time: a call that overlaps this one sends for the other's instance.
    // It waits a little for a second call to come in (none does when the
    // calls come one at a time).
    static std::atomic<pddll_instance *> active{nullptr};
    static std::atomic<int> inFlight{0};
    active = instance;
    ++inFlight;
    for (int i = 0; i < 200 && inFlight.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    instance = active.load();
    --inFlight;
#endif
    char text[48];
    const int length = std::snprintf(text, sizeof text, "m%d,%d,%d", static_cast<int>(pan), static_cast<int>(tilt),
                                     static_cast<int>(zoom));
    send(instance, text);
#if defined(BROKEN_MOVE_RESULT)
    return length;  // the count sent, where the header has pddll_ok
#else
    (void)length;
    return pddll_ok;
#endif
}

PDDLL_EXPORT int32_t PDDLL_CALL pddll_handleEvent(pddll_instance *instance, const char *name, const char *value) {
    if (name != nullptr && std::strcmp(name, "address") == 0 && value != nullptr && std::strcmp(value, "1") != 0) {
#if defined(BROKEN_SET_PARAMETER_COPY)
        char copy[16];
        std::snprintf(copy, sizeof copy, "%s", name);  // not the host's own text
        return instance->setParameter(instance->hostContext, copy, "1");
#elif defined(BROKEN_SET_PARAMETER_NULL_VALUE)
        return instance->setParameter(instance->hostContext, name, nullptr);
#elif defined(BROKEN_CDECL_CALLBACKS)
        return asCdecl<CdeclSetParameter>(instance->setParameter)(instance->hostContext, name, "1");
#else
        return instance->setParameter(instance->hostContext, name, "1");
#endif
    }
    return send(instance, "e");
}

#if defined(BROKEN_EXTRA_EXPORTS)
// Helpers of the driver's own, exported beside the eight by its .def file.
int32_t pddll_version(void) { return 1; }
int32_t DriverSelfTest(void) { return 0; }
#endif

}  // extern "C"

#if defined(BROKEN_CLOBBERS_REGISTER)
// The export: the four arguments passed on to the sound body, then EBX
// changed on the way out, where the caller expects its own value back.
#undef pddll_movePtz
extern "C" __attribute__((naked)) int32_t pddll_movePtz(pddll_instance *, int32_t, int32_t, int32_t) {
    asm("pushl 16(%esp)\n"
        "pushl 16(%esp)\n"
        "pushl 16(%esp)\n"
        "pushl 16(%esp)\n"
        "call _sound_pddll_movePtz\n"
        "addl $16, %esp\n"
        "movl $0x0BADF00D, %ebx\n"
        "ret\n");
}
#endif
