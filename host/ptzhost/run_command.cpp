// ptzhost run: opens an instance and drives it, showing every call, its
// result and every callback the driver made.
#include "bytes_text.h"
#include "commands.h"
#include "steps.h"

#include <fstream>
#include <iostream>

namespace ptzhost {

namespace {

using pddll::host::CallbackEvent;
using pddll::host::CallbackKind;
using pddll::host::CallResult;
using pddll::host::DriverSession;

// The host context this tool hands the driver: any value will do, a
// recognisable one shows at a glance that the driver passed it back.
constexpr uint64_t kContext = 0xC0FFEE;

std::string resultText(int64_t result) {
    switch (result) {
        case pddll_ok: return "0 (pddll_ok)";
        case pddll_errBadCommand: return "-1 (pddll_errBadCommand)";
        case pddll_errRefused: return "-2 (pddll_errRefused)";
        default: return std::to_string(result);
    }
}

std::string hexWord(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string quoted(const std::string &text) { return "\"" + pddll::host::escaped(text) + "\""; }

std::string quotedText(const pddll::host::TextRead &text) {
    if (text.address == 0) return "(null)";
    return quoted(text.text) + (text.terminated ? "" : " (unterminated)");
}

void printCallbacks(std::ostream &out, const std::vector<CallbackEvent> &callbacks) {
    if (callbacks.empty()) out << "  (no callback)\n";
    for (const CallbackEvent &event : callbacks) {
        out << "  " << (event.kind == CallbackKind::sendData ? "sendData" : "setParameter") << "  context "
            << hexWord(event.context) << (event.onCallingThread ? "" : "  (on another thread)");
        if (event.kind == CallbackKind::sendData) {
            out << "  count " << event.count << "\n    " << pddll::host::hexPairs(event.bytes) << "\n    \""
                << pddll::host::printable(event.bytes) << "\"";
            if (event.bytesAddress == 0) out << " (null address)";
            else if (!event.bytesReadable) out << " (not readable past this)";
            out << '\n';
        } else {
            out << "  name " << quotedText(event.name) << "  value " << quotedText(event.value) << '\n';
        }
    }
}

std::vector<Step> readSteps(const RunOptions &options) {
    try {
        if (options.script.empty()) return parseStepWords(options.steps);
        if (!options.steps.empty()) throw UsageError("give steps as words or as --script, not both");
        if (options.script == "-") return parseStepScript(std::cin, "standard input");
        std::ifstream file(options.script);
        if (!file) throw UsageError("cannot read the script '" + options.script + "'");
        return parseStepScript(file, options.script);
    } catch (const StepError &error) {
        throw UsageError(error.what());
    }
}

CallResult perform(DriverSession &driver, uint64_t instance, const Step &step, std::ostream &out) {
    const int32_t *n = step.numbers;
    switch (step.kind) {
        case Step::gotoPreset:
        case Step::storePreset:
        case Step::aux:
        case Step::exec: {
            const int32_t code = step.kind == Step::gotoPreset    ? pddll_cmdGotoPreset
                                 : step.kind == Step::storePreset ? pddll_cmdStorePreset
                                 : step.kind == Step::aux         ? pddll_cmdAux
                                                                  : n[0];
            const int32_t argument = step.kind == Step::exec ? n[1] : n[0];
            out << "pddll_execute(handle, " << code << ", " << argument << ")" << std::flush;
            return driver.execute(instance, code, argument);
        }
        case Step::move:
            out << "pddll_movePtz(handle, " << n[0] << ", " << n[1] << ", " << n[2] << ")" << std::flush;
            return driver.movePtz(instance, n[0], n[1], n[2]);
        case Step::event:
            out << "pddll_handleEvent(handle, " << quoted(step.name) << ", " << quoted(step.value) << ")" << std::flush;
            return driver.handleEvent(instance, step.name, step.value);
    }
    return {};
}

}  // namespace

int run(const RunOptions &options, std::ostream &out) {
    const std::vector<Step> steps = readSteps(options);  // all understood before anything runs
    const auto driver = pddll::host::openDriverSession(options.driver, sessionOptions(options.session));
    requireCode(*driver, {"pddll_init", "pddll_release", "pddll_execute", "pddll_movePtz", "pddll_handleEvent"});

    out << "open: pddll_init(context " << hexWord(kContext) << ", initValue 0, notRead 0)" << std::flush;
    const CallResult opened = driver->init(kContext, 0, 0, 0);
    const auto instance = static_cast<uint64_t>(opened.value);
    out << " -> handle " << hexWord(instance) << '\n';
    printCallbacks(out, opened.callbacks);
    if (instance == 0) {
        out << "the driver returned no handle; nothing more runs\n";
        finishSession(*driver, out);
        return kExitFailed;
    }
    for (const Step &step : steps) {
        out << step.written << ": ";
        CallResult result;
        try {
            result = perform(*driver, instance, step, out);
        } catch (const pddll::host::DriverFault &) {
            out << " -> no result: the driver failed\n";
            throw;
        }
        out << " -> " << (step.kind == Step::event ? std::to_string(result.value) : resultText(result.value)) << '\n';
        printCallbacks(out, result.callbacks);
    }
    out << "close: pddll_release(handle)" << std::flush;
    const CallResult released = driver->release(instance);
    out << '\n';
    printCallbacks(out, released.callbacks);
    return finishSession(*driver, out);
}

}  // namespace ptzhost
