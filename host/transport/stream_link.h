// What TCP and serial links share: the life of the link (idle, opening, open,
// failed, closed), writes queued one after another with a deadline each, a
// read that goes on while the link is open, and the one fault that ends it.
// A transport adds how to open its stream, and may let a write go out at once
// from the caller's thread.
#pragma once

#include "transport/link.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace pddll::host::transport::detail {

template <class Stream>
class StreamLink : public Link, public std::enable_shared_from_this<StreamLink<Stream>> {
public:
    void write(std::string bytes, std::chrono::milliseconds timeout, WriteHandler done, std::size_t alreadySent) final {
        if (state_ != State::open) {
            complete(std::move(done), writeFault(endingFault(), alreadySent, alreadySent + bytes.size()));
            return;
        }
        queue_.push_back(PendingWrite{std::move(bytes), alreadySent, std::chrono::steady_clock::now() + timeout,
                                      timeout, std::move(done)});
        noteQueued();
        if (queue_.size() == 1) startWrite();
    }

    std::size_t writeNow(std::string_view bytes) final {
        const std::lock_guard<std::mutex> lock(direct_);
        if (!directHandle_ || queued_ != 0) return 0;  // a queued write goes first
        return writeWithoutWaiting(*directHandle_, bytes);
    }

    void close() final {
        if (state_ == State::closed) return;
        state_ = State::closed;
        cancelTimer();
        cancelOpen();
        closeStream();  // the write in flight, if any, completes with its byte count
        if (openDone_) complete(std::exchange(openDone_, {}), endingFault());
    }

protected:
    StreamLink(boost::asio::io_context &io, std::string name)
        : stream_(io), name_(std::move(name)), io_(io), timer_(io) {}

    // Opening, for the transport: beginOpen(), then finishOpen() once.
    bool beginOpen(LinkHandlers handlers, OpenHandler done) {
        if (state_ != State::idle) {
            complete(std::move(done), makeFault(FaultKind::closed, name_, "already opened"));
            return false;
        }
        state_ = State::opening;
        handlers_ = std::move(handlers);
        openDone_ = std::move(done);
        return true;
    }
    bool opening() const { return state_ == State::opening; }
    void limitOpening(std::chrono::milliseconds timeout) {
        startTimer(std::chrono::steady_clock::now() + timeout, [this, timeout] {
            if (!opening()) return;
            cancelOpen();
            finishOpen(makeFault(FaultKind::connectTimedOut, name_, "no connection within " + durationText(timeout)));
        });
    }
    void finishOpen(std::optional<Fault> fault) {
        cancelTimer();
        if (fault) {
            state_ = State::failed;
            fault_ = fault;
            closeStream();
        } else {
            state_ = State::open;
            const std::lock_guard<std::mutex> lock(direct_);
            directHandle_ = stream_.native_handle();
        }
        if (state_ == State::open) read();
        complete(std::exchange(openDone_, {}), std::move(fault));
    }

    // Transport hooks.
    virtual void cancelOpen() {}
    virtual void beforeClose() {}
    virtual Fault readFault(const boost::system::error_code &error) const { return faultFromError(name_, error); }
    // Writes what the stream takes at once, from any thread, never waiting;
    // 0 on any failure, which the loop's write of the same bytes then meets
    // and reports.
    virtual std::size_t writeWithoutWaiting(typename Stream::native_handle_type, std::string_view) { return 0; }

    Stream stream_;
    const std::string name_;

private:
    enum class State { idle, opening, open, failed, closed };

    struct PendingWrite {
        std::string bytes;
        std::size_t alreadySent;  // by writeNow(), before these
        std::chrono::steady_clock::time_point deadline;
        std::chrono::milliseconds timeout;
        WriteHandler done;
    };

    template <class Handler>
    void complete(Handler done, std::optional<Fault> fault) {
        boost::asio::post(io_, [done = std::move(done), fault = std::move(fault)]() mutable {
            if (done) done(std::move(fault));
        });
    }

    // Why the link does not take writes: its fault, or that it is not open.
    Fault endingFault() const {
        if (fault_) return *fault_;
        return makeFault(FaultKind::closed, name_,
                         state_ == State::closed ? "connection closed by the host" : "connection not open");
    }

