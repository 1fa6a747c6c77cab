// Driver processes from start to end: the one thread that starts them, the
// registry of those running, the records of their groups, and the sweeps of
// what they left. Every file it reads in /proc is opened close-on-exec, like
// every descriptor of the host's.
#include "session/process_reaper.h"

#include "loader/driver_library.h"  // DriverError

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace pddll::host {

namespace {

// The mark each driver process carries in its environment, and passes on to
// whatever it starts: the host's pid and start time.
constexpr const char *kHostMark = "PTZHOST_HOST=";

std::mutex registryMutex;           // the registry, and every waitpid and kill of a driver process
std::set<pid_t> driverProcesses;    // started and not yet reaped
std::set<pid_t> unendedGroups;      // driver process groups not yet through endProcessGroup
std::atomic<bool> sweeping{false};

struct ProcessEntry {
    pid_t pid, parent, group;
    uid_t user;
    unsigned long long start;  // in clock ticks after boot
    bool zombie;
};

// /proc/PID/stat of one process: "pid (name) state parent group ... start" (field 22).
bool readStat(pid_t pid, ProcessEntry &entry) {
    char path[64], line[1024];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat owner {};
    const bool owned = fstat(fd, &owner) == 0;
    const ssize_t n = ::read(fd, line, sizeof line - 1);
    ::close(fd);
    if (n <= 0 || !owned) return false;
    line[n] = '\0';
    // The name may hold anything, blanks and parentheses too.
    const char *close = std::strrchr(line, ')');
    if (close == nullptr) return false;
    char state = 0;
    int parent = 0, group = 0;
    unsigned long long start = 0;
    if (std::sscanf(close + 1, " %c %d %d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                    &state, &parent, &group, &start) != 4) {
        return false;
    }
    entry = {pid, static_cast<pid_t>(parent), static_cast<pid_t>(group), owner.st_uid, start, state == 'Z'};
    return true;
}

unsigned long long startTime(pid_t pid) {
    ProcessEntry entry{};
    return readStat(pid, entry) ? entry.start : 0;
}

// Every process this one can see.
std::vector<ProcessEntry> processes() {
    std::vector<ProcessEntry> entries;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return entries;
    while (const dirent *entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        ProcessEntry read{};
        if (pid > 0 && readStat(pid, read)) entries.push_back(read);
    }
    closedir(proc);
    return entries;
}

std::vector<pid_t> childrenListed(const std::string &path, bool &listed) {
    std::vector<pid_t> found;
    FILE *file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        listed = false;
        return found;
    }
    for (int pid; std::fscanf(file, "%d", &pid) == 1;) found.push_back(pid);
    std::fclose(file);
    return found;
}

// Held shared while a driver process is started and registered, and
// exclusively by a sweep that would see it before its registration.
std::shared_mutex starting;

// This process's orphans, and nothing started on purpose: orphans are handed
// to the first live thread, the main one, while driver processes are
// children of the starting threads. One list, whatever the number of
// threads; where it is not offered, every process whose parent this is.
std::vector<pid_t> orphanCandidates(bool &sawStarts) {
    const pid_t self = getpid();
    bool listed = true;
    ProcessEntry main{};
    sawStarts = false;
    if (readStat(self, main) && !main.zombie) {
        std::vector<pid_t> found = childrenListed("/proc/self/task/" + std::to_string(self) + "/children", listed);
        if (listed) return found;
    }
    sawStarts = true;
    std::vector<pid_t> found;
    for (const auto &entry : processes()) {
        if (entry.parent == self) found.push_back(entry.pid);
    }
    return found;
}

void reap(pid_t pid) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool ownedPrivateFolder(const std::string &path) {
    struct stat folder {};
    return lstat(path.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) && folder.st_uid == geteuid() &&
           (folder.st_mode & 077) == 0;
}

std::string recordPath(pid_t pid) {
    const std::string folder = driverRecordFolder();
    return folder.empty() ? std::string() : folder + "/" + std::to_string(getpid()) + "." + std::to_string(pid);
}

// "HOSTPID HOSTSTART PID START": which host, and which driver process.
void writeRecord(pid_t pid) {
    const std::string path = recordPath(pid);
    if (path.empty()) return;
    static const unsigned long long hostStart = startTime(getpid());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    char text[128];
    const int n = std::snprintf(text, sizeof text, "%d %llu %d %llu\n", static_cast<int>(getpid()), hostStart,
                                static_cast<int>(pid), startTime(pid));
    if (::write(fd, text, static_cast<size_t>(n)) != n) {
        ::close(fd);
        ::unlink(path.c_str());
        return;
    }
    ::close(fd);
}

void forgetRecord(pid_t pid) {
    const std::string path = recordPath(pid);
    if (!path.empty()) ::unlink(path.c_str());
}

// The program's path as execve takes it: PATH searched when it names no folder.
std::string programPath(const std::string &program) {
    if (program.find('/') != std::string::npos) return program;
    const char *path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t from = 0; from <= folders.size();) {
        size_t to = folders.find(':', from);
        if (to == std::string::npos) to = folders.size();
        const std::string folder = to > from ? folders.substr(from, to - from) : ".";
        const std::string candidate = folder + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        from = to + 1;
    }
    return program;
}

// This process's orphans ended, looking until none is left; with
// `unendedGroupsToo`, not those of a driver process group its session has
// yet to end. Those it ended (that were not zombies already).
std::set<pid_t> sweepOrphansSparing(bool unendedGroupsToo) {
    std::set<pid_t> ended;
    if (!sweeping) return ended;
    // Orphans reach this process as their parents die, so look until none
    // is left (a bounded number of times).
    for (int round = 0; round < 50; ++round) {
        std::vector<pid_t> orphans;
        {
            bool sawStarts = false;
            std::vector<pid_t> candidates = orphanCandidates(sawStarts);
            std::unique_lock<std::shared_mutex> noStart(starting, std::defer_lock);
            if (sawStarts) {
                // Every child was seen: look again with no start under way.
                noStart.lock();
                candidates = orphanCandidates(sawStarts);
            }
            std::lock_guard<std::mutex> lock(registryMutex);
            for (pid_t child : candidates) {
                if (driverProcesses.count(child) != 0) continue;
                ProcessEntry entry{};
                if (unendedGroupsToo && readStat(child, entry) && unendedGroups.count(entry.group) != 0) continue;
                orphans.push_back(child);
            }
        }
        if (orphans.empty()) break;
        for (pid_t orphan : orphans) {
            ProcessEntry entry{};
            if (readStat(orphan, entry) && !entry.zombie) ended.insert(orphan);
            kill(orphan, SIGKILL);
            reap(orphan);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ended;
}

// What the starting thread is given to do, and how it answers.
struct StartRequest {
    std::vector<std::string> arguments;
    std::promise<SpawnedProcess> started;
};

// Runs in the child of vfork(): system calls only, on the parent's memory.
[[noreturn]] void becomeDriverProcess(pid_t host, const int ends[3], const char *path, char *const argv[],
                                      char *const envp[], volatile int *failure) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The host may have died before the signal was asked for: then nobody would send it.
    if (getppid() != host) _exit(127);
    for (int fd = 0; fd < 3; ++fd) {
        if (dup2(ends[fd], fd) < 0) {
            *failure = errno;
            _exit(127);
        }
    }
    // Nothing of the host's beyond the three: no socket, link or pipe, whoever opened it.
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        for (int fd = 3; fd < 65536; ++fd) ::close(fd);
    }
    // The host's handlers are not the driver's; SIGPIPE as a program expects it.
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        if (sigaction(signal, nullptr, &action) != 0) continue;
        if (signal == SIGPIPE || (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN)) {
            struct sigaction plain {};
            plain.sa_handler = SIG_DFL;
            sigaction(signal, &plain, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path, argv, envp);
    *failure = errno;
    _exit(127);
}

SpawnedProcess startHere(const std::vector<std::string> &arguments) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw DriverError(std::string("cannot create pipes for the driver process: ") + std::strerror(errno));
    if (pipe2(out, O_CLOEXEC) != 0) {
        const int error = errno;
        for (int fd : in) ::close(fd);
        throw DriverError(std::string("cannot create pipes for the driver process: ") + std::strerror(error));
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        const int error = errno;
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        throw DriverError(std::string("cannot create pipes for the driver process: ") + std::strerror(error));
    }
    // Everything the child needs, made before it exists: it may not allocate.
    const std::string path = programPath(arguments.front());
    std::vector<std::string> words = arguments;
    std::vector<char *> argv;
    for (auto &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    static const std::string mark =
        std::string(kHostMark) + std::to_string(getpid()) + ":" + std::to_string(startTime(getpid()));
    std::vector<char *> envp;
    for (char **variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, kHostMark, std::strlen(kHostMark)) != 0) envp.push_back(*variable);
    }
    envp.push_back(const_cast<char *>(mark.c_str()));
    envp.push_back(nullptr);
    const int ends[3] = {in[0], out[1], err[1]};
    const pid_t host = getpid();
    volatile int failure = 0;
    pid_t pid = -1;
    {
        // Started and registered in one step: no sweep sees it unregistered.
        std::shared_lock<std::shared_mutex> lock(starting);
        pid = vfork();
        if (pid == 0) becomeDriverProcess(host, ends, path.c_str(), argv.data(), envp.data(), &failure);
        if (pid > 0 && failure != 0) {
            reap(pid);
            pid = -1;
        } else if (pid > 0) {
            std::lock_guard<std::mutex> registered(registryMutex);
            driverProcesses.insert(pid);
            unendedGroups.insert(pid);
        }
    }
    const int error = pid < 0 && failure == 0 ? errno : failure;
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        for (int fd : {in[1], out[0], err[0]}) ::close(fd);
        throw DriverError("cannot start the driver process '" + arguments.front() + "': " + std::strerror(error) +
                          " (name it with --driver-process or $PTZHOST_DRIVER_PROCESS)");
    }
    writeRecord(pid);
    return {pid, in[1], out[0], err[0]};
}

