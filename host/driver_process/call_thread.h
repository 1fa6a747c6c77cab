// The thread the driver process runs the driver's calls on: one thread for
// all of them, since starting a thread for each call cost more than most
// calls take. A driver that ends this thread inside a call (pthread_exit)
// is seen doing so.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace pddll::host {

class CallThread {
public:
    CallThread();
    ~CallThread();
    CallThread(const CallThread &) = delete;
    CallThread &operator=(const CallThread &) = delete;

    // Runs `call` on the thread and waits for it; false when the thread
    // ended inside the call.
    bool run(const std::function<void()> &call);

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable changed_;
    const std::function<void()> *pending_ = nullptr;
    bool done_ = false, ended_ = false, stopping_ = false;
    std::thread thread_;  // last: it starts once the rest is in place
};

}  // namespace pddll::host
