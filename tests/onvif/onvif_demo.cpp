// onvif_demo: the ONVIF endpoint on 127.0.0.1 over the tests' recording fake
// devices, as a process of its own for tests that drive it from outside. A
// test double: no driver is loaded and no device exists.
//   onvif_demo CREDENTIALS_FILE [--video]
//        prints "device_service URL", serves until its standard input ends,
//        then prints each operation submitted: "profile_1 move 50 -25 0".
//        With --video device 1 has a stream (rtsp://192.0.2.10:554/main, 1280x720@30),
//        a snapshot (http://192.0.2.10/snapshot.jpg) and home preset 7.
//   onvif_demo CREDENTIALS_FILE --discovery
//        also answers WS-Discovery on 0.0.0.0:3702 and its multicast group
//        (only ever run inside a network namespace of a test's own).
#include "onvif/discovery.h"
#include "onvif/endpoint.h"

#include "fake_core.h"

#include <boost/asio/io_context.hpp>

#include <iostream>
#include <memory>
#include <string>
#include <thread>

int main(int argc, char **argv) {
    using namespace pddll::host::onvif;
    const std::string flag = argc == 3 ? argv[2] : "";
    const bool video = flag == "--video", discovered = flag == "--discovery";
    if (argc != 2 && !video && !discovered) {
        std::cerr << "usage: onvif_demo CREDENTIALS_FILE [--video | --discovery]\n";
        return 2;
    }
    try {
        boost::asio::io_context io;
        testing::FakeCore core;
        EndpointOptions options;
        if (video) {
            DeviceOptions first;
            first.video = {"rtsp://192.0.2.10:554/main", "http://192.0.2.10/snapshot.jpg", 1280, 720, 30};
            first.homePreset = 7;
            options.services.devices["1"] = first;
        }
        OnvifEndpoint endpoint(io, core, readCredentialsFile(argv[1]), options);
        endpoint.start();
        std::unique_ptr<OnvifDiscovery> discovery;
        if (discovered) {
            DiscoveryOptions found;
            found.serviceAddress = options.address;
            found.servicePort = endpoint.port();
            found.scopes = scopeItems(core.driver(), options.services);
            discovery = std::make_unique<OnvifDiscovery>(io, found);
            discovery->start();
        }
        std::thread runner([&io] { io.run(); });
        std::cout << "device_service " << endpoint.deviceServiceUrl() << std::endl;
        for (std::string line; std::getline(std::cin, line);) {
        }
        if (discovery) discovery->stop();
        endpoint.stop();
        runner.join();
        for (const testing::Submitted &each : core.submitted()) {
            std::cout << profileTokenOf(each.device) << " " << testing::describe(each.operation) << "\n";
        }
    } catch (const std::exception &error) {
        std::cerr << "onvif_demo: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