// The threads that start every driver process (a few, as starting one
// waits for its exec), one of which sweeps orphans each second. They never
// end: each driver process's death signal is tied to the thread that
// started it.
class Starter {
public:
    static Starter &get() {
        // Never destroyed: its thread outlives main(). A child forked from
        // the host has no such thread, and gets one of its own.
        static std::mutex making;
        static Starter *starter = nullptr;
        static pid_t madeIn = 0;
        std::lock_guard<std::mutex> lock(making);
        if (starter == nullptr || madeIn != getpid()) {
            starter = new Starter;
            madeIn = getpid();
        }
        return *starter;
    }

    SpawnedProcess start(const std::vector<std::string> &arguments) {
        StartRequest request{arguments, {}};
        std::future<SpawnedProcess> started = request.started.get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(&request);
        }
        wake_.notify_one();
        return started.get();
    }

    void wake() { wake_.notify_all(); }

private:
    static constexpr int kThreads = 8;

    Starter() {
        // What killed hosts left goes before the first start.
        sweepLeftByDeadHosts();
        for (int i = 0; i < kThreads; ++i) {
            std::thread([this, i] {
                // Signals are for the other threads; a child started here gets them unblocked.
                sigset_t all;
                sigfillset(&all);
                pthread_sigmask(SIG_BLOCK, &all, nullptr);
                run(i == 0);
            }).detach();
        }
    }

    void run(bool sweeper) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (requests_.empty()) {
                if (!sweeper) {
                    wake_.wait(lock);
                    continue;
                }
                wake_.wait_for(lock, std::chrono::seconds(1));
                if (requests_.empty()) {
                    lock.unlock();
                    // What a driver forked is its session's to end and to
                    // count: ended here first, it would go untold.
                    sweepOrphansSparing(true);
                    lock.lock();
                    continue;
                }
            }
            StartRequest *request = requests_.front();
            requests_.pop_front();
            lock.unlock();
            try {
                request->started.set_value(startHere(request->arguments));
            } catch (...) {
                request->started.set_exception(std::current_exception());
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<StartRequest *> requests_;
};

