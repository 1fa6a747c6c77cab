// What one device event costs the console, from the device's thread to the
// event hub (and to a stream's write when one is open), beside what every
// event cost before, read or not: its JSON (through a tree) and its frame. A command makes
// about three such events (its call, its sendData callback, its outcome).
#include "console/web/device_json.h"
#include "console/web/event_hub.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using pddll::host::console::ArrivingEvent;
using pddll::host::console::EventHub;
namespace devices = pddll::host::devices;

constexpr size_t kDevices = 1000, kHistory = 256, kPending = 1024;

// A command's three events, for each of kDevices devices in turn.
std::vector<devices::DeviceEvent> commandEvents() {
    std::vector<devices::DeviceEvent> events;
    for (size_t n = 0; n < kDevices; ++n) {
        devices::DeviceEvent call;
        call.kind = devices::DeviceEvent::Kind::call;
        call.device = std::to_string(n + 1);
        call.command = 100000 + n;
        call.call = "pddll_execute(handle, 102, 5)";
        devices::DeviceEvent callback = call;
        callback.kind = devices::DeviceEvent::Kind::callback;
        callback.call.clear();
        callback.callbackKind = "sendData";
        callback.bytes = "goto-  5.";
        callback.delivered = true;
        devices::DeviceEvent outcome = call;
        outcome.kind = devices::DeviceEvent::Kind::outcome;
        outcome.call.clear();
        outcome.outcome.id = call.command;
        outcome.outcome.kind = devices::Outcome::Kind::called;
        outcome.outcome.sent = {{"goto-  5.", true, ""}};
        events.push_back(call);
        events.push_back(callback);
        events.push_back(outcome);
    }
    return events;
}

// As the server hands an event over: filled on the device's thread (the
// JSON only while a stream is open), then published on the strand.
struct Console {
    EventHub hub{kHistory, kPending};
    std::unique_ptr<ArrivingEvent> filled;
    void arrive(const devices::DeviceEvent &event) {
        if (!filled) filled = std::make_unique<ArrivingEvent>();
        if (hub.hasSubscribers()) {
            filled->json = pddll::host::console::eventJson(event);
            filled->hasJson = true;
            filled->event.device = event.device;
        } else {
            filled->event = event;
            filled->hasJson = false;
        }
        hub.publish(filled);
    }
};

// The reference: what every event cost before, with no stream open too
// (its JSON through a tree).
void TreeJsonAndFrameOfEachEvent(benchmark::State &state) {
    const auto events = commandEvents();
    size_t i = 0;
    uint64_t id = 0;
    for (auto _ : state) {
        const std::string json = pddll::host::console::eventJsonByTree(events[i]);
        benchmark::DoNotOptimize(pddll::host::console::eventFrame(++id, json));
        i = (i + 1) % events.size();
    }
}
BENCHMARK(TreeJsonAndFrameOfEachEvent);

// The JSON as a stream open has it written, straight into its text.
void JsonOfEachEvent(benchmark::State &state) {
    const auto events = commandEvents();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pddll::host::console::eventJson(events[i]));
        i = (i + 1) % events.size();
    }
}
BENCHMARK(JsonOfEachEvent);

void NoStreamOpen(benchmark::State &state) {
    const auto events = commandEvents();
    Console console;
    size_t i = 0;
    for (auto _ : state) {
        console.arrive(events[i]);
        i = (i + 1) % events.size();
    }
}
BENCHMARK(NoStreamOpen);

// One stream that takes each frame as it comes.
void OneStreamKeepingUp(benchmark::State &state) {
    const auto events = commandEvents();
    Console console;
    const uint64_t stream = console.hub.subscribe([] {}, std::nullopt);
    size_t i = 0;
    for (auto _ : state) {
        console.arrive(events[i]);
        benchmark::DoNotOptimize(console.hub.take(stream));
        i = (i + 1) % events.size();
    }
}
BENCHMARK(OneStreamKeepingUp);

// One stream that is behind: its queue is full, so every event also costs
// the oldest of the device with the most waiting.
void OneStreamBehind(benchmark::State &state) {
    const auto events = commandEvents();
    Console console;
    const uint64_t stream = console.hub.subscribe([] {}, std::nullopt);
    for (size_t i = 0; i < kPending; ++i) console.arrive(events[i % events.size()]);
    size_t i = 0;
    for (auto _ : state) {
        console.arrive(events[i]);
        i = (i + 1) % events.size();
    }
    benchmark::DoNotOptimize(console.hub.waiting(stream));
}
BENCHMARK(OneStreamBehind);

// A page opening: the kept events' frames, built then (the first time) and shared.
void APageOpensAfterTheKeptEvents(benchmark::State &state) {
    const auto events = commandEvents();
    for (auto _ : state) {
        state.PauseTiming();
        Console console;
        for (size_t i = 0; i < kHistory; ++i) console.arrive(events[i]);
        state.ResumeTiming();
        const uint64_t stream = console.hub.subscribe([] {}, std::nullopt);
        while (auto frame = console.hub.take(stream)) benchmark::DoNotOptimize(frame->text().data());
    }
}
BENCHMARK(APageOpensAfterTheKeptEvents);

}  // namespace

BENCHMARK_MAIN();
