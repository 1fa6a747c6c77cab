// What `serve --state FILE` costs a store: many devices (listeners of this
// program's own on 127.0.0.1, as serve_bench's), clients storing presets
// across all of them with "wait": true over the console's HTTP API, serve run
// in turn without and with a state file, on the same devices, a few rounds
// each. Prints each run's stores per second and the answer's p50 and p99,
// then the medians side by side against the target: with the state file,
// a rate at least 90% of the rate without, and a p99 at most 110% of the
// p99 without. A program run by hand (README.md), not a test.
//
// Beside them, ptzhost's CPU a store, and the part of it the state file's
// writer thread took.
//
//   state_bench [--devices 1000] [--clients 16] [--seconds 10] [--rounds 3]
//               [--rate 0 (each client as fast as its answers come) | R stores/s in all]
//               [--ptzhost PATH] [--driver PATH]
#include "serve_harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace pddll::bench;

struct Options {
    std::size_t devices = 1000;
    std::size_t clients = 16;
    double seconds = 10;
    std::size_t rounds = 3;
    double rate = 0;  // 0: closed loop
    std::string ptzhost = PTZHOST_PATH;
    std::string driver = PDDLL_DRIVER_PATH;
};

// The target: what the state file may cost, at most.
constexpr double kMostCost = 0.10;

struct Figures {
    double rate = 0, p50 = 0, p99 = 0;  // stores answered 200 a second; ms
    double hostMicros = 0, writerMicros = 0;  // ptzhost's CPU a store, and its state writer's part of it
    std::size_t refused = 0;
    long long fileBytes = -1;  // the state file after the run (-1: none)
};

// The CPU seconds of the process's thread named `name` (0: none).
double namedThreadCpuSeconds(pid_t pid, const std::string &name) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto &task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream comm(task.path() / "comm");
        std::string named;
        std::getline(comm, named);
        if (named != name) continue;
        std::ifstream schedstat(task.path() / "schedstat");
        unsigned long long nanos = 0;
        schedstat >> nanos;
        return static_cast<double>(nanos) / 1e9;
    }
    return 0;
}

// The devices' reads are not what is measured here.
class Ignored : public DeviceListener {
public:
    void parsed(std::size_t, const pddll::device::Command &, Clock::time_point) override {}
};

Options parse(int argc, char **argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--devices") options.devices = std::stoul(value);
        else if (name == "--clients") options.clients = std::stoul(value);
        else if (name == "--seconds") options.seconds = std::stod(value);
        else if (name == "--rounds") options.rounds = std::stoul(value);
        else if (name == "--rate") options.rate = std::stod(value);
        else if (name == "--ptzhost") options.ptzhost = value;
        else if (name == "--driver") options.driver = value;
        else die("unknown option " + name);
    }
    if (argc % 2 == 0) die("options come in pairs: --devices N --clients C --seconds S --rounds R");
    if (options.devices == 0 || options.clients == 0 || options.seconds <= 0 || options.rounds == 0 || options.rate < 0) {
        die("devices, clients, seconds and rounds must be positive, the rate 0 or more");
    }
    return options;
}

