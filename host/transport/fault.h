// What can go wrong between the host and a device: one kind per cause the
// programs tell apart (each maps to an exit status or a console state), and
// a one-line message that starts with the endpoint.
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace pddll::host::transport {

enum class FaultKind {
    badUri,            // the endpoint text is not a valid URI
    notFound,          // no such host, no such port, or not a serial port
    permissionDenied,  // this user may not open the port
    busy,              // the port is open in another program
    refused,           // nothing listens at the TCP port
    unreachable,       // no route to the host or network
    connectTimedOut,   // no connection within the connect timeout
    closedByDevice,    // the device ended the session (end of stream, hang-up)
    reset,             // the connection was reset or broken mid-session
    writeTimedOut,     // the device stopped taking bytes: a write missed its timeout
    ioError,           // any other failure the operating system reports
    closed,            // the host closed the connection, or never opened it
};

// A stable name for logs and JSON: "bad-uri", "write-timed-out", ...
const char *faultKindName(FaultKind kind);

struct Fault {
    FaultKind kind = FaultKind::ioError;
    std::string message;        // one line: "tcp:10.0.0.5:4001: connection refused"
    std::size_t bytesSent = 0;  // a write that did not complete: how many of its bytes went out
};

// A fault thrown by the blocking interface and by parseEndpoint().
class TransportError : public std::runtime_error {
public:
    explicit TransportError(Fault fault);
    const Fault &fault() const noexcept { return fault_; }
    FaultKind kind() const noexcept { return fault_.kind; }

private:
    Fault fault_;
};

// "<endpoint>: <what>", with anything that would break the line replaced.
Fault makeFault(FaultKind kind, const std::string &endpointName, const std::string &what);

// The fault of a write that did not complete: the cause, and how many of its
// bytes went out ("...; 4 of 9 bytes sent").
Fault writeFault(const Fault &cause, std::size_t sent, std::size_t total);

// The fault an operating-system or resolver error stands for.
Fault faultFromError(const std::string &endpointName, const boost::system::error_code &error);

// "300 ms", "3 s".
std::string durationText(std::chrono::milliseconds duration);

}  // namespace pddll::host::transport
