// How ptzhost ends on SIGINT, SIGTERM and SIGHUP, whatever a driver did to
// its threads (POSIX).
//
// A driver in ptzhost's own process may end the thread it was called on,
// the main one too, and every thread ptzhost starts for itself blocks the
// signals: the default action of a signal would then wait for ever. So the
// signals are taken by a handler that only hands them to a thread of their
// own, which ends the program.
#pragma once

#include <chrono>
#include <functional>

namespace ptzhost {

// Takes the end signals from now on; call it first in main(). At the
// first one, the orderly end of the command running (see OrderlyEndOnSignal)
// begins, if it set one; once it is over, the program exits as the command
// says. When the command set none, when its end takes longer than it asked
// for, or at a second signal, every driver process ptzhost started is ended
// at once with what it left, and the program ends by the signal's default
// action: the status a signal end has.
void takeEndSignals();

// While it lives, the command's orderly end on an end signal: `begin` is
// called once, on the signals' thread (it must not block: it tells the
// command to end), and the command has `bound` to end the program.
class OrderlyEndOnSignal {
public:
    OrderlyEndOnSignal(std::function<void()> begin, std::chrono::milliseconds bound);
    ~OrderlyEndOnSignal();
    OrderlyEndOnSignal(const OrderlyEndOnSignal &) = delete;
    OrderlyEndOnSignal &operator=(const OrderlyEndOnSignal &) = delete;
};

}  // namespace ptzhost
