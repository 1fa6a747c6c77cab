// ptzhost serve under load: many devices (one listener of this program's own
// per device, on 127.0.0.1, reading each link with the simulated device's
// reader), each with its own driver process, and clients sending moves and
// presets across all of them over the console's HTTP API at a paced rate.
// Reports commands per second (sent, answered, parsed at the devices), p50
// and p99 from each request's sending to the device's parsed command, the
// request's own answer time, proportional memory per device (smaps_rollup),
// threads, where the CPU time went (each thread's schedstat, in ns) and the
// time from SIGTERM to exit. By default serve and the floor server
// (floor_server.cpp) run in turn at each of the rates, on the same devices,
// each figure beside the floor's: CPU per command, the highest rate with p99
// under 5 ms, p99 at the top rate. Beside them, unless `--answered-floor no`,
// the floor server keeping serve's contract for sendData (each answered once
// its bytes were written: a second round trip a command), the least serve's
// own design can cost. `--floor none` runs serve alone at `--rate`, in full.
// A program run by hand (README.md), not a test.
//
//   serve_bench [--devices 1000] [--rates 4000,8000,12000,16000,20000] [--seconds 10]
//               [--clients 16] [--idle-gap-us 1000] [--ptzhost PATH] [--driver PATH]
//               [--floor PATH | --floor none --rate 20000] [--answered-floor no] [--wait yes]
//               [--devices-per-driver-process N]
#include "serve_harness.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace pddll::bench;
using pddll::device::Command;
using pddll::device::CommandKind;

struct Options {
    std::size_t devices = 1000;
    double rate = 20000;  // commands per second across all devices
    double seconds = 10;
    std::size_t clients = 16;
    long idleGapMicros = 1000;  // the device's: ends a move's last number
    std::string ptzhost = PTZHOST_PATH;
    std::string driver = PDDLL_DRIVER_PATH;
    // The floor server run beside serve, alternated, at each of `rates`
    // ("none": serve alone, at `rate`).
    std::string floor = FLOOR_SERVER_PATH;
    std::vector<double> rates = {4000, 8000, 12000, 16000, 20000};
    // The floor also run with --answered-send-data, as a third at each rate.
    bool answeredFloor = true;
    // Each request asks to wait for its command's outcome ("wait": true):
    // answered 200 once the driver's call ended, not 202 once queued.
    bool wait = false;
    // serve's --devices-per-driver-process (1: a process a device, as the floor).
    std::size_t devicesPerDriverProcess = 1;
};

// What one run measured.
struct Figures {
    double sentRate = 0, parsedRate = 0, p50 = 0, p99 = 0;
    double hostMicros = 0, driverMicros = 0;  // CPU per command parsed
    double sigtermSeconds = 0, startSeconds = 0, megabytesPerDevice = 0;
};

// ------------------------------------------------------------ the pairing
// A command the clients sent, waiting for its device to read it.
struct Sent {
    CommandKind kind;
    std::array<int32_t, 3> values;
    Clock::time_point at;
};

struct DeviceLedger {
    std::mutex mutex;
    std::deque<Sent> waiting;
};

std::vector<DeviceLedger> ledgers;
std::atomic<std::uint64_t> parsedCommands{0}, unmatched{0};
std::mutex samplesMutex;
std::vector<double> gotoMicros, moveMicros;  // request sent to command parsed
std::vector<std::string> refusals;             // the first few refused answers, status and body

void noteSent(std::size_t device, const Sent &sent) {
    DeviceLedger &ledger = ledgers[device];
    const std::lock_guard<std::mutex> lock(ledger.mutex);
    ledger.waiting.push_back(sent);
}

// The oldest waiting command like this one: those before it were replaced
// (a newer move) or are still on their way.
void noteParsed(std::size_t device, const Command &command, Clock::time_point at, std::vector<double> &gotos,
                std::vector<double> &moves) {
    if (command.kind == CommandKind::init) return;
    ++parsedCommands;
    DeviceLedger &ledger = ledgers[device];
    const std::lock_guard<std::mutex> lock(ledger.mutex);
    for (auto it = ledger.waiting.begin(); it != ledger.waiting.end(); ++it) {
        if (it->kind != command.kind || it->values != command.values) continue;
        const double micros = std::chrono::duration<double, std::micro>(at - it->at).count();
        (command.kind == CommandKind::move ? moves : gotos).push_back(micros);
        ledger.waiting.erase(ledger.waiting.begin(), it + 1);
        return;
    }
    ++unmatched;
}

