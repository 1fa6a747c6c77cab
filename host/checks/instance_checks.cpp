// The checks of instances and callbacks: pddll_init's one sendData, callbacks
// on the calling thread, instances kept apart, a silent release, a quiet driver.
#include "checks/check_bodies.h"

#include "checks/check_support.h"

#include <chrono>
#include <string>
#include <vector>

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

namespace {

// A call of a batch as its message names it.
std::string concurrentCallText(const ConcurrentCall &call) {
    switch (call.kind) {
        case ConcurrentKind::move:
            return callText("pddll_movePtz", std::to_string(call.pan) + ", " + std::to_string(call.tilt) + ", " +
                                                 std::to_string(call.zoom));
        case ConcurrentKind::execute:
            return callText("pddll_execute", std::to_string(call.command) + ", " + std::to_string(call.argument));
        case ConcurrentKind::event:
            return calls::handleEvent(call.name, call.value);
        case ConcurrentKind::openClose:
            return "pddll_init(" + hexWord(call.context) + ", 0, 0, sendData, setParameter) and its pddll_release";
    }
    return "";
}

}  // namespace

Outcome concurrentCalls(DriverSession &driver) {
    // Hosts call from any thread at once, and open and release instances
    // meanwhile, so a driver keeps nothing of one call where another call
    // can reach it.
    constexpr size_t kInstances = 6;  // each kind of call on two at once
    constexpr size_t kOpening = 2;    // instances opened and closed during each batch
    constexpr int kRounds = 3;        // the kinds turn with the rounds: three turns meet each with each
    struct Opened {
        uint64_t handle, context;
        int sink;
    };
    std::string parameter = "ptzhost-event", parameterValue = "0";
    if (const Capabilities caps = readCapabilities(driver.capabilities().text); !caps.parameters.empty()) {
        parameter = caps.parameters.front().name;
        parameterValue = caps.parameters.front().defaultValue;
    }
    std::vector<Opened> instances;
    for (size_t i = 0; i < kInstances; ++i) {
        const uint64_t context = 0xCC00 + i;
        const int sink = static_cast<int>(i % 2);
        instances.push_back({open(driver, context, sink), context, sink});
    }
    auto runBatch = [&](bool oneInstance, int round) {
        std::vector<ConcurrentCall> calls;
        struct Expected {
            uint64_t context;
            int sink;
        };
        std::vector<Expected> expected;
        for (size_t i = 0; i < kInstances; ++i) {
            const Opened &target = instances[oneInstance ? 0 : i];
            ConcurrentCall call;
            call.handle = target.handle;
            // The kinds turn with the rounds, so that each meets each.
            switch ((i + static_cast<size_t>(round)) % 3) {
                case 0:
                    call.kind = ConcurrentKind::execute;
                    call.command = pddll_cmdGotoPreset;
                    call.argument = 1;
                    break;
                case 1:
                    call.kind = ConcurrentKind::move;
                    call.pan = static_cast<int32_t>(i);
                    call.tilt = round;
                    call.zoom = static_cast<int32_t>(i) * 10 + round;
                    break;
                default:
                    call.kind = ConcurrentKind::event;
                    call.name = parameter;
                    call.value = parameterValue;
                    break;
            }
            calls.push_back(call);
            expected.push_back({target.context, target.sink});
        }
        for (size_t i = 0; i < kOpening; ++i) {
            ConcurrentCall call;
            call.kind = ConcurrentKind::openClose;
            call.context = 0xCE00 + static_cast<uint64_t>(round) * kOpening + i;
            call.sink = static_cast<uint8_t>(i % 2);
            calls.push_back(call);
            expected.push_back({call.context, call.sink});
        }
        const ConcurrentReport report = driver.callAtOnce(calls);
        const std::string where = " of " + plural(calls.size(), "call") + " at once" +
                                  (oneInstance ? " on one instance" : " on " + plural(kInstances, "instance")) +
                                  " while " + plural(kOpening, "other") + " opened and closed,";
        if (report.calls.size() != calls.size()) throw Failure{"the driver process answered for another batch"};
        if (!report.strays.empty()) {
            throw Failure{std::string("a ") + kindName(report.strays.front().kind) + " during " +
                          plural(calls.size(), "call") + " at once" +
                          " came on a thread that made none of them: call back on the caller's thread"};
        }
        for (size_t i = 0; i < calls.size(); ++i) {
            const CallResult &result = report.calls[i];
            const ConcurrentCall &call = calls[i];
            const std::string text = concurrentCallText(call) + where;
            // Result codes are the other checks'; here, whether each call
            // made its callbacks on its own thread, for its own instance.
            if (call.kind == ConcurrentKind::move &&
                (result.callbacks.size() > 1 || (result.value == pddll_ok && result.callbacks.empty()))) {
                throw Failure{text + " made " +
                              (result.callbacks.size() >= kMaxBatchCallbacks ? std::string("several callbacks")
                                                                             : plural(result.callbacks.size(), "callback")) +
                              "; expected one sendData"};
            }
            if (call.kind == ConcurrentKind::openClose && result.value == 0) {
                throw Failure{text + ": pddll_init returned a null handle"};
            }
            try {
                expectOwn(result.callbacks, text, expected[i].context, expected[i].sink);
            } catch (const Failure &failure) {
                throw Failure{failure.reason + ": keep each call's state in its instance or on its stack, "
                                               "never in globals another thread reaches"};
            }
        }
    };
    for (int round = 0; round < kRounds; ++round) {
        runBatch(false, round);
        runBatch(true, round);
    }
    for (const Opened &instance : instances) driver.release(instance.handle);
    // A callback made later, from a thread of the driver's own, shows now.
    if (const Callbacks late = driver.settle(std::chrono::milliseconds(50)); !late.empty()) {
        throw Failure{std::string("a ") + kindName(late.front().kind) + " arrived after its call had returned"};
    }
    return {Status::pass, plural(2 * kRounds, "batch") + " of pddll_execute, pddll_movePtz and pddll_handleEvent, " +
                              plural(kInstances, "call") + " at once on separate instances and on one, while " +
                              plural(kOpening, "other") +
                              " opened and closed: each callback on its caller's thread with its instance's context"};
}

}  // namespace pddll::host::checks
