// The end signals' handler, their thread and the program's end at a signal.
#include "ptzhost/end_signals.h"

#include "session/process_reaper.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace ptzhost {

namespace {

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Never destroyed: the signals' thread may still run while the program exits.
struct EndState {
    int pipe[2] = {-1, -1};  // the handler writes each signal's number; the thread reads it
    std::mutex orderly;       // the command's orderly end, set and called under it
    std::function<void()> begin;
    std::chrono::milliseconds bound{0};
    std::atomic<bool> exiting{false};
};

EndState &state() {
    static EndState *const made = new EndState;
    return *made;
}

int endPipe = -1;  // the write end, for the handler

extern "C" void onEndSignal(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    (void)!::write(endPipe, &number, 1);
    errno = saved;
}

// The next signal within `wait` (forever when negative); 0 when none came.
int nextSignal(int fd, int waitMs) {
    pollfd ready{fd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&ready, 1, waitMs);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        unsigned char number = 0;
        const ssize_t got = ::read(fd, &number, 1);
        if (got == 1) return number;
        if (got < 0 && errno == EINTR) continue;
        return 0;
    }
}

[[noreturn]] void endBySignal(int signal) {
    pddll::host::endEveryDriverProcessNow();
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigaction(signal, &plain, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);  // ends every thread: this one does not block it
    _exit(128 + signal);
}

void watch() {
    EndState &s = state();
    // This thread takes the end signals and nothing else: whichever other
    // threads are left, and whatever they block, the handler has one to run on.
    sigset_t others;
    sigfillset(&others);
    for (int signal : kEndSignals) sigdelset(&others, signal);
    pthread_sigmask(SIG_SETMASK, &others, nullptr);
    const int first = nextSignal(s.pipe[0], -1);
    if (first == 0) return;
    int waitMs = 0;
    {
        std::lock_guard<std::mutex> lock(s.orderly);
        if (s.begin) {
            waitMs = static_cast<int>(s.bound.count());
            std::function<void()> begin = std::move(s.begin);
            s.begin = nullptr;
            begin();
        }
    }
    if (waitMs > 0) nextSignal(s.pipe[0], waitMs);  // the command's end, a second signal, or the bound
    if (s.exiting) return;  // the command ended the program in time
    endBySignal(first);
}

}  // namespace

void takeEndSignals() {
    EndState &s = state();
    if (s.pipe[0] >= 0) return;
    if (::pipe2(s.pipe, O_CLOEXEC) != 0) return;
    endPipe = s.pipe[1];
    std::atexit([] { state().exiting = true; });
    std::thread(watch).detach();
    struct sigaction action {};
    action.sa_handler = onEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kEndSignals) sigaction(signal, &action, nullptr);
}

OrderlyEndOnSignal::OrderlyEndOnSignal(std::function<void()> begin, std::chrono::milliseconds bound) {
    EndState &s = state();
    std::lock_guard<std::mutex> lock(s.orderly);
    s.begin = std::move(begin);
    s.bound = bound;
}

OrderlyEndOnSignal::~OrderlyEndOnSignal() {
    EndState &s = state();
    std::lock_guard<std::mutex> lock(s.orderly);
    s.begin = nullptr;
}

}  // namespace ptzhost
