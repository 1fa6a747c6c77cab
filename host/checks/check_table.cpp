// The table of checks: each one's name, summary, the checks it requires and
// when it applies, in the order they run.
#include "checks/check_bodies.h"

#include <cstring>

namespace pddll::host::checks {

namespace {

// Every check but `exports` calls the exports.
const Requirement kExports{"exports", "needs the eight exports"};

}  // namespace

const std::vector<Check> &allChecks() {
    static const std::vector<Check> checks = {
        {"exports", "every export resolves by its plain name, as code", {}, nullptr, &exportsResolve},
        {"descriptors", "descriptors need no instance and keep their addresses", {kExports}, nullptr,
         &descriptorsStable},
        {"model-list", "the model list holds ASCII names and ends with a null address", {kExports}, nullptr,
         &modelList},
        {"capabilities", "the capabilities document is well-formed and consistent", {kExports}, nullptr,
         &capabilitiesConsistent},
        {"icon", "the icon is a sound 16x16 PNG of the stored size", {kExports}, nullptr, &iconDecodes},
        {"init", "pddll_init makes exactly one sendData with the host's context", {kExports}, nullptr,
         &initSendsOnce},
        {"callback-thread", "callbacks run synchronously on the calling thread", {kExports}, nullptr,
         &callbacksSynchronous},
        {"unknown-command", "an unknown command code is refused and sends nothing", {kExports}, nullptr,
         &unknownCommandRefused},
        {"advertised-commands", "advertised presets and aux indexes are accepted or refused with a documented code",
         {kExports}, nullptr, &advertisedCommands},
        {"set-parameter", "setParameter gets the host's own name and a decimal value", {kExports}, nullptr,
         &setParameterContract},
        {"instances", "two instances keep their own contexts and callbacks", {kExports}, nullptr,
         &instancesIsolated},
        {"release", "pddll_release makes no callback", {kExports}, nullptr, &releaseSilent},
        {"quiet", "the driver prints nothing and leaves no process behind", {kExports}, nullptr, &quiet},
        {"calling-convention",
         "32-bit Windows: exports are cdecl and keep EBX, ESI, EDI, EBP; callbacks called as stdcall", {kExports},
         &notA32BitWindowsDriver, &callingConvention},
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
