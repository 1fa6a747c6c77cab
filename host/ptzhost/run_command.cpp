// ptzhost run: opens an instance with a recording host and drives it, showing
// every call, its result and every callback the driver made.
#include "bytes_text.h"
#include "callback_log.h"
#include "commands.h"
#include "driver_library.h"
#include "steps.h"

#include <fstream>
#include <iostream>

namespace ptzhost {

namespace {

using pddll::host::CallbackKind;
using pddll::host::CallbackRecord;

// The host context this tool hands the driver: any value will do, a
// recognisable one shows at a glance that the driver passed it back.
void *const kContext = reinterpret_cast<void *>(0xC0FFEE);

std::string resultText(int32_t result) {
    switch (result) {
        case pddll_ok: return "0 (pddll_ok)";
        case pddll_errBadCommand: return "-1 (pddll_errBadCommand)";
        case pddll_errRefused: return "-2 (pddll_errRefused)";
        default: return std::to_string(result);
    }
}

std::string quoted(const std::string &text) { return "\"" + pddll::host::printable(text) + "\""; }

void printCallbacks(std::ostream &out) {
    const auto records = pddll::host::callbackLog::take();
    if (records.empty()) out << "  (no callback)\n";
    for (const CallbackRecord &record : records) {
        out << "  " << (record.kind == CallbackKind::sendData ? "sendData" : "setParameter")
            << "  context " << record.context;
        if (record.kind == CallbackKind::sendData) {
            out << "  count " << record.count << "\n    " << pddll::host::hexPairs(record.bytes) << "\n    "
                << quoted(record.bytes) << '\n';
        } else {
            out << "  name " << (record.name != nullptr ? quoted(record.nameText) : "(null)") << "  value "
                << quoted(record.value) << '\n';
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

int32_t perform(const pddll::host::DriverApi &api, pddll_instance *instance, const Step &step, std::ostream &out) {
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
            out << "pddll_execute(handle, " << code << ", " << argument << ")";
            return api.execute(instance, code, argument);
        }
        case Step::move:
            out << "pddll_movePtz(handle, " << n[0] << ", " << n[1] << ", " << n[2] << ")";
            return api.movePtz(instance, n[0], n[1], n[2]);
        case Step::event:
            out << "pddll_handleEvent(handle, " << quoted(step.name) << ", " << quoted(step.value) << ")";
            return api.handleEvent(instance, step.name.c_str(), step.value.c_str());
    }
    return 0;
}

}  // namespace

int run(const RunOptions &options, std::ostream &out) {
    const std::vector<Step> steps = readSteps(options);  // all understood before anything runs
    pddll::host::DriverLibrary library(options.driver);
    const auto api = pddll::host::DriverApi::resolve(library);

    pddll::host::callbackLog::take();
    out << "open: pddll_init(context " << kContext << ", initValue 0, notRead 0)";
    pddll_instance *instance = api.init(kContext, 0, 0, &pddll::host::recordSendData<0>,
                                        &pddll::host::recordSetParameter<0>);
    out << " -> handle " << static_cast<void *>(instance) << '\n';
    printCallbacks(out);
    if (instance == nullptr) {
        out << "the driver returned no handle; nothing more runs\n";
        return kExitFailed;
    }
    for (const Step &step : steps) {
        out << step.written << ": ";
        const int32_t result = perform(api, instance, step, out);
        out << " -> " << (step.kind == Step::event ? std::to_string(result) : resultText(result)) << '\n';
        printCallbacks(out);
    }
    out << "close: pddll_release(handle)\n";
    api.release(instance);
    printCallbacks(out);
    return kExitOk;
}

}  // namespace ptzhost
