// The state file of one `serve --state FILE` run, from its start to its end:
// the file and its folder checked and the file locked before anything else
// starts, its entries matched to this run's devices by URI (the others kept
// as they were), and one writer thread that writes every change, coalesced,
// off the devices' and the servers' threads.
#pragma once

#include "descriptors/capabilities.h"
#include "devices/device_core.h"
#include "devices/state_file.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pddll::host::devices {

// A state file that is not one this run may keep state in: not a regular
// file, another user's, writable by others, locked by another serve.
class StateFileRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class StateKeeper {
public:
    // How the state is written: writeStateFile, or a test's stand-in.
    using Write = std::function<void(const std::string &path, const KeptState &state)>;

    // Checks the file (a regular file of this user's that no other user may
    // write, or none yet) and its folder (writable, and where no other user
    // can replace the file), takes the file's lock (FILE.lock beside it,
    // held until the keeper ends) and reads the file's text; never waits on
    // a FIFO. Throws StateFileRefused, or StateFileError (the file cannot be
    // read, or is larger than a state file).
    explicit StateKeeper(std::string path, Write write = writeStateFile);
    ~StateKeeper();
    StateKeeper(const StateKeeper &) = delete;
    StateKeeper &operator=(const StateKeeper &) = delete;

    const std::string &path() const { return path_; }

    // Parses the file for the driver and gives each of this run's devices
    // (by their URIs, in order) its entry: the k-th device of a URI takes
    // the k-th entry of that URI. The other entries are kept as they were,
    // written after this run's devices. Throws StateFileError (the file's
    // line named) or StateFileRefused (a device this file cannot keep).
    std::vector<std::optional<KeptDevice>> match(const std::vector<std::string> &uris, const Capabilities &driver);
    // What the start tells of the match: each entry kept for another run,
    // each device whose place in the list changed.
    const std::vector<std::string> &notes() const { return notes_; }

    // Starts the writer: `device(i)` reads the kept part of this run's
    // device i (each under its own lock, briefly); `statusChanged` hears
    // each change of the status, from the writer's thread.
    void start(std::function<KeptDevice(size_t)> device, std::function<void(const KeptStateStatus &)> statusChanged);
    // Device i changed: written soon. Never waits for the disk nor for a
    // lock held across it; from any thread.
    void changed(size_t device);
    // Writes what is pending (once more, if the last write failed) and ends
    // the writer; the lock is kept until the keeper ends. Idempotent.
    void stop();

    KeptStateStatus status() const;

private:
    void run();
    void setStatus(bool kept, const std::string &fault);

    const std::string path_;
    const Write write_;
    int lockFd_ = -1;
    bool existed_ = false;  // a file was there at start (else this run starts it afresh)
    std::string text_;      // the file as it was at start
    std::vector<std::string> notes_;

    // What is written: this run's devices (by index), then the other runs' entries.
    KeptState current_;
    size_t runDevices_ = 0;
    std::function<KeptDevice(size_t)> device_;
    std::function<void(const KeptStateStatus &)> statusChanged_;
    std::unique_ptr<std::atomic<bool>[]> dirty_;

    std::atomic<bool> pending_{false};
    std::mutex mutex_;  // the writer's waits; stopping_
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread writer_;

    mutable std::mutex statusMutex_;
    KeptStateStatus status_;
};

}  // namespace pddll::host::devices