// The devices' thread pairs each command it reads with its request; the
// figures go to the shared lists once a round, under one lock.
class Pairing : public DeviceListener {
public:
    void parsed(std::size_t device, const Command &command, Clock::time_point at) override {
        noteParsed(device, command, at, gotos_, moves_);
    }
    void roundDone() override {
        if (gotos_.empty() && moves_.empty()) return;
        const std::lock_guard<std::mutex> lock(samplesMutex);
        gotoMicros.insert(gotoMicros.end(), gotos_.begin(), gotos_.end());
        moveMicros.insert(moveMicros.end(), moves_.begin(), moves_.end());
        gotos_.clear();
        moves_.clear();
    }

private:
    std::vector<double> gotos_, moves_;  // the devices' thread's own
};

// `extra`: arguments of the program's own, before the devices.
void startServe(Serve &serve, const Options &options, const std::vector<uint16_t> &ports,
                const std::vector<std::string> &extra) {
    std::vector<std::string> arguments = {options.ptzhost, "serve", options.driver, "--listen", "127.0.0.1:0"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    // The floor has a child a device whatever it is asked: the option is serve's alone.
    if (options.devicesPerDriverProcess > 1 && options.ptzhost != options.floor) {
        arguments.push_back("--devices-per-driver-process");
        arguments.push_back(std::to_string(options.devicesPerDriverProcess));
    }
    for (uint16_t port : ports) {
        arguments.push_back("--device");
        arguments.push_back("tcp:127.0.0.1:" + std::to_string(port));
    }
    pddll::bench::startServe(serve, arguments);
}

Options parse(int argc, char **argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--devices") options.devices = std::stoul(value);
        else if (name == "--rate") options.rate = std::stod(value);
        else if (name == "--seconds") options.seconds = std::stod(value);
        else if (name == "--clients") options.clients = std::stoul(value);
        else if (name == "--idle-gap-us") options.idleGapMicros = std::stol(value);
        else if (name == "--ptzhost") options.ptzhost = value;
        else if (name == "--driver") options.driver = value;
        else if (name == "--floor") options.floor = value;
        else if (name == "--answered-floor") options.answeredFloor = value == "1" || value == "yes" || value == "true";
        else if (name == "--wait") options.wait = value == "1" || value == "yes" || value == "true";
        else if (name == "--devices-per-driver-process") options.devicesPerDriverProcess = std::stoul(value);
        else if (name == "--rates") {
            options.rates.clear();
            std::istringstream list(value);
            for (std::string each; std::getline(list, each, ',');) options.rates.push_back(std::stod(each));
        }
        else die("unknown option " + name);
    }
    if (argc % 2 == 0) die("options come in pairs: --devices N --rate R --seconds S --clients C");
    if (options.devices == 0 || options.clients == 0 || options.rate <= 0 || options.seconds <= 0) {
        die("devices, clients, rate and seconds must be positive");
    }
    return options;
}

