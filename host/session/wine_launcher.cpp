// Readying Wine for Windows driver processes: ptzhost's prefix made and
// configured for a driver host, its session started; and ending the
// prefix's server and processes again when ptzhost is done (unless asked to
// keep it warm).
#include "session/wine_launcher.h"

#include "loader/driver_library.h"  // DriverError
#include "protocol/messages.h"
#include "session/driver_process.h"
#include "session/driver_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

extern char **environ;

namespace pddll::host {

namespace {

// Seconds the wineserver stays up after its last program when no one ends
// it: only as long as a crash of ptzhost might leave it, unless the user asks
// for a warm prefix with $PTZHOST_WINE_KEEP_WARM=SECONDS (then ptzhost leaves
// the server running, for quicker commands after it).
constexpr int kServerLingerSeconds = 2;
constexpr int kMaxKeepWarmSeconds = 24 * 3600;
constexpr auto kPrefixTimeout = std::chrono::minutes(3);
constexpr auto kServerEndTimeout = std::chrono::seconds(20);
// How long the end waits for a killed Wine process to be gone (one in the
// kernel's uninterruptible sleep, on a file system that does not answer);
// a killed one is gone in a few milliseconds.
constexpr auto kProcessesEndTimeout = std::chrono::seconds(2);

// The prefix is configured for a driver host that runs no desktop: a Windows
// driver process talks to ptzhost over the pipes it inherits and does no
// other I/O, so the services a Wine session starts with its first program
// (device manager, mount manager, network and USB/HID buses, event log), the
// menu builder and the desktop's window are left out, which is most of a new
// session's start. The version goes up with any change to what is set here:
// a prefix configured by an older version is configured again, once.
constexpr int kPrefixConfiguration = 1;
constexpr const char *kHeadlessRegistry =
    "Windows Registry Editor Version 5.00\r\n"
    // Not started with the session: they start on demand, if ever.
    "\r\n[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\PlugPlay]\r\n\"Start\"=dword:00000003\r\n"
    "\r\n[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\MountMgr]\r\n\"Start\"=dword:00000003\r\n"
    "\r\n[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\nsiproxy]\r\n\"Start\"=dword:00000003\r\n"
    "\r\n[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\NDIS]\r\n\"Start\"=dword:00000003\r\n"
    "\r\n[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Eventlog]\r\n\"Start\"=dword:00000003\r\n"
    // The buses for game controllers and USB devices are root devices, which
    // the service manager starts whatever their services' start type: without
    // the devices they are not started.
    "\r\n[-HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\ROOT\\WINE]\r\n"
    // No desktop integration (menu entries, file associations) at each start.
    "\r\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\RunServices]\r\n"
    "\"winemenubuilder\"=-\r\n"
    // No display: a window a driver makes needs none, and the desktop's
    // program does not look for an X server.
    "\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Drivers]\r\n\"Graphics\"=\"null\"\r\n";

std::string environment(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool isFile(const std::string &path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// `name` on $PATH, or empty.
std::string onPath(const std::string &name) {
    const std::string path = environment("PATH");
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string dir = end > start ? path.substr(start, end - start) : ".";
        if (access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
        start = end + 1;
    }
    return "";
}

std::string ownDirectory() {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    return path.substr(0, path.find_last_of('/') + 1);
}

std::string prefixDirectory() {
    if (std::string named = environment("PTZHOST_WINEPREFIX"); !named.empty()) return named;
    std::string cache = environment("XDG_CACHE_HOME");
    if (cache.empty()) {
        const std::string home = environment("HOME");
        if (home.empty()) throw DriverError("cannot place a Wine prefix: neither $PTZHOST_WINEPREFIX nor $HOME is set");
        cache = home + "/.cache";
    }
    return cache + "/ptzhost/wine";
}

void makeDirectories(const std::string &path) {
    for (size_t slash = 1; slash != std::string::npos; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0700);
    }
    mkdir(path.c_str(), 0700);
}

// Runs a program with no input or output of ours and waits for it, within
// `limit`; its exit status, or -1 when it did not start or end in time.
int runQuietly(std::vector<std::string> arguments, std::chrono::steady_clock::duration limit) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Wine's server outlives this call: it must hold no socket or pipe of ours.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char *> argv;
    for (auto &argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return -1;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (got < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The prefix's wineserver's directory (Wine names it by the prefix
// directory's device and inode, in a directory of /tmp of its own:
// /tmp/.wine-UID, or a made one, /tmp/wine-XXXXXX, in newer versions) when
// its socket takes a connection, that is, when the server runs; else empty.
std::string runningServerDirectory(const std::string &prefix) {
    struct stat info{};
    if (stat(prefix.c_str(), &info) != 0) return "";
    char name[64];
    std::snprintf(name, sizeof name, "server-%llx-%llx/", static_cast<unsigned long long>(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    std::string running;
    for (const char *pattern : {"/tmp/.wine-*/", "/tmp/wine-*/"}) {
        glob_t found{};
        if (glob((pattern + std::string(name)).c_str(), 0, nullptr, &found) == 0) {
            for (size_t i = 0; i < found.gl_pathc && running.empty(); ++i) {
                const std::string socketPath = std::string(found.gl_pathv[i]) + "socket";
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                if (socketPath.size() >= sizeof address.sun_path) continue;
                std::strcpy(address.sun_path, socketPath.c_str());
                const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0) continue;
                if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
                    running = found.gl_pathv[i];
                }
                close(fd);
            }
        }
        globfree(&found);
        if (!running.empty()) break;
    }
    return running;
}

// The process that holds the server's lock (the server itself), or 0.
pid_t serverLockHolder(const std::string &serverDirectory) {
    const int fd = open((serverDirectory + "lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    const bool asked = fcntl(fd, F_GETLK, &lock) == 0;
    close(fd);
    return asked && lock.l_type != F_UNLCK ? lock.l_pid : 0;
}

// Reads at most `limit` bytes of a file; empty when it cannot be read.
std::string readFile(const std::string &path, size_t limit) {
    std::ifstream file(path, std::ios::binary);
    std::string content(limit, '\0');
    file.read(content.data(), static_cast<std::streamsize>(limit));
    content.resize(static_cast<size_t>(file.gcount()));
    return content;
}

// The program a process or thread (its /proc folder) runs; empty when it
// cannot be read: the process has ended, or is a kernel thread or another
// user's (when this one may not read it).
std::optional<std::string> programOf(const std::string &folder) {
    char exe[PATH_MAX];
    const ssize_t n = readlink((folder + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) return std::nullopt;
    return std::string(exe, static_cast<size_t>(n));
}

// A process seen through a thread of it that still runs: that thread's /proc
// folder (its environ is the process's) and the program the process runs.
// The leader may have ended before the others: as Wine's server ends a
// process, each thread Wine knows of ends itself, and a thread of a
// library's own (libusb's event thread in the USB bus's driver host, which
// a new prefix's boot starts) runs on, the leader a zombie whose
// /proc/PID/exe and environ cannot be read. Empty when no thread runs.
struct LiveThread {
    std::string folder;
    std::string program;
};

std::optional<LiveThread> liveThreadOf(const std::string &process) {
    if (std::optional<std::string> program = programOf(process)) return LiveThread{process, *program};
    // The task folder's links count the process's threads (two, and one a
    // thread): the others are looked at only when the leader has some.
    struct stat tasks{};
    if (stat((process + "/task").c_str(), &tasks) != 0 || tasks.st_nlink < 4) return std::nullopt;
    DIR *threads = opendir((process + "/task").c_str());
    if (threads == nullptr) return std::nullopt;
    std::optional<LiveThread> live;
    for (const dirent *thread; !live && (thread = readdir(threads)) != nullptr;) {
        if (thread->d_name[0] == '.') continue;
        const std::string folder = process + "/task/" + thread->d_name;
        if (std::optional<std::string> program = programOf(folder)) live = LiveThread{folder, *program};
    }
    closedir(threads);
    return live;
}

// A Wine process of the prefix, this user's: one of Wine's programs (wine,
// wine64, the preloaders, wineserver) whose environment names it. Never
// ptzhost, which names the prefix too.
bool isWineProcessOf(const std::string &process, const std::string &prefix) {
    const std::optional<LiveThread> live = liveThreadOf(process);
    if (!live || live->program.compare(live->program.find_last_of('/') + 1, 4, "wine") != 0) return false;
    struct stat owner{};
    if (stat(live->folder.c_str(), &owner) != 0 || owner.st_uid != geteuid()) return false;
    const std::string environment = '\0' + readFile(live->folder + "/environ", 1 << 20);
    return environment.find(std::string(1, '\0') + "WINEPREFIX=" + prefix + '\0') != std::string::npos;
}

// Kills each Wine process of the prefix but `spared` (every thread of it);
// how many there were.
size_t killWineProcessesOf(const std::string &prefix, pid_t spared) {
    size_t found = 0;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return found;
    const pid_t self = getpid();
    while (const dirent *entry = readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self || pid == spared) continue;
        const std::string process = std::string("/proc/") + entry->d_name;
        if (!isWineProcessOf(process, prefix)) continue;
        ++found;
        // Held by a pidfd, then looked at again: a process number used again
        // meanwhile is never signalled.
        const int held = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (held >= 0) {
            if (isWineProcessOf(process, prefix)) syscall(SYS_pidfd_send_signal, held, SIGKILL, nullptr, 0);
            close(held);
        } else if (errno == ENOSYS) {
            kill(static_cast<pid_t>(pid), SIGKILL);  // a kernel without pidfds
        }
    }
    closedir(proc);
    return found;
}

// Ends the prefix's wineserver and every Wine process of the prefix, at
// once. Not `wineserver -k`: it makes the server kill its processes and
// then wait until each has gone, looking every 1/64 s, doubling, for up to
// half a second a process, and a process that has died but is not yet
// reaped (the system's first process reaps Wine's background programs, at
// its own pace) looks alive all that time. Here the processes are killed
// first, and the server saves the registry and exits at SIGTERM, without
// waiting for them. Then what is left running, whatever the server knew of
// it (a process that started meanwhile, one whose leader has ended while a
// thread of its own runs on), is killed and waited for until none is left,
// each look taking a dead process for ended, reaped or not.
void endPrefixNow(const std::string &prefix) {
    const std::string directory = runningServerDirectory(prefix);
    const pid_t server = directory.empty() ? 0 : serverLockHolder(directory);
    if (server > 0) kill(server, SIGINT);  // it kills what it serves, whatever their environment
    killWineProcessesOf(prefix, server);
    if (server > 0) {
        kill(server, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + kServerEndTimeout;
        while (serverLockHolder(directory) == server) {
            if (std::chrono::steady_clock::now() > until) {
                kill(server, SIGKILL);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    const auto until = std::chrono::steady_clock::now() + kProcessesEndTimeout;
    while (killWineProcessesOf(prefix, 0) > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Holds the prefix's lock: ptzhost commands started together make, bring
// current and warm the prefix once, one after the other.
class PrefixLock {
public:
    explicit PrefixLock(const std::string &prefix) : fd_(open((prefix + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~PrefixLock() {
        if (fd_ >= 0) close(fd_);  // releases the lock
    }
    PrefixLock(const PrefixLock &) = delete;
    PrefixLock &operator=(const PrefixLock &) = delete;

private:
    int fd_;
};

// $PTZHOST_WINE_KEEP_WARM as seconds; 0 when unset. Throws DriverError for
// a value that is no number of seconds.
int keepWarmSeconds() {
    const std::string text = environment("PTZHOST_WINE_KEEP_WARM");
    if (text.empty()) return 0;
    if (text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(text) > kMaxKeepWarmSeconds) {
        throw DriverError("$PTZHOST_WINE_KEEP_WARM is '" + text + "', not a number of seconds from 0 to " +
                          std::to_string(kMaxKeepWarmSeconds));
    }
    return std::stoi(text);
}

// ptzhost's use of its prefix, from prepareWine() until the program ends.
// Every ptzhost using the prefix holds a shared lock on PREFIX.users; the
// last to leave (the one that then gets it exclusively) ends the prefix's
// wineserver, and with it every Wine process of the prefix. Another ptzhost
// starting meanwhile waits for that end before it readies Wine anew.
class PrefixUse {
public:
    PrefixUse(std::string prefix, bool keepWarm)
        : prefix_(std::move(prefix)), keepWarm_(keepWarm),
          fd_(open((prefix_ + ".users").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) flock(fd_, LOCK_SH);
    }
    ~PrefixUse() {
        if (fd_ < 0) return;
        flock(fd_, LOCK_UN);
        if (!keepWarm_ && flock(fd_, LOCK_EX | LOCK_NB) == 0) endPrefixNow(prefix_);
        close(fd_);  // releases the lock
    }
    PrefixUse(const PrefixUse &) = delete;
    PrefixUse &operator=(const PrefixUse &) = delete;

    const std::string &prefix() const { return prefix_; }

private:
    std::string prefix_;
    bool keepWarm_;
    int fd_;
};

// The prefix's record of its configuration: PREFIX/.ptzhost-prefix holds the
// configuration's version and the stamp Wine keeps of the wine.inf it last
// brought the prefix up to (a newer Wine brings the prefix up to its own at
// its first start, and that resets what the configuration changed). Written
// once the configured registry is saved; ptzhost made the prefix when the
// file is there at all.
std::string configurationRecord(const std::string &prefix) { return prefix + "/.ptzhost-prefix"; }

std::string currentConfiguration(const std::string &prefix) {
    std::string wineStamp = readFile(prefix + "/.update-timestamp", 64);
    while (!wineStamp.empty() && (wineStamp.back() == '\n' || wineStamp.back() == '\r')) wineStamp.pop_back();
    return "configuration " + std::to_string(kPrefixConfiguration) + "\nwine.inf " + wineStamp + "\n";
}

// A registry hive as wineserver saves it, whole: its header first.
bool soundRegistry(const std::string &path) {
    return readFile(path, 32).rfind("WINE REGISTRY Version 2\n", 0) == 0;
}

enum class PrefixState { current, toConfigure, absent, broken };

PrefixState prefixState(const std::string &prefix) {
    const bool system = isFile(prefix + "/system.reg"), user = isFile(prefix + "/user.reg");
    if (!system && !user && !isFile(configurationRecord(prefix))) return PrefixState::absent;
    if (!soundRegistry(prefix + "/system.reg") || !soundRegistry(prefix + "/user.reg") ||
        !isFile(prefix + "/.update-timestamp")) {
        return PrefixState::broken;
    }
    return readFile(configurationRecord(prefix), 256) == currentConfiguration(prefix) ? PrefixState::current
                                                                                       : PrefixState::toConfigure;
}

// Removes what is in `directory`, never following a link out of it (the
// prefix's drive links point at the file system's root).
void removeContents(const std::string &directory) {
    nftw(
        directory.c_str(),
        [](const char *path, const struct stat *, int type, FTW *at) {
            if (at->level == 0) return 0;
            if (type == FTW_DP) rmdir(path); else unlink(path);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

bool writeFileAtomically(const std::string &path, const std::string &content) {
    const std::string temporary = path + ".new";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << content;
        file.flush();
        if (!file) return false;
    }
    return rename(temporary.c_str(), path.c_str()) == 0;
}

// Wine's name for a file of this system: the Z: drive is its root.
std::string windowsPath(std::string path) {
    for (char &c : path) {
        if (c == '/') c = '\\';
    }
    return "Z:" + path;
}

// Makes the prefix when there is none (or it is broken and ptzhost's: made
// anew), brings it up to this version's configuration, and saves it, with
// the server ended after. Run under the prefix's lock, with no other
// ptzhost using it.
void readyPrefix(const std::string &prefix, const std::string &wine, const std::string &server, PrefixState state,
                 bool ownPrefix) {
    if (state == PrefixState::broken) {
        if (!ownPrefix) {
            throw DriverError("the Wine prefix '" + prefix + "' is damaged (its registry is missing or unreadable); " +
                              "ptzhost did not make it, so it is left as it is: name another with $PTZHOST_WINEPREFIX");
        }
        endPrefixNow(prefix);
        removeContents(prefix);
        state = PrefixState::absent;
    }
    endPrefixNow(prefix);  // a server left running serves the old configuration
    if (state == PrefixState::absent) {
        // Marks the prefix ptzhost's own before Wine makes it (a broken one
        // is then made anew); it is not current until configured.
        writeFileAtomically(configurationRecord(prefix), "made\n");
    }
    runQuietly({server, "-p" + std::to_string(kServerLingerSeconds)}, std::chrono::seconds(30));
    if (state == PrefixState::absent && runQuietly({wine, "wineboot", "--init"}, kPrefixTimeout) != 0) {
        endPrefixNow(prefix);
        throw DriverError("cannot make the Wine prefix '" + prefix + "' (wineboot --init failed)");
    }
    const std::string registry = prefix + "/ptzhost-prefix.reg";
    const bool written = writeFileAtomically(registry, kHeadlessRegistry);
    const int imported = written ? runQuietly({wine, "reg", "import", windowsPath(registry)}, kPrefixTimeout) : -1;
    unlink(registry.c_str());
    // The server saves the registry as it ends: the record follows it.
    endPrefixNow(prefix);
    if (imported != 0) {
        throw DriverError("cannot configure the Wine prefix '" + prefix + "' for ptzhost (reg import failed)");
    }
    if (!writeFileAtomically(configurationRecord(prefix), currentConfiguration(prefix))) {
        throw DriverError("cannot write '" + configurationRecord(prefix) + "'");
    }
}

// Starts the prefix's session with the first driver process, and sets that
// process aside for the first session to take. The first Wine program of a
// server starts the session (wineboot and the service manager) and waits
// for it; its answer to a request, which it reads once started, says that
// the session runs. Until then, this program must not be the reaper of
// orphans (see sweepOrphans): what Wine starts for the session leaves its
// parent and would come to it.
void startSession(const std::string &prefix, const std::vector<std::string> &launcher) {
    const unsigned memory = SessionOptions{}.memoryLimitMiB;
    std::vector<std::string> arguments = launcher;
    arguments.push_back("--memory-mib");
    arguments.push_back(std::to_string(memory));
    auto process = std::make_unique<DriverProcess>(arguments, memory);
    const auto until = std::chrono::steady_clock::now() + kPrefixTimeout;
    bool started = process->send(protocol::encode(protocol::SettleRequest{0}));
    protocol::FrameBuffer frames;
    std::string replies, output;
    bool settled = false;
    while (started && !settled && std::chrono::steady_clock::now() < until) {
        process->poll(std::chrono::milliseconds(50), replies, output);
        frames.append(replies.data(), replies.size());
        replies.clear();
        try {
            if (auto frame = frames.next()) {
                settled = frame->type() == protocol::SettledReply::kType;
                started = settled;
            }
        } catch (const protocol::ProtocolError &) {
            started = false;
        }
        if (!settled && process->exited()) started = false;
    }
    if (!settled) {
        const std::string how = process->exited() ? process->endText() : std::string("no answer");
        process->end();
        throw DriverError("the Windows driver process '" + launcher.back() + "' does not run under Wine (prefix '" +
                          prefix + "', " + how + ")");
    }
    setAsideDriverProcess(std::move(arguments), memory, std::move(process));
}

}  // namespace

std::string windowsDriverProcess(const std::string &named, const std::string &driver) {
    std::string path = named;
    if (path.empty()) path = environment("PTZHOST_DRIVER_PROCESS_WIN32");
    if (path.empty()) {
        // Beside ptzhost (a build tree), in ptzhost's package (PREFIX/bin's
        // PREFIX/share/pddll/win32, or PREFIX/lib/pddll), beside the driver
        // (where the Windows package puts it).
        const std::string own = ownDirectory();
        const std::vector<std::string> places = {
            own + "ptzhost-driver.exe", own + "../share/pddll/win32/ptzhost-driver.exe",
            own + "../lib/pddll/ptzhost-driver.exe",
            driver.substr(0, driver.find_last_of('/') + 1) + "ptzhost-driver.exe"};
        path = places.front();
        for (const std::string &place : places) {
            if (isFile(place)) {
                path = place;
                break;
            }
        }
    }
    if (!isFile(path)) {
        throw DriverError("a Windows driver runs in ptzhost-driver.exe under Wine, and there is none at '" + path +
                          "': install a pddll package that carries it (PREFIX/share/pddll/win32/ptzhost-driver.exe), "
                          "or put the one from the Windows zip of the same version beside ptzhost, or name it with "
                          "--driver-process or $PTZHOST_DRIVER_PROCESS_WIN32");
    }
    return path;
}

std::vector<std::string> prepareWine(const std::string &driverProcess) {
    const std::string wine = onPath("wine"), server = onPath("wineserver");
    if (wine.empty() || server.empty()) {
        throw DriverError("a Windows driver runs under Wine, and '" + std::string(wine.empty() ? "wine" : "wineserver") +
                          "' is not on PATH (Debian: apt-get install wine wine32:i386)");
    }
    // Debian's wine without its 32-bit part (wine32) runs the 64-bit loader,
    // which starts no 32-bit program and still exits 0: the driver process
    // would seem to end at once, for no reason a user could see.
    if (wine == "/usr/bin/wine" && access("/usr/lib/wine/wine", X_OK) != 0 &&
        access("/usr/lib/wine/wine64", X_OK) == 0) {
        throw DriverError("a 32-bit Windows driver runs under Wine's 32-bit part, and this Wine has none "
                          "(Debian: dpkg --add-architecture i386 && apt-get update && apt-get install wine32:i386)");
    }
    const std::string prefix = prefixDirectory();
    const bool ownPrefix = environment("PTZHOST_WINEPREFIX").empty() || isFile(configurationRecord(prefix));
    const int keepWarm = keepWarmSeconds();
    makeDirectories(prefix);
    // Everything Wine starts inherits these: no Mono or Gecko installer
    // prompts, and no menu entries made for the prefix's programs.
    setenv("WINEPREFIX", prefix.c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d", 1);

    // Held until ptzhost ends, when the last user of the prefix ends its
    // server (static: its end is the program's). One prefix a program.
    static std::optional<PrefixUse> use;
    if (use && use->prefix() != prefix) throw DriverError("one ptzhost uses one Wine prefix");
    PrefixLock lock(prefix);
    if (!use) {
        if (const PrefixState state = prefixState(prefix); state != PrefixState::current) {
            // Only with no other ptzhost using the prefix: their driver
            // processes run on its server. A prefix in use is used as it is,
            // and brought current by a later ptzhost.
            const int users = open((prefix + ".users").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            const bool alone = users >= 0 && flock(users, LOCK_EX | LOCK_NB) == 0;
            try {
                if (alone || state == PrefixState::absent) readyPrefix(prefix, wine, server, state, ownPrefix);
            } catch (...) {
                if (users >= 0) close(users);
                throw;
            }
            if (users >= 0) close(users);
        }
        use.emplace(prefix, keepWarm > 0);
    }
    // A running server has Wine's background programs running already.
    const bool warm = !runningServerDirectory(prefix).empty();
    // The server first, so that what follows runs on it. When a server of the
    // prefix runs already this changes nothing.
    const std::string linger = "-p" + std::to_string(keepWarm > 0 ? keepWarm : kServerLingerSeconds);
    runQuietly({server, linger}, std::chrono::seconds(30));
    if (!warm) startSession(prefix, {wine, driverProcess});
    return {wine, driverProcess};
}

}  // namespace pddll::host
