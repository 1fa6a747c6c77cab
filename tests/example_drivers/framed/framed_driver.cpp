// An example driver for a camera family with a binary protocol: every frame
// opens with 0x80 + the camera's address (1..7) and ends with 0xFF. Speeds
// travel as single bytes and the zoom position as four nibbles. It exists to
// show that the kit (pddll_add_driver, ptzhost check, ptzdevice --frames)
// serves a protocol unlike the main driver's; it is not shipped.
//
//   init                      8x 01 00 01 FF               (clear the camera's command buffer)
//   goto preset n (1..64)     8x 01 04 3F 02 nn FF         (nn = n - 1)
//   store preset n (1..64)    8x 01 04 3F 01 nn FF
//   aux function i (1..6)     8x 01 04 60 ii FF
//   move pan tilt zoom        8x 01 06 01 VV WW PD TD FF  8x 01 04 47 0p 0q 0r 0s FF
//       pan and tilt are speeds (-maxSpeed..maxSpeed, sign = direction; VV, WW
//       their sizes 1..maxSpeed; PD 01 left, 02 right, 03 stop; TD 01 up,
//       02 down, 03 stop); zoom is a position 0..16384, as pqrs in hex.
//   control 11 (Home button)  8x 01 06 04 FF
//   control 12 (Title text)   8x 01 04 73 <up to 16 printable bytes> FF
//   control 13 (Scene combo)  8x 01 04 35 0k FF              (k = the valuemap key 0..2)
//   control 14 (Pan to text)  8x 01 06 02 0p 0q 0r ss FF
//       the bearing in whole degrees, any number, turned into 0..359 the
//       way a head turns (-90 is 270, 370 is 10), as pqr in hex; ss the
//       checksum: the sum of the bytes from 01 to 0r, kept to 7 bits so it
//       is never a frame's start or end. Not a whole number: refused.
//
// Test builds plant one fault each that the interface's checks cannot see,
// only a transcript of the protocol's bytes (tests/example_drivers/):
// FRAMED_FAULT_CHECKSUM sums the head byte too, FRAMED_FAULT_PADDING sends the
// zoom without its leading zero nibbles, FRAMED_FAULT_WRAP holds a bearing
// to 0..359 instead of turning it. FRAMED_FAULT_SHARED_ADDRESS keeps one
// address for every instance, which only two instances at once show.
#include "pddll.h"
#include "pddll_embedded.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

struct pddll_instance {
    void *hostContext;
    pddll_sendDataCallback sendData;
    pddll_setParameterCallback setParameter;
    // Set by pddll_handleEvent, read by every frame: a host may call both
    // from different threads at once.
    std::atomic<int> address{1};
    std::atomic<int> maxSpeed{24};
};

namespace {

constexpr const char *kModels[] = {"FX-100", "FX-200", "FX-300 Dome", nullptr};
constexpr int kPresets = 64;
constexpr int kAuxFunctions = 6;
constexpr int kTopSpeed = 24;
constexpr int kMaxZoom = 0x4000;
constexpr size_t kMaxTitle = 16;
constexpr long kFullTurn = 360;

// A frame is at most 16 bytes of title between a 4-byte head and its end.
struct Frame {
    unsigned char bytes[32];
    int32_t count = 0;
    void add(int byte) { bytes[count++] = static_cast<unsigned char>(byte); }
};

std::atomic<int> &addressOf(pddll_instance &instance) {
#if defined(FRAMED_FAULT_SHARED_ADDRESS)
    static std::atomic<int> everyInstancesAddress{1};
    (void)instance;
    return everyInstancesAddress;
#else
    return instance.address;
#endif
}

Frame frameFor(pddll_instance &instance) {
    Frame frame;
    frame.add(0x80 | addressOf(instance).load(std::memory_order_relaxed));
    return frame;
}

int32_t send(pddll_instance &instance, const unsigned char *bytes, int32_t count) {
    return instance.sendData(instance.hostContext, reinterpret_cast<const char *>(bytes), count);
}

// atoi's reading, bounded: leading blanks, a sign, digits; nothing else after.
bool wholeNumber(const char *text, long &value) {
    if (text == nullptr || *text == '\0') return false;
    char *end = nullptr;
    value = std::strtol(text, &end, 10);
    return *end == '\0';
}

// A parameter within [low, high] is taken; anything else is corrected to the
// nearer bound through setParameter, whose result is returned.
int32_t setBounded(pddll_instance &instance, std::atomic<int> &setting, const char *name, const char *value, int low,
                   int high) {
    long number = 0;
    if (wholeNumber(value, number) && number >= low && number <= high) {
        setting.store(static_cast<int>(number), std::memory_order_relaxed);
        return pddll_ok;
    }
    const bool toLow = !wholeNumber(value, number) || number < low;
    setting.store(toLow ? low : high, std::memory_order_relaxed);
    const std::string corrected = std::to_string(toLow ? low : high);
    return instance.setParameter(instance.hostContext, name, corrected.c_str());
}

}  // namespace

