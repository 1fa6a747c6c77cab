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
    // Bytes from the device kept between two takeReceived() calls; what
    // comes beyond them is read (the device is never held up) and counted
    // only, so that a device sending without end cannot exhaust memory.
    std::size_t keptReceivedBytes = 64 * 1024;
};

// What the device sent since the last look: the chunks kept, oldest first,
// and how many bytes came after them that were read but not kept.
struct Received {
    std::vector<ReceivedChunk> chunks;
    std::size_t droppedBytes = 0;
    std::chrono::steady_clock::time_point firstDropped{};  // when the first of those came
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

    // What the device sent since the last call.
    Received takeReceived();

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
    Received received_;
    std::size_t keptBytes_ = 0;  // in received_.chunks
    std::optional<Fault> fault_;
};

}  // namespace pddll::host::transport
