// The check of the parameter callback: the host's own name passed back and a
// decimal value, for every advertised parameter.
#include "checks/check_bodies.h"

#include "checks/check_support.h"

#include <string>
#include <vector>

namespace pddll::host::checks {

Outcome setParameterContract(DriverSession &driver) {
    const Capabilities caps = readChecked(driver);
    const uint64_t hostContext = 0x5E75;
    const uint64_t instance = open(driver, hostContext);
    size_t corrections = 0;
    std::vector<std::string> correctedDefaults;  // "'address' 0 to 1"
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
                if (value == parameter.defaultValue) {
                    addOnce(correctedDefaults, "'" + parameter.name + "' " + value + " to " + text);
                }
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
    // A host sets each parameter to its advertised default first.
    if (!correctedDefaults.empty()) {
        return {Status::warn, "the driver corrects the advertised default of " + listed(correctedDefaults) +
                                  ": advertise a default the driver accepts"};
    }
    return {Status::pass, plural(corrections, "correction") + ", each with the host's own name and a decimal value"};
}

}  // namespace pddll::host::checks