Figures runOnce(const Options &options, const std::vector<uint16_t> &ports, const std::string &stateFile) {
    std::vector<std::string> arguments = {options.ptzhost, "serve", options.driver, "--listen", "127.0.0.1:0"};
    if (!stateFile.empty()) {
        arguments.push_back("--state");
        arguments.push_back(stateFile);
    }
    for (uint16_t port : ports) {
        arguments.push_back("--device");
        arguments.push_back("tcp:127.0.0.1:" + std::to_string(port));
    }
    Serve serve;
    startServe(serve, arguments);
    waitUntilAllOpen(serve, options.devices);
    const double hostBefore = cpuSeconds(serve.pid), writerBefore = namedThreadCpuSeconds(serve.pid, "state writer");

    std::atomic<std::size_t> answered{0}, refused{0};
    std::vector<std::vector<double>> answerMicros(options.clients);
    const auto begin = Clock::now() + std::chrono::milliseconds(100);
    const auto finish = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    std::vector<std::thread> clients;
    for (std::size_t c = 0; c < options.clients; ++c) {
        clients.emplace_back([&, c] {
            HttpClient client(serve.host);
            const auto interval =
                options.rate > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                       static_cast<double>(options.clients) / options.rate))
                                 : Clock::duration::zero();
            std::string body;
            auto next = begin;
            std::this_thread::sleep_until(begin);
            for (std::uint64_t i = 0; Clock::now() < finish; ++i) {
                if (options.rate > 0) {
                    std::this_thread::sleep_until(next);
                    next += interval;
                }
                // The clients' devices interleave: client c takes c, c + C, ...; presets 3 to 22, each named.
                const std::size_t device = (c + i * options.clients) % options.devices;
                const std::string json = "{\"kind\":\"store\",\"preset\":" + std::to_string(3 + i % 20) +
                                         ",\"name\":\"P" + std::to_string(i) + "\",\"wait\":true}";
                const auto sent = Clock::now();
                const int status =
                    client.request("POST", "/api/devices/" + std::to_string(device + 1) + "/command", serve.token, json, body);
                if (status == 200) {
                    ++answered;
                    answerMicros[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
                } else if (status == 0) {
                    die("a client's connection failed");
                } else {
                    ++refused;
                }
            }
        });
    }
    for (auto &client : clients) client.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    const double hostCpu = cpuSeconds(serve.pid) - hostBefore;
    const double writerCpu = namedThreadCpuSeconds(serve.pid, "state writer") - writerBefore;
    endServe(serve);

    std::vector<double> answers;
    for (auto &each : answerMicros) answers.insert(answers.end(), each.begin(), each.end());
    Figures figures;
    figures.rate = static_cast<double>(answered) / elapsed;
    figures.p50 = percentile(answers, 0.5) / 1000;
    figures.p99 = percentile(answers, 0.99) / 1000;
    figures.refused = refused;
    figures.hostMicros = hostCpu * 1e6 / std::max<double>(1, static_cast<double>(answered));
    figures.writerMicros = writerCpu * 1e6 / std::max<double>(1, static_cast<double>(answered));
    struct stat info {};
    if (!stateFile.empty() && ::stat(stateFile.c_str(), &info) == 0) figures.fileBytes = info.st_size;
    return figures;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
    setProgramName("state_bench");
    const Options options = parse(argc, argv);
    raiseOwnDescriptorLimit();
    Ignored ignored;
    DeviceFarm farm(options.devices, std::chrono::microseconds(1000), ignored);
    char folderTemplate[] = "/tmp/state-bench-XXXXXX";
    const char *folder = ::mkdtemp(folderTemplate);
    if (folder == nullptr) die("cannot make a folder for the state file");

    std::printf("%zu devices, %zu clients, %s, %.1f s a run, %zu rounds; stores with \"wait\": true\n", options.devices,
                options.clients, options.rate > 0 ? ("paced at " + std::to_string(static_cast<long>(options.rate)) + "/s").c_str()
                                                  : "closed loop",
                options.seconds, options.rounds);
    std::printf("%6s %-12s %12s %9s %9s %9s %12s %14s\n", "round", "", "stores/s", "p50 ms", "p99 ms", "refused",
                "file bytes", "CPU us/store");
    std::vector<double> rates[2], p99s[2], p50s[2];
    for (std::size_t round = 1; round <= options.rounds; ++round) {
        // Each round alternates which goes first: what the run before leaves (its processes ending) weighs on both alike.
        for (int turn = 0; turn < 2; ++turn) {
            const int withState = (turn + static_cast<int>(round)) % 2 == 0 ? 1 : 0;
            // A file of its own each run: each starts afresh.
            const std::string file = withState ? std::string(folder) + "/serve-" + std::to_string(round) + ".state" : "";
            const Figures f = runOnce(options, farm.ports(), file);
            rates[withState].push_back(f.rate);
            p50s[withState].push_back(f.p50);
            p99s[withState].push_back(f.p99);
            std::printf("%6zu %-12s %12.0f %9.3f %9.3f %9zu %12lld %7.1f (%.2f writing)\n", round,
                        withState ? "--state" : "no --state", f.rate, f.p50, f.p99, f.refused, f.fileBytes, f.hostMicros,
                        f.writerMicros);
            std::fflush(stdout);
            if (withState) {
                ::unlink(file.c_str());
                ::unlink((file + ".lock").c_str());
            }
        }
    }
    ::rmdir(folder);
    const double rateWithout = median(rates[0]), rateWith = median(rates[1]);
    const double p99Without = median(p99s[0]), p99With = median(p99s[1]);
    const bool rateMet = rateWith >= (1 - kMostCost) * rateWithout, p99Met = p99With <= (1 + kMostCost) * p99Without;
    std::printf("median of %zu rounds    %14s %14s %10s %12s\n", options.rounds, "no --state", "--state", "ratio",
                "target");
    std::printf("stores/s               %14.0f %14.0f %10.3f %12s  %s\n", rateWithout, rateWith,
                rateWith / std::max(1.0, rateWithout), ">= 0.900", rateMet ? "met" : "MISSED");
    std::printf("p99 ms                 %14.3f %14.3f %10.3f %12s  %s\n", p99Without, p99With,
                p99With / std::max(1e-9, p99Without), "<= 1.100", p99Met ? "met" : "MISSED");
    std::printf("p50 ms                 %14.3f %14.3f %10.3f\n", median(p50s[0]), median(p50s[1]),
                median(p50s[1]) / std::max(1e-9, median(p50s[0])));
    return rateMet && p99Met ? 0 : 1;
}