// Reads /proc/PID/environ for the host mark; empty when it has none.
std::string hostMarkOf(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
    FILE *file = std::fopen(path, "re");
    if (file == nullptr) return {};
    std::string content;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0 && content.size() < (1u << 20);) {
        content.append(buffer, n);
    }
    std::fclose(file);
    const std::string key = std::string(1, '\0') + kHostMark;
    content.insert(0, 1, '\0');
    const size_t at = content.find(key);
    if (at == std::string::npos) return {};
    const size_t from = at + key.size();
    return content.substr(from, content.find('\0', from) - from);
}

bool hostAlive(pid_t pid, unsigned long long start) {
    ProcessEntry entry{};
    return readStat(pid, entry) && entry.start == start && !entry.zombie;
}

}  // namespace

std::string driverRecordFolder() {
    static const std::string folder = [] {
        std::string path;
        const char *runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime != nullptr && runtime[0] == '/' && ownedPrivateFolder(runtime)) {
            path = std::string(runtime) + "/ptzhost";
        } else {
            path = "/tmp/ptzhost-" + std::to_string(geteuid());
        }
        mkdir(path.c_str(), 0700);
        return ownedPrivateFolder(path) ? path : std::string();
    }();
    return folder;
}

SpawnedProcess spawnDriverProcess(const std::vector<std::string> &arguments) {
    if (arguments.empty()) throw DriverError("no driver process to start");
    return Starter::get().start(arguments);
}

void sweepOrphans() {
    if (sweeping.exchange(true)) return;
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::atexit([] { sweepOrphansNow(); });
    Starter::get().wake();
}

