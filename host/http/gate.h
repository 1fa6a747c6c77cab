// A gate through which threads outside a loop reach what lives on it (a
// post to its executor) only while that is still there.
//
// A thread that does not run a loop may post to its executor only while
// its io_context lives, and must never end up the last owner of something
// of that loop (a connection, a timer, a strand) once it is gone: the
// object would then be destroyed after its service. Such a thread passes
// the gate to post, and moves what it holds of the loop into the posted
// handler, so that the loop (or the io_context's destruction) drops it;
// outside the gate it holds nothing of the loop, only the gate and weak
// references. Passing holds the gate's lock, shared between passers: once
// close() returns, no thread is still posting and none posts after.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace pddll::host::http {

class Gate {
public:
    // Runs `reach` under the lock while the gate is open; false, without
    // running it, once closed. `reach` posts, and does not wait.
    template <class Reach>
    bool pass(Reach &&reach) {
        const std::shared_lock lock(mutex_);
        if (!open_) return false;
        reach();
        return true;
    }

    // Waits for the threads passing; none passes after. Any thread.
    void close();

    // The gate `loop`'s destruction closes, before any of its services
    // taken before this gate first was shuts down: take it once what is
    // reached through it was made. The same gate for every call.
    static std::shared_ptr<Gate> of(boost::asio::io_context &loop);

private:
    std::shared_mutex mutex_;
    bool open_ = true;
};

}  // namespace pddll::host::http
