// The frames a host and its driver process exchange, one struct each. A
// struct lists its fields once, in wire order, in layout(); encode() and
// decode() both walk that list, so the two ends cannot disagree on a
// layout, and a new frame is one struct here plus its handling at each end.
#pragma once

#include "protocol/protocol.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace pddll::host::protocol {

inline constexpr size_t kMaxPathBytes = 4096;    // a driver's path
inline constexpr size_t kMaxReasonBytes = 4096;  // why a load or a call failed
// A parameter's or control's name or value a host passes to pddll_handleEvent:
// as long as any text the console or ONVIF accepts, so that no text a user
// may type ends the driver process. Hosts refuse longer ones before the call.
inline constexpr size_t kMaxEventTextBytes = 4096;

// A frame that carries nothing but its type.
struct NoFields {
    template <typename Self, typename Field>
    static void layout(Self &, Field &&) {}
};

// ---- host -> driver process ----

// Loads the driver at `path`; answered by LoadedReply or LoadFailedReply.
struct LoadRequest {
    static constexpr Type kType = Type::load;
    std::string path;
    template <typename Self, typename Field>
    static void layout(Self &self, Field &&field) {
        field(self.path, kMaxPathBytes);
    }
};

struct ModelListRequest : NoFields {
    static constexpr Type kType = Type::modelList;
};

struct CapabilitiesRequest : NoFields {
    static constexpr Type kType = Type::capabilities;
};

// The icon export's two arguments, which a sound driver does not read.
struct IconRequest {
    static constexpr Type kType = Type::icon;
    int64_t notRead1 = 0;
    int64_t notRead2 = 0;
    template <typename Self, typename Field>
    static void layout(Self &self, Field &&field) {
        field(self.notRead1);
        field(self.notRead2);
    }
};

// `sink` picks the host's sendData: 1 the second one, anything else the first.
struct InitRequest {
    static constexpr Type kType = Type::init;
    uint64_t context = 0;
    int64_t initValue = 0;
    int64_t notRead = 0;
    uint8_t sink = 0;
    template <typename Self, typename Field>
    static void layout(Self &self, Field &&field) {
        field(self.context);
        field(self.initValue);
        field(self.notRead);
        field(self.sink);
    }
};

struct ReleaseRequest {
    static constexpr Type kType = Type::release;
    uint64_t handle = 0;
    template <typename Self, typename Field>
    static void layout(Self &self, Field &&field) {
        field(self.handle);
    }
};

struct ExecuteRequest {
    static constexpr Type kType = Type::execute;
    uint64_t handle = 0;
    int32_t command = 0;
    int32_t argument = 0;
    template <typename Self, typename Field>
    static void layout(Self &self, Field &&field) {
        field(self.handle);
        field(self.command);
        field(self.argument);
    }
};

struct MoveRequest {
    static constexpr Type kType = Type::move;
    uint64_t handle = 0;
    int32_t pan = 0;
    int32_t tilt = 0;
    int32_t zoom = 0;
    template <typename Self, typename Field>
    static void layout(Self &self, Field &&field) {
        field(self.handle);
        field(self.pan);
        field(self.tilt);
        field(self.zoom);
    }
};

// An absent name or value is passed to the driver as a null pointer.
struct EventRequest {
    static constexpr Type kType = Type::event;
    uint64_t handle = 0;
    std::optional<std::string> name;
    std::optional<std::string> value;
    template <typename Self, typename Field>
    static void layout(Self &self, Field &&field) {
        field(self.handle);
        field(self.name, kMaxEventTextBytes);
        field(self.value, kMaxEventTextBytes);
    }
};

// Waits for callbacks the driver makes after its calls returned; the
// driver process bounds the wait to 0..10000 ms.
struct SettleRequest {
    static constexpr Type kType = Type::settle;
    int32_t millis = 0;
    template <typename Self, typename Field>
    static void layout(Self &self, Field &&field) {
        field(self.millis);
    }
};

// A callback's result, sent for each CallbackFrame not marked late.
struct AnswerFrame {
    static constexpr Type kType = Type::answer;
    int32_t result = 0;
    template <typename Self, typename Field>
    static void layout(Self &self, Field &&field) {
        field(self.result);
    }
};

// Runs the calling-convention probe.
struct ConventionRequest : NoFields {
    static constexpr Type kType = Type::convention;
};

// Calls made at once, each on a thread of its own; answered by
// CalledAtOnceReply.
struct CallsAtOnceRequest {
    static constexpr Type kType = Type::callsAtOnce;
    std::vector<ConcurrentCall> calls;
    template <typename Self, typename Field>
    static void layout(Self &self, Field &&field) {
        field(self.calls);
    }
};

// ---- driver process -> host ----

// What the loader found of each export.
struct LoadedReply {
    static constexpr Type kType = Type::loaded;
    std::vector<ExportReport> exports;
    template <typename Self, typename Field>
    static void layout(Self &self, Field &&field) {
        field(self.exports);
    }
};