// One run of `program` (serve, or the floor) at `options.rate`; prints its
// figures in full when `verbose`.
Figures runOnce(const Options &options, const std::string &program, const std::vector<uint16_t> &ports, bool verbose,
                const std::vector<std::string> &extra = {}) {
    for (auto &ledger : ledgers) {
        const std::lock_guard<std::mutex> lock(ledger.mutex);
        ledger.waiting.clear();
    }
    parsedCommands = 0;
    unmatched = 0;
    {
        const std::lock_guard<std::mutex> lock(samplesMutex);
        gotoMicros.clear();
        moveMicros.clear();
        refusals.clear();
    }
    Options chosen = options;
    chosen.ptzhost = program;
    Serve serve;
    const auto startedAt = Clock::now();
    startServe(serve, chosen, ports, extra);

    // Every device open, its link up, before the clock starts.
    waitUntilAllOpen(serve, options.devices);
    const double startSeconds = std::chrono::duration<double>(Clock::now() - startedAt).count();

    const auto drivers = allChildrenOf(serve.pid);
    const double hostCpuBefore = cpuSeconds(serve.pid);
    double driversCpuBefore = 0;
    for (pid_t pid : drivers) driversCpuBefore += cpuSeconds(pid);
    const double benchCpuBefore = cpuSeconds(getpid());
    const long hostSwitchesBefore = contextSwitches(serve.pid);
    const auto hostThreadsBefore = threadCpuSeconds(serve.pid);
    long driverSwitchesBefore = 0;
    for (pid_t pid : drivers) driverSwitchesBefore += contextSwitches(pid);

    // The clients: each its own keep-alive connection and its own devices,
    // paced to its share of the rate (open loop: a late request is sent at
    // once, never skipped).
    std::atomic<std::uint64_t> answered{0}, refused{0}, failed{0};
    std::vector<std::vector<double>> answerMicros(options.clients);
    const auto begin = Clock::now() + std::chrono::milliseconds(100);
    const auto finish = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    std::vector<std::thread> clients;
    for (std::size_t c = 0; c < options.clients; ++c) {
        clients.emplace_back([&, c] {
            HttpClient client(serve.host);
            const double perClient = options.rate / static_cast<double>(options.clients);
            const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / perClient));
            std::vector<std::uint32_t> sequence(options.devices, 0);
            std::string body;
            auto next = begin;
            for (std::uint64_t i = 0; next < finish; ++i, next += interval) {
                std::this_thread::sleep_until(next);
                // The clients' devices interleave: client c takes c, c + C, ...
                const std::size_t device = (c + (i * options.clients)) % options.devices;
                const std::uint32_t seq = sequence[device]++;
                Sent sent{};
                std::string json;
                if (seq % 2 == 0) {  // a move whose numbers tell it apart from this device's others
                    sent.kind = CommandKind::move;
                    sent.values = {static_cast<int32_t>(seq % 90), static_cast<int32_t>((seq / 90) % 90),
                                   static_cast<int32_t>((seq / 8100) % 90)};
                    json = "{\"kind\":\"move\",\"pan\":" + std::to_string(sent.values[0]) + ",\"tilt\":" +
                           std::to_string(sent.values[1]) + ",\"zoom\":" + std::to_string(sent.values[2]) + "}";
                } else {  // presets 3 to 22 (2 is one the driver refuses)
                    sent.kind = CommandKind::gotoPreset;
                    sent.values = {static_cast<int32_t>(3 + (seq / 2) % 20), 0, 0};
                    json = "{\"kind\":\"goto\",\"preset\":" + std::to_string(sent.values[0]) + "}";
                }
                if (options.wait) json.insert(json.size() - 1, ",\"wait\":true");
                sent.at = Clock::now();
                noteSent(device, sent);
                const int status =
                    client.request("POST", "/api/devices/" + std::to_string(device + 1) + "/command", serve.token, json, body);
                const auto answeredAt = Clock::now();
                if (status == 202 || (options.wait && status == 200)) {
                    ++answered;
                    answerMicros[c].push_back(std::chrono::duration<double, std::micro>(answeredAt - sent.at).count());
                } else if (status == 0) {
                    ++failed;
                    return;
                } else {
                    ++refused;
                    const std::lock_guard<std::mutex> lock(samplesMutex);
                    if (refusals.size() < 5) refusals.push_back(std::to_string(status) + " " + body);
                }
            }
        });
    }

    // Memory and threads in the middle of the run.
    std::this_thread::sleep_until(begin + (finish - begin) / 2);
    long hostPss = kibField("/proc/" + std::to_string(serve.pid) + "/smaps_rollup", "Pss:");
    long driversPss = 0, driverThreads = 0;
    for (pid_t pid : drivers) {
        driversPss += std::max(0L, kibField("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss:"));
        driverThreads += std::max(0L, kibField("/proc/" + std::to_string(pid) + "/status", "Threads:"));
    }
    const long hostThreads = kibField("/proc/" + std::to_string(serve.pid) + "/status", "Threads:");
    const long hostDescriptors = descriptorsOf(serve.pid);

    for (auto &client : clients) client.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last commands reach their devices
    const double hostCpu = cpuSeconds(serve.pid) - hostCpuBefore;
    double driversCpu = -driversCpuBefore;
    for (pid_t pid : drivers) driversCpu += cpuSeconds(pid);
    const double benchCpu = cpuSeconds(getpid()) - benchCpuBefore;
    const long hostSwitches = contextSwitches(serve.pid) - hostSwitchesBefore;
    double busiestThread = 0, busiestName = 0;
    std::string busiest;
    for (const auto &[id, seconds] : threadCpuSeconds(serve.pid)) {
        const auto before = hostThreadsBefore.find(id);
        const double used = seconds - (before == hostThreadsBefore.end() ? 0 : before->second);
        if (used > busiestThread) busiestThread = used, busiest = id;
    }
    (void)busiestName;
    long driverSwitches = -driverSwitchesBefore;
    for (pid_t pid : drivers) driverSwitches += contextSwitches(pid);
    const std::uint64_t parsed = parsedCommands.load();

    const double sigtermSeconds = endServe(serve);
    std::vector<double> answers;
    for (auto &each : answerMicros) answers.insert(answers.end(), each.begin(), each.end());
    std::vector<double> gotos, moves, all;
    {
        const std::lock_guard<std::mutex> lock(samplesMutex);
        gotos = gotoMicros;
        moves = moveMicros;
    }
    all = gotos;
    all.insert(all.end(), moves.begin(), moves.end());
    const std::uint64_t sent = answered + refused + failed;
    const double perCommand = 1e6 / std::max<double>(1, static_cast<double>(parsed));
    Figures figures;
    figures.sentRate = static_cast<double>(sent) / elapsed;
    figures.parsedRate = static_cast<double>(parsed) / elapsed;
    figures.p50 = percentile(all, 0.5) / 1000;
    figures.p99 = percentile(all, 0.99) / 1000;
    figures.hostMicros = hostCpu * perCommand;
    figures.driverMicros = driversCpu * perCommand;
    figures.sigtermSeconds = sigtermSeconds;
    figures.startSeconds = startSeconds;
    figures.megabytesPerDevice = static_cast<double>(hostPss + driversPss) / 1024 / static_cast<double>(options.devices);
    if (!verbose) return figures;

    std::printf("devices %zu, clients %zu, asked %.0f commands/s for %.1f s (all open after %.1f s)\n",
                options.devices, options.clients, options.rate, options.seconds, startSeconds);
    std::printf("sent     %10.0f commands/s (%" PRIu64 "; %" PRIu64 " refused, %" PRIu64 " connections failed)\n",
                static_cast<double>(sent) / elapsed, sent, refused.load(), failed.load());
    for (const std::string &refusal : refusals) std::printf("refused: %s\n", refusal.c_str());
    std::printf("answered %10.0f /s %s, request to answer p50 %.3f ms, p99 %.3f ms\n",
                static_cast<double>(answered) / elapsed, options.wait ? "200 (its outcome waited for)" : "202", percentile(answers, 0.5) / 1000, percentile(answers, 0.99) / 1000);
    std::printf("parsed   %10.0f commands/s at the devices (%" PRIu64 "; %zu paired with their request, %" PRIu64
                " not; the rest replaced by a newer move or lost)\n",
                static_cast<double>(parsed) / elapsed, parsed, all.size(), unmatched.load());
    std::printf("request to parsed: all p50 %.3f ms p99 %.3f ms; presets p50 %.3f p99 %.3f; moves p50 %.3f p99 %.3f"
                " (a move ends after the device's %.1f ms quiet gap)\n",
                percentile(all, 0.5) / 1000, percentile(all, 0.99) / 1000, percentile(gotos, 0.5) / 1000,
                percentile(gotos, 0.99) / 1000, percentile(moves, 0.5) / 1000, percentile(moves, 0.99) / 1000,
                static_cast<double>(options.idleGapMicros) / 1000);
    std::printf("memory (proportional): ptzhost %.1f MB, driver processes %.1f MB (%zu); %.3f MB per device\n",
                static_cast<double>(hostPss) / 1024, static_cast<double>(driversPss) / 1024, drivers.size(),
                static_cast<double>(hostPss + driversPss) / 1024 / static_cast<double>(options.devices));
    std::printf("threads: ptzhost %ld, driver processes %ld in all; ptzhost descriptors %ld\n", hostThreads,
                driverThreads, hostDescriptors);
    std::printf("CPU over the run: ptzhost %.2f cores, driver processes %.2f cores, this bench %.2f cores\n",
                hostCpu / elapsed, driversCpu / elapsed, benchCpu / elapsed);
    std::printf("busiest ptzhost thread (%s%s): %.2f cores; the other %ld threads: %.2f cores\n", busiest.c_str(),
                busiest == std::to_string(serve.pid) ? ", the main one" : "", busiestThread / elapsed, hostThreads - 1,
                (hostCpu - busiestThread) / elapsed);
    std::printf("per command: ptzhost %.0f us CPU and %.1f context switches, its driver process %.0f us CPU and %.1f"
                " context switches\n",
                hostCpu * perCommand, static_cast<double>(hostSwitches) * perCommand / 1e6, driversCpu * perCommand,
                static_cast<double>(driverSwitches) * perCommand / 1e6);
    std::printf("SIGTERM to exit: %.3f s\n", sigtermSeconds);
    return figures;
}

