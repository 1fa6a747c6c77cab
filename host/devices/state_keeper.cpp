// The state file of one serve run: its checks and lock at start, the
// matching of its entries to this run's devices, and the writer.
//
// The checks are made on descriptors (openat, fstat), not on names looked up
// twice: what is checked is what is read. The lock is a file of its own
// beside the state file (FILE.lock, never removed): the state file itself is
// replaced by a rename at every write, and a lock on it would go with the
// file it replaced.
#include "devices/state_keeper.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pddll::host::devices {

namespace {

using Clock = std::chrono::steady_clock;

// Writes come at most this often, each with every change since the last:
// a device's change costs the writer nothing more while one is due, and the
// whole file is rendered and flushed at most 20 times a second however fast
// the devices change (a crash loses at most the last gap's changes; an
// ending loses none).
constexpr auto kWriteGap = std::chrono::milliseconds(50);
// The writer yields to the commands' threads when the cores are busy: its
// work may wait, theirs is what a client waits for.
constexpr int kWriterNice = 10;
// A write that failed is tried again at the next change, or after this
// wait without one, doubled at each failure up to the last.
constexpr auto kFirstRetryWait = std::chrono::milliseconds(200);
constexpr auto kLastRetryWait = std::chrono::milliseconds(5000);

std::string errnoText(int error) { return std::generic_category().message(error); }

std::string folderOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

const char *kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

[[noreturn]] void refuse(const std::string &path, const std::string &why) {
    throw StateFileRefused("--state " + path + ": " + why);
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// A file the state depends on (the state file, its lock) that another user
// could have made or could change is not taken.
void requireOwnAndPrivate(const std::string &path, const std::string &name, const struct stat &info) {
    if (!S_ISREG(info.st_mode)) {
        refuse(path, name + " is " + kindOf(info.st_mode) + ", not a regular file");
    }
    if (info.st_uid != ::geteuid()) {
        refuse(path, name + " belongs to user " + std::to_string(info.st_uid) + ", not to this user (" +
                         std::to_string(::geteuid()) + "): a file another user made is not taken");
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refuse(path, name + " can be written by other users (mode " + modeText(info.st_mode) +
                         "): take their write permission away (chmod go-w) or move it away");
    }
}

// The pid a lock file holds, as its holder wrote it; 0 when none.
long lockHolder(int fd) {
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) return 0;
    char *end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return end != text && pid > 0 ? pid : 0;
}

std::string countOf(size_t count, const char *one, const char *many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

StateKeeper::StateKeeper(std::string path, Write write) : path_(std::move(path)), write_(std::move(write)) {
    status_.file = path_;
    const std::string base = baseOf(path_), folder = folderOf(path_);
    if (base.empty() || base == "." || base == "..") refuse(path_, "names a folder, not a file");

    // The folder: the temporary file and the lock are made there, and
    // whoever may write it may replace the state file.
    const Descriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.get() < 0) refuse(path_, "its folder " + folder + " cannot be opened: " + errnoText(errno));
    struct stat folderInfo {};
    if (::fstat(folderFd.get(), &folderInfo) != 0) refuse(path_, "its folder cannot be read: " + errnoText(errno));
    if (folderInfo.st_uid != ::geteuid() && folderInfo.st_uid != 0) {
        refuse(path_, "its folder " + folder + " belongs to user " + std::to_string(folderInfo.st_uid) +
                          ", who could replace the file: keep the state in a folder of this user's");
    }
    if ((folderInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folderInfo.st_mode & S_ISVTX) == 0) {
        refuse(path_, "its folder " + folder + " can be written by other users and is not sticky (mode " +
                          modeText(folderInfo.st_mode) +
                          "): another user could replace the file; keep the state in a folder only this user can write");
    }
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        refuse(path_, "its folder " + folder + " cannot be written (" + errnoText(errno) +
                          "): the file is replaced through a temporary file beside it, and locked there");
    }

