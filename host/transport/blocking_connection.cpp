// The blocking connection: the caller's thread waits on the loop's own
// thread for each open and write; what the device sends is kept, up to a
// bound, until the caller takes it.
#include "transport/blocking_connection.h"

#include <boost/asio/post.hpp>

#include <future>
#include <utility>

namespace pddll::host::transport {

namespace {

// Runs `call` on the loop, handing it a completion, and waits for that.
template <class Call>
std::optional<Fault> onLoopAndWait(boost::asio::io_context &io, Call call) {
    // Shared: the loop may still hold the promise after the waiter returned.
    auto result = std::make_shared<std::promise<std::optional<Fault>>>();
    auto outcome = result->get_future();
    boost::asio::post(io, [call = std::move(call), result]() mutable {
        call([result](std::optional<Fault> fault) { result->set_value(std::move(fault)); });
    });
    return outcome.get();
}

}  // namespace

BlockingConnection::BlockingConnection(const Endpoint &endpoint, BlockingOptions options)
    : options_(options), work_(io_.get_executor()), connection_(io_, endpoint), loop_([this] { io_.run(); }) {
    LinkHandlers handlers;
    handlers.received = [this](ReceivedChunk chunk) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (keptBytes_ + chunk.bytes.size() <= options_.keptReceivedBytes && received_.droppedBytes == 0) {
            keptBytes_ += chunk.bytes.size();
            received_.chunks.push_back(std::move(chunk));
            return;
        }
        if (received_.droppedBytes == 0) received_.firstDropped = chunk.time;
        received_.droppedBytes += chunk.bytes.size();
    };
    handlers.dropped = [this](const Fault &fault) {
        const std::lock_guard<std::mutex> lock(mutex_);
        fault_ = fault;
    };
    auto failure = onLoopAndWait(io_, [this, handlers](OpenHandler done) {
        connection_.asyncOpen(options_.connectTimeout, handlers, std::move(done));
    });
    if (failure) {
        stopLoop();
        throw TransportError(std::move(*failure));
    }
}

BlockingConnection::~BlockingConnection() { stopLoop(); }

void BlockingConnection::write(std::string_view bytes) {
    const std::lock_guard<std::mutex> lock(writing_);  // one command's bytes never interleave with another's
    // Most commands go out whole from this thread; only what the system did
    // not take at once waits on the loop, under the write timeout.
    const std::size_t sent = connection_.writeNow(bytes);
    if (sent == bytes.size()) return;
    auto failure = onLoopAndWait(io_, [this, rest = std::string(bytes.substr(sent)), sent](WriteHandler done) mutable {
        connection_.asyncWrite(std::move(rest), options_.writeTimeout, std::move(done), sent);
    });
    if (failure) throw TransportError(std::move(*failure));
}

Received BlockingConnection::takeReceived() {
    const std::lock_guard<std::mutex> lock(mutex_);
    keptBytes_ = 0;
    return std::exchange(received_, {});
}

std::optional<Fault> BlockingConnection::fault() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return fault_;
}

void BlockingConnection::close() {
    if (!loop_.joinable()) return;
    onLoopAndWait(io_, [this](WriteHandler done) {
        connection_.close();
        done(std::nullopt);
    });
}

void BlockingConnection::stopLoop() {
    if (!loop_.joinable()) return;
    close();
    work_.reset();
    io_.stop();  // whatever is left is dropped with the loop
    loop_.join();
}

}  // namespace pddll::host::transport
