#include "checks/checks.h"

#include "text/bytes_text.h"

#include "descriptors/capabilities.h"
#include "session/exception_names.h"
#include "descriptors/icon_image.h"
#include "loader/pe_image.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>

namespace pddll::host::checks {

namespace {

using pddll::host::CallbackEvent;
using pddll::host::CallbackKind;
using pddll::host::CallResult;
using pddll::host::ConventionReport;
using pddll::host::DriverSession;
using pddll::host::kMaxCallbackBytes;
using pddll::host::kMaxDocumentBytes;
using pddll::host::kMaxModels;
using pddll::host::kMaxNameBytes;
using pddll::host::TextRead;
using Callbacks = std::vector<CallbackEvent>;

// A check's verdict, thrown from wherever the fault is found.
struct Failure {
    std::string reason;
};

constexpr int32_t kMaxPresetsTried = 1000;
constexpr uint64_t kNoInstance = 0;

using pddll::host::hexWord;

std::string plural(size_t n, const std::string &word) {
    const char *ending = n == 1 ? "" : word.back() == 's' ? "es" : "s";
    return std::to_string(n) + " " + word + ending;
}

const char *kindName(CallbackKind kind) { return kind == CallbackKind::sendData ? "sendData" : "setParameter"; }

// Why a text of a descriptor breaks the contract (ASCII, no control
// characters but the white space markup may hold), or nothing.
std::string textProblem(const TextRead &text, size_t bound, bool markup) {
    if (!text.readable) return "is not readable memory at " + hexWord(text.address);
    if (!text.terminated) return "has no zero byte within " + std::to_string(bound) + " bytes";
    for (unsigned char c : text.text) {
        const bool space = markup && (c == '\t' || c == '\n' || c == '\r');
        if ((c < 0x20 && !space) || c > 0x7E) {
            char byte[8];
            std::snprintf(byte, sizeof byte, "0x%02X", c);
            return std::string("holds the byte ") + byte + ", not printable ASCII";
        }
    }
    return "";
}

// The callback the driver must have made on behalf of this host: on the
// calling thread, for this context, through this instance's callbacks, with
// arguments the header promises.
void expectOwn(const Callbacks &callbacks, const std::string &call, uint64_t hostContext, int sink) {
    for (const auto &event : callbacks) {
        const std::string what = std::string(kindName(event.kind)) + " during " + call;
        if (!event.onCallingThread) throw Failure{what + " came on another thread"};
        if (event.context != hostContext) {
            throw Failure{what + " carried context " + hexWord(event.context) + ", not " + hexWord(hostContext)};
        }
        if (event.sink != sink) throw Failure{what + " went to another instance's callback"};
        if (event.kind == CallbackKind::sendData) {
            if (event.count < 0 || event.count > kMaxCallbackBytes) {
                throw Failure{what + " has count " + std::to_string(event.count)};
            }
            if (event.bytesAddress == 0) throw Failure{what + " has a null address"};
            if (!event.bytesReadable) {
                throw Failure{what + " has count " + std::to_string(event.count) + " but not that many readable bytes at " +
                              hexWord(event.bytesAddress)};
            }
        } else {
            if (event.name.address == 0) throw Failure{what + " was given a null name"};
            if (!event.nameIsHosts) {
                throw Failure{what + " was given the name at " + hexWord(event.name.address) +
                              ", not the host's own name text"};
            }
            if (event.value.address == 0) throw Failure{what + " was given a null value"};
            if (const std::string problem = textProblem(event.value, kMaxNameBytes, false); !problem.empty()) {
                throw Failure{what + ": its value " + problem};
            }
        }
    }
}

void expectNoCallback(const CallResult &result, const std::string &call) {
    if (!result.callbacks.empty()) {
        throw Failure{call + " made " + plural(result.callbacks.size(), "callback") + "; expected none"};
    }
}

// Opens an instance whose callbacks are the host's pair `sink`.
uint64_t open(DriverSession &driver, uint64_t hostContext, int sink = 0) {
    const CallResult opened = driver.init(hostContext, 0, 0, sink);
    if (opened.value == 0) throw Failure{"pddll_init returned a null handle"};
    expectOwn(opened.callbacks, "pddll_init", hostContext, sink);
    return static_cast<uint64_t>(opened.value);
}

std::string callText(const char *name, const std::string &arguments) {
    return std::string(name) + "(handle, " + arguments + ")";
}

// ------------------------------------------------------------------ checks

Outcome exportsResolve(DriverSession &driver) {
    std::string missing, data;
    std::vector<std::string> absent;
    for (const auto &report : driver.exports()) {
        if (!report.found) {
            missing += (missing.empty() ? "" : ", ") + report.name;
            absent.push_back(report.name);
        } else if (!report.code) {
            data += (data.empty() ? "" : ", ") + report.name;
        }
    }
    if (!missing.empty()) {
        // A DLL may hold them under decorated names: say which, and the fix.
        pddll::host::PeFile file;
        try {
            file = pddll::host::readPeFile(driver.driverPath());
        } catch (const std::exception &) {
            file.isPe = false;  // the plain report stands
        }
        std::string found, advice;
        for (const auto &name : file.isPe ? absent : std::vector<std::string>{}) {
            const auto forms = pddll::host::decoratedFormsOf(file.image, name);
            if (forms.empty()) continue;
            found += (found.empty() ? "" : ", ") + forms.front();
            if (advice.empty()) advice = pddll::host::missingExportAdvice(name, forms.front());
        }
        if (!found.empty()) return {Status::fail, "missing: " + missing + "; found instead: " + found + " (" + advice + ")"};
        return {Status::fail, "missing: " + missing};
    }
    if (!data.empty()) return {Status::fail, "exported as data, not code: " + data};
    return {Status::pass, "all eight exports resolve by their plain names"};
}

struct Addresses {
    uint64_t models, capabilities, icon;
    int32_t iconSize;
};

Addresses readAddresses(DriverSession &driver, int64_t a = 0, int64_t b = 0) {
    const auto icon = driver.icon(a, b);
    return {driver.modelList().address, driver.capabilities().address, icon.address, icon.size};
}

void expectSame(const Addresses &first, const Addresses &now, const char *when) {
    auto compare = [&](const char *name, uint64_t a, uint64_t b) {
        if (a != b) throw Failure{std::string(name) + " returned " + hexWord(a) + " first, then " + hexWord(b) + " " + when};
    };
    compare("pddll_getModelList", first.models, now.models);
    compare("pddll_getCapabilities", first.capabilities, now.capabilities);
    compare("pddll_getIcon", first.icon, now.icon);
    if (first.iconSize != now.iconSize) {
        throw Failure{"pddll_getIcon stored size " + std::to_string(first.iconSize) + " first, then " +
                      std::to_string(now.iconSize) + " " + when};
    }
}

Outcome descriptorsStable(DriverSession &driver) {
    const Addresses first = readAddresses(driver);
    if (first.models == 0 || first.capabilities == 0 || first.icon == 0) {
        throw Failure{"a descriptor is a null address with no instance open"};
    }
    expectSame(first, readAddresses(driver), "on a second call");
    expectSame(first, readAddresses(driver, 1, 3), "with other unread arguments");
    const uint64_t a = open(driver, 0xA, 0);
    expectSame(first, readAddresses(driver), "while an instance is open");
    const uint64_t b = open(driver, 0xB, 1);
    expectSame(first, readAddresses(driver), "while two instances are open");
    driver.release(a);
    driver.release(b);
    expectSame(first, readAddresses(driver), "after every instance was released");
    return {Status::pass, "the same addresses before, during and after instances"};
}

Outcome modelList(DriverSession &driver) {
    const auto models = driver.modelList();
    if (models.address == 0) throw Failure{"the model list is a null address"};
    if (!models.readable) {
        throw Failure{"entry " + std::to_string(models.names.size() + 1) + " of the model list is not readable memory"};
    }
    if (!models.ended) throw Failure{"no null address within " + std::to_string(kMaxModels) + " entries"};
    if (models.names.empty()) throw Failure{"the model list is empty"};
    for (size_t i = 0; i < models.names.size(); ++i) {
        const std::string problem = textProblem(models.names[i], kMaxNameBytes, false);
        if (!problem.empty()) throw Failure{"model " + std::to_string(i + 1) + "'s name " + problem};
        if (models.names[i].text.empty()) throw Failure{"model " + std::to_string(i + 1) + " has an empty name"};
    }
    return {Status::pass, plural(models.names.size(), "model") + ", ended by a null address"};
}

Capabilities readChecked(DriverSession &driver) {
    const TextRead document = driver.capabilities();
    if (document.address == 0) throw Failure{"the capabilities document is a null address"};
    if (const std::string problem = textProblem(document, kMaxDocumentBytes, true); !problem.empty()) {
        throw Failure{"the capabilities document " + problem};
    }
    Capabilities caps = readCapabilities(document.text);
    if (!caps.problems.empty()) {
        std::string reason = caps.problems.front();
        if (caps.problems.size() > 1) reason += " (and " + std::to_string(caps.problems.size() - 1) + " more)";
        throw Failure{reason};
    }
    return caps;
}

Outcome capabilitiesConsistent(DriverSession &driver) {
    const Capabilities caps = readChecked(driver);
    const std::string summary = "presets " + std::to_string(caps.presets->first) + "-" +
                                std::to_string(caps.presets->last) + ", " + plural(caps.aux.size(), "aux function") +
                                ", " + plural(caps.parameters.size(), "parameter") + ", " +
                                plural(caps.controls.size(), "control");
    if (!caps.warnings.empty()) return {Status::warn, summary + "; but " + caps.warnings.front()};
    return {Status::pass, summary};
}

Outcome iconDecodes(DriverSession &driver) {
    const auto icon = driver.icon();
    if (icon.wroteBesideSize) throw Failure{"pddll_getIcon wrote past the four bytes of its size argument"};
    if (!icon.sizeStored) throw Failure{"pddll_getIcon stored no size"};
    if (icon.address == 0) throw Failure{"the icon is a null address"};
    if (icon.size <= 0 || icon.size > pddll::host::kMaxIconBytes) {
        throw Failure{"implausible stored size " + std::to_string(icon.size)};
    }
    if (!icon.readable) {
        throw Failure{"the stored size is " + std::to_string(icon.size) + " but only " +
                      std::to_string(icon.bytes.size()) + " bytes are readable"};
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(icon.bytes.data());
    const PngChunks chunks = readPngChunks(bytes, icon.bytes.size());
    if (!chunks.end) throw Failure{"the icon is not a sound PNG: " + chunks.problem};
    if (*chunks.end != icon.bytes.size()) {
        throw Failure{"the stored size is " + std::to_string(icon.size) + " but the PNG ends at byte " +
                      std::to_string(*chunks.end)};
    }
    std::string error;
    const auto image = decodePng(bytes, icon.bytes.size(), error);
    if (!image) throw Failure{"the icon does not decode as PNG: " + error};
    if (image->width != 16 || image->height != 16) {
        throw Failure{"the icon is " + std::to_string(image->width) + "x" + std::to_string(image->height) +
                      ", not 16x16"};
    }
    return {Status::pass, "16x16 PNG, " + std::to_string(icon.size) + " bytes"};
}

Outcome initSendsOnce(DriverSession &driver) {
    const uint64_t hostContext = 0x1D1D;
    const CallResult opened = driver.init(hostContext, 0, 0, 0);
    if (opened.value == 0) throw Failure{"pddll_init returned a null handle"};
    driver.release(static_cast<uint64_t>(opened.value));
    const Callbacks &callbacks = opened.callbacks;
    if (callbacks.size() != 1 || callbacks[0].kind != CallbackKind::sendData) {
        size_t sends = 0;
        for (const auto &event : callbacks) sends += event.kind == CallbackKind::sendData;
        throw Failure{"pddll_init made " + plural(sends, "sendData") + " and " +
                      plural(callbacks.size() - sends, "setParameter") + "; expected exactly one sendData"};
    }
    expectOwn(callbacks, "pddll_init", hostContext, 0);
    return {Status::pass, "one sendData of " + plural(static_cast<size_t>(callbacks[0].count), "byte") +
                              " with the host's context"};
}

Outcome callbacksSynchronous(DriverSession &driver) {
    const uint64_t hostContext = 0x5555;
    std::string parameter = "address", value = "1";
    const TextRead document = driver.capabilities();
    const Capabilities caps = readCapabilities(document.text);
    if (!caps.parameters.empty()) {
        parameter = caps.parameters.front().name;
        value = caps.parameters.front().defaultValue;
    }
    const uint64_t instance = open(driver, hostContext);
    expectOwn(driver.execute(instance, pddll_cmdGotoPreset, 1).callbacks, callText("pddll_execute", "102, 1"),
              hostContext, 0);
    expectOwn(driver.movePtz(instance, 1, -1, 0).callbacks, callText("pddll_movePtz", "1, -1, 0"), hostContext, 0);
    expectOwn(driver.handleEvent(instance, parameter, value).callbacks, "pddll_handleEvent", hostContext, 0);
    expectOwn(driver.handleEvent(instance, std::string("ptzhost-event"), std::string("0")).callbacks,
              "pddll_handleEvent", hostContext, 0);
    driver.release(instance);
    // A callback made later, from a thread of the driver's own, shows now.
    const Callbacks late = driver.settle(std::chrono::milliseconds(50));
    if (!late.empty()) throw Failure{std::string("a ") + kindName(late.front().kind) + " arrived after its call had returned"};
    return {Status::pass, "every callback ran on the calling thread before the call returned"};
}

Outcome unknownCommandRefused(DriverSession &driver) {
    const uint64_t instance = open(driver, 0x0C0C);
    const int32_t codes[] = {0, 1, 100, 101, 105, 106, -1, -102, INT32_MIN, INT32_MAX};
    for (int32_t code : codes) {
        for (int32_t argument : {0, 1, 2, 5}) {
            const CallResult result = driver.execute(instance, code, argument);
            if (result.value >= 0 || !result.callbacks.empty()) {
                throw Failure{"command " + std::to_string(code) + " with argument " + std::to_string(argument) +
                              " returned " + std::to_string(result.value) + " and made " +
                              plural(result.callbacks.size(), "callback")};
            }
        }
    }
    driver.release(instance);
    return {Status::pass, "unknown codes give negative results and send nothing"};
}

Outcome advertisedCommands(DriverSession &driver) {
    const Capabilities caps = readChecked(driver);
    const uint64_t hostContext = 0xADAD;
    const uint64_t instance = open(driver, hostContext);
    size_t accepted = 0;
    std::string refused;
    auto tryCommand = [&](int32_t code, int32_t argument, const char *what) {
        const CallResult result = driver.execute(instance, code, argument);
        const std::string call = std::string(what) + " " + std::to_string(argument);
        if (result.value == pddll_ok) {
            if (result.callbacks.size() != 1 || result.callbacks[0].kind != CallbackKind::sendData) {
                throw Failure{call + " was accepted with " + plural(result.callbacks.size(), "callback") +
                              ", not one sendData"};
            }
            expectOwn(result.callbacks, call, hostContext, 0);
            ++accepted;
        } else if (result.value == pddll_errRefused || result.value == pddll_errBadCommand) {
            if (!result.callbacks.empty()) throw Failure{call + " was refused but sent something"};
            refused += (refused.empty() ? "" : ", ") + call + " (" + std::to_string(result.value) + ")";
        } else {
            throw Failure{call + " returned " + std::to_string(result.value) + ", not a documented result code"};
        }
    };
    // A huge range is tried at both ends rather than walked whole.
    const int64_t count = int64_t{caps.presets->last} - caps.presets->first + 1;
    for (int64_t i = 0; i < count; ++i) {
        if (i == kMaxPresetsTried / 2 && count > kMaxPresetsTried) i = count - kMaxPresetsTried / 2;
        const auto preset = static_cast<int32_t>(caps.presets->first + i);
        tryCommand(pddll_cmdGotoPreset, preset, "goto");
        tryCommand(pddll_cmdStorePreset, preset, "store");
    }
    for (const auto &aux : caps.aux) tryCommand(pddll_cmdAux, aux.index, "aux");
    driver.release(instance);
    return {Status::pass, std::to_string(accepted) + " accepted" + (refused.empty() ? "" : "; refused: " + refused)};
}

Outcome setParameterContract(DriverSession &driver) {
    const Capabilities caps = readChecked(driver);
    const uint64_t hostContext = 0x5E75;
    const uint64_t instance = open(driver, hostContext);
    size_t corrections = 0;
    // Each advertised parameter with its default and with values a host's
    // user may well type: any correction must come back in the contract's form.
    for (const auto &parameter : caps.parameters) {
        for (const std::string &value : {parameter.defaultValue, std::string("9"), std::string("0"),
                                         std::string("-3"), std::string(""), std::string("abc"),
                                         std::string("99999999999")}) {
            const CallResult result = driver.handleEvent(instance, parameter.name, value);
            const std::string call = "pddll_handleEvent(handle, \"" + parameter.name + "\", \"" + value + "\")";
            expectOwn(result.callbacks, call, hostContext, 0);
            for (const auto &event : result.callbacks) {
                if (event.kind != CallbackKind::setParameter) continue;
                ++corrections;
                const std::string &text = event.value.text;
                const size_t digits = text.find_first_not_of("+-") == 1 ? 1 : 0;
                if (text.empty() || text.size() == digits ||
                    text.find_first_not_of("0123456789", digits) != std::string::npos) {
                    throw Failure{"setParameter during " + call + " was given the value \"" + text +
                                  "\", not decimal text"};
                }
            }
        }
    }
    driver.release(instance);
    return {Status::pass, plural(corrections, "correction") + ", each with the host's own name and a decimal value"};
}

Outcome instancesIsolated(DriverSession &driver) {
    const uint64_t contextA = 0xAAAA, contextB = 0xBBBB;
    const uint64_t a = open(driver, contextA, 0);
    const uint64_t b = open(driver, contextB, 1);
    for (int round = 0; round < 3; ++round) {
        expectOwn(driver.execute(a, pddll_cmdGotoPreset, 1).callbacks, "pddll_execute", contextA, 0);
        expectOwn(driver.execute(b, pddll_cmdAux, 1).callbacks, "pddll_execute", contextB, 1);
        expectOwn(driver.movePtz(b, round, 0, 0).callbacks, "pddll_movePtz", contextB, 1);
        expectOwn(driver.movePtz(a, 0, round, 0).callbacks, "pddll_movePtz", contextA, 0);
        expectOwn(driver.handleEvent(a, std::string("address"), std::string("9")).callbacks, "pddll_handleEvent",
                  contextA, 0);
        expectOwn(driver.handleEvent(b, std::string("ptzhost-event"), std::string("0")).callbacks,
                  "pddll_handleEvent", contextB, 1);
    }
    driver.release(a);
    driver.release(b);
    return {Status::pass, "each instance called its own callbacks with its own context"};
}

Outcome releaseSilent(DriverSession &driver) {
    const uint64_t instance = open(driver, 0xDEAD);
    expectNoCallback(driver.release(instance), "pddll_release");
    expectNoCallback(driver.release(kNoInstance), "pddll_release(NULL)");
    return {Status::pass, "no callback, and a null handle is accepted"};
}

Outcome quiet(DriverSession &driver) {
    // Every export once, as a host uses them.
    driver.modelList();
    driver.capabilities();
    driver.icon();
    const uint64_t instance = open(driver, 0x0123);
    driver.execute(instance, pddll_cmdGotoPreset, 1);
    driver.movePtz(instance, 0, 0, 0);
    driver.handleEvent(instance, std::string("address"), std::string("1"));
    driver.release(instance);
    size_t total = 0;
    const std::string output = driver.output(total);
    if (total > 0) {
        throw Failure{"the driver wrote " + plural(total, "byte") + " to its standard output or error: \"" +
                      output.substr(0, 80) + (output.size() > 80 ? "..." : "") + "\""};
    }
    const size_t left = driver.close();
    if (left > 0) throw Failure{"the driver left " + plural(left, "process") + " behind (ended by ptzhost)"};
    return {Status::pass, "nothing on standard output or error, no process left behind"};
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string> &items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    }
    return text;
}

void addOnce(std::vector<std::string> &items, const std::string &item) {
    if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
}

// "EBX", "EBX and ESI", "EBX, ESI and EDI".
std::string registerNames(uint8_t clobbered) {
    static const char *const kNames[] = {"EBX", "ESI", "EDI", "EBP"};
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) {
        if ((clobbered >> i & 1) != 0) names.push_back(kNames[i]);
    }
    return listed(names);
}

Outcome callingConvention(DriverSession &driver) {
    const ConventionReport report = driver.conventions();
    if (!report.applies) return {Status::pass, "does not apply (not a 32-bit Windows driver)"};
    // Each kind of fault once, naming the exports that have it, in the order
    // the probe met them.
    std::vector<std::string> cdeclCallers[2], stdcallExports, stdcallBytes, problems;
    std::set<std::string> probed;
    for (const auto &call : report.calls) {
        probed.insert(call.exportName);
        for (int kind = 0; kind < 2; ++kind) {
            if ((call.cdeclCallbacks >> kind & 1) != 0) addOnce(cdeclCallers[kind], call.exportName);
        }
        if (call.fault != 0) {
            addOnce(problems, call.call + " crashed with " + pddll::host::exceptionText(call.fault));
        } else if (call.bytesRemoved == call.argumentBytes && call.bytesRemoved != 0) {
            if (std::find(stdcallExports.begin(), stdcallExports.end(), call.exportName) == stdcallExports.end()) {
                stdcallExports.push_back(call.exportName);
                stdcallBytes.push_back(std::to_string(call.bytesRemoved));
            }
        } else if (call.bytesRemoved != 0) {
            addOnce(problems, call.call + " moved the stack pointer by " + std::to_string(call.bytesRemoved) +
                                  " bytes, given " + plural(static_cast<size_t>(call.argumentBytes), "byte") +
                                  " of arguments: exports must be cdecl and leave the stack as they found it");
        }
        if (call.clobbered != 0) {
            addOnce(problems, call.exportName + " changed " + registerNames(call.clobbered) +
                                  ", which a callee must preserve");
        }
    }
    std::vector<std::string> reasons;
    for (const CallbackKind kind : {CallbackKind::sendData, CallbackKind::setParameter}) {
        const auto &callers = cdeclCallers[static_cast<int>(kind)];
        if (callers.empty()) continue;
        reasons.push_back(listed(callers) + " called " + kindName(kind) +
                          " as cdecl: callbacks are stdcall (PDDLL_CALLBACK)");
    }
    if (stdcallExports.size() == 1) {
        reasons.push_back(stdcallExports[0] + " removed " + stdcallBytes[0] +
                          " bytes of arguments: it is stdcall; exports must be cdecl");
    } else if (!stdcallExports.empty()) {
        reasons.push_back(listed(stdcallExports) + " removed their arguments (" + listed(stdcallBytes) +
                          " bytes): they are stdcall; exports must be cdecl");
    }
    reasons.insert(reasons.end(), problems.begin(), problems.end());
    if (!reasons.empty()) {
        std::string reason;
        for (const auto &clause : reasons) reason += (reason.empty() ? "" : "; ") + clause;
        throw Failure{reason};
    }
    std::string callbacks;
    for (const CallbackKind kind : {CallbackKind::sendData, CallbackKind::setParameter}) {
        const auto &callback = report.callbacks[static_cast<int>(kind)];
        callbacks += std::string(callbacks.empty() ? "" : ", ") + kindName(kind) +
                     (callback.calls > 0 ? " called as stdcall" : " not called");
    }
    return {Status::pass, plural(probed.size(), "export") + " cdecl over " + plural(report.calls.size(), "call") +
                              ", EBX, ESI, EDI and EBP kept; " + callbacks};
}

}  // namespace