size_t sweepOrphansNow() { return sweepOrphansSparing(false).size(); }

size_t sweepLeftByDeadHosts() {
    const std::string folder = driverRecordFolder();
    if (folder.empty()) return 0;
    DIR *records = opendir(folder.c_str());
    if (records == nullptr) return 0;
    struct Left {
        pid_t pid;
        unsigned long long start;
    };
    std::vector<Left> groups;
    std::vector<std::string> stale;
    std::set<std::string> deadHosts;
    while (const dirent *record = readdir(records)) {
        if (record->d_name[0] == '.') continue;
        const std::string path = folder + "/" + record->d_name;
        FILE *file = std::fopen(path.c_str(), "re");
        if (file == nullptr) continue;
        int host = 0, pid = 0;
        unsigned long long hostStart = 0, start = 0;
        const int read = std::fscanf(file, "%d %llu %d %llu", &host, &hostStart, &pid, &start);
        std::fclose(file);
        if (read != 4) {
            stale.push_back(path);
            continue;
        }
        if (hostAlive(host, hostStart)) continue;  // a host still running ends its own
        groups.push_back({pid, start});
        deadHosts.insert(std::to_string(host) + ":" + std::to_string(hostStart));
        stale.push_back(path);
    }
    closedir(records);
    if (groups.empty() && stale.empty()) return 0;
    size_t ended = 0;
    const uid_t self = geteuid();
    const std::vector<ProcessEntry> all = processes();
    std::map<pid_t, const ProcessEntry *> byPid;
    for (const auto &entry : all) byPid[entry.pid] = &entry;
    std::set<pid_t> targets;
    for (const Left &group : groups) {
        // The recorded process itself, or its group once it is gone: a pid
        // is not handed out again while a group of that number lives, and a
        // group leader of another start time is another process's group.
        const auto leader = byPid.find(group.pid);
        if (leader != byPid.end() && leader->second->start != group.start) continue;
        for (const auto &entry : all) {
            if (entry.group == group.pid && entry.user == self && entry.start >= group.start && !entry.zombie) {
                targets.insert(entry.pid);
            }
        }
    }
    // Processes that left the group but still carry the mark of a host that is gone.
    for (const auto &entry : all) {
        if (entry.user != self || entry.zombie || entry.pid == getpid() || targets.count(entry.pid) != 0) continue;
        const std::string mark = hostMarkOf(entry.pid);
        if (!mark.empty() && deadHosts.count(mark) != 0) targets.insert(entry.pid);
    }
    for (pid_t pid : targets) {
        if (kill(pid, SIGKILL) == 0) ++ended;
    }
    for (const auto &path : stale) ::unlink(path.c_str());
    return ended;
}

void endEveryDriverProcessNow() {
    {
        // Only groups whose leader is not reaped: their number cannot be
        // another's. What a reaped leader's group still holds comes to this
        // process as orphans as its parents die, and the sweep ends those.
        std::lock_guard<std::mutex> lock(registryMutex);
        for (const pid_t pid : driverProcesses) kill(-pid, SIGKILL);
    }
    sweepOrphansNow();
}

void killDriverProcessGroup(pid_t pid) {
    std::lock_guard<std::mutex> lock(registryMutex);
    if (pid > 0 && driverProcesses.count(pid) != 0) kill(-pid, SIGKILL);
}

pid_t waitDriverProcess(pid_t pid, int &status) {
    std::lock_guard<std::mutex> lock(registryMutex);
    const pid_t got = waitpid(pid, &status, WNOHANG | WUNTRACED);
    if (got == pid && !WIFSTOPPED(status)) driverProcesses.erase(pid);
    return got;
}

size_t endProcessGroup(pid_t pid, bool exited) {
    std::set<pid_t> found;
    if (!exited) {
        std::lock_guard<std::mutex> lock(registryMutex);
        kill(pid, SIGKILL);
        reap(pid);
        driverProcesses.erase(pid);
    }
    // The leader is gone; a group that still answers holds what the driver
    // forked (its number is not handed out again while it does).
    if (kill(-pid, 0) == 0) {
        for (const auto &entry : processes()) {
            if (entry.group == pid && entry.pid != pid && !entry.zombie) found.insert(entry.pid);
        }
        kill(-pid, SIGKILL);
    }
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        unendedGroups.erase(pid);
    }
    forgetRecord(pid);
    if (found.empty() || !sweeping) return found.size();
    // It forked: what left its group came to this process (a subreaper) as
    // its parent died. Those of the group it meets again are counted once.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    found.merge(sweepOrphansSparing(false));
    return found.size();
}

}  // namespace pddll::host
