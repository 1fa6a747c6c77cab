// The framed protocol between a host and its driver process, over a pair
// of pipes. A frame is a 4-byte little-endian length, then a type byte and
// the payload: fixed-width little-endian integers and length-prefixed bytes.
//
// The host sends one request and reads until that request's reply; in
// between, each callback of the driver arrives as a `callback` frame that
// the host answers with an `answer` frame (the callback's result), unless
// it is marked late or came from a thread other than the call's (the driver
// process waits for neither's answer). Everything the host reads is untrusted: the driver's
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

// The type byte of each frame; what each carries is in messages.h.
enum class Type : uint8_t {
    // host -> driver process
    load = 'L',
    modelList = 'M',
    capabilities = 'C',
    icon = 'I',
    init = 'N',
    release = 'R',
    execute = 'E',
    move = 'P',
    event = 'H',
    settle = 'S',
    answer = 'A',
    convention = 'V',
    callsAtOnce = 'T',
    // driver process -> host
    loaded = 'l',
    loadFailed = 'f',
    callFailed = 'e',
    models = 'm',
    document = 'c',
    iconData = 'i',
    result = 'r',
    callback = 'b',
    settled = 'z',
    threadEnded = 'x',
    crashed = 'k',
    conventions = 'v',
    calledAtOnce = 't',
};

inline constexpr uint32_t kMaxFrameBytes = 512 * 1024;

// Bytes that do not form frames of this protocol.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `width` bytes of `bits`, least significant first, as every frame holds
// its integers.
inline void putLittleEndian(uint64_t bits, size_t width, char *out) {
    for (size_t i = 0; i < width; ++i) out[i] = static_cast<char>(bits >> (8 * i) & 0xFF);
}

class Writer {
public:
    explicit Writer(Type type);
    // Builds the frame in `room`, whatever it held, keeping its capacity.
    Writer(Type type, std::string &&room);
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

// A frame of integers only, built in place with no heap: for a process that
// is about to end and may have no heap left. A frame longer than Capacity
// is not built at all.
template <size_t Capacity>
class FixedWriter {
    static_assert(Capacity >= 5, "a frame is at least its length and type");

public:
    explicit FixedWriter(Type type) { bytes_[4] = static_cast<char>(type); }
    FixedWriter &u8(uint8_t value) { return put(value, 1); }
    FixedWriter &i32(int32_t value) { return put(static_cast<uint32_t>(value), 4); }
    FixedWriter &u64(uint64_t value) { return put(value, 8); }
    FixedWriter &i64(int64_t value) { return put(static_cast<uint64_t>(value), 8); }
    // Completes the frame: its size, length first, or 0 when it did not fit.
    size_t finish() {
        if (overflowed_) return 0;
        putLittleEndian(size_ - 4, 4, bytes_);
        return size_;
    }
    const char *data() const { return bytes_; }

private:
    FixedWriter &put(uint64_t bits, size_t width) {
        if (size_ + width > Capacity) {
            overflowed_ = true;
        } else {
            putLittleEndian(bits, width, bytes_ + size_);
            size_ += width;
        }
        return *this;
    }
    char bytes_[Capacity] = {};
    size_t size_ = 5;
    bool overflowed_ = false;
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
    // The bytes not yet taken, for a reader that appends to them in place.
    std::string &input() { return buffer_; }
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

// Records in frames: each pair reads what the other writes.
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
void putConcurrentCalls(Writer &writer, const std::vector<ConcurrentCall> &calls);
std::vector<ConcurrentCall> getConcurrentCalls(Reader &reader);
void putConcurrentReport(Writer &writer, const ConcurrentReport &report);
ConcurrentReport getConcurrentReport(Reader &reader);

}  // namespace pddll::host::protocol
