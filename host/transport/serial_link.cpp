// A serial port: every line setting made explicitly after opening (Asio's
// Windows reads are known to hang on a port left as another program set it),
// flow control off, and on POSIX the port held exclusively, so that a second
// user is told it is busy instead of both reading half the replies.
#include "transport/not_inherited.h"
#include "transport/stream_link.h"

#include <boost/asio/serial_port.hpp>

#if !defined(_WIN32)
#include <sys/file.h>
#include <sys/ioctl.h>
#include <cerrno>
#endif

namespace pddll::host::transport::detail {

namespace {

using boost::asio::serial_port;
using boost::asio::serial_port_base;

class SerialLink final : public StreamLink<serial_port> {
public:
    SerialLink(boost::asio::io_context &io, SerialEndpoint endpoint, std::string name)
        : StreamLink(io, std::move(name)), endpoint_(std::move(endpoint)) {}

    void open(std::chrono::milliseconds, LinkHandlers handlers, OpenHandler done) override {
        if (!beginOpen(std::move(handlers), std::move(done))) return;
        finishOpen(openPort());
    }

private:
    std::optional<Fault> openPort() {
        boost::system::error_code error;
        stream_.open(endpoint_.port, error);
        if (error) return openFault(error);
        keepFromChildProcesses(stream_);
        if (auto busy = takeExclusively()) return busy;
        if (const auto settingError = configure()) {
            return makeFault(FaultKind::ioError, name_,
                             "cannot set " + std::to_string(endpoint_.baud) + " " + frameText(endpoint_) + ": " +
                                 settingError.message());
        }
        return std::nullopt;
    }

    Fault openFault(const boost::system::error_code &error) const {
        Fault fault = faultFromError(name_, error);
#if defined(_WIN32)
        // Windows refuses a port another program holds as "access denied".
        if (fault.kind == FaultKind::permissionDenied) {
            fault = makeFault(FaultKind::busy, name_, "port busy or access denied (open in another program?)");
        }
#else
        if (fault.kind == FaultKind::permissionDenied) {
            fault = makeFault(FaultKind::permissionDenied, name_, "permission denied (is the user in the dialout group?)");
        }
#endif
        return fault;
    }

    boost::system::error_code configure() {
        boost::system::error_code error;
        const auto parity = endpoint_.parity == Parity::even  ? serial_port_base::parity::even
                            : endpoint_.parity == Parity::odd ? serial_port_base::parity::odd
                                                              : serial_port_base::parity::none;
        const auto stopBits =
            endpoint_.stopBits == 2 ? serial_port_base::stop_bits::two : serial_port_base::stop_bits::one;
        stream_.set_option(serial_port_base::baud_rate(endpoint_.baud), error);
        if (!error) stream_.set_option(serial_port_base::character_size(endpoint_.dataBits), error);
        if (!error) stream_.set_option(serial_port_base::parity(parity), error);
        if (!error) stream_.set_option(serial_port_base::stop_bits(stopBits), error);
        if (!error) stream_.set_option(serial_port_base::flow_control(serial_port_base::flow_control::none), error);
        return error;
    }

#if defined(_WIN32)
    std::optional<Fault> takeExclusively() { return std::nullopt; }  // Windows opens ports for one user only
#else
    // flock() turns away every second user, root included; TIOCEXCL also
    // stops programs that do not lock, except root's.
    std::optional<Fault> takeExclusively() {
        const int fd = stream_.native_handle();
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            return makeFault(FaultKind::busy, name_, "port busy (open in another program)");
        }
        exclusive_ = ::ioctl(fd, TIOCEXCL) == 0;
        return std::nullopt;
    }

    // A port's exclusive mode outlives our descriptor while others hold it
    // open; give it up, but only if it is ours.
    void beforeClose() override {
        if (exclusive_) ::ioctl(stream_.native_handle(), TIOCNXCL);
        exclusive_ = false;
    }

    // A port whose device went away (unplugged, hung up) reads as an I/O error.
    Fault readFault(const boost::system::error_code &error) const override {
        if (error == boost::system::errc::io_error || error == boost::asio::error::eof) {
            return makeFault(FaultKind::closedByDevice, name_, "the port went away (device unplugged or hung up)");
        }
        return faultFromError(name_, error);
    }

    bool exclusive_ = false;
#endif

    SerialEndpoint endpoint_;
};

}  // namespace

std::shared_ptr<Link> makeSerialLink(boost::asio::io_context &io, const SerialEndpoint &endpoint, std::string name) {
    return std::make_shared<SerialLink>(io, endpoint, std::move(name));
}

}  // namespace pddll::host::transport::detail