// The loader's message, which names the path it was given.
struct LoadFailedReply {
    static constexpr Type kType = Type::loadFailed;
    std::string why;
    template <typename Self, typename Field>
    static void layout(Self &self, Field &&field) {
        field(self.why, kMaxReasonBytes);
    }
};

// A call that could not be made (a missing export), in place of its reply.
struct CallFailedReply {
    static constexpr Type kType = Type::callFailed;
    std::string why;
    template <typename Self, typename Field>
    static void layout(Self &self, Field &&field) {
        field(self.why, kMaxReasonBytes);
    }
};

struct ModelsReply {
    static constexpr Type kType = Type::models;
    ModelListReport report;
    template <typename Self, typename Field>
    static void layout(Self &self, Field &&field) {
        field(self.report);
    }
};

struct DocumentReply {
    static constexpr Type kType = Type::document;
    TextRead document;
    template <typename Self, typename Field>
    static void layout(Self &self, Field &&field) {
        field(self.document, kMaxDocumentBytes);
    }
};

struct IconReply {
    static constexpr Type kType = Type::iconData;
    IconReport report;
    template <typename Self, typename Field>
    static void layout(Self &self, Field &&field) {
        field(self.report);
    }
};

// A call's CallResult without its callbacks: those came as CallbackFrames.
struct ResultReply {
    static constexpr Type kType = Type::result;
    int64_t value = 0;
    uint64_t nanos = 0;
    template <typename Self, typename Field>
    static void layout(Self &self, Field &&field) {
        field(self.value);
        field(self.nanos);
    }
};

struct CallbackFrame {
    static constexpr Type kType = Type::callback;
    CallbackEvent event;
    template <typename Self, typename Field>
    static void layout(Self &self, Field &&field) {
        field(self.event);
    }
};

struct SettledReply : NoFields {
    static constexpr Type kType = Type::settled;
};

// The driver ended the thread it was called on; the process ends next.
struct ThreadEndedReply : NoFields {
    static constexpr Type kType = Type::threadEnded;
};

// An exception nobody handled ends the process (Windows): its code.
struct CrashedReply {
    static constexpr Type kType = Type::crashed;
    uint32_t code = 0;
    template <typename Self, typename Field>
    static void layout(Self &self, Field &&field) {
        field(self.code);
    }
};

struct ConventionsReply {
    static constexpr Type kType = Type::conventions;
    ConventionReport report;
    template <typename Self, typename Field>
    static void layout(Self &self, Field &&field) {
        field(self.report);
    }
};

struct CalledAtOnceReply {
    static constexpr Type kType = Type::calledAtOnce;
    ConcurrentReport report;
    template <typename Self, typename Field>
    static void layout(Self &self, Field &&field) {
        field(self.report);
    }
};

// Every frame each end may send.
using HostFrame = std::variant<LoadRequest, ModelListRequest, CapabilitiesRequest, IconRequest, InitRequest,
                               ReleaseRequest, ExecuteRequest, MoveRequest, EventRequest, SettleRequest,
                               AnswerFrame, ConventionRequest, CallsAtOnceRequest>;
using DriverFrame = std::variant<LoadedReply, LoadFailedReply, CallFailedReply, ModelsReply, DocumentReply,
                                 IconReply, ResultReply, CallbackFrame, SettledReply, ThreadEndedReply,
                                 CrashedReply, ConventionsReply, CalledAtOnceReply>;

// ---- walking the fields ----

// Puts each field with a Writer (or a FixedWriter, for integers only). A
// type without an overload here is a compile error, never a silent
// conversion to another width.
template <typename To>
struct FieldWriter {
    To &writer;
    void operator()(uint8_t value) { writer.u8(value); }
    void operator()(int32_t value) { writer.i32(value); }
    void operator()(uint32_t value) { writer.i32(static_cast<int32_t>(value)); }
    void operator()(int64_t value) { writer.i64(value); }
    void operator()(uint64_t value) { writer.u64(value); }
    void operator()(const std::string &value, size_t) { writer.bytes(value); }
    void operator()(const std::optional<std::string> &value, size_t) { writer.optionalText(value); }
    void operator()(const TextRead &value, size_t) { writer.text(value); }
    void operator()(const std::vector<ExportReport> &value) { putExports(writer, value); }
    void operator()(const ModelListReport &value) { putModels(writer, value); }
    void operator()(const IconReport &value) { putIcon(writer, value); }
    void operator()(const CallbackEvent &value) { putCallback(writer, value); }
    void operator()(const ConventionReport &value) { putConventions(writer, value); }
    void operator()(const std::vector<ConcurrentCall> &value) { putConcurrentCalls(writer, value); }
    void operator()(const ConcurrentReport &value) { putConcurrentReport(writer, value); }
    template <typename T>
    void operator()(const T &) = delete;
    template <typename T>
    void operator()(const T &, size_t) = delete;
};

