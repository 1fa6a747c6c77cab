// ptzhost serve: the browser console, and with --onvif an ONVIF endpoint on
// the same devices. One process, one event loop for both servers and every
// device link, a driver process per device.
#include "ptzhost/commands.h"
#include "ptzhost/descriptor_budget.h"
#include "console/backend/console_backend.h"
#include "transport/fault.h"
#include "console/web/server.h"
#if defined(PTZHOST_ONVIF)
#include "onvif/device_options.h"
#include "onvif/endpoint.h"
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <future>
#include <iostream>
#include <memory>
#include <thread>

#if !defined(PDDLL_VERSION)
#define PDDLL_VERSION "0"
#endif

namespace ptzhost {

namespace console = pddll::host::console;
using console::ConsoleBackend;
using console::ConsoleOptions;

namespace {

console::Moves movesNamed(const std::string &name) {
    if (name == "speed") return console::Moves::speed;
    if (name == "position") return console::Moves::position;
    throw UsageError("--moves takes speed or position, not '" + name + "'");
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
    ConsoleOptions console;
    console.driver = options.driver;
    console.session = sessionOptions(options.session);
    for (const auto &device : options.devices) {
        if (device.uri.empty()) throw UsageError("--device takes a URI (tcp:HOST:PORT or serial:PORT), not an empty text");
        console.devices.push_back({device.uri, movesNamed(device.moves)});
    }
    console.logOnlyMoves = movesNamed(options.logOnlyMoves);
    console.writeTimeoutSeconds = options.writeTimeoutSeconds;
    console.deviceBaud = options.deviceBaud;
    if (options.queueCapacity < 1 || options.queueCapacity > 1000000) {
        throw UsageError("--queue takes a number of commands from 1 to 1000000");
    }
    console.queueCapacity = options.queueCapacity;
    console::ServerOptions server;
    const auto listen = console::parseListenAddress(options.listen);
    if (!listen) throw UsageError("--listen takes ADDRESS:PORT (127.0.0.1:8080, [::1]:0, localhost:8080)");
    server.listen = *listen;

#if defined(PTZHOST_ONVIF)
    const bool withOnvif = options.onvif.enabled;
    onvif::EndpointOptions onvifEndpointOptions;
    onvif::Credentials onvifUser;
    if (withOnvif) {
        onvifEndpointOptions = onvifOptions(options.onvif);
        addOnvifDevices(options.devices, onvifEndpointOptions.services);
        onvifUser = onvifCredentials(options.onvif);
    }
#else
    if (options.onvif.enabled) throw UsageError("this build has no ONVIF endpoint: no --onvif");
#endif

    const std::size_t descriptors = raiseDescriptorLimitFor(options.devices.size(), out);
    console.openableDevices = devicesWithin(descriptors);
    console.notOpenedWhy = "not opened: this process may open " + std::to_string(descriptors) +
                           " descriptors, which hold about " + std::to_string(console.openableDevices) + " devices";
    boost::asio::io_context io;
    ConsoleBackend backend(io, console);
    console::Server http(io, backend, server);
    // The addresses first: when one is taken, nothing else has started.
    try {
        http.bind();
    } catch (const std::exception &error) {
        throw UsageError("cannot listen on " + options.listen + ": " + error.what());
    }
#if defined(PTZHOST_ONVIF)
    // The endpoint answers over the device core (devices::DeviceCore): it is
    // made here, over the core serve runs on, once serve runs on one.
    std::unique_ptr<onvif::OnvifEndpoint> endpoint;
#endif
    try {
        backend.open();
    } catch (const pddll::host::transport::TransportError &error) {
        throw UsageError(error.what());
    }
    http.start();
    out << "ptzhost console for " << options.driver << " at " << http.pageUrl() << '\n'
        << "(the address holds this session's token: open it in a browser on this machine; Ctrl-C ends)\n";
#if defined(PTZHOST_ONVIF)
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

    const DeviceFailureReport failures(backend, out);
    std::promise<void> ended;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code &, int) { ended.set_value(); });
    std::thread loop([&] { io.run(); });
    ended.get_future().wait();
    // The workers finish their calls, and release their instances, while the
    // loop still runs their links.
    boost::asio::post(io, [&] { http.stop(); });
#if defined(PTZHOST_ONVIF)
    if (endpoint) endpoint->stop();  // on its strand: no new command reaches the queues
#endif
    const size_t released = backend.stop();
    io.stop();
    loop.join();
    out << "ended: " << released << " of " << backend.deviceCount() << " instances released\n";
    return kExitOk;
}

}  // namespace ptzhost
