// ptzhost serve: the browser console, and with --onvif an ONVIF endpoint on
// the same devices. One process: an event loop on a few threads for both
// servers, one for every device link, a driver process per device.
#include "ptzhost/commands.h"
#include "ptzhost/descriptor_budget.h"
#include "ptzhost/end_signals.h"
#include "ptzhost/failure_report.h"
#include "console/web/access_token.h"
#include "console/web/server.h"
#include "devices/device_pool.h"
#include "transport/fault.h"
#if defined(PTZHOST_ONVIF)
#include "onvif/device_options.h"
#include "onvif/discovery.h"
#include "onvif/endpoint.h"
#include "onvif/stream_probe.h"
#endif

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cmath>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if !defined(PDDLL_VERSION)
#define PDDLL_VERSION "0"
#endif

namespace ptzhost {

namespace console = pddll::host::console;
namespace devices = pddll::host::devices;

namespace {

// How long serve's end at SIGINT or SIGTERM may take: heads stopped, every
// instance released (100 ms each for a driver that hangs), the state written.
constexpr std::chrono::milliseconds kOrderlyEnd{10000};

// Says on standard error that a quiet connection with the token was closed
// for a newcomer: the first time, then at most once a minute with how many
// since. An HTTP client opens a new connection by itself, but one that
// counted on keeping its own learns why it went.
class ReplacedConnections {
public:
    void note(std::ostream &log) {
        const auto now = std::chrono::steady_clock::now();
        const std::lock_guard<std::mutex> lock(mutex_);
        ++unsaid_;
        if (said_ && now - lastSaid_ < std::chrono::minutes(1)) return;
        log << "ptzhost serve: " << unsaid_ << (unsaid_ == 1 ? " quiet connection" : " quiet connections")
            << " with the token closed for newer ones: at most " << console::ServerOptions().maxTrustedConnections
            << " are kept open (a client opens a new one)" << std::endl;
        said_ = true;
        lastSaid_ = now;
        unsaid_ = 0;
    }

private:
    std::mutex mutex_;
    bool said_ = false;
    std::chrono::steady_clock::time_point lastSaid_;
    size_t unsaid_ = 0;
};

pddll::host::MoveMode movesNamed(const std::string &name) {
    if (name.empty()) return pddll::host::kDefaultMoveMode;
    if (const auto mode = pddll::host::moveModeNamed(name)) return *mode;
    throw UsageError("--moves takes speed or position, not '" + name + "'");
}

devices::DeviceOptions deviceOptions(const ServeDevice &device) {
    return {device.uri, movesNamed(device.moves), device.model, device.name};
}

#if defined(PTZHOST_ONVIF)
namespace onvif = pddll::host::onvif;

// --onvif's [ADDRESS:]PORT: a bare port is on 127.0.0.1.
console::ListenAddress onvifAddress(const std::string &text) {
    const bool barePort = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    const auto address = console::parseListenAddress(barePort ? "127.0.0.1:" + text : text);
    if (!address) throw UsageError("--onvif takes [ADDRESS:]PORT (8000, 127.0.0.1:8000, [::1]:0), not '" + text + "'");
    return *address;
}

onvif::EndpointOptions onvifOptions(const ServeOnvif &given) {
    onvif::EndpointOptions options;
    const console::ListenAddress address = onvifAddress(given.listen);
    options.address = address.address;
    options.port = address.port;
    const auto scale = [](double value, const char *option) {
        if (!(value >= 1 && value <= 1000000)) throw UsageError(std::string(option) + " takes a number from 1 to 1000000");
        return value;
    };
    options.services.velocityScale = scale(given.velocityScale, "--onvif-velocity-scale");
    options.services.positionScale = scale(given.positionScale, "--onvif-position-scale");
    options.services.firmwareVersion = PDDLL_VERSION;
    options.services.location = given.location;
    // Derived from the machine and where the endpoint listens (device_identity.h):
    // the same at every start on ADDRESS:PORT, another for another serve (a port of 0 is a new device each run).
    options.services.identity = onvif::deriveIdentity(onvif::machineId(), options.address, options.port);
    options.verifier.window = std::chrono::seconds(given.clockWindowSeconds);
    return options;
}

// Each device's stream and home position, by the core's device id ("1", ...).
void addOnvifDevices(const std::vector<ServeDevice> &devices, onvif::ServiceOptions &services) {
    for (size_t index = 0; index < devices.size(); ++index) {
        const ServeDevice &device = devices[index];
        onvif::DeviceOptions options;
        const auto refused = [&](const std::optional<std::string> &why) {
            if (why) throw UsageError("--device " + device.uri + ": " + *why);
        };
        if (!device.stream.empty()) refused(onvif::checkStreamUri(device.stream));
        if (!device.snapshot.empty()) refused(onvif::checkSnapshotUri(device.snapshot));
        if (!device.video.empty()) refused(onvif::readVideoMode(device.video, options.video));
        options.video.streamUri = device.stream;
        options.video.snapshotUri = device.snapshot;
        options.homePreset = device.homePreset;
        services.devices[std::to_string(index + 1)] = options;
    }
}

// How long serve waits, at most, to read each device's stream at its start
// (all devices' streams at once).
constexpr std::chrono::seconds kStreamReadBound{5};

// Each stream read for what its profile advertises: without --video its size,
// rate and H264 profile as read (a warning and the defaults when it cannot be
// read); with --video the size and rate given, a warning where the stream
// differs, and the profile as read.
void readOnvifStreams(const std::vector<ServeDevice> &devices, onvif::ServiceOptions &services, std::ostream &warnings) {
    std::vector<std::future<onvif::StreamReading>> readings(devices.size());
    for (size_t index = 0; index < devices.size(); ++index) {
        if (devices[index].stream.empty()) continue;
        readings[index] = std::async(std::launch::async, onvif::readStream, devices[index].stream,
                                     std::chrono::milliseconds(kStreamReadBound));
    }
    for (size_t index = 0; index < devices.size(); ++index) {
        if (!readings[index].valid()) continue;
        const ServeDevice &device = devices[index];
        onvif::DeviceVideo &video = services.devices[std::to_string(index + 1)].video;
        const onvif::StreamReading reading = readings[index].get();
        const std::string where = "warning: --device " + device.uri + ": the stream " + device.stream;
        if (!reading.video) {
            warnings << where << " was not read (" << reading.fault << "): its profile advertises " << onvif::videoText(video)
                     << (device.video.empty() ? " (say what it is with --video)" : "") << "\n";
            continue;
        }
        if (!reading.fault.empty()) warnings << where << ": " << reading.fault << "\n";
        const onvif::DeviceVideo &read = *reading.video;
        video.h264Profile = read.h264Profile;
        if (device.video.empty()) {
            video.width = read.width;
            video.height = read.height;
            video.framesPerSecond = read.framesPerSecond;
        } else if (read.width != video.width || read.height != video.height || read.framesPerSecond != video.framesPerSecond) {
            warnings << where << " is " << onvif::videoText(read) << ", not --video " << device.video
                     << ": its profile advertises --video's\n";
        }
    }
}

// The file's credentials (a clear error naming the file, never its content),
// or admin with a random password.
onvif::Credentials onvifCredentials(const ServeOnvif &given) {
    if (given.userFile.empty()) return onvif::randomCredentials();
    try {
        return onvif::readCredentialsFile(given.userFile);
    } catch (const std::runtime_error &error) {
        throw UsageError(std::string("--onvif-user-file ") + error.what());
    }
}
#endif

}  // namespace

int serve(const ServeOptions &options, std::ostream &out) {
    devices::PoolOptions console;
    console.driver = options.driver;
    console.session = sessionOptions(options.session);
    for (const auto &device : options.devices) {
        if (device.uri.empty()) throw UsageError("--device takes a URI (tcp:HOST:PORT or serial:PORT), not an empty text");
        console.devices.push_back(deviceOptions(device));
    }
    if (console.devices.empty()) console.devices.push_back(deviceOptions(options.logOnly));
    console.stateFile = options.stateFile;
    console.writeTimeoutSeconds = options.writeTimeoutSeconds;
    console.deviceBaud = options.deviceBaud;
    if (options.queueCapacity < 1 || options.queueCapacity > 1000000) {
        throw UsageError("--queue takes a number of commands from 1 to 1000000");
    }
    console.queueCapacity = options.queueCapacity;
    console.moveLease = std::chrono::milliseconds(static_cast<long long>(std::ceil(options.moveLeaseSeconds * 1000)));
    if (options.devicesPerDriverProcess < 1 || options.devicesPerDriverProcess > 1000) {
        throw UsageError("--devices-per-driver-process takes a number of devices from 1 to 1000");
    }
    console.devicesPerDriverProcess = options.devicesPerDriverProcess;
    console::ServerOptions server;
    // A request that waits for its outcome waits as long as the call may take, and a little.
    server.outcomeWait = std::chrono::milliseconds(
        static_cast<long long>((console.session.callTimeoutSeconds + console.writeTimeoutSeconds + 2) * 1000));
    const auto listen = console::parseListenAddress(options.listen);
    if (!listen) throw UsageError("--listen takes ADDRESS:PORT (127.0.0.1:8080, [::1]:0, localhost:8080)");
    server.listen = *listen;
    server.hostNames = options.hostNames;
    if (!options.tokenFile.empty()) {
        try {
            server.token = console::accessTokenFromFile(options.tokenFile);
        } catch (const std::runtime_error &error) {
            throw UsageError(std::string("--token-file ") + error.what());
        }
    }
    server.trustedReplaced = [said = std::make_shared<ReplacedConnections>()] { said->note(std::cerr); };
    // The page's Home and snapshot of each device, by the core's device id.
    for (size_t index = 0; index < options.devices.size(); ++index) {
        const ServeDevice &device = options.devices[index];
        if (device.homePreset || !device.snapshot.empty()) {
            server.devices[std::to_string(index + 1)] = console::DeviceExtras{device.homePreset, device.snapshot};
        }
    }

#if defined(PTZHOST_ONVIF)
    const bool withOnvif = options.onvif.enabled;
    onvif::EndpointOptions onvifEndpointOptions;
    onvif::Credentials onvifUser;
    if (withOnvif) {
        onvifEndpointOptions = onvifOptions(options.onvif);
        // A ContinuousMove without a Timeout has the move lease; with none
        // (0, until stopped), the longest ONVIF lets a client ask for.
        onvifEndpointOptions.services.defaultMoveTimeout =
            console.moveLease.count() > 0 ? console.moveLease
                                          : std::chrono::milliseconds(onvifEndpointOptions.services.maxMoveTimeout);
        addOnvifDevices(options.devices, onvifEndpointOptions.services);
        onvifUser = onvifCredentials(options.onvif);
        readOnvifStreams(options.devices, onvifEndpointOptions.services, std::cerr);
    }
#else
    if (options.onvif.enabled) throw UsageError("this build has no ONVIF endpoint: no --onvif");
#endif

    const std::size_t descriptors = raiseDescriptorLimitFor(options.devices.size(), console.devicesPerDriverProcess, out);
    console.openableDevices = devicesWithin(descriptors, console.devicesPerDriverProcess);
    console.notOpenedWhy = "not opened: this process may open " + std::to_string(descriptors) +
                           " descriptors, which hold about " + std::to_string(console.openableDevices) + " devices";
    // The servers' own loop: accepting, the console's event streams, ONVIF.
    boost::asio::io_context io;
    // The console's connections are served in parallel, dealt in turn to a
    // few loops of their own, a thread each: one HTTP thread is what bounded
    // the rate at thousands of devices, and threads sharing one loop waited
    // on its lock. A quarter of the cores, at most four; the rest are the
    // devices' workers'. The loops outlive everything that serves on them,
    // and go before the servers' loop, to which what waits in them refers.
    const unsigned connectionThreads = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u);
    std::vector<std::unique_ptr<boost::asio::io_context>> connectionLoops;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> connectionWork;
    for (unsigned loop = 0; loop < connectionThreads; ++loop) {
        connectionLoops.push_back(std::make_unique<boost::asio::io_context>(1));
        connectionWork.push_back(boost::asio::make_work_guard(*connectionLoops.back()));
        server.connectionLoops.push_back(connectionLoops.back().get());
    }
    // The devices' links have a loop of their own beside the HTTP servers':
    // neither waits for the other's work, and each takes a core of its own.
    boost::asio::io_context links;
    auto linksWork = boost::asio::make_work_guard(links);
    devices::DevicePool pool(links, console);
    console::Server http(io, pool, server);
    // The addresses first: when one is taken, nothing else has started.
    try {
        http.bind();
    } catch (const std::exception &error) {
        throw UsageError("cannot listen on " + options.listen + ": " + error.what());
    }
#if defined(PTZHOST_ONVIF)
    std::unique_ptr<onvif::OnvifEndpoint> endpoint;
    if (withOnvif) {
        endpoint = std::make_unique<onvif::OnvifEndpoint>(io, pool, onvifUser, onvifEndpointOptions);
        try {
            endpoint->start();  // accepts only once the loop runs, after the devices are read
        } catch (const std::exception &error) {
            throw UsageError("cannot listen for ONVIF on " + options.onvif.listen + ": " + error.what());
        }
    }
#endif
    try {
        pool.openDevices();
    } catch (const pddll::host::transport::TransportError &error) {
        throw UsageError(error.what());
    } catch (const devices::PoolError &error) {
        throw UsageError(error.what());
    }
    http.start();
    for (const std::string &note : pool.keptStateNotes()) out << "--state " << console.stateFile << ": " << note << '\n';
    out << "ptzhost console for " << options.driver << " at " << http.pageUrl() << '\n';
    if (options.tokenFile.empty()) {
        out << "(the address holds this session's token: open it in a browser on this machine; Ctrl-C ends)\n";
    } else {
        out << "(the address holds the token kept in " << options.tokenFile << ", the same after a restart; Ctrl-C ends)\n";
    }
#if defined(PTZHOST_ONVIF)
    // Discovery answers for the endpoint once the driver's models are known
    // (its scopes name them); only when asked, and only on the interfaces the endpoint listens on.
    std::unique_ptr<onvif::OnvifDiscovery> discovery;
    if (endpoint && options.onvif.discovery) {
        onvif::DiscoveryOptions announced;
        announced.serviceAddress = onvifEndpointOptions.address;
        announced.servicePort = endpoint->port();
        announced.endpointReference = onvifEndpointOptions.services.identity.endpointReference;
        announced.scopes = onvif::scopeItems(pool.driver(), onvifEndpointOptions.services);
        discovery = std::make_unique<onvif::OnvifDiscovery>(io, announced);
        try {
            discovery->start();
        } catch (const std::exception &error) {
            throw UsageError(std::string("cannot answer ONVIF discovery on UDP 3702: ") + error.what());
        }
    }
    if (endpoint) {
        out << "ONVIF device service at " << endpoint->deviceServiceUrl() << " for user " << onvifUser.user;
        if (options.onvif.userFile.empty()) {
            out << " with password " << onvifUser.password << "\n(the password is this session's: it is not shown again)\n";
        } else {
            out << " with the password in " << options.onvif.userFile << '\n';
        }
    }
#endif
    out << std::flush;