    // The file itself, opened without following a link and without waiting
    // for a FIFO's writer; what is checked is the descriptor opened.
    const Descriptor file(::openat(folderFd.get(), base.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    const int openError = errno;
    if (file.get() < 0 && openError == ELOOP) {
        refuse(path_, "is a symbolic link: each write replaces the file by a rename, which would put a plain file in "
                      "the link's place; give the path of the file it names");
    }
    if (file.get() < 0 && openError != ENOENT) refuse(path_, "cannot be opened: " + errnoText(openError));
    if (file.get() >= 0) {
        struct stat info {};
        if (::fstat(file.get(), &info) != 0) refuse(path_, "cannot be read: " + errnoText(errno));
        requireOwnAndPrivate(path_, "the file", info);
        if (::faccessat(folderFd.get(), base.c_str(), W_OK, AT_EACCESS) != 0) {
            refuse(path_, "cannot be written (" + errnoText(errno) + "): what the devices keep could not be kept");
        }
    }

    // The lock: one serve a state file.
    const std::string lockName = base + ".lock";
    Descriptor lock(::openat(folderFd.get(), lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (lock.get() < 0) {
        const int error = errno;
        refuse(path_, "its lock " + path_ + ".lock " +
                          (error == ELOOP ? std::string("is a symbolic link") : "cannot be opened: " + errnoText(error)));
    }
    struct stat lockInfo {};
    if (::fstat(lock.get(), &lockInfo) != 0) refuse(path_, "its lock cannot be read: " + errnoText(errno));
    requireOwnAndPrivate(path_, "its lock " + path_ + ".lock", lockInfo);
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error != EWOULDBLOCK) refuse(path_, "cannot be locked: " + errnoText(error));
        const long holder = lockHolder(lock.get());
        refuse(path_, "is in use by another ptzhost serve" +
                          (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()) +
                          ": one serve at a time keeps a state file");
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock.get(), 0) != 0 || ::pwrite(lock.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        refuse(path_, "its lock cannot be written: " + errnoText(errno));
    }
    lockFd_ = lock.release();

    if (file.get() >= 0) {
        existed_ = true;
        try {
            text_ = readStateText(file.get(), path_);
        } catch (...) {
            ::close(lockFd_);
            throw;
        }
    }
}

StateKeeper::~StateKeeper() {
    stop();
    if (lockFd_ >= 0) ::close(lockFd_);  // the lock ends with it
}

std::vector<std::optional<KeptDevice>> StateKeeper::match(const std::vector<std::string> &uris,
                                                          const Capabilities &driver) {
    std::vector<KeptDevice> entries;
    if (existed_) entries = parseStateText(text_, path_, driver).devices;
    std::vector<bool> taken(entries.size(), false);
    std::vector<std::optional<KeptDevice>> kept(uris.size());
    current_.devices.clear();
    for (size_t i = 0; i < uris.size(); ++i) {
        const std::string id = std::to_string(i + 1);
        if (const auto why = unkeptUriWhy(uris[i])) refuse(path_, "device " + id + " cannot be kept: " + *why);
        // In file order: the k-th device of a URI finds the k-th entry of it.
        size_t at = 0;
        while (at < entries.size() && (taken[at] || entries[at].uri != uris[i])) ++at;
        KeptDevice device{id, uris[i], {}, {}};
        if (at < entries.size()) {
            taken[at] = true;
            if (entries[at].id != id) {
                notes_.push_back(uris[i] + " was device " + entries[at].id + " in the state file, is device " + id + " now");
            }
            device.parameters = entries[at].parameters;
            device.presets = entries[at].presets;
            kept[i] = device;
        }
        current_.devices.push_back(std::move(device));
    }
    runDevices_ = uris.size();
    for (size_t at = 0; at < entries.size(); ++at) {
        if (taken[at]) continue;
        notes_.push_back("kept, not in this run: \"" + entries[at].uri + "\" (" +
                         countOf(entries[at].presets.size(), "preset", "presets") + ", " +
                         countOf(entries[at].parameters.size(), "parameter", "parameters") + ")");
        current_.devices.push_back(std::move(entries[at]));
    }
    if (const auto why = tooManyKeptDevicesWhy(current_.devices.size())) {
        refuse(path_, "this run's devices and those it keeps for other runs: " + *why);
    }
    dirty_ = std::make_unique<std::atomic<bool>[]>(runDevices_);
    for (size_t i = 0; i < runDevices_; ++i) dirty_[i] = false;
    return kept;
}

void StateKeeper::start(std::function<KeptDevice(size_t)> device,
                        std::function<void(const KeptStateStatus &)> statusChanged) {
    if (writer_.joinable()) return;
    device_ = std::move(device);
    statusChanged_ = std::move(statusChanged);
    writer_ = std::thread([this] { run(); });
    ::pthread_setname_np(writer_.native_handle(), "state writer");  // as tools show the thread
}

void StateKeeper::changed(size_t device) {
    if (device >= runDevices_) return;
    dirty_[device].store(true);
    // Looked at before it is written: while a write is due, thousands of
    // changes a second leave its cache line alone. (Seen true, the writer has
    // yet to clear it, and then reads this device's flag after it.)
    if (!pending_.load() && !pending_.exchange(true)) {
        // Through the writer's lock, so that a writer about to wait hears it.
        std::lock_guard<std::mutex> lock(mutex_);
        wake_.notify_one();
    }
}

void StateKeeper::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (writer_.joinable()) writer_.join();
}

KeptStateStatus StateKeeper::status() const {
    std::lock_guard<std::mutex> lock(statusMutex_);
    return status_;
}

void StateKeeper::setStatus(bool kept, const std::string &fault) {
    KeptStateStatus now;
    {
        std::lock_guard<std::mutex> lock(statusMutex_);
        const bool changedKind = status_.kept != kept;
        status_.kept = kept;
        status_.fault = fault;
        if (!changedKind) return;
        now = status_;
    }
    if (statusChanged_) statusChanged_(now);
}

void StateKeeper::run() {
    // Linux gives each thread a nice value of its own; where it cannot be set the writer runs as it is.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWriterNice);
    bool failing = false;
    auto retryWait = std::chrono::duration_cast<Clock::duration>(kFirstRetryWait);
    Clock::time_point retryAt{}, nextWrite{};
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const auto due = [&] { return stopping_ || pending_.load() || (failing && Clock::now() >= retryAt); };
        if (failing) {
            wake_.wait_until(lock, retryAt, due);
        } else {
            wake_.wait(lock, due);
        }
        const bool stopping = stopping_;
        if (!pending_.load() && !failing) {
            if (stopping) return;
            continue;
        }
        lock.unlock();
        // Changes that come meanwhile join this write: a change waits at
        // most one gap for it, and the file is written at most once a gap.
        if (!stopping) std::this_thread::sleep_until(nextWrite);
        pending_.store(false);
        for (size_t i = 0; i < runDevices_; ++i) {
            if (!dirty_[i].exchange(false)) continue;
            KeptDevice now = device_(i);
            current_.devices[i].parameters = std::move(now.parameters);
            current_.devices[i].presets = std::move(now.presets);
        }
        try {
            write_(path_, current_);
            failing = false;
            retryWait = std::chrono::duration_cast<Clock::duration>(kFirstRetryWait);
            setStatus(true, "");
        } catch (const std::exception &error) {
            failing = true;
            retryAt = Clock::now() + retryWait;
            retryWait = std::min<Clock::duration>(retryWait * 2, kLastRetryWait);
            setStatus(false, error.what());
        }
        nextWrite = Clock::now() + kWriteGap;
        lock.lock();
        // At the end, one last write with everything: then the writer ends,
        // whether it succeeded or not.
        if (stopping && !pending_.load()) return;
    }
}

}  // namespace pddll::host::devices
