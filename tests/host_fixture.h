// What every test host shares: the driver loaded by path as a real host
// loads it, the recording callbacks, and small helpers to read what was sent.
#pragma once

#include "text/bytes_text.h"
#include "callback_log.h"
#include "loader/driver_library.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace pddll::test {

using host::CallbackKind;
using host::CallbackRecord;
using host::DriverApi;
using host::recordSendData;
using host::recordSetParameter;

// Pins the recording callbacks to exactly the interface's callback types, so
// a convention mismatch (stdcall on 32-bit Windows) cannot compile.
static_assert(std::is_same_v<decltype(&recordSendData<0>), pddll_sendDataCallback>);
static_assert(std::is_same_v<decltype(&recordSetParameter<0>), pddll_setParameterCallback>);

// The built driver, beside this executable; $PDDLL_DRIVER names another.
std::string driverPath();

// The driver's exports, loaded once per process.
const DriverApi &driver();

// Everything recorded since the last call, oldest first.
inline std::vector<CallbackRecord> takeCallbacks() { return host::callbackLog::take(); }

// "67 6F 74 6F": bytes as upper-case hex pairs, for readable comparisons.
inline std::string hex(const std::string &bytes) { return host::hexPairs(bytes); }

// A context value no other test uses by accident.
inline void *context(std::uintptr_t value) { return reinterpret_cast<void *>(value); }

// Starts every test with an empty record and callbacks that return 0.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::callbackLog::setSendDataResult(0);
        host::callbackLog::setSetParameterResult(0);
        takeCallbacks();
    }
    const DriverApi &api = driver();
};

// An open instance of the driver under test, released at the end of scope.
// Its opening callback is taken from the record, so tests see only their own.
template <int Sink = 0>
class Instance {
public:
    explicit Instance(void *hostContext, intptr_t initValue = 0)
        : handle_(driver().init(hostContext, initValue, 0, &recordSendData<Sink>,
                                &recordSetParameter<Sink>)) {
        takeCallbacks();
    }
    ~Instance() { driver().release(handle_); }
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;
    pddll_instance *handle() const { return handle_; }

private:
    pddll_instance *handle_;
};

}  // namespace pddll::test
