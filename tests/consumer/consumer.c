/* A host written in C: loads the driver by path, opens an instance and
 * checks the bytes it sends. Built against the installed package, and in the
 * source tree too (as c_host_test), where it proves the interface header
 * compiles as C.
 *   consumer [DRIVER]   default: the path the pddll package gives */
#include <pddll.h>

#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#define RESOLVE(fn, type, library, name) \
    (fn = (type)(void (*)(void))GetProcAddress((HMODULE)(library), name))
#else
#include <dlfcn.h>
#define RESOLVE(fn, type, library, name) (*(void **)&(fn) = dlsym(library, name))
#endif

static char sent[16];
static int32_t sentCount;
static void *sentContext;

static int32_t PDDLL_CALLBACK onSendData(void *hostContext, const char *bytes, int32_t count) {
    sentContext = hostContext;
    sentCount = count;
    if (count > 0 && count <= (int32_t)sizeof sent) memcpy(sent, bytes, (size_t)count);
    return 0;
}

static int32_t PDDLL_CALLBACK onSetParameter(void *hostContext, const char *name, const char *value) {
    (void)hostContext; (void)name; (void)value;
    return 0;
}

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : PDDLL_DRIVER_PATH;
    void *library;
    pddll_initFn init;
    pddll_executeFn execute;
    pddll_releaseFn release;
    pddll_instance *instance;
    int hostContext = 0;
    int32_t gotoResult, storeResult;
    char gotoBytes[9];
#if defined(_WIN32)
    library = (void *)LoadLibraryA(path);
#else
    library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
    if (library == NULL) { fprintf(stderr, "consumer: cannot load %s\n", path); return 1; }
    RESOLVE(init, pddll_initFn, library, "pddll_init");
    RESOLVE(execute, pddll_executeFn, library, "pddll_execute");
    RESOLVE(release, pddll_releaseFn, library, "pddll_release");
    if (!init || !execute || !release) { fprintf(stderr, "consumer: %s lacks an export\n", path); return 1; }

    instance = init(&hostContext, 0, 0, onSendData, onSetParameter);
    if (instance == NULL || sentCount != 8 || memcmp(sent, "init1234", 8) != 0 || sentContext != &hostContext) {
        fprintf(stderr, "consumer: opening did not send init1234 with the host's context\n");
        return 1;
    }
    gotoResult = execute(instance, pddll_cmdGotoPreset, 5);
    memcpy(gotoBytes, sent, sizeof gotoBytes);
    sentContext = NULL;
    storeResult = execute(instance, pddll_cmdStorePreset, 22);
    release(instance);
    if (gotoResult != pddll_ok || memcmp(gotoBytes, "goto-  5", 9) != 0 || storeResult != pddll_ok ||
        sentCount != 9 || memcmp(sent, "sto-- 22", 9) != 0 || sentContext != &hostContext) {
        fprintf(stderr, "consumer: goto 5 gave %d, store 22 gave %d and %d bytes\n", (int)gotoResult,
                (int)storeResult, (int)sentCount);
        return 1;
    }
    printf("consumer: %s sent \"goto-  5\" and \"sto-- 22\", each with its zero byte\n", path);
    return 0;
}
