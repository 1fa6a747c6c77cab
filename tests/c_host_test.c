/* A host written in C: the interface header compiles as C, and a C program
 * can load the driver by path and drive an instance through it. */
#include "pddll.h"

#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

static char sent[64];
static int32_t sentCount = -1;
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

/* dlsym gives an object pointer; POSIX has it read as a function pointer. */
#if defined(_WIN32)
#define RESOLVE(fn, type, library, name) \
    (fn = (type)(void (*)(void))GetProcAddress((HMODULE)(library), name))
#else
#define RESOLVE(fn, type, library, name) (*(void **)&(fn) = dlsym(library, name))
#endif

int main(int argc, char **argv) {
    char path[4096];
    const char *slash;
    void *library;
    pddll_initFn init;
    pddll_executeFn execute;
    pddll_releaseFn release;
    pddll_instance *instance;
    int hostContext = 0;
    int32_t result;

    /* The driver lies beside this program. */
    slash = strrchr(argv[0], '/');
    if (slash == NULL) slash = strrchr(argv[0], '\\');
    snprintf(path, sizeof path, "%.*s%s", slash ? (int)(slash - argv[0] + 1) : 0, argv[0], PDDLL_DRIVER_FILE);
    (void)argc;
#if defined(_WIN32)
    library = (void *)LoadLibraryA(path);
#else
    library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
    if (library == NULL) { fprintf(stderr, "cannot load %s\n", path); return 1; }
    RESOLVE(init, pddll_initFn, library, "pddll_init");
    RESOLVE(execute, pddll_executeFn, library, "pddll_execute");
    RESOLVE(release, pddll_releaseFn, library, "pddll_release");
    if (!init || !execute || !release) { fprintf(stderr, "%s lacks an export\n", path); return 1; }

    instance = init(&hostContext, 0, 0, onSendData, onSetParameter);
    if (instance == NULL || sentCount != 8 || memcmp(sent, "init1234", 8) != 0) {
        fprintf(stderr, "opening did not send init1234\n");
        return 1;
    }
    result = execute(instance, pddll_cmdGotoPreset, 5);
    release(instance);
    if (result != pddll_ok || sentCount != 9 || memcmp(sent, "goto-  5", 9) != 0 ||
        sentContext != &hostContext) {
        fprintf(stderr, "goto 5: result %d, %d bytes\n", (int)result, (int)sentCount);
        return 1;
    }
    printf("C host: goto 5 sent 9 bytes\n");
    return 0;
}
