/* Loads the installed driver by path and checks the bytes of one command.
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

static int32_t PDDLL_CALLBACK onSendData(void *hostContext, const char *bytes, int32_t count) {
    (void)hostContext;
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
    int32_t result;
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

    instance = init(NULL, 0, 0, onSendData, onSetParameter);
    result = execute(instance, pddll_cmdStorePreset, 22);
    release(instance);
    if (result != pddll_ok || sentCount != 9 || memcmp(sent, "sto-- 22", 9) != 0) {
        fprintf(stderr, "consumer: store 22 gave result %d and %d bytes\n", (int)result, (int)sentCount);
        return 1;
    }
    printf("consumer: %s sent \"sto-- 22\" and its zero byte\n", path);
    return 0;
}
