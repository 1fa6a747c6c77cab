// ptzhost serve: the browser console. One process, one event loop for the
// HTTP server and every device link, a driver process per device.
#include "ptzhost/commands.h"
#include "ptzhost/descriptor_budget.h"
#include "console/backend/console_backend.h"
#include "transport/fault.h"
#include "console/web/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <future>
#include <iostream>
#include <thread>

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

    const std::size_t descriptors = raiseDescriptorLimitFor(options.devices.size(), out);
    console.openableDevices = devicesWithin(descriptors);
    console.notOpenedWhy = "not opened: this process may open " + std::to_string(descriptors) +
                           " descriptors, which hold about " + std::to_string(console.openableDevices) + " devices";
    boost::asio::io_context io;
    ConsoleBackend backend(io, console);
    console::Server http(io, backend, server);
    // The address first: when it is taken, nothing else has started.
    try {
        http.bind();
    } catch (const std::exception &error) {
        throw UsageError("cannot listen on " + options.listen + ": " + error.what());
    }
    try {
        backend.open();
    } catch (const pddll::host::transport::TransportError &error) {
        throw UsageError(error.what());
    }
    http.start();
    out << "ptzhost console for " << options.driver << " at " << http.pageUrl() << '\n'
        << "(the address holds this session's token: open it in a browser on this machine; Ctrl-C ends)\n"
        << std::flush;

    const DeviceFailureReport failures(backend, out);
    std::promise<void> ended;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code &, int) { ended.set_value(); });
    std::thread loop([&] { io.run(); });
    ended.get_future().wait();
    // The workers finish their calls, and release their instances, while the
    // loop still runs their links.
    boost::asio::post(io, [&] { http.stop(); });
    const size_t released = backend.stop();
    io.stop();
    loop.join();
    out << "ended: " << released << " of " << backend.deviceCount() << " instances released\n";
    return kExitOk;
}

}  // namespace ptzhost
