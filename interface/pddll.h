/*
 * pddll.h -- the PTZ driver interface, as a host sees it.
 *
 * A driver is a shared library (a 32-bit Windows DLL in production, an ELF
 * shared object for development) that turns a host's requests for one
 * pan-tilt-zoom device into the device's own commands, and hands every byte
 * meant for the device to the host through a callback. The driver does no
 * I/O of its own, starts no threads, takes no locks and keeps no state
 * beyond the instances the host opens.
 *
 * This header is the contract every driver of the interface keeps, and
 * nothing else: what one driver sends (its models, its command bytes, the
 * values it refuses) is that driver's own. The example driver's are in
 * driver/README.md; docs/writing-a-driver.md is the author's guide.
 *
 * How a host uses a driver
 *   1. Load the library and resolve the eight exports by their plain,
 *      undecorated names ("pddll_init", ...). The pddll_*Fn types below are
 *      the types to resolve them as. Loading runs none of the driver's logic.
 *   2. Read the descriptors (model list, capabilities document, icon) at any
 *      time, with or without instances open.
 *   3. For each device, pddll_init() with a context value and two callbacks.
 *   4. Call pddll_execute(), pddll_movePtz() and pddll_handleEvent() with the
 *      handle, any number of times, in any order.
 *   5. pddll_release() the handle. Release every instance before unloading.
 *
 * Calling conventions (32-bit Windows; both macros are empty elsewhere)
 *   - Exports are PDDLL_CALL (cdecl): the caller removes the arguments.
 *   - Callbacks are PDDLL_CALLBACK (stdcall, as Windows API callbacks): the
 *     callback removes its own three arguments. A host must declare its
 *     callbacks with PDDLL_CALLBACK; a callback of any other convention
 *     corrupts the stack of the calling thread.
 *
 * Threading
 *   [any-thread]   may be called from any thread, also at the same time as
 *                  other calls, on the same instance or on others.
 *   [caller-thread] callbacks run synchronously on the thread that called the
 *                  export, and the export returns only after the callback has
 *                  returned. The driver does not serialise them: a host that
 *                  calls into one instance from several threads receives
 *                  concurrent callbacks.
 *   The only exception: pddll_release() of an instance must not overlap any
 *   other call on that same instance.
 *
 * Values crossing the boundary
 *   Integers are 32-bit signed (int32_t); texts are zero-terminated byte
 *   strings; "word-sized" values are as wide as a pointer. Failures are
 *   negative results; nothing is thrown, printed or logged.
 *
 * The header is C89-compatible apart from <stdint.h>, and includes alike in C
 * and C++.
 */
#ifndef PDDLL_H
#define PDDLL_H

#include <stdint.h>

#if defined(_WIN32) && (defined(_M_IX86) || defined(__i386__))
#  define PDDLL_CALL     __cdecl
#  define PDDLL_CALLBACK __stdcall
#else
#  define PDDLL_CALL
#  define PDDLL_CALLBACK
#endif

/* Marks the exports in the driver's own build. On Windows the export table is
 * fixed by a module-definition file instead, so hosts and drivers alike see
 * plain declarations there. */
#if defined(PDDLL_BUILDING_DRIVER) && !defined(_WIN32) && defined(__GNUC__)
#  define PDDLL_EXPORT __attribute__((visibility("default")))
#else
#  define PDDLL_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ codes */

/* Command codes of pddll_execute(). No other code is handled. */
enum {
    pddll_cmdGotoPreset  = 102, /* move to a stored preset */
    pddll_cmdStorePreset = 103, /* store the current view as a preset */
    pddll_cmdAux         = 104  /* run an auxiliary function */
};

/* Result codes of pddll_execute() and pddll_movePtz(). */
enum {
    pddll_ok            = 0,  /* the command was handed to sendData (whose result is not consulted) */
    pddll_errBadCommand = -1, /* the command code is not handled; nothing was sent */
    pddll_errRefused    = -2  /* the driver refuses the argument; nothing was sent */
};

/* ------------------------------------------------------------- callbacks */

/* One open driver instance. Opaque: the host only keeps and passes back its
 * address, from pddll_init() until pddll_release(). */
