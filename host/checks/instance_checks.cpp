// The checks of instances and callbacks: pddll_init's one sendData, callbacks
// on the calling thread, instances kept apart, a silent release, a quiet driver.
#include "checks/check_bodies.h"

#include "checks/check_support.h"

#include <chrono>
#include <string>

namespace pddll::host::checks {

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
                      plural(callbacks.size() - sends, "setParameter") +
                      "; expected exactly one sendData: a host sends what pddll_init sends to the device once, "
                      "as the opening of each instance"};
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

}  // namespace pddll::host::checks
