// A connection for command-line use: each call returns when it is done. It
// runs the asynchronous Connection on an event loop of its own, in a thread
// of its own; a write the system takes at once goes out from the caller's
// thread. Calls may come from any thread, but not at the same time as
// close() or the destructor.
#pragma once

#include "transport/connection.h"

#include <boost/asio/executor_work_guard.hpp>

#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace pddll::host::transport {

struct BlockingOptions {
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds writeTimeout{3000};  // per write() call
};

class BlockingConnection {
public:
    // Opens, or throws TransportError.
    explicit BlockingConnection(const Endpoint &endpoint, BlockingOptions options = {});
    ~BlockingConnection();  // closes
    BlockingConnection(const BlockingConnection &) = delete;
    BlockingConnection &operator=(const BlockingConnection &) = delete;

    // Returns once every byte went out, in order. Throws TransportError when
    // the write timeout passed first or the link failed; its fault says how
    // many of the bytes went out. After one failure every write fails.
    void write(std::string_view bytes);

    // What the device sent since the last call, oldest first.
    std::vector<ReceivedChunk> takeReceived();

    // Why the link ended, once it has: the device closed or reset it, a read
    // failed, a write timed out. Nothing while it is up; close() is no fault.
    std::optional<Fault> fault() const;

    void close();
    const std::string &name() const { return connection_.name(); }

private:
    void stopLoop();

    BlockingOptions options_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    Connection connection_;
    std::thread loop_;

    std::mutex writing_;        // one write() at a time
    mutable std::mutex mutex_;  // guards what the loop's handlers hand over
    std::vector<ReceivedChunk> received_;
    std::optional<Fault> fault_;
};

}  // namespace pddll::host::transport
