// The host's hold on one running driver process, the part that differs
// between systems: starting it with pipes on its standard input, output and
// error, moving bytes with bounded waits, seeing it end, and ending it with
// every process it started. ProcessSession speaks the protocol over it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace pddll::host {

// ptzhost-driver (ptzhost-driver.exe on Windows) beside this program.
std::string driverProcessBesideThisProgram();

class DriverProcess {
public:
    // Starts `arguments` (the program first, looked up on PATH when it names
    // no folder). POSIX: in a process group of its own, the driver process
    // bounds its own memory; Windows: in a job object that holds it to
    // `memoryLimitMiB` and ends everything in it when closed.
    // Throws DriverError when it cannot be started.
    DriverProcess(const std::vector<std::string> &arguments, unsigned memoryLimitMiB);
    ~DriverProcess();  // ends it, as end() does
    DriverProcess(const DriverProcess &) = delete;
    DriverProcess &operator=(const DriverProcess &) = delete;

    // Writes all of `bytes` to its standard input; false when it no longer
    // takes them (it ended, or closed that pipe).
    bool send(const std::string &bytes);
    // Closes its standard input: a sound driver process then ends.
    void closeRequests();

    // Waits at most `wait` (50 ms at most) for bytes from it or its end, then
    // appends what its standard output and error brought.
    void poll(std::chrono::milliseconds wait, std::string &replies, std::string &output);
    // What has arrived by now, without waiting.
    void readReplies(std::string &replies);
    void readOutput(std::string &output);

    bool exited() const;
    bool repliesClosed() const;
    // Why it is held stopped ("stopped with SIGSTOP (Stopped (signal))"), or empty.
    std::string stopped() const;
    // How it ended, once exited(): "crashed with ...", or its exit status.
    std::string endText() const;

    // Kills it and its process group at once, from any thread, while
    // another thread may be waiting on it: that wait then sees it end.
    void killNow();

    // Ends it (when it has not ended) with every process it started; how
    // many processes besides it were found and ended. Safe to call again.
    size_t end();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A driver process started ahead of any session, with no driver loaded:
// the Wine launcher starts the first one of a session of Wine's while that
// session starts (a Wine program's start is most of its cost). The next
// session started with the same arguments and memory limit takes it; one
// not taken ends with the program.
void setAsideDriverProcess(std::vector<std::string> arguments, unsigned memoryLimitMiB,
                           std::unique_ptr<DriverProcess> process);
// The process set aside for these, or null.
std::unique_ptr<DriverProcess> takeSetAsideDriverProcess(const std::vector<std::string> &arguments,
                                                         unsigned memoryLimitMiB);

}  // namespace pddll::host