const std::vector<Check> &allChecks() {
    static const std::vector<Check> checks = {
        {"exports", "every export resolves by its plain name, as code", &exportsResolve},
        {"descriptors", "descriptors need no instance and keep their addresses", &descriptorsStable},
        {"model-list", "the model list holds ASCII names and ends with a null address", &modelList},
        {"capabilities", "the capabilities document is well-formed and consistent", &capabilitiesConsistent},
        {"icon", "the icon is a sound 16x16 PNG of the stored size", &iconDecodes},
        {"init", "pddll_init makes exactly one sendData with the host's context", &initSendsOnce},
        {"callback-thread", "callbacks run synchronously on the calling thread", &callbacksSynchronous},
        {"unknown-command", "an unknown command code is refused and sends nothing", &unknownCommandRefused},
        {"advertised-commands", "advertised presets and aux indexes are accepted or refused with a documented code",
         &advertisedCommands},
        {"set-parameter", "setParameter gets the host's own name and a decimal value", &setParameterContract},
        {"instances", "two instances keep their own contexts and callbacks", &instancesIsolated},
        {"release", "pddll_release makes no callback", &releaseSilent},
        {"quiet", "the driver prints nothing and leaves no process behind", &quiet},
        {"calling-convention", "32-bit Windows: exports are cdecl and keep EBX, ESI, EDI, EBP; callbacks called as stdcall",
         &callingConvention},
    };
    return checks;
}

Outcome runCheck(const Check &check, const std::string &driverPath, const pddll::host::SessionOptions &options) {
    try {
        const auto driver = pddll::host::openDriverSession(driverPath, options);
        Outcome outcome = check.run(*driver);
        driver->close();
        return outcome;
    } catch (const Failure &failure) {
        return {Status::fail, failure.reason};
    } catch (const std::exception &error) {
        return {Status::fail, error.what()};
    }
}

}  // namespace pddll::host::checks
