// What a host observes of a driver: every pointer it hands out, read with
// explicit bounds, and every callback it makes. The driver process and the
// in-process path produce the same records, so the host judges both alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pddll::host {

// The two host callbacks a driver calls.
enum class CallbackKind { sendData, setParameter };

// The bounds a host reads a driver's memory within. Nothing a driver
// returns is trusted further than these.
inline constexpr size_t kMaxModels = 64;                 // entries of the model list
inline constexpr size_t kMaxNameBytes = 256;             // a model name, a parameter name or value
inline constexpr size_t kMaxDocumentBytes = 64 * 1024;   // the capabilities document
inline constexpr int32_t kMaxIconBytes = 256 * 1024;     // the icon
inline constexpr int32_t kMaxCallbackBytes = 4096;       // bytes of one sendData

// A zero-terminated text a driver pointed at.
struct TextRead {
    uint64_t address = 0;
    std::string text;         // the bytes before the zero byte, at most the bound
    bool terminated = false;  // a zero byte came within the bound
    bool readable = true;     // false: memory stopped being readable first
};

struct ExportReport {
    std::string name;
    bool found = false;
    bool code = false;  // the address lies in the driver's code, not its data
};

struct ModelListReport {
    uint64_t address = 0;
    std::vector<TextRead> names;  // the entries before the null address
    bool ended = false;           // a null address came within kMaxModels entries
    bool readable = true;         // false: the list itself stopped being readable
};

struct IconReport {
    uint64_t address = 0;
    int32_t size = 0;             // what the driver stored through the size pointer
    bool sizeStored = false;
    bool wroteBesideSize = false; // it wrote past the four bytes it was given
    std::string bytes;            // `size` bytes, when 0 < size <= kMaxIconBytes
    bool readable = true;
};

struct CallbackEvent {
    CallbackKind kind = CallbackKind::sendData;
    uint8_t sink = 0;              // which pair of host callbacks it reached
    uint64_t context = 0;          // first argument, as received
    bool onCallingThread = false;  // ran on the thread that called the export
    bool late = false;             // arrived while no call was in progress
    uint64_t nanos = 0;            // since the call began
    // sendData
    int32_t count = 0;
    uint64_t bytesAddress = 0;
    std::string bytes;             // min(count, kMaxCallbackBytes) bytes
    bool bytesReadable = true;
    // setParameter
    TextRead name, value;
    bool nameIsHosts = false;      // the very address the host passed in
};

struct CallResult {
    int64_t value = 0;  // the result, or the handle of pddll_init
    uint64_t nanos = 0;
    std::vector<CallbackEvent> callbacks;
};

// One call of a batch whose calls are made at once, each on a thread of its
// own: hosts call pddll_execute, pddll_movePtz and pddll_handleEvent from
// any thread, on one instance or many, while they open and close others.
enum class ConcurrentKind : uint8_t { move, execute, event, openClose };
inline constexpr uint8_t kLastConcurrentKind = static_cast<uint8_t>(ConcurrentKind::openClose);

struct ConcurrentCall {
    ConcurrentKind kind = ConcurrentKind::move;
    uint64_t handle = 0;                      // move, execute, event
    int32_t pan = 0, tilt = 0, zoom = 0;      // move
    int32_t command = 0, argument = 0;        // execute
    std::optional<std::string> name, value;   // event
    // openClose: pddll_init with this context and sink, then pddll_release
    // of the handle it returned; the result is that handle, the callbacks
    // both calls made.
    uint64_t context = 0;
    uint8_t sink = 0;
};
inline constexpr size_t kMaxConcurrentCalls = 16;
// Callbacks kept of each call (and of the strays): enough to tell one from
// several, few enough that a batch's report fits one frame.
inline constexpr size_t kMaxBatchCallbacks = 4;

struct ConcurrentReport {
    std::vector<CallResult> calls;      // one per call, in the batch's order
    std::vector<CallbackEvent> strays;  // came on a thread that made none of the calls
};

}  // namespace pddll::host
