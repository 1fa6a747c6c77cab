// A Connection hands each call to the link its endpoint's transport makes.
#include "transport/connection.h"

#include "transport/link.h"

namespace pddll::host::transport {

namespace {

std::shared_ptr<detail::Link> makeLink(boost::asio::io_context &io, const Endpoint &endpoint, std::string name) {
    if (const auto *tcp = std::get_if<TcpEndpoint>(&endpoint)) return detail::makeTcpLink(io, *tcp, std::move(name));
    return detail::makeSerialLink(io, std::get<SerialEndpoint>(endpoint), std::move(name));
}

}  // namespace

Connection::Connection(boost::asio::io_context &io, Endpoint endpoint)
    : endpoint_(std::move(endpoint)), name_(endpointName(endpoint_)), link_(makeLink(io, endpoint_, name_)) {}

Connection::~Connection() { close(); }

void Connection::asyncOpen(std::chrono::milliseconds connectTimeout, LinkHandlers handlers, OpenHandler done) {
    link_->open(connectTimeout, std::move(handlers), std::move(done));
}

void Connection::asyncWrite(std::string bytes, std::chrono::milliseconds timeout, WriteHandler done,
                            std::size_t alreadySent) {
    link_->write(std::move(bytes), timeout, std::move(done), alreadySent);
}

std::size_t Connection::writeNow(std::string_view bytes) { return link_->writeNow(bytes); }

void Connection::close() { link_->close(); }

}  // namespace pddll::host::transport
