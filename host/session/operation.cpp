// The operations a host performs on an instance, mapped onto the interface's calls.
#include "session/operation.h"

#include "pddll.h"

namespace pddll::host {

namespace {

// The command code and argument of every operation that is a pddll_execute.
struct ExecuteCall {
    int32_t code, argument;
};

ExecuteCall executeCall(const Operation &operation) {
    const int32_t *n = operation.numbers;
    switch (operation.kind) {
        case Operation::gotoPreset: return {pddll_cmdGotoPreset, n[0]};
        case Operation::storePreset: return {pddll_cmdStorePreset, n[0]};
        case Operation::aux: return {pddll_cmdAux, n[0]};
        default: return {n[0], n[1]};
    }
}

Operation numbered(Operation::Kind kind, int32_t a, int32_t b = 0, int32_t c = 0) {
    Operation operation;
    operation.kind = kind;
    operation.numbers[0] = a;
    operation.numbers[1] = b;
    operation.numbers[2] = c;
    return operation;
}

}  // namespace

Operation Operation::gotoPresetNumber(int32_t preset) { return numbered(gotoPreset, preset); }
Operation Operation::storePresetNumber(int32_t preset) { return numbered(storePreset, preset); }
Operation Operation::auxIndex(int32_t index) { return numbered(aux, index); }
Operation Operation::movement(int32_t pan, int32_t tilt, int32_t zoom) { return numbered(move, pan, tilt, zoom); }
Operation Operation::command(int32_t code, int32_t argument) { return numbered(exec, code, argument); }

Operation Operation::eventNamed(std::string name, std::string value) {
    Operation operation;
    operation.kind = event;
    operation.name = std::move(name);
    operation.value = std::move(value);
    return operation;
}

std::string resultCodeText(int64_t result) {
    switch (result) {
        case pddll_ok: return "0 (pddll_ok)";
        case pddll_errBadCommand: return "-1 (pddll_errBadCommand)";
        case pddll_errRefused: return "-2 (pddll_errRefused)";
        default: return std::to_string(result);
    }
}

std::string callText(const Operation &operation) {
    const int32_t *n = operation.numbers;
    switch (operation.kind) {
        case Operation::move: return calls::movePtz(n[0], n[1], n[2]);
        case Operation::event: return calls::handleEvent(operation.name, operation.value);
        default: {
            const ExecuteCall call = executeCall(operation);
            return calls::execute(call.code, call.argument);
        }
    }
}

CallResult apply(DriverSession &driver, uint64_t instance, const Operation &operation) {
    const int32_t *n = operation.numbers;
    switch (operation.kind) {
        case Operation::move: return driver.movePtz(instance, n[0], n[1], n[2]);
        case Operation::event: return driver.handleEvent(instance, operation.name, operation.value);
        default: {
            const ExecuteCall call = executeCall(operation);
            return driver.execute(instance, call.code, call.argument);
        }
    }
}

}  // namespace pddll::host
