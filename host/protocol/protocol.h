// The framed protocol between a host and its driver process, over a pair
// of pipes. A frame is a 4-byte little-endian length, then a type byte and
// the payload: fixed-width little-endian integers and length-prefixed bytes.
//
// The host sends one request and reads until that request's reply; in
// between, each callback of the driver arrives as a `callback` frame that
// the host answers with an `answer` frame (the callback's result), unless
// it is marked late. Everything the host reads is untrusted: the driver's
// code runs in the process that writes it.
#pragma once

#include "observe/convention_report.h"
#include "observe/observations.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pddll::host::protocol {

enum class Type : uint8_t {
    // host -> driver process
    load = 'L',          // path
    modelList = 'M',
    capabilities = 'C',
    icon = 'I',          // notRead1, notRead2
    init = 'N',          // context, initValue, notRead, sink
    release = 'R',       // handle
    execute = 'E',       // handle, command, argument
    move = 'P',          // handle, pan, tilt, zoom
    event = 'H',         // handle, name?, value?
    settle = 'S',        // milliseconds to wait for late callbacks
    answer = 'A',        // a callback's result
    convention = 'V',    // run the calling-convention probe
    moveAtOnce = 'T',    // MoveCalls, each made on a thread of its own at once
    // driver process -> host
    loaded = 'l',        // the export reports
    loadFailed = 'f',    // why
    callFailed = 'e',    // why the call could not be made (a missing export)
    models = 'm',
    document = 'c',
    iconData = 'i',
    result = 'r',        // CallResult without its callbacks (they came as frames)
    callback = 'b',
    settled = 'z',
    threadEnded = 'x',   // the driver ended the thread it was called on
    crashed = 'k',       // an exception nobody handled ends the process (Windows): its code
    conventions = 'v',   // the probe's ConventionReport
    movedAtOnce = 't',   // their ConcurrentReport
};

inline constexpr uint32_t kMaxFrameBytes = 512 * 1024;

// Bytes that do not form frames of this protocol.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Writer {
public:
    explicit Writer(Type type);
    Writer &u8(uint8_t value);
    Writer &i32(int32_t value);
    Writer &u64(uint64_t value);
    Writer &i64(int64_t value) { return u64(static_cast<uint64_t>(value)); }
    Writer &bytes(std::string_view value);
    Writer &text(const TextRead &value);
    Writer &optionalText(const std::optional<std::string> &value);
    // The whole frame, length first.
    std::string finish();

private:
    std::string frame_;
};

// Reads one frame's payload; every read is bounds-checked.
class Reader {
public:
    Reader(Type type, std::string_view payload) : type_(type), rest_(payload) {}
    Type type() const { return type_; }
    uint8_t u8();
    bool flag() { return u8() != 0; }
    int32_t i32();
    uint64_t u64();
    int64_t i64() { return static_cast<int64_t>(u64()); }
    std::string bytes(size_t bound);
    TextRead text(size_t bound);
    std::optional<std::string> optionalText(size_t bound);
    // Throws unless the whole payload was read.
    void end() const;

private:
    std::string_view take(size_t size);
    Type type_;
    std::string_view rest_;
};

// Splits a byte stream into frames.
class FrameBuffer {
public:
    void append(const char *data, size_t size) { buffer_.append(data, size); }
    // The next whole frame, if one has arrived; throws ProtocolError when the
    // stream cannot be this protocol.
    // The Reader is valid until the next call.
    std::optional<Reader> next();
    bool empty() const { return buffer_.size() == consumed_; }

private:
    std::string buffer_;
    size_t consumed_ = 0;
    std::string current_;
};

// Records in frames.
void putCallback(Writer &writer, const CallbackEvent &event);
CallbackEvent getCallback(Reader &reader);
void putModels(Writer &writer, const ModelListReport &report);
ModelListReport getModels(Reader &reader);
void putIcon(Writer &writer, const IconReport &report);
IconReport getIcon(Reader &reader);
void putExports(Writer &writer, const std::vector<ExportReport> &exports);
std::vector<ExportReport> getExports(Reader &reader);
void putConventions(Writer &writer, const ConventionReport &report);
ConventionReport getConventions(Reader &reader);
void putMoveCalls(Writer &writer, const std::vector<MoveCall> &calls);
std::vector<MoveCall> getMoveCalls(Reader &reader);
void putConcurrentReport(Writer &writer, const ConcurrentReport &report);
ConcurrentReport getConcurrentReport(Reader &reader);

}  // namespace pddll::host::protocol