typedef struct pddll_instance pddll_instance;

/* Transmit callback: hands the host bytes meant for the device.
 *   hostContext  the host's value from pddll_init(), unchanged.
 *   bytes        the bytes to send; never NULL. Not necessarily followed by a
 *                zero byte: `count` is authoritative, and a zero byte within
 *                the count is part of the command.
 *   count        number of bytes, >= 0.
 * Ownership: `bytes` belong to the driver and are valid only until the
 * callback returns; copy what you keep.
 * [caller-thread] The result is the host's own: pddll_init(), pddll_execute()
 * and pddll_movePtz() ignore it; pddll_handleEvent() returns it unchanged. */
typedef int32_t (PDDLL_CALLBACK *pddll_sendDataCallback)(
    void *hostContext, const char *bytes, int32_t count);

/* Parameter callback: asks the host to set a device parameter to a corrected
 * value (made only by pddll_handleEvent()).
 *   hostContext  the host's value from pddll_init(), unchanged.
 *   name         the host's own name text from that pddll_handleEvent() call,
 *                passed back (same address); zero-terminated, never NULL.
 *   value        the corrected value as zero-terminated decimal text.
 * Ownership: `value` belongs to the driver and is valid only until the
 * callback returns. [caller-thread] pddll_handleEvent() returns the result
 * unchanged. */
typedef int32_t (PDDLL_CALLBACK *pddll_setParameterCallback)(
    void *hostContext, const char *name, const char *value);

/* ----------------------------------------------------------- descriptors */

/* The names of the device models the driver serves: an array of addresses of
 * zero-terminated ASCII names, ended by a NULL address; at least one name.
 * Ownership: constant data of the driver, valid while it stays loaded; never
 * modify or free it. Every call returns the same address.
 * [any-thread] Needs no instance. Reads no arguments. */
PDDLL_EXPORT const char *const *PDDLL_CALL pddll_getModelList(void);

/* The capabilities document: one zero-terminated ASCII text in a small
 * XML-like markup (root <caps>; attribute values in single quotes; every
 * element written with a start and an end tag). It lists the preset range,
 * the auxiliary functions with their indexes for pddll_cmdAux, the settable
 * parameters with their defaults, and custom controls for the host to offer.
 * Ownership: constant data of the driver, valid while it stays loaded; never
 * modify or free it. Every call returns the same address.
 * [any-thread] Needs no instance. Reads no arguments. */
PDDLL_EXPORT const char *PDDLL_CALL pddll_getCapabilities(void);

/* The driver's icon: a 16x16 PNG file.
 *   notRead1, notRead2  word-sized; accepted and never read.
 *   size                receives the icon's length in bytes on every call.
 *                       Must be a valid address, never NULL.
 * Returns the address of the icon's first byte.
 * Ownership: constant data of the driver, valid while it stays loaded; never
 * modify or free it. Every call returns the same address.
 * [any-thread] Needs no instance. */
PDDLL_EXPORT const unsigned char *PDDLL_CALL pddll_getIcon(
    intptr_t notRead1, intptr_t notRead2, int32_t *size);

/* ------------------------------------------------------------- instances */

/* Opens a driver instance for one device.
 *   hostContext   opaque word-sized value, passed back unchanged as the first
 *                 argument of every callback made for this instance. May be
 *                 anything, NULL included; never interpreted.
 *   initValue     word-sized value, stored as received and never read.
 *   notRead       word-sized; accepted and never read (any value, NULL too).
 *   sendData      the instance's transmit callback. Must not be NULL.
 *   setParameter  the instance's parameter callback. Must not be NULL.
 * Before it returns, calls sendData exactly once, with hostContext and the
 * device's opening text (a host delivers it to the device once per instance,
 * so a device that restarts is opened again by a new instance); the
 * callback's result does not affect the outcome. setParameter is not called.
 * Returns the instance handle, or NULL (with no callback made) only when the
 * heap cannot supply the instance record.
 * Ownership: the driver owns the instance until pddll_release(). The host
 * keeps its context value and its callbacks valid until then.
 * [any-thread] */