// The highest of the rates that was delivered (95% of it parsed at the
// devices) with p99 under `bound` ms, or 0.
double highestUnder(const std::vector<std::pair<double, Figures>> &runs, double bound) {
    double best = 0;
    for (const auto &[rate, figures] : runs) {
        if (figures.p99 < bound && figures.parsedRate >= 0.95 * rate) best = std::max(best, rate);
    }
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    setProgramName("serve_bench");
    const Options options = parse(argc, argv);
    raiseOwnDescriptorLimit();
    ledgers = std::vector<DeviceLedger>(options.devices);
    Pairing pairing;
    DeviceFarm farm(options.devices, std::chrono::microseconds(options.idleGapMicros), pairing);
    if (options.floor == "none") {
        runOnce(options, options.ptzhost, farm.ports(), true);
        return 0;
    }
    // serve and the floors in turn at each rate, on the same devices.
    enum Runner { serveRunner, floorRunner, answeredFloorRunner };
    const char *const runnerNames[] = {"serve", "floor", "floor+"};
    std::vector<std::pair<double, Figures>> runs[3];
    std::printf("%zu devices, %.1f s a run; serve and the floor server in turn at each rate%s\n", options.devices,
                options.seconds,
                options.answeredFloor ? " (floor+: the floor with each sendData answered after its write)" : "");
    std::printf("%8s  %-6s %10s %10s %8s %8s %10s %10s %10s %8s %8s\n", "asked/s", "", "sent/s", "parsed/s", "p50 ms",
                "p99 ms", "host us", "driver us", "all us", "start s", "TERM s");
    std::vector<Runner> runners = {serveRunner, floorRunner};
    if (options.answeredFloor) runners.push_back(answeredFloorRunner);
    for (double rate : options.rates) {
        Options at = options;
        at.rate = rate;
        for (const Runner runner : runners) {
            const Figures f = runner == serveRunner ? runOnce(at, options.ptzhost, farm.ports(), false)
                              : runner == floorRunner
                                  ? runOnce(at, options.floor, farm.ports(), false)
                                  : runOnce(at, options.floor, farm.ports(), false, {"--answered-send-data"});
            runs[runner].push_back({rate, f});
            std::printf("%8.0f  %-6s %10.0f %10.0f %8.3f %8.3f %10.0f %10.0f %10.0f %8.2f %8.3f\n", rate,
                        runnerNames[runner], f.sentRate, f.parsedRate, f.p50, f.p99, f.hostMicros, f.driverMicros,
                        f.hostMicros + f.driverMicros, f.startSeconds, f.sigtermSeconds);
            std::fflush(stdout);
        }
    }
    const auto cpuAtTop = [&](Runner runner) {
        const Figures &f = runs[runner].back().second;
        return f.hostMicros + f.driverMicros;
    };
    const double topRate = runs[serveRunner].back().first;
    const Figures &serveLast = runs[serveRunner].back().second, &floorLast = runs[floorRunner].back().second;
    std::printf("CPU per command at %.0f/s: serve %.0f us, floor %.0f us (%.2fx the floor's)\n", topRate,
                cpuAtTop(serveRunner), cpuAtTop(floorRunner), cpuAtTop(serveRunner) / std::max(1.0, cpuAtTop(floorRunner)));
    if (options.answeredFloor) {
        std::printf("CPU per command at %.0f/s: floor+ %.0f us (%.2fx the floor's); serve %.2fx floor+'s\n", topRate,
                    cpuAtTop(answeredFloorRunner), cpuAtTop(answeredFloorRunner) / std::max(1.0, cpuAtTop(floorRunner)),
                    cpuAtTop(serveRunner) / std::max(1.0, cpuAtTop(answeredFloorRunner)));
    }
    const double serveBest = highestUnder(runs[serveRunner], 5), floorBest = highestUnder(runs[floorRunner], 5);
    std::printf("highest rate with p99 under 5 ms: serve %.0f/s, floor %.0f/s (%.2fx the floor's)", serveBest,
                floorBest, serveBest / std::max(1.0, floorBest));
    if (options.answeredFloor) std::printf(", floor+ %.0f/s", highestUnder(runs[answeredFloorRunner], 5));
    std::printf("\n");
    std::printf("p99 at %.0f/s: serve %.3f ms, floor %.3f ms\n", topRate, serveLast.p99, floorLast.p99);
    std::printf("SIGTERM to exit: serve %.3f s, floor %.3f s\n", serveLast.sigtermSeconds, floorLast.sigtermSeconds);
    return 0;
}