    const DeviceFailureReport failures(pool, out);
    // A write of the state file that fails at run time is said where errors go, not only to the page.
    const KeptStateReport keptState(pool, std::cerr);
    std::promise<void> ended;
    const OrderlyEndOnSignal orderlyEnd([&] { ended.set_value(); }, kOrderlyEnd);
    std::vector<std::thread> loops;
    for (auto &loop : connectionLoops) loops.emplace_back([&context = *loop] { context.run(); });
    std::thread serversLoop([&] { io.run(); });
    std::thread linkLoop([&] { links.run(); });
    ended.get_future().wait();
    // The workers finish their calls, and release their instances, while the
    // links' loop still runs.
    boost::asio::post(io, [&] { http.stop(); });
#if defined(PTZHOST_ONVIF)
    if (discovery) discovery->stop();  // says Bye
    if (endpoint) endpoint->stop();  // on its strand: no new command reaches the queues
#endif
    const size_t released = pool.stop();
    io.stop();
    serversLoop.join();
    connectionWork.clear();
    for (auto &loop : connectionLoops) loop->stop();
    for (std::thread &loop : loops) loop.join();
    linksWork.reset();
    links.stop();
    linkLoop.join();
    out << "ended: " << released << " of " << pool.deviceCount() << " instances released\n";
    return kExitOk;
}

}  // namespace ptzhost
