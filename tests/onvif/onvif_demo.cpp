// onvif_demo: the ONVIF endpoint on 127.0.0.1 over the tests' recording fake
// devices, as a process of its own for tests that drive it from outside. A
// test double: no driver is loaded and no device exists.
//   onvif_demo CREDENTIALS_FILE    prints "device_service URL", serves until its
//                                  standard input ends, then prints each operation
//                                  submitted: "profile_1 move 50 -25 0"
#include "onvif/endpoint.h"

#include "fake_core.h"

#include <boost/asio/io_context.hpp>

#include <iostream>
#include <string>
#include <thread>

int main(int argc, char **argv) {
    using namespace pddll::host::onvif;
    if (argc != 2) {
        std::cerr << "usage: onvif_demo CREDENTIALS_FILE\n";
        return 2;
    }
    try {
        boost::asio::io_context io;
        testing::FakeCore core;
        OnvifEndpoint endpoint(io, core, readCredentialsFile(argv[1]));
        endpoint.start();
        std::thread runner([&io] { io.run(); });
        std::cout << "device_service " << endpoint.deviceServiceUrl() << std::endl;
        for (std::string line; std::getline(std::cin, line);) {
        }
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