// Gets each field, within its bound.
struct FieldReader {
    Reader &reader;
    void operator()(uint8_t &value) { value = reader.u8(); }
    void operator()(int32_t &value) { value = reader.i32(); }
    void operator()(uint32_t &value) { value = static_cast<uint32_t>(reader.i32()); }
    void operator()(int64_t &value) { value = reader.i64(); }
    void operator()(uint64_t &value) { value = reader.u64(); }
    void operator()(std::string &value, size_t bound) { value = reader.bytes(bound); }
    void operator()(std::optional<std::string> &value, size_t bound) { value = reader.optionalText(bound); }
    void operator()(TextRead &value, size_t bound) { value = reader.text(bound); }
    void operator()(std::vector<ExportReport> &value) { value = getExports(reader); }
    void operator()(ModelListReport &value) { value = getModels(reader); }
    void operator()(IconReport &value) { value = getIcon(reader); }
    void operator()(CallbackEvent &value) { value = getCallback(reader); }
    void operator()(ConventionReport &value) { value = getConventions(reader); }
    void operator()(std::vector<ConcurrentCall> &value) { value = getConcurrentCalls(reader); }
    void operator()(ConcurrentReport &value) { value = getConcurrentReport(reader); }
    template <typename T>
    void operator()(T &) = delete;
    template <typename T>
    void operator()(T &, size_t) = delete;
};

// The whole frame of `message`, length first.
template <typename Message>
std::string encode(const Message &message) {
    Writer writer(Message::kType);
    Message::layout(message, FieldWriter<Writer>{writer});
    return writer.finish();
}

// The whole frame of `message` in `room`, whose capacity is used again:
// a sender of many frames allocates for the first only. Returns `room`.
template <typename Message>
const std::string &encodeInto(std::string &room, const Message &message) {
    Writer writer(Message::kType, std::move(room));
    Message::layout(message, FieldWriter<Writer>{writer});
    room = writer.finish();
    return room;
}

// The frame of `message`, whose fields are integers, built in place with no
// heap: call finish() for its size.
template <size_t Capacity, typename Message>
FixedWriter<Capacity> encodeInPlace(const Message &message) {
    FixedWriter<Capacity> writer(Message::kType);
    Message::layout(message, FieldWriter<FixedWriter<Capacity>>{writer});
    return writer;
}

// Reads all of `frame` as a Message; throws ProtocolError when it is
// another type or its payload is not exactly a Message's fields.
template <typename Message>
Message decode(Reader &frame) {
    if (frame.type() != Message::kType) throw ProtocolError("an unexpected frame");
    Message message{};
    Message::layout(message, FieldReader{frame});
    frame.end();
    return message;
}

namespace detail {
template <typename Frames, size_t... Index>
Frames decodeOneOf(Reader &frame, std::index_sequence<Index...>) {
    std::optional<Frames> decoded;
    ((frame.type() == std::variant_alternative_t<Index, Frames>::kType
          ? void(decoded.emplace(decode<std::variant_alternative_t<Index, Frames>>(frame)))
          : void()),
     ...);
    if (!decoded) throw ProtocolError("an unknown frame");
    return std::move(*decoded);
}

template <typename Frames, size_t... Index>
constexpr bool carriesOneOf(Type type, std::index_sequence<Index...>) {
    return ((type == std::variant_alternative_t<Index, Frames>::kType) || ...);
}
}  // namespace detail

// Whether `type` is one of the frames of `Frames` (HostFrame or DriverFrame).
template <typename Frames>
constexpr bool carries(Type type) {
    return detail::carriesOneOf<Frames>(type, std::make_index_sequence<std::variant_size_v<Frames>>{});
}

// Reads all of `frame` as whichever of `Frames` its type names.
template <typename Frames>
Frames decodeOneOf(Reader &frame) {
    return detail::decodeOneOf<Frames>(frame, std::make_index_sequence<std::variant_size_v<Frames>>{});
}

namespace detail {
template <typename... Host, typename... Driver>
constexpr bool typesDistinct(std::variant<Host...> *, std::variant<Driver...> *) {
    const Type types[] = {Host::kType..., Driver::kType...};
    for (size_t i = 0; i < sizeof types / sizeof types[0]; ++i) {
        for (size_t j = i + 1; j < sizeof types / sizeof types[0]; ++j) {
            if (types[i] == types[j]) return false;
        }
    }
    return true;
}
}  // namespace detail

// Each end tells frames apart by their type byte alone.
static_assert(detail::typesDistinct(static_cast<HostFrame *>(nullptr), static_cast<DriverFrame *>(nullptr)),
              "two frames share a type byte");

// The `Message` a decoded frame holds; ProtocolError when it holds another.
template <typename Message, typename Frames>
Message take(Frames &&frames) {
    auto *message = std::get_if<Message>(&frames);
    if (message == nullptr) throw ProtocolError("an unexpected reply");
    return std::move(*message);
}

}  // namespace pddll::host::protocol
