// A connection to one device, asynchronous, on an event loop the caller
// runs: open, write whole byte strings with a timeout, receive what the
// device sends back, close. TCP or serial, as the endpoint says.
//
// Threads: every call but writeNow(), and every handler, runs on the
// io_context's thread; from elsewhere, post the call there. Handlers never run inside the call
// that starts them. A write handler is always called, exactly once; after
// close() the `received` and `dropped` handlers are not called again.
#pragma once

#include "transport/endpoint.h"
#include "transport/fault.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pddll::host::transport {

struct ReceivedChunk {
    std::chrono::steady_clock::time_point time;  // when it was read
    std::string bytes;
};

struct LinkHandlers {
    std::function<void(ReceivedChunk)> received;  // each chunk the device sent, in order
    std::function<void(const Fault &)> dropped;   // once, when the link ends other than by close()
};

using OpenHandler = std::function<void(std::optional<Fault>)>;   // no fault: open, receiving
using WriteHandler = std::function<void(std::optional<Fault>)>;  // no fault: every byte written, in order

namespace detail {
class Link;
}

class Connection {
public:
    Connection(boost::asio::io_context &io, Endpoint endpoint);
    ~Connection();  // closes
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Once per connection. The timeout bounds name lookup and connecting
    // (a serial port opens at once or not at all).
    void asyncOpen(std::chrono::milliseconds connectTimeout, LinkHandlers handlers, OpenHandler done);

    // Writes run one after another, in the order of the calls. Each must be
    // complete within `timeout` of its call; one that is not ends the link
    // (writeTimedOut), since the device then holds a partial command. Any
    // failure reports how many of the bytes went out, counting `alreadySent`
    // bytes of the same command that writeNow() wrote before these.
    void asyncWrite(std::string bytes, std::chrono::milliseconds timeout, WriteHandler done,
                    std::size_t alreadySent = 0);

    // From any thread: writes at once what the operating system takes of
    // `bytes` without waiting, and says how many it took. 0 when the link is
    // not open, when asyncWrite()s are still queued (they go first), on any
    // error (the asyncWrite of the rest then reports it), and for serial
    // ports and on Windows, where every write goes through the loop. Spares a
    // caller off the loop the two thread wake-ups of a hop to it and back.
    std::size_t writeNow(std::string_view bytes);

    // Ends the link; writes not yet complete fail with kind closed.
    void close();

    const Endpoint &endpoint() const { return endpoint_; }
    const std::string &name() const { return name_; }  // what every message starts with

private:
    Endpoint endpoint_;
    std::string name_;
    std::shared_ptr<detail::Link> link_;
};

}  // namespace pddll::host::transport
