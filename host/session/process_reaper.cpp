// Finding and ending a driver process's leftovers from /proc; every file it
// reads there is opened close-on-exec ("re"), like every descriptor of the host's.
#include "session/process_reaper.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pddll::host {

namespace {

std::mutex mutex;
std::set<pid_t> driverProcesses;
std::atomic<bool> sweeping{false};

struct ProcessEntry {
    pid_t pid, parent, group;
    bool zombie;
};

// Every process this one can see, from /proc.
std::vector<ProcessEntry> processes() {
    std::vector<ProcessEntry> entries;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return entries;
    while (const dirent *entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        if (pid <= 0) continue;
        char path[64], line[512];
        std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
        FILE *file = std::fopen(path, "re");
        if (file == nullptr) continue;
        const size_t n = std::fread(line, 1, sizeof line - 1, file);
        std::fclose(file);
        line[n] = '\0';
        // "pid (name) state parent group ...": the name may hold anything.
        const char *close = std::strrchr(line, ')');
        int parent = 0, group = 0;
        char state = 0;
        if (close != nullptr && std::sscanf(close + 1, " %c %d %d", &state, &parent, &group) == 3) {
            entries.push_back({pid, static_cast<pid_t>(parent), static_cast<pid_t>(group), state == 'Z'});
        }
    }
    closedir(proc);
    return entries;
}

// This process's children, from each of its threads' lists (cheaper than a
// walk of every process); the walk where the lists are not offered.
std::vector<ProcessEntry> children() {
    std::vector<ProcessEntry> found;
    DIR *tasks = opendir("/proc/self/task");
    bool listed = tasks != nullptr;
    while (tasks != nullptr) {
        const dirent *task = readdir(tasks);
        if (task == nullptr) break;
        if (task->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
        FILE *file = std::fopen(path.c_str(), "re");
        if (file == nullptr) {
            listed = false;
            break;
        }
        for (int pid; std::fscanf(file, "%d", &pid) == 1;) found.push_back({pid, getpid(), 0, false});
        std::fclose(file);
    }
    if (tasks != nullptr) closedir(tasks);
    if (listed) return found;
    found.clear();
    for (const auto &entry : processes()) {
        if (entry.parent == getpid()) found.push_back(entry);
    }
    return found;
}

bool isZombie(pid_t pid) {
    char path[64], line[512];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE *file = std::fopen(path, "re");
    if (file == nullptr) return true;
    const size_t n = std::fread(line, 1, sizeof line - 1, file);
    std::fclose(file);
    line[n] = '\0';
    const char *close = std::strrchr(line, ')');
    return close != nullptr && close[1] == ' ' && close[2] == 'Z';
}

void reap(pid_t pid) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

void sweepOrphans() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    sweeping = true;
}

void registerDriverProcess(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex);
    driverProcesses.insert(pid);
}

size_t endProcessGroup(pid_t pid, bool exited) {
    std::set<pid_t> found;
    // A driver process that ended alone leaves an empty group: nothing to walk.
    if (!exited || kill(-pid, 0) == 0) {
        for (const auto &entry : processes()) {
            if (entry.group == pid && entry.pid != pid && !entry.zombie) found.insert(entry.pid);
        }
        kill(-pid, SIGKILL);
    }
    if (!exited) reap(pid);
    {
        std::lock_guard<std::mutex> lock(mutex);
        driverProcesses.erase(pid);
    }
    if (!sweeping) return found.size();
    // Orphans reach this process as their parents die, so look until none
    // is left (a bounded number of times).
    for (int round = 0; round < 50; ++round) {
        std::vector<pid_t> orphans;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto &entry : children()) {
                if (driverProcesses.count(entry.pid) == 0) orphans.push_back(entry.pid);
            }
        }
        if (orphans.empty()) break;
        for (pid_t orphan : orphans) {
            if (!isZombie(orphan)) found.insert(orphan);
            kill(orphan, SIGKILL);
            reap(orphan);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return found.size();
}

}  // namespace pddll::host
