// The device link behind a Connection, one kind per transport. Links live in
// shared ownership, so that operations in flight keep theirs alive.
#pragma once

#include "transport/connection.h"

#include <string_view>

namespace pddll::host::transport::detail {

class Link {
public:
    virtual ~Link() = default;
    virtual void open(std::chrono::milliseconds timeout, LinkHandlers handlers, OpenHandler done) = 0;
    virtual void write(std::string bytes, std::chrono::milliseconds timeout, WriteHandler done,
                       std::size_t alreadySent) = 0;
    virtual std::size_t writeNow(std::string_view bytes) = 0;
    virtual void close() = 0;
};

std::shared_ptr<Link> makeTcpLink(boost::asio::io_context &io, const TcpEndpoint &endpoint, std::string name);
std::shared_ptr<Link> makeSerialLink(boost::asio::io_context &io, const SerialEndpoint &endpoint, std::string name);

}  // namespace pddll::host::transport::detail