    // One timer serves the open and each write in turn; a generation number
    // tells a firing that is still wanted from one that raced a cancel.
    template <class OnExpiry>
    void startTimer(std::chrono::steady_clock::time_point deadline, OnExpiry onExpiry) {
        const unsigned generation = ++timerGeneration_;
        timer_.expires_at(deadline);
        timer_.async_wait([self = this->shared_from_this(), this, generation, onExpiry](
                              const boost::system::error_code &error) {
            if (!error && generation == timerGeneration_) onExpiry();
        });
    }
    void cancelTimer() {
        ++timerGeneration_;
        timer_.cancel();
    }

    void startWrite() {
        PendingWrite &pending = queue_.front();  // deque elements stay put while others are added
        const auto timeout = pending.timeout;
        startTimer(pending.deadline, [this, timeout] {
            if (state_ == State::open) {
                fail(makeFault(FaultKind::writeTimedOut, name_,
                               "write timed out after " + durationText(timeout) + " (the device is not reading)"));
            }
        });
        boost::asio::async_write(stream_, boost::asio::buffer(pending.bytes),
                                 [self = this->shared_from_this(), this](const boost::system::error_code &error,
                                                                         std::size_t sent) { finishWrite(error, sent); });
    }

    void finishWrite(const boost::system::error_code &error, std::size_t sent) {
        PendingWrite finished = std::move(queue_.front());
        queue_.pop_front();
        noteQueued();
        if (error && state_ == State::open) fail(faultFromError(name_, error));
        complete(std::move(finished.done),
                 error ? std::optional<Fault>(writeFault(endingFault(), finished.alreadySent + sent,
                                                         finished.alreadySent + finished.bytes.size()))
                       : std::nullopt);
        if (state_ == State::open) {
            cancelTimer();
            if (!queue_.empty()) startWrite();
            return;
        }
        for (PendingWrite &waiting : queue_) {
            complete(std::move(waiting.done), writeFault(endingFault(), waiting.alreadySent,
                                                         waiting.alreadySent + waiting.bytes.size()));
        }
        queue_.clear();
        noteQueued();
    }

    void read() {
        stream_.async_read_some(boost::asio::buffer(readBuffer_), [self = this->shared_from_this(), this](
                                                                      const boost::system::error_code &error,
                                                                      std::size_t count) {
            if (state_ != State::open) return;
            if (count > 0 && handlers_.received) {
                handlers_.received(ReceivedChunk{std::chrono::steady_clock::now(), std::string(readBuffer_.data(), count)});
            }
            if (state_ != State::open) return;  // the handler closed the link
            if (error) {
                fail(readFault(error));
                return;
            }
            read();
        });
    }

    // The link ends: the stream closes, so a write in flight completes with
    // its byte count and fails the writes queued behind it.
    void fail(Fault cause) {
        state_ = State::failed;
        fault_ = cause;
        cancelTimer();
        closeStream();
        if (handlers_.dropped) handlers_.dropped(cause);
    }

    // Cancelled first: on Windows closing alone need not end an overlapped
    // write that the device stopped taking.
    void closeStream() {
        {
            const std::lock_guard<std::mutex> lock(direct_);  // no writeNow() holds the handle past here
            directHandle_.reset();
        }
        if (!stream_.is_open()) return;
        beforeClose();
        boost::system::error_code ignored;
        stream_.cancel(ignored);
        stream_.close(ignored);
    }

    boost::asio::io_context &io_;
    boost::asio::steady_timer timer_;
    unsigned timerGeneration_ = 0;
    State state_ = State::idle;
    std::optional<Fault> fault_;
    LinkHandlers handlers_;
    OpenHandler openDone_;
    std::deque<PendingWrite> queue_;
    std::array<char, 4096> readBuffer_{};

    // What writeNow() may use from another thread: the handle while the link
    // is open, and whether writes wait in the queue.
    void noteQueued() {
        const std::lock_guard<std::mutex> lock(direct_);
        queued_ = queue_.size();
    }
    std::mutex direct_;
    std::optional<typename Stream::native_handle_type> directHandle_;
    std::size_t queued_ = 0;
};

}  // namespace pddll::host::transport::detail