extern "C" {

const char *const *PDDLL_CALL pddll_getModelList(void) { return kModels; }

const char *PDDLL_CALL pddll_getCapabilities(void) { return pddll_embedded_capabilities; }

const unsigned char *PDDLL_CALL pddll_getIcon(intptr_t, intptr_t, int32_t *size) {
    *size = pddll_embedded_icon_size;
    return pddll_embedded_icon;
}

pddll_instance *PDDLL_CALL pddll_init(void *hostContext, intptr_t, intptr_t, pddll_sendDataCallback sendData,
                                      pddll_setParameterCallback setParameter) {
    auto *instance = new (std::nothrow) pddll_instance;
    if (instance == nullptr) return nullptr;
    instance->hostContext = hostContext;
    instance->sendData = sendData;
    instance->setParameter = setParameter;
    Frame frame = frameFor(*instance);
    for (int byte : {0x01, 0x00, 0x01, 0xFF}) frame.add(byte);
    send(*instance, frame.bytes, frame.count);
    return instance;
}

void PDDLL_CALL pddll_release(pddll_instance *instance) { delete instance; }

int32_t PDDLL_CALL pddll_execute(pddll_instance *instance, int32_t command, int32_t argument) {
    Frame frame = frameFor(*instance);
    switch (command) {
    case pddll_cmdGotoPreset:
    case pddll_cmdStorePreset:
        if (argument < 1 || argument > kPresets) return pddll_errRefused;
        for (int byte : {0x01, 0x04, 0x3F, command == pddll_cmdGotoPreset ? 0x02 : 0x01, argument - 1, 0xFF}) {
            frame.add(byte);
        }
        break;
    case pddll_cmdAux:
        if (argument < 1 || argument > kAuxFunctions) return pddll_errRefused;
        for (int byte : {0x01, 0x04, 0x60, static_cast<int>(argument), 0xFF}) frame.add(byte);
        break;
    default:
        return pddll_errBadCommand;
    }
    send(*instance, frame.bytes, frame.count);
    return pddll_ok;
}

int32_t PDDLL_CALL pddll_movePtz(pddll_instance *instance, int32_t pan, int32_t tilt, int32_t zoom) {
    const int top = instance->maxSpeed.load(std::memory_order_relaxed);
    // int64_t: the magnitude of INT32_MIN does not fit an int32_t.
    auto speed = [top](int32_t value) {
        return static_cast<int>(std::clamp<int64_t>(value < 0 ? -int64_t{value} : value, 1, top));
    };
    const int zoomPosition = static_cast<int>(std::clamp<int32_t>(zoom, 0, kMaxZoom));
    Frame frame = frameFor(*instance);
    for (int byte : {0x01, 0x06, 0x01, speed(pan), speed(tilt), pan < 0 ? 0x01 : pan > 0 ? 0x02 : 0x03,
                     tilt > 0 ? 0x01 : tilt < 0 ? 0x02 : 0x03, 0xFF}) {
        frame.add(byte);
    }
    frame.add(frame.bytes[0]);
    for (int byte : {0x01, 0x04, 0x47}) frame.add(byte);
    for (int shift = 12; shift >= 0; shift -= 4) {
#if defined(FRAMED_FAULT_PADDING)
        if (shift > 0 && (zoomPosition >> shift) == 0) continue;
#endif
        frame.add((zoomPosition >> shift) & 0xF);
    }
    frame.add(0xFF);
    send(*instance, frame.bytes, frame.count);  // both frames in one delivery: the host sends them together
    return pddll_ok;
}

int32_t PDDLL_CALL pddll_handleEvent(pddll_instance *instance, const char *name, const char *value) {
    if (name == nullptr) name = "";
    if (value == nullptr) value = "";
    if (std::strcmp(name, "address") == 0) return setBounded(*instance, addressOf(*instance), name, value, 1, 7);
    if (std::strcmp(name, "maxSpeed") == 0) return setBounded(*instance, instance->maxSpeed, name, value, 1, kTopSpeed);
    Frame frame = frameFor(*instance);
    if (std::strcmp(name, "11") == 0) {
        for (int byte : {0x01, 0x06, 0x04, 0xFF}) frame.add(byte);
    } else if (std::strcmp(name, "12") == 0) {
        for (int byte : {0x01, 0x04, 0x73}) frame.add(byte);
        for (size_t i = 0; value[i] != '\0' && i < kMaxTitle; ++i) {
            const auto c = static_cast<unsigned char>(value[i]);
            frame.add(c >= 0x20 && c < 0x7F ? c : '?');  // the camera shows printable ASCII only
        }
        frame.add(0xFF);
    } else if (std::strcmp(name, "13") == 0) {
        if (value[0] < '0' || value[0] > '2' || value[1] != '\0') return pddll_errRefused;
        for (int byte : {0x01, 0x04, 0x35, value[0] - '0', 0xFF}) frame.add(byte);
    } else if (std::strcmp(name, "14") == 0) {
        long degrees = 0;
        if (!wholeNumber(value, degrees)) return pddll_errRefused;
#if defined(FRAMED_FAULT_WRAP)
        const long bearing = std::clamp(degrees, 0L, kFullTurn - 1);
#else
        const long bearing = (degrees % kFullTurn + kFullTurn) % kFullTurn;
#endif
        for (long byte : {0x01L, 0x06L, 0x02L, (bearing >> 8) & 0xF, (bearing >> 4) & 0xF, bearing & 0xF}) {
            frame.add(static_cast<int>(byte));
        }
#if defined(FRAMED_FAULT_CHECKSUM)
        const int32_t summedFrom = 0;
#else
        const int32_t summedFrom = 1;
#endif
        int sum = 0;
        for (int32_t i = summedFrom; i < frame.count; ++i) sum += frame.bytes[i];
        frame.add(sum & 0x7F);
        frame.add(0xFF);
    } else {
        return pddll_errBadCommand;  // no control or parameter of this driver
    }
    return send(*instance, frame.bytes, frame.count);
}

}  // extern "C"
