// Readying Wine for Windows driver processes, and ending its server of
// ptzhost's prefix again when ptzhost is done (unless asked to keep it warm).
#include "session/wine_launcher.h"

#include "loader/driver_library.h"  // DriverError

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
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

// Starts a program with no input or output of ours, without waiting; its
// process id, or -1.
pid_t startQuietly(std::vector<std::string> arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char *> argv;
    for (auto &argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// Whether the prefix's wineserver is running: its socket takes a
// connection. Wine names the socket's directory by the prefix directory's
// device and inode, in a directory of /tmp of its own (/tmp/.wine-UID, or a
// made one, /tmp/wine-XXXXXX, in newer versions).
bool serverRunning(const std::string &prefix) {
    struct stat info{};
    if (stat(prefix.c_str(), &info) != 0) return false;
    char name[64];
    std::snprintf(name, sizeof name, "server-%llx-%llx/socket", static_cast<unsigned long long>(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    bool running = false;
    for (const char *pattern : {"/tmp/.wine-*/", "/tmp/wine-*/"}) {
        glob_t found{};
        if (glob((pattern + std::string(name)).c_str(), 0, nullptr, &found) == 0) {
            for (size_t i = 0; i < found.gl_pathc && !running; ++i) {
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                if (std::strlen(found.gl_pathv[i]) >= sizeof address.sun_path) continue;
                std::strcpy(address.sun_path, found.gl_pathv[i]);
                const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0) continue;
                running = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
                close(fd);
            }
        }
        globfree(&found);
    }
    return running;
}

// Holds the prefix's lock: ptzhost commands started together make and warm
// the prefix once, one after the other.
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
    PrefixUse(std::string prefix, std::string server, bool keepWarm)
        : prefix_(std::move(prefix)), server_(std::move(server)), keepWarm_(keepWarm),
          fd_(open((prefix_ + ".users").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) flock(fd_, LOCK_SH);
    }
    ~PrefixUse() {
        if (fd_ < 0) return;
        flock(fd_, LOCK_UN);
        if (!keepWarm_ && flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            // -k ends the server and its processes, then looks for the server's
            // end in sleeps that grow to a quarter second; -w returns as soon
            // as the server is gone, and then -k has done its work.
            const pid_t ending = startQuietly({server_, "-k"});
            runQuietly({server_, "-w"}, kServerEndTimeout);
            if (ending > 0) {
                kill(ending, SIGKILL);
                waitpid(ending, nullptr, 0);
            }
        }
        close(fd_);  // releases the lock
    }
    PrefixUse(const PrefixUse &) = delete;
    PrefixUse &operator=(const PrefixUse &) = delete;

    const std::string &prefix() const { return prefix_; }

private:
    std::string prefix_;
    std::string server_;
    bool keepWarm_;
    int fd_;
};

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
    const int keepWarm = keepWarmSeconds();
    makeDirectories(prefix);
    // Everything Wine starts inherits these; no Mono or Gecko installer prompts.
    setenv("WINEPREFIX", prefix.c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);

    // Held until ptzhost ends, when the last user of the prefix ends its
    // server (static: its end is the program's). One prefix a program.
    static std::optional<PrefixUse> use;
    if (use && use->prefix() != prefix) throw DriverError("one ptzhost uses one Wine prefix");
    if (!use) use.emplace(prefix, server, keepWarm > 0);
    PrefixLock lock(prefix);
    const bool made = isFile(prefix + "/system.reg");
    // A running server has Wine's background programs running already.
    const bool warm = made && serverRunning(prefix);
    // The server first, so that what follows runs on it. When a server of the
    // prefix runs already this changes nothing.
    const std::string linger = "-p" + std::to_string(keepWarm > 0 ? keepWarm : kServerLingerSeconds);
    runQuietly({server, linger}, std::chrono::seconds(30));
    if (!made && runQuietly({wine, "wineboot", "--init"}, kPrefixTimeout) != 0) {
        throw DriverError("cannot make the Wine prefix '" + prefix + "' (wineboot --init failed)");
    }
    // The driver process with no requests ends at once; its first run starts
    // Wine's background programs, before any driver runs (and brings a
    // prefix of an older Wine up to date, under the lock).
    if (warm) return {wine, driverProcess};
    const int status = runQuietly({wine, driverProcess}, kPrefixTimeout);
    if (status != 0) {
        throw DriverError("the Windows driver process '" + driverProcess + "' does not run under Wine (prefix '" +
                          prefix + "', exit status " + std::to_string(status) + ")");
    }
    return {wine, driverProcess};
}

}  // namespace pddll::host
