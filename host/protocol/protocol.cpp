// Framing, and the records frames carry: each put beside the get that reads it.
#include "protocol/protocol.h"

#include <utility>

namespace pddll::host::protocol {

namespace {
constexpr size_t kMaxExportName = 64;
}

Writer::Writer(Type type) {
    frame_.assign(4, '\0');
    frame_ += static_cast<char>(type);
}

Writer::Writer(Type type, std::string &&room) : frame_(std::move(room)) {
    frame_.assign(4, '\0');
    frame_ += static_cast<char>(type);
}

Writer &Writer::u8(uint8_t value) {
    frame_ += static_cast<char>(value);
    return *this;
}

Writer &Writer::i32(int32_t value) {
    char bytes[4];
    putLittleEndian(static_cast<uint32_t>(value), sizeof bytes, bytes);
    frame_.append(bytes, sizeof bytes);
    return *this;
}

Writer &Writer::u64(uint64_t value) {
    char bytes[8];
    putLittleEndian(value, sizeof bytes, bytes);
    frame_.append(bytes, sizeof bytes);
    return *this;
}

Writer &Writer::bytes(std::string_view value) {
    i32(static_cast<int32_t>(value.size()));
    frame_.append(value);
    return *this;
}

Writer &Writer::text(const TextRead &value) {
    u64(value.address);
    u8(static_cast<uint8_t>((value.terminated ? 1 : 0) | (value.readable ? 2 : 0)));
    return bytes(value.text);
}

Writer &Writer::optionalText(const std::optional<std::string> &value) {
    u8(value ? 1 : 0);
    return bytes(value ? *value : std::string());
}

std::string Writer::finish() {
    putLittleEndian(frame_.size() - 4, 4, frame_.data());
    return std::move(frame_);
}

std::string_view Reader::take(size_t size) {
    if (size > rest_.size()) throw ProtocolError("a frame ends inside a field");
    const std::string_view taken = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return taken;
}

uint8_t Reader::u8() { return static_cast<uint8_t>(take(1)[0]); }

int32_t Reader::i32() {
    const std::string_view b = take(4);
    uint32_t bits = 0;
    for (int i = 3; i >= 0; --i) bits = bits << 8 | static_cast<uint8_t>(b[static_cast<size_t>(i)]);
    return static_cast<int32_t>(bits);
}

uint64_t Reader::u64() {
    const std::string_view b = take(8);
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = bits << 8 | static_cast<uint8_t>(b[static_cast<size_t>(i)]);
    return bits;
}

std::string Reader::bytes(size_t bound) {
    const int32_t size = i32();
    if (size < 0 || static_cast<size_t>(size) > bound) throw ProtocolError("a field is longer than its bound");
    return std::string(take(static_cast<size_t>(size)));
}

TextRead Reader::text(size_t bound) {
    TextRead read;
    read.address = u64();
    const uint8_t flags = u8();
    if (flags > 3) throw ProtocolError("unknown flags of a text");
    read.terminated = (flags & 1) != 0;
    read.readable = (flags & 2) != 0;
    read.text = bytes(bound);
    return read;
}

std::optional<std::string> Reader::optionalText(size_t bound) {
    const bool present = flag();
    std::string value = bytes(bound);
    if (!present) return std::nullopt;
    return value;
}

void Reader::end() const {
    if (!rest_.empty()) throw ProtocolError("a frame carries more than its fields");
}

std::optional<Reader> FrameBuffer::next() {
    // Drop what earlier frames used once it is a good part of the buffer.
    if (consumed_ > 0 && consumed_ * 2 >= buffer_.size()) {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
    }
    const size_t available = buffer_.size() - consumed_;
    if (available < 4) return std::nullopt;
    uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<uint8_t>(buffer_[consumed_ + static_cast<size_t>(i)]);
    if (length == 0 || length > kMaxFrameBytes) throw ProtocolError("a frame of " + std::to_string(length) + " bytes");
    if (available - 4 < length) return std::nullopt;
    current_.assign(buffer_, consumed_ + 5, length - 1);
    const auto type = static_cast<Type>(buffer_[consumed_ + 4]);
    consumed_ += 4 + length;
    return Reader(type, current_);
}

void putCallback(Writer &writer, const CallbackEvent &event) {
    writer.u8(static_cast<uint8_t>(event.kind)).u8(event.sink).u64(event.context);
    writer.u8(static_cast<uint8_t>((event.onCallingThread ? 1 : 0) | (event.late ? 2 : 0) |
                                   (event.bytesReadable ? 4 : 0) | (event.nameIsHosts ? 8 : 0)));
    writer.u64(event.nanos).i32(event.count).u64(event.bytesAddress).bytes(event.bytes);
    writer.text(event.name).text(event.value);
}

CallbackEvent getCallback(Reader &reader) {
    CallbackEvent event;
    const uint8_t kind = reader.u8();
    if (kind > 1) throw ProtocolError("an unknown kind of callback");
    event.kind = static_cast<CallbackKind>(kind);
    event.sink = reader.u8();
    event.context = reader.u64();
    const uint8_t flags = reader.u8();
    if (flags > 15) throw ProtocolError("unknown flags of a callback");
    event.onCallingThread = (flags & 1) != 0;
    event.late = (flags & 2) != 0;
    event.bytesReadable = (flags & 4) != 0;
    event.nameIsHosts = (flags & 8) != 0;
    event.nanos = reader.u64();
    event.count = reader.i32();
    event.bytesAddress = reader.u64();
    event.bytes = reader.bytes(kMaxCallbackBytes);
    event.name = reader.text(kMaxNameBytes);
    event.value = reader.text(kMaxNameBytes);
    return event;
}

void putModels(Writer &writer, const ModelListReport &report) {
    writer.u64(report.address).u8(report.ended ? 1 : 0).u8(report.readable ? 1 : 0);
    writer.i32(static_cast<int32_t>(report.names.size()));
    for (const auto &name : report.names) writer.text(name);
}

ModelListReport getModels(Reader &reader) {
    ModelListReport report;
    report.address = reader.u64();
    report.ended = reader.flag();
    report.readable = reader.flag();
    const int32_t count = reader.i32();
    if (count < 0 || static_cast<size_t>(count) > kMaxModels) throw ProtocolError("too many model names");
    for (int32_t i = 0; i < count; ++i) report.names.push_back(reader.text(kMaxNameBytes));
    return report;
}

void putIcon(Writer &writer, const IconReport &report) {
    writer.u64(report.address).i32(report.size);
    writer.u8(static_cast<uint8_t>((report.sizeStored ? 1 : 0) | (report.wroteBesideSize ? 2 : 0) |
                                   (report.readable ? 4 : 0)));
    writer.bytes(report.bytes);
}

IconReport getIcon(Reader &reader) {
    IconReport report;
    report.address = reader.u64();
    report.size = reader.i32();
    const uint8_t flags = reader.u8();
    if (flags > 7) throw ProtocolError("unknown flags of an icon");
    report.sizeStored = (flags & 1) != 0;
    report.wroteBesideSize = (flags & 2) != 0;
    report.readable = (flags & 4) != 0;
    report.bytes = reader.bytes(kMaxIconBytes);
    return report;
}

void putExports(Writer &writer, const std::vector<ExportReport> &exports) {
    writer.i32(static_cast<int32_t>(exports.size()));
    for (const auto &report : exports) {
        writer.bytes(report.name).u8(static_cast<uint8_t>((report.found ? 1 : 0) | (report.code ? 2 : 0)));
    }
}

std::vector<ExportReport> getExports(Reader &reader) {
    const int32_t count = reader.i32();
    if (count < 0 || count > 16) throw ProtocolError("too many export reports");
    std::vector<ExportReport> exports;
    for (int32_t i = 0; i < count; ++i) {
        ExportReport report;
        report.name = reader.bytes(kMaxExportName);
        const uint8_t flags = reader.u8();
        if (flags > 3) throw ProtocolError("unknown flags of an export");
        report.found = (flags & 1) != 0;
        report.code = (flags & 2) != 0;
        exports.push_back(std::move(report));
    }
    return exports;
}

void putConventions(Writer &writer, const ConventionReport &report) {
    writer.u8(report.applies ? 1 : 0).i32(static_cast<int32_t>(report.calls.size()));
    for (const auto &call : report.calls) {
        writer.bytes(call.exportName).bytes(call.call).i32(call.argumentBytes).i32(call.bytesRemoved);
        writer.u8(call.clobbered).i32(static_cast<int32_t>(call.fault));
        writer.i32(call.callbacks[0]).i32(call.callbacks[1]).u8(call.cdeclCallbacks);
    }
    for (const auto &callback : report.callbacks) writer.i32(callback.calls).u8(callback.asStdcall ? 1 : 0);
}

ConventionReport getConventions(Reader &reader) {
    ConventionReport report;
    report.applies = reader.flag();
    const int32_t count = reader.i32();
    if (count < 0 || static_cast<size_t>(count) > kMaxProbedCalls) throw ProtocolError("too many probed calls");
    for (int32_t i = 0; i < count; ++i) {
        ProbedCall call;
        call.exportName = reader.bytes(kMaxExportName);
        call.call = reader.bytes(2 * kMaxNameBytes + kMaxExportName);
        call.argumentBytes = reader.i32();
        call.bytesRemoved = reader.i32();
        call.clobbered = reader.u8();
        call.fault = static_cast<uint32_t>(reader.i32());
        call.callbacks[0] = reader.i32();
        call.callbacks[1] = reader.i32();
        call.cdeclCallbacks = reader.u8();
        if (call.clobbered > 15 || call.cdeclCallbacks > 3) throw ProtocolError("unknown flags of a probed call");
        report.calls.push_back(std::move(call));
    }
    for (auto &callback : report.callbacks) {
        callback.calls = reader.i32();
        callback.asStdcall = reader.flag();
    }
    return report;
}

namespace {

// A count of records in a frame: within [0, bound].
size_t getCount(Reader &reader, size_t bound, const char *what) {
    const int32_t count = reader.i32();
    if (count < 0 || static_cast<size_t>(count) > bound) throw ProtocolError(std::string("too many ") + what);
    return static_cast<size_t>(count);
}

}  // namespace

void putConcurrentCalls(Writer &writer, const std::vector<ConcurrentCall> &calls) {
    writer.i32(static_cast<int32_t>(calls.size()));
    for (const ConcurrentCall &call : calls) {
        writer.u8(static_cast<uint8_t>(call.kind)).u64(call.handle).i32(call.pan).i32(call.tilt).i32(call.zoom);
        writer.i32(call.command).i32(call.argument).optionalText(call.name).optionalText(call.value);
        writer.u64(call.context).u8(call.sink);
    }
}

std::vector<ConcurrentCall> getConcurrentCalls(Reader &reader) {
    std::vector<ConcurrentCall> calls(getCount(reader, kMaxConcurrentCalls, "calls at once"));
    for (ConcurrentCall &call : calls) {
        const uint8_t kind = reader.u8();
        if (kind > kLastConcurrentKind) throw ProtocolError("a call at once of no known kind");
        call.kind = static_cast<ConcurrentKind>(kind);
        call.handle = reader.u64();
        call.pan = reader.i32();
        call.tilt = reader.i32();
        call.zoom = reader.i32();
        call.command = reader.i32();
        call.argument = reader.i32();
        call.name = reader.optionalText(kMaxNameBytes);
        call.value = reader.optionalText(kMaxNameBytes);
        call.context = reader.u64();
        call.sink = reader.u8();
    }
    return calls;
}

void putConcurrentReport(Writer &writer, const ConcurrentReport &report) {
    writer.i32(static_cast<int32_t>(report.calls.size()));
    for (const CallResult &call : report.calls) {
        writer.i64(call.value).u64(call.nanos).i32(static_cast<int32_t>(call.callbacks.size()));
        for (const CallbackEvent &event : call.callbacks) putCallback(writer, event);
    }
    writer.i32(static_cast<int32_t>(report.strays.size()));
    for (const CallbackEvent &event : report.strays) putCallback(writer, event);
}

ConcurrentReport getConcurrentReport(Reader &reader) {
    ConcurrentReport report;
    report.calls.resize(getCount(reader, kMaxConcurrentCalls, "calls at once"));
    for (CallResult &call : report.calls) {
        call.value = reader.i64();
        call.nanos = reader.u64();
        call.callbacks.resize(getCount(reader, kMaxBatchCallbacks, "callbacks of a call"));
        for (CallbackEvent &event : call.callbacks) event = getCallback(reader);
    }
    report.strays.resize(getCount(reader, kMaxBatchCallbacks, "stray callbacks"));
    for (CallbackEvent &event : report.strays) event = getCallback(reader);
    return report;
}

}  // namespace pddll::host::protocol
