// The ONVIF endpoint's SOAP request reader, and the services answering what
// it accepts, on any bytes: nothing crashes, every fault and every answer is
// well-formed XML, an operation comes with its name, and every request is
// answered exactly once. The same bytes as a WS-Discovery datagram: an
// answer, when there is one, is well-formed XML too.
#include "onvif/discovery.h"
#include "onvif/services.h"
#include "onvif/soap_request.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace pddll::host;
using devices::DeviceState;

// Two devices, one of each move mode, over a document like our driver's. Each
// command's outcome comes at once, alternating success and the driver's
// refusal; stored presets are recorded as the core records them, bounded.
class Core : public devices::DeviceCore {
public:
    Core() {
        description_.models = {"Model"};
        description_.capabilities =
            readCapabilities("<caps><presetRange>1-22</presetRange><aux name='Loop' index='1'></aux></caps>");
        for (const char *id : {"1", "2"}) {
            DeviceState state;
            state.id = id;
            state.uri = std::string("tcp:127.0.0.1:400") + id;
            state.driver = devices::DriverState::open;
            state.link = devices::LinkState::connected;
            state.moves = state.id == "1" ? MoveMode::speed : MoveMode::position;
            states_.push_back(state);
        }
        states_[0].presets = {{1, "one", {}}, {3, "three\x01", {}}};  // a kept name that is no XML text
    }
    const devices::DriverDescription &driver() const override { return description_; }
    std::vector<DeviceState> devices() const override { return states_; }
    std::optional<DeviceState> device(const std::string &id) const override {
        for (const DeviceState &state : states_) {
            if (state.id == id) return state;
        }
        return std::nullopt;
    }
    devices::Submitted submit(const std::string &id, const Operation &operation, devices::OutcomeHandler done,
                              const devices::CommandOptions & = {}) override {
        DeviceState *state = find(id);
        devices::Outcome outcome;
        outcome.id = ++next_;
        if (!state) return {outcome.id, outcome, 0};
        // Where the head goes and how fast, as the core tells it once a command is queued.
        if (operation.kind == Operation::move) {
            const devices::PtzAxes values{operation.numbers[0], operation.numbers[1], operation.numbers[2]};
            if (state->moves == MoveMode::position) {
                state->goingTo = values;
                state->position = values;
            } else {
                state->speed = values == devices::PtzAxes{} ? std::nullopt : std::optional<devices::PtzAxes>(values);
            }
        }
        if (next_ % 2 == 0) {
            outcome.kind = devices::Outcome::Kind::refused;
            outcome.refusal = devices::Refusal::driverRefused;
            outcome.result = -2;
            outcome.reason = "the driver refused the command: \xff";
        } else {
            outcome.kind = devices::Outcome::Kind::called;
            if (operation.kind == Operation::storePreset && state->presets.size() < 22) {
                auto at = std::lower_bound(state->presets.begin(), state->presets.end(), operation.numbers[0],
                                           [](const devices::StoredPreset &p, int32_t n) { return p.number < n; });
                if (at == state->presets.end() || at->number != operation.numbers[0]) {
                    state->presets.insert(at, {operation.numbers[0], operation.name, state->position});
                }
            }
        }
        if (done) done(outcome);
        return {outcome.id, std::nullopt, 0};
    }
    devices::Submitted reopen(const std::string &, devices::OutcomeHandler) override { std::abort(); }
    devices::Submitted stopMoving(const std::string &id, devices::OutcomeHandler done) override {
        return submit(id, Operation::movement(0, 0, 0), std::move(done));
    }
    bool forgetPreset(const std::string &id, int32_t number) override {
        DeviceState *state = find(id);
        if (!state) return false;
        const auto at = std::find_if(state->presets.begin(), state->presets.end(), [&](const auto &p) { return p.number == number; });
        if (at == state->presets.end()) return false;
        state->presets.erase(at);
        return true;
    }
    void subscribe(std::function<void(const devices::DeviceEvent &)>) override {}

private:
    DeviceState *find(const std::string &id) {
        for (DeviceState &state : states_) {
            if (state.id == id) return &state;
        }
        return nullptr;
    }
    devices::DriverDescription description_;
    std::vector<DeviceState> states_;
    devices::CommandId next_ = 0;
};

void requireXml(const std::string &text) {
    pugi::xml_document document;
    if (!document.load_buffer(text.data(), text.size())) std::abort();
}

// Device 1 with a stream, a snapshot and a home preset; device 2 PTZ only.
onvif::ServiceOptions adopted() {
    onvif::ServiceOptions options;
    onvif::DeviceOptions first;
    first.video.streamUri = "rtsp://192.0.2.1/stream";
    first.video.snapshotUri = "http://192.0.2.1/snapshot.jpg";
    first.homePreset = 2;
    options.devices["1"] = first;
    return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Core core;
    static onvif::OnvifServices services(core, adopted());
    static const onvif::DiscoveryOptions discovered = [] {
        onvif::DiscoveryOptions options;
        options.endpointReference = "urn:uuid:00000000-0000-4000-8000-000000000000";
        options.scopes = onvif::scopeItems(core.driver(), adopted());
        return options;
    }();
    const std::string found =
        onvif::discovery::answerTo(std::string_view(reinterpret_cast<const char *>(data), size), discovered,
                                   "http://127.0.0.1:8000/onvif/device_service", 1, 1);
    if (!found.empty()) requireXml(found);
    const onvif::RequestRead read =
        onvif::readSoapRequest(std::string_view(reinterpret_cast<const char *>(data), size), 16 * 1024);
    if (!read.request) {
        requireXml(onvif::faultEnvelope(read.fault));
        return 0;
    }
    if (read.request->name.empty() || !read.request->operation) std::abort();
    int answers = 0;
    services.answer(*read.request, "http://127.0.0.1:8000", [&](onvif::ServiceAnswer answer) {
        ++answers;
        requireXml(answer.envelope);
    });
    if (answers != 1) std::abort();  // the fake's outcomes all come at once
    return 0;
}
