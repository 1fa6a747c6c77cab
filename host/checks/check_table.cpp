// The table of checks: each one's name, summary, the checks it requires and
// when it applies, in the order they run.
#include "checks/check_bodies.h"

namespace pddll::host::checks {

namespace {

// Every check but `exports` calls the exports.
const Requirement kExports{"exports", "needs the eight exports"};
// Calls of the wrong convention corrupt the stack: every check that opens
// an instance would crash, so the finding is given instead.
const Requirement kConventions{"calling-convention", "needs cdecl exports and stdcall callbacks", true};
// The checks of what a driver advertises read the document; its fault is
// reported once, by `capabilities`.
const Requirement kDocument{"capabilities", "needs a readable capabilities document"};

}  // namespace

const std::vector<Check> &allChecks() {
    static const std::vector<Check> checks = {
        {"exports", "every export resolves by its plain name, as code", {}, nullptr, &exportsResolve},
        {"win32-image", "Windows: the DLL imports only system DLLs and exports the eight alone", {}, &notAWindowsDll,
         nullptr, &win32Image},
        {"calling-convention",
         "32-bit Windows: exports are cdecl and keep EBX, ESI, EDI, EBP; callbacks called as stdcall", {kExports},
         &notA32BitWindowsDriver, &callingConvention},
        {"descriptors", "descriptors need no instance and keep their addresses", {kExports, kConventions}, nullptr,
         &descriptorsStable},
        {"model-list", "the model list holds ASCII names and ends with a null address", {kExports}, nullptr,
         &modelList},
        {"capabilities", "the capabilities document is well-formed and consistent", {kExports}, nullptr,
         &capabilitiesConsistent},
        {"icon", "the icon is a sound 16x16 PNG of the stored size", {kExports}, nullptr, &iconDecodes},
        {"init", "pddll_init makes exactly one sendData with the host's context", {kExports, kConventions}, nullptr,
         &initSendsOnce},
        {"callback-thread", "callbacks run synchronously on the calling thread", {kExports, kConventions}, nullptr,
         &callbacksSynchronous},
        {"unknown-command", "an unknown command code is refused and sends nothing", {kExports, kConventions},
         nullptr, &unknownCommandRefused},
        {"move", "pddll_movePtz passes any values, extremes included, with one sendData and a documented result",
         {kExports, kConventions}, nullptr, &moveContract},
        {"advertised-commands", "advertised presets and aux indexes are accepted or refused with a documented code",
         {kExports, kConventions, kDocument}, nullptr, &advertisedCommands},
        {"set-parameter", "setParameter gets the host's own name and a decimal value",
         {kExports, kConventions, kDocument}, nullptr, &setParameterContract},
        {"instances", "two instances keep their own contexts and callbacks", {kExports, kConventions}, nullptr,
         &instancesIsolated},
        {"release", "pddll_release makes no callback", {kExports, kConventions}, nullptr, &releaseSilent},
        {"concurrency", "pddll_execute, pddll_movePtz and pddll_handleEvent at once on several threads, on separate "
                        "instances and on one, while others open and close: each callback on its caller's thread with "
                        "its own context",
         {kExports, kConventions}, nullptr, &concurrentCalls},
        {"quiet", "the driver prints nothing and leaves no process behind", {kExports, kConventions}, nullptr,
         &quiet},
    };
    return checks;
}

const Check *findCheck(const std::string &name) {
    for (const Check &check : allChecks()) {
        if (name == check.name) return &check;
    }
    return nullptr;
}

}  // namespace pddll::host::checks
