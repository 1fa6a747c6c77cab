/*
 * Puts a driver library through a table of checks and turns each into an Outcome. A check loads
 * the driver afresh, calls its exports with made-up contexts, then takes what the recording
 * callbacks logged and compares it with what the call was allowed to do. A broken rule is thrown
 * as Failure from any depth, and guarded makes it a fail result. The callback record outlives a
 * single check, so leftovers must be taken before the call under test, and a take must stand
 * between two calls whose callbacks are to be told apart.
 */
#include "checks.h"

#include "capabilities.h"
#include "callback_log.h"
#include "driver_library.h"
#include "icon_image.h"
#include "model_list.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <sstream>
#include <thread>

namespace ptzhost {

namespace {

using pddll::host::CallbackKind;
using pddll::host::CallbackRecord;
using pddll::host::DriverApi;
using pddll::host::DriverLibrary;
using pddll::host::recordSendData;
using pddll::host::recordSetParameter;
using Records = std::vector<CallbackRecord>;

// A check's verdict, thrown from wherever the fault is found.
struct Failure {
    std::string reason;
};

constexpr size_t kMaxDocument = 64 * 1024;
constexpr int32_t kMaxIcon = 1024 * 1024;
constexpr int32_t kMaxCount = pddll::host::kMaxCopiedBytes;  // a command text is short
constexpr int32_t kMaxPresetsTried = 1000;

// Makes a context from a plain number. It points at no object: this file only hands it to the
// driver, then compares or prints what comes back.
void *contextValue(uintptr_t value) { return reinterpret_cast<void *>(value); }

// Takes const void * so that the stream prints the address; a const char * would be printed as the
// text it points to.
std::string address(const void *pointer) {
    std::ostringstream text;
    text << pointer;
    return text.str();
}

// Adds a plain s for any number but one: 0 gives "0 bytes", 1 gives "1 byte".
std::string plural(size_t n, const char *word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

// The driver, loaded afresh for one check.
struct Driver {
    explicit Driver(const std::string &path) : library(path), api(DriverApi::resolve(library)) {
        pddll::host::callbackLog::take();  // in-process runs share the record
    }
    // Must stay declared before api: members are initialised in this order and api is resolved
    // from library. Destruction runs in reverse, so the library outlives api.
    DriverLibrary library;
    DriverApi api;
};

Records takeCallbacks() { return pddll::host::callbackLog::take(); }

// Opens an instance whose callbacks are the recording pair `Sink`.
template <int Sink = 0>
pddll_instance *open(const DriverApi &api, void *hostContext) {
    // Sink is fixed at compile time, so open<0> and open<1> hand the driver different functions. A
    // record's sink then shows whose callback was called, independently of the context it carried.
    pddll_instance *instance = api.init(hostContext, 0, 0, &recordSendData<Sink>, &recordSetParameter<Sink>);
    if (instance == nullptr) throw Failure{"pddll_init returned a null handle"};
    return instance;
}

// Fails unless every record came on `thread`, for `hostContext` through
// sink `sink`, with a count in bounds.
void expectOwn(const Records &records, const char *call, void *hostContext, int sink,
               std::thread::id thread = std::this_thread::get_id()) {
    // No records means nothing to object to, so a call that sent nothing passes; a check that
    // needs a callback has to count the records itself. The default for thread is evaluated at
    // each call, which makes it the calling thread.
    for (const auto &record : records) {
        const char *kind = record.kind == CallbackKind::sendData ? "sendData" : "setParameter";
        if (record.thread != thread) throw Failure{std::string(kind) + " during " + call + " came on another thread"};
        if (record.context != hostContext) {
            throw Failure{std::string(kind) + " during " + call + " carried context " + address(record.context) +
                          ", not " + address(hostContext)};
        }
        if (record.sink != sink) throw Failure{std::string(kind) + " during " + call + " went to another instance's callback"};
        if (record.kind == CallbackKind::sendData && (record.count < 0 || record.count > kMaxCount)) {
            throw Failure{std::string("sendData during ") + call + " has count " + std::to_string(record.count)};
        }
        // A count of 0 is within bounds, but the address must be non-null even then.
        if (record.kind == CallbackKind::sendData && record.bytesNull) {
            throw Failure{std::string("sendData during ") + call + " has a null address"};
        }
    }
}

// ------------------------------------------------------------------ checks

Outcome exportsResolve(const std::string &path) {
    // Loads the library alone and looks the names up one by one, so that one run lists every
    // missing export instead of stopping at the first.
    DriverLibrary library(path);
    std::string missing;
    for (const char *name : pddll::host::kExportNames) {
        if (library.symbol(name) == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(name);
    }
    if (!missing.empty()) return {Status::fail, "missing: " + missing};
    return {Status::pass, "all eight exports resolve by their plain names"};
}

struct Descriptors {
    const char *const *models;
    const char *capabilities;
    const unsigned char *icon;
    int32_t iconSize;
};

Descriptors readDescriptors(const DriverApi &api, intptr_t a = 0, intptr_t b = 0) {
    // The size starts at -1 so that a driver which stores none does not leave an arbitrary value
    // to compare. The arguments a and b go to pddll_getIcon only, and the result must not depend
    // on them.
    Descriptors d{api.getModelList(), api.getCapabilities(), nullptr, -1};
    d.icon = api.getIcon(a, b, &d.iconSize);
    return d;
}

// Compares addresses, not contents: an identical document returned from a new buffer is still a
// failure, because a host may keep the first pointer.
void expectSame(const Descriptors &first, const Descriptors &now, const char *when) {
    auto compare = [&](const char *name, const void *a, const void *b) {
        if (a != b) throw Failure{std::string(name) + " returned " + address(a) + " first, then " + address(b) + " " + when};
    };
    compare("pddll_getModelList", first.models, now.models);
    compare("pddll_getCapabilities", first.capabilities, now.capabilities);
    compare("pddll_getIcon", first.icon, now.icon);
    if (first.iconSize != now.iconSize) {
        throw Failure{"pddll_getIcon stored size " + std::to_string(first.iconSize) + " first, then " +
                      std::to_string(now.iconSize) + " " + when};
    }
}

Outcome descriptorsStable(const std::string &path) {
    Driver driver(path);
    const DriverApi &api = driver.api;
    const Descriptors first = readDescriptors(api);
    // Testing the first reading is enough. Each later one must equal it, so a null that appears
    // later fails in expectSame.
    if (first.models == nullptr || first.capabilities == nullptr || first.icon == nullptr) {
        throw Failure{"a descriptor is a null address with no instance open"};
    }
    expectSame(first, readDescriptors(api), "on a second call");
    expectSame(first, readDescriptors(api, 1, 3), "with other unread arguments");
    pddll_instance *a = open<0>(api, contextValue(0xA));
    expectSame(first, readDescriptors(api), "while an instance is open");
    pddll_instance *b = open<1>(api, contextValue(0xB));
    expectSame(first, readDescriptors(api), "while two instances are open");
    api.release(a);
    api.release(b);
    expectSame(first, readDescriptors(api), "after every instance was released");
    return {Status::pass, "the same addresses before, during and after instances"};
}

Outcome modelList(const std::string &path) {
    Driver driver(path);
    const char *const *models = driver.api.getModelList();
    if (models == nullptr) throw Failure{"the model list is a null address"};
    const auto count = modelCount(models);
    // No count and a count of zero are different faults: the first is a list without an end within
    // kMaxModels entries, the second a list whose end comes at once.
    if (!count) throw Failure{"no null address within " + std::to_string(kMaxModels) + " entries"};
    if (*count == 0) throw Failure{"the model list is empty"};
    for (size_t i = 0; i < *count; ++i) {
        // Names are numbered from 1 in the message, so index 0 is reported as model 1.
        if (models[i][0] == '\0') throw Failure{"model " + std::to_string(i + 1) + " has an empty name"};
    }
    return {Status::pass, plural(*count, "model") + ", ended by a null address"};
}

Capabilities readChecked(const DriverApi &api) {
    const char *document = api.getCapabilities();
    if (document == nullptr) throw Failure{"the capabilities document is a null address"};
    // Looks for the terminator within a fixed bound before the document is parsed as a C string.
    // The terminator counts towards the 65536 bytes, so the longest document accepted has 65535
    // characters.
    if (std::memchr(document, '\0', kMaxDocument) == nullptr) {
        throw Failure{"the capabilities document has no end within " + std::to_string(kMaxDocument) + " bytes"};
    }
    Capabilities caps = readCapabilities(document);
    if (!caps.problems.empty()) {
        std::string reason = caps.problems.front();
        // Only the first problem is spelled out: with three of them, the reason ends in "(and 2
        // more)".
        if (caps.problems.size() > 1) reason += " (and " + std::to_string(caps.problems.size() - 1) + " more)";
        throw Failure{reason};
    }
    return caps;
}

Outcome capabilitiesConsistent(const std::string &path) {
    Driver driver(path);
    const Capabilities caps = readChecked(driver.api);
    const std::string summary = "presets " + std::to_string(caps.presets->first) + "-" +
                                std::to_string(caps.presets->last) + ", " + plural(caps.aux.size(), "aux function") +
                                ", " + plural(caps.parameters.size(), "parameter") + ", " +
                                plural(caps.controls.size(), "control");
    // Warnings do not fail the check. The first one is added to the summary and the status becomes
    // warn.
    if (!caps.warnings.empty()) return {Status::warn, summary + "; but " + caps.warnings.front()};
    return {Status::pass, summary};
}

Outcome iconDecodes(const std::string &path) {
    Driver driver(path);
    // Stays at -1 if the driver stores no size, and the range test below then rejects it.
    int32_t size = -1;
    const unsigned char *icon = driver.api.getIcon(0, 0, &size);
    if (icon == nullptr) throw Failure{"the icon is a null address"};
    // Has to come before the casts to size_t, where a negative size would turn into a huge length.
    if (size <= 0 || size > kMaxIcon) throw Failure{"implausible stored size " + std::to_string(size)};
    std::string error;
    const auto image = decodePng(icon, static_cast<size_t>(size), error);
    if (!image) throw Failure{"the icon does not decode as PNG: " + error};
    const auto end = pngEnd(icon, static_cast<size_t>(size));
    if (!end) throw Failure{"the PNG's chunks do not end within the stored size " + std::to_string(size)};
    // Decoding is not enough: the stored size must be exactly where the chunks end, so extra bytes
    // after the image fail here.
    if (*end != static_cast<size_t>(size)) {
        throw Failure{"the stored size is " + std::to_string(size) + " but the PNG ends at byte " + std::to_string(*end)};
    }
    return {Status::pass, std::to_string(image->width) + "x" + std::to_string(image->height) + " PNG, " +
                              std::to_string(size) + " bytes"};
}

Outcome initSendsOnce(const std::string &path) {
    Driver driver(path);
    void *const hostContext = contextValue(0x1D1D);
    pddll_instance *instance = open(driver.api, hostContext);
    // Taken before the release so that a callback made by pddll_release is not counted against
    // pddll_init. Releasing before the tests below also closes the instance when they throw.
    const Records records = takeCallbacks();
    driver.api.release(instance);
    if (records.size() != 1 || records[0].kind != CallbackKind::sendData) {
        size_t sends = 0;
        // Adds 1 for each sendData; the remaining records are reported as setParameter. Two sends
        // among three records read "2 sendDatas and 1 setParameter".
        for (const auto &record : records) sends += record.kind == CallbackKind::sendData;
        throw Failure{"pddll_init made " + plural(sends, "sendData") + " and " +
                      plural(records.size() - sends, "setParameter") + "; expected exactly one sendData"};
    }
    expectOwn(records, "pddll_init", hostContext, 0);
    // The cast is sound because expectOwn has already rejected a negative count.
    return {Status::pass, "one sendData of " + plural(static_cast<size_t>(records[0].count), "byte") +
                              " with the host's context"};
}

Outcome callbacksSynchronous(const std::string &path) {
    Driver driver(path);
    const DriverApi &api = driver.api;
    void *const hostContext = contextValue(0x5555);
    std::string parameter = "address", value = "1";
    // Prefers the first parameter the driver advertises, with its default value, so that the event
    // is one it should know. The fixed pair above serves when there is no document or it lists no
    // parameters.
    if (const char *document = api.getCapabilities()) {
        const Capabilities caps = readCapabilities(document);
        if (!caps.parameters.empty()) {
            parameter = caps.parameters.front().name;
            value = caps.parameters.front().defaultValue;
        }
    }
    // All from a thread of ours that is not the one that loaded the driver.
    std::string failure;
    // An exception that left the thread function would end the process, so a Failure is carried
    // out as text and thrown again after the join. The join also makes it valid to read failure
    // without a lock.
    std::thread caller([&] {
        try {
            const auto self = std::this_thread::get_id();
            pddll_instance *instance = open(api, hostContext);
            // The calling thread is passed as self, and the record is taken after each call so
            // that a failure names the call that caused it.
            expectOwn(takeCallbacks(), "pddll_init", hostContext, 0, self);
            api.execute(instance, pddll_cmdGotoPreset, 1);
            expectOwn(takeCallbacks(), "pddll_execute", hostContext, 0, self);
            api.movePtz(instance, 1, -1, 0);
            expectOwn(takeCallbacks(), "pddll_movePtz", hostContext, 0, self);
            api.handleEvent(instance, parameter.c_str(), value.c_str());
            expectOwn(takeCallbacks(), "pddll_handleEvent", hostContext, 0, self);
            api.handleEvent(instance, "ptzhost-event", "0");
            expectOwn(takeCallbacks(), "pddll_handleEvent", hostContext, 0, self);
            api.release(instance);
        } catch (const Failure &f) {
            failure = f.reason;
        }
    });
    caller.join();
    if (!failure.empty()) throw Failure{failure};
    // A callback made later, from a thread of the driver's own, shows now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The record was last taken before pddll_release, so what is found here came during the
    // release or after it.
    if (!takeCallbacks().empty()) throw Failure{"a callback arrived after its call had returned"};
    return {Status::pass, "every callback ran on the calling thread before the call returned"};
}

Outcome unknownCommandRefused(const std::string &path) {
    Driver driver(path);
    pddll_instance *instance = open(driver.api, contextValue(0x0C0C));
    // Drops what pddll_init sent, which would otherwise be blamed on the first command tried.
    takeCallbacks();
    const int32_t codes[] = {0, 1, 100, 101, 105, 106, -1, -102, INT32_MIN, INT32_MAX};
    for (int32_t code : codes) {
        for (int32_t argument : {0, 1, 2, 5}) {
            const int32_t result = driver.api.execute(instance, code, argument);
            const size_t callbacks = takeCallbacks().size();
            // Either sign of acceptance is a failure: a result of zero or more, or a callback of
            // any kind. Taking the record after each command lets the message name the exact code
            // and argument.
            if (result >= 0 || callbacks != 0) {
                driver.api.release(instance);
                throw Failure{"command " + std::to_string(code) + " with argument " + std::to_string(argument) +
                              " returned " + std::to_string(result) + " and made " + plural(callbacks, "callback")};
            }
        }
    }
    driver.api.release(instance);
    return {Status::pass, "unknown codes give negative results and send nothing"};
}

Outcome advertisedCommands(const std::string &path) {
    Driver driver(path);
    const Capabilities caps = readChecked(driver.api);
    void *const hostContext = contextValue(0xADAD);
    pddll_instance *instance = open(driver.api, hostContext);
    takeCallbacks();
    size_t accepted = 0;
    std::string refused;
    // Sorts a command into three cases. Accepted means pddll_ok with exactly one sendData of our
    // own; refused means one of two documented codes and no callback; any other result fails the
    // check. Refusals are not failures, only collected for the summary.
    auto tryCommand = [&](int32_t code, int32_t argument, const char *what) {
        const int32_t result = driver.api.execute(instance, code, argument);
        const Records records = takeCallbacks();
        const std::string call = std::string(what) + " " + std::to_string(argument);
        if (result == pddll_ok) {
            if (records.size() != 1 || records[0].kind != CallbackKind::sendData) {
                throw Failure{call + " was accepted with " + plural(records.size(), "callback") +
                              ", not one sendData"};
            }
            expectOwn(records, call.c_str(), hostContext, 0);
            ++accepted;
        } else if (result == pddll_errRefused || result == pddll_errBadCommand) {
            if (!records.empty()) throw Failure{call + " was refused but sent something"};
            refused += (refused.empty() ? "" : ", ") + call + " (" + std::to_string(result) + ")";
        } else {
            throw Failure{call + " returned " + std::to_string(result) + ", not a documented result code"};
        }
    };
    // A huge range is tried at both ends rather than walked whole.
    const int64_t count = int64_t{caps.presets->last} - caps.presets->first + 1;
    for (int64_t i = 0; i < count; ++i) {
        // Jumps over the middle once. For presets 1-5000, i runs from 0 to 499 (presets 1-500),
        // then moves from 500 to 4500 and runs to 4999 (presets 4501-5000). With 1000 presets or
        // fewer there is no jump.
        if (i == kMaxPresetsTried / 2 && count > kMaxPresetsTried) i = count - kMaxPresetsTried / 2;
        // The sum is 64-bit and never exceeds caps.presets->last, so the cast loses nothing.
        const auto preset = static_cast<int32_t>(caps.presets->first + i);
        tryCommand(pddll_cmdGotoPreset, preset, "goto");
        tryCommand(pddll_cmdStorePreset, preset, "store");
    }
    for (const auto &aux : caps.aux) tryCommand(pddll_cmdAux, aux.index, "aux");
    driver.api.release(instance);
    return {Status::pass, std::to_string(accepted) + " accepted" + (refused.empty() ? "" : "; refused: " + refused)};
}

Outcome instancesIsolated(const std::string &path) {
    Driver driver(path);
    const DriverApi &api = driver.api;
    void *const contextA = contextValue(0xAAAA), *const contextB = contextValue(0xBBBB);
    // The instances differ in both context and sink, so a mix-up of either one shows by itself.
    pddll_instance *a = open<0>(api, contextA);
    expectOwn(takeCallbacks(), "pddll_init", contextA, 0);
    pddll_instance *b = open<1>(api, contextB);
    expectOwn(takeCallbacks(), "pddll_init", contextB, 1);
    // Alternates between the instances while both are open, so that a driver keeping its context
    // or callbacks in shared state is caught using the other's. Refused commands do not matter
    // here, since expectOwn accepts an empty record. The rounds send moves with 0, 1 and 2.
    for (int round = 0; round < 3; ++round) {
        api.execute(a, pddll_cmdGotoPreset, 1);
        expectOwn(takeCallbacks(), "pddll_execute", contextA, 0);
        api.execute(b, pddll_cmdAux, 1);
        expectOwn(takeCallbacks(), "pddll_execute", contextB, 1);
        api.movePtz(b, round, 0, 0);
        expectOwn(takeCallbacks(), "pddll_movePtz", contextB, 1);
        api.movePtz(a, 0, round, 0);
        expectOwn(takeCallbacks(), "pddll_movePtz", contextA, 0);
        api.handleEvent(a, "address", "9");
        expectOwn(takeCallbacks(), "pddll_handleEvent", contextA, 0);
        api.handleEvent(b, "ptzhost-event", "0");
        expectOwn(takeCallbacks(), "pddll_handleEvent", contextB, 1);
    }
    api.release(a);
    api.release(b);
    return {Status::pass, "each instance called its own callbacks with its own context"};
}

Outcome releaseSilent(const std::string &path) {
    Driver driver(path);
    pddll_instance *instance = open(driver.api, contextValue(0xDEAD));
    // Clears the callback pddll_init is expected to make, leaving only what the release adds.
    takeCallbacks();
    driver.api.release(instance);
    if (!takeCallbacks().empty()) throw Failure{"pddll_release made a callback"};
    driver.api.release(nullptr);
    if (!takeCallbacks().empty()) throw Failure{"pddll_release(NULL) made a callback"};
    return {Status::pass, "no callback, and a null handle is accepted"};
}

// Turns what a check throws into its outcome.
template <Outcome (*Body)(const std::string &)>
Outcome guarded(const std::string &path) {
    // Body is a template argument, so each instantiation is an ordinary function whose address
    // fits Check::run. Failure does not derive from std::exception and therefore needs its own
    // handler.
    try {
        return Body(path);
    } catch (const Failure &failure) {
        return {Status::fail, failure.reason};
    } catch (const std::exception &error) {
        return {Status::fail, error.what()};
    }
}

}  // namespace

const std::vector<Check> &allChecks() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference. A new check belongs here wrapped in guarded, or a Failure it throws would escape
    // to the caller.
    static const std::vector<Check> checks = {
        {"exports", "every export resolves by its plain name", &guarded<exportsResolve>},
        {"descriptors", "descriptors need no instance and keep their addresses", &guarded<descriptorsStable>},
        {"model-list", "the model list is non-empty and ends with a null address", &guarded<modelList>},
        {"capabilities", "the capabilities document is well-formed and consistent", &guarded<capabilitiesConsistent>},
        {"icon", "the icon decodes as PNG and its stored size matches", &guarded<iconDecodes>},
        {"init", "pddll_init makes exactly one sendData with the host's context", &guarded<initSendsOnce>},
        {"callback-thread", "callbacks run synchronously on the calling thread", &guarded<callbacksSynchronous>},
        {"unknown-command", "an unknown command code is refused and sends nothing", &guarded<unknownCommandRefused>},
        {"advertised-commands", "advertised presets and aux indexes are accepted or refused with a documented code",
         &guarded<advertisedCommands>},
        {"instances", "two instances keep their own contexts and callbacks", &guarded<instancesIsolated>},
        {"release", "pddll_release makes no callback", &guarded<releaseSilent>},
    };
    return checks;
}

}  // namespace ptzhost
