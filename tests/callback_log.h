// A recording host: callbacks of the driver interface that keep a record of
// every call a driver makes into them, from any thread.
#pragma once

#include "observe/observations.h"  // CallbackKind
#include "pddll.h"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace pddll::host {

struct CallbackRecord {
    CallbackKind kind = CallbackKind::sendData;
    int sink = 0;                // which pair of recording callbacks received it
    void *context = nullptr;     // first argument, as received
    std::thread::id thread;  // the thread the callback ran on
    // sendData
    int32_t count = 0;
    std::string bytes;       // the first min(count, kMaxCopiedBytes) bytes
    bool bytesNull = false;
    // setParameter
    const char *name = nullptr;  // the address received
    std::string nameText;
    std::string value;
};

// A driver's count is only trusted up to this many bytes.
inline constexpr int32_t kMaxCopiedBytes = 4096;

// The process-wide record. Callbacks may arrive on any thread.
namespace callbackLog {
std::vector<CallbackRecord> take();        // everything recorded so far, oldest first; clears it
void setSendDataResult(int32_t result);     // what the recording sendData returns (default 0)
void setSetParameterResult(int32_t result); // what the recording setParameter returns (default 0)

namespace detail {
int32_t recordSendData(int sink, void *context, const char *bytes, int32_t count);
int32_t recordSetParameter(int sink, void *context, const char *name, const char *value);
}  // namespace detail
}  // namespace callbackLog

// Recording callbacks, of exactly the interface's callback types. Distinct
// sinks are distinct functions, so a record shows which one a driver called.
template <int Sink>
int32_t PDDLL_CALLBACK recordSendData(void *context, const char *bytes, int32_t count) {
    return callbackLog::detail::recordSendData(Sink, context, bytes, count);
}
template <int Sink>
int32_t PDDLL_CALLBACK recordSetParameter(void *context, const char *name, const char *value) {
    return callbackLog::detail::recordSetParameter(Sink, context, name, value);
}

}  // namespace pddll::host
