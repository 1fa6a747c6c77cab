// Naming faults, and mapping system and resolver errors to the kinds the
// programs tell apart.
#include "transport/fault.h"

#include <boost/asio/error.hpp>

namespace pddll::host::transport {

namespace {

// Messages are one line: system texts may end in a line break (Windows) and
// names come from the user.
std::string oneLine(std::string text) {
    for (char &c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
    return text;
}

}  // namespace

const char *faultKindName(FaultKind kind) {
    switch (kind) {
        case FaultKind::badUri: return "bad-uri";
        case FaultKind::notFound: return "not-found";
        case FaultKind::permissionDenied: return "permission-denied";
        case FaultKind::busy: return "busy";
        case FaultKind::refused: return "refused";
        case FaultKind::unreachable: return "unreachable";
        case FaultKind::connectTimedOut: return "connect-timed-out";
        case FaultKind::closedByDevice: return "closed-by-device";
        case FaultKind::reset: return "reset";
        case FaultKind::writeTimedOut: return "write-timed-out";
        case FaultKind::ioError: return "io-error";
        case FaultKind::closed: return "closed";
    }
    return "unknown";
}

TransportError::TransportError(Fault fault) : std::runtime_error(fault.message), fault_(std::move(fault)) {}

Fault makeFault(FaultKind kind, const std::string &endpointName, const std::string &what) {
    return Fault{kind, oneLine(endpointName + ": " + what), 0};
}

Fault writeFault(const Fault &cause, std::size_t sent, std::size_t total) {
    return Fault{cause.kind, cause.message + "; " + std::to_string(sent) + " of " + std::to_string(total) + " bytes sent",
                 sent};
}

Fault faultFromError(const std::string &name, const boost::system::error_code &error) {
    namespace asio_error = boost::asio::error;
    namespace errc = boost::system::errc;
    const auto fault = [&](FaultKind kind, const std::string &what) { return makeFault(kind, name, what); };

    if (error == asio_error::eof) return fault(FaultKind::closedByDevice, "connection closed by the device");
    if (error == asio_error::connection_refused) return fault(FaultKind::refused, "connection refused");
    if (error == asio_error::connection_reset || error == asio_error::connection_aborted ||
        error == asio_error::broken_pipe) {
        return fault(FaultKind::reset, "connection reset by the device");
    }
    if (error == asio_error::host_not_found) return fault(FaultKind::notFound, "no such host");
    if (error == asio_error::host_not_found_try_again || error == asio_error::no_data) {
        return fault(FaultKind::notFound, "cannot resolve the host name (" + oneLine(error.message()) + ")");
    }
    if (error == errc::no_such_file_or_directory || error == errc::no_such_device ||
        error == errc::no_such_device_or_address) {
        return fault(FaultKind::notFound, "no such port");
    }
    if (error == errc::not_a_directory) return fault(FaultKind::notFound, "no such port");
    if (error == errc::inappropriate_io_control_operation) return fault(FaultKind::notFound, "not a serial port");
    if (error == errc::is_a_directory) return fault(FaultKind::notFound, "not a serial port (a directory)");
    if (error == errc::permission_denied || error == errc::operation_not_permitted) {
        return fault(FaultKind::permissionDenied, "permission denied");
    }
    if (error == errc::device_or_resource_busy) return fault(FaultKind::busy, "port busy (open in another program)");
    if (error == asio_error::network_unreachable || error == asio_error::host_unreachable) {
        return fault(FaultKind::unreachable, oneLine(error.message()));
    }
    if (error == asio_error::timed_out) return fault(FaultKind::connectTimedOut, "connection timed out");
    return fault(FaultKind::ioError, oneLine(error.message()));
}

std::string durationText(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    if (ms != 0 && ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

}  // namespace pddll::host::transport