PDDLL_EXPORT pddll_instance *PDDLL_CALL pddll_init(
    void *hostContext, intptr_t initValue, intptr_t notRead,
    pddll_sendDataCallback sendData, pddll_setParameterCallback setParameter);

/* Closes an instance and frees it. Makes no callback. NULL does nothing.
 * The handle must not be used afterwards.
 * [any-thread] Must not overlap any other call on the same instance. */
PDDLL_EXPORT void PDDLL_CALL pddll_release(pddll_instance *instance);

/* -------------------------------------------------------------- commands */
/* Each command operation makes at most one callback, synchronously on the
 * calling thread, and returns after it. None changes the instance or keeps
 * state: the same call always produces the same bytes. The handle must come
 * from pddll_init() and not yet be released. [any-thread] */

/* Presets and auxiliary functions.
 *   command   pddll_cmdGotoPreset, pddll_cmdStorePreset or pddll_cmdAux.
 *   argument  a preset number from the capabilities document's range, or an
 *             auxiliary function's index from its <aux> elements. A host
 *             offers only those; a driver need not hold the argument
 *             against them.
 * A command the driver accepts makes exactly one sendData with the device's
 * command and returns pddll_ok. Returns pddll_errBadCommand for any other
 * command code (checked first; nothing sent), pddll_errRefused for an
 * argument the driver refuses (nothing sent). */
PDDLL_EXPORT int32_t PDDLL_CALL pddll_execute(
    pddll_instance *instance, int32_t command, int32_t argument);

/* Movement: makes exactly one sendData with the device's move command for
 * pan, tilt and zoom. Whether the values are speeds or positions is for the
 * host and the device to agree (a host in speed mode stops with 0, 0, 0).
 * Returns pddll_ok; the result of sendData is not consulted. */
PDDLL_EXPORT int32_t PDDLL_CALL pddll_movePtz(
    pddll_instance *instance, int32_t pan, int32_t tilt, int32_t zoom);

/* A parameter change or a control event, as name and value texts: a
 * <parameter> of the capabilities document by its name and new value, a
 * custom control by its id and what the control gives (docs/writing-a-
 * driver.md says what hosts send for each kind). NULL is read as the empty
 * text. Makes at most one callback:
 * - a value the driver corrects: setParameter(hostContext, name, corrected
 *   value), passing back the very `name` pointer it was given; returns that
 *   callback's result;
 * - bytes for the device: one sendData; returns that callback's result;
 * - otherwise no callback, and a result of the driver's own.
 * Ownership: name and value stay the host's; `name` is passed back to
 * setParameter, so it must stay valid for the duration of the call. */
PDDLL_EXPORT int32_t PDDLL_CALL pddll_handleEvent(
    pddll_instance *instance, const char *name, const char *value);

/* ------------------------------------------------- types for dynamic loading */
/* Resolve the exports as these types (dlsym / GetProcAddress by plain name). */
typedef const char *const *(PDDLL_CALL *pddll_getModelListFn)(void);
typedef const char *(PDDLL_CALL *pddll_getCapabilitiesFn)(void);
typedef const unsigned char *(PDDLL_CALL *pddll_getIconFn)(
    intptr_t notRead1, intptr_t notRead2, int32_t *size);
typedef pddll_instance *(PDDLL_CALL *pddll_initFn)(
    void *hostContext, intptr_t initValue, intptr_t notRead,
    pddll_sendDataCallback sendData, pddll_setParameterCallback setParameter);
typedef void (PDDLL_CALL *pddll_releaseFn)(pddll_instance *instance);
typedef int32_t (PDDLL_CALL *pddll_executeFn)(
    pddll_instance *instance, int32_t command, int32_t argument);
typedef int32_t (PDDLL_CALL *pddll_movePtzFn)(
    pddll_instance *instance, int32_t pan, int32_t tilt, int32_t zoom);
typedef int32_t (PDDLL_CALL *pddll_handleEventFn)(
    pddll_instance *instance, const char *name, const char *value);

#ifdef __cplusplus
}
#endif

#endif /* PDDLL_H */
