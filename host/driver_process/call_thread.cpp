#include "call_thread.h"

namespace pddll::host {

namespace {

// Marks the thread's end, however it ends: a return, or the unwinding of
// pthread_exit, which runs this destructor too.
class EndGuard {
public:
    EndGuard(std::mutex &mutex, std::condition_variable &changed, bool &ended)
        : mutex_(mutex), changed_(changed), ended_(ended) {}
    ~EndGuard() {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }
    EndGuard(const EndGuard &) = delete;
    EndGuard &operator=(const EndGuard &) = delete;

private:
    std::mutex &mutex_;
    std::condition_variable &changed_;
    bool &ended_;
};

}  // namespace

CallThread::CallThread() : thread_([this] { loop(); }) {}

CallThread::~CallThread() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool CallThread::run(const std::function<void()> &call) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (ended_) return false;
    pending_ = &call;
    done_ = false;
    changed_.notify_all();
    changed_.wait(lock, [this] { return done_ || ended_; });
    return done_;
}

void CallThread::loop() {
    EndGuard guard(mutex_, changed_, ended_);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return pending_ != nullptr || stopping_; });
        if (pending_ == nullptr) return;
        const std::function<void()> &call = *pending_;
        lock.unlock();
        call();  // the driver's code: it may end this thread here
        lock.lock();
        pending_ = nullptr;
        done_ = true;
        changed_.notify_all();
    }
}

}  // namespace pddll::host
