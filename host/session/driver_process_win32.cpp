// Windows: the driver process starts suspended and joins a job object before
// it runs a single instruction, so that the job's memory limit holds it and
// ending the job ends it with every process it started (closing the job
// does the same, should ptzhost itself die). Its standard output and error
// are named pipes read with overlapped I/O: one wait covers both pipes and
// the process, with a deadline, and no thread is needed. It inherits its
// three pipe ends and nothing else of ours (an explicit handle list).
#include "session/driver_process.h"

#include "loader/driver_library.h"  // DriverError
#include "session/exception_names.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace pddll::host {

namespace {

std::string errorText(DWORD code) {
    char *text = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string message = n > 0 ? std::string(text, n) : "error " + std::to_string(code);
    if (text != nullptr) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    return message;
}

// One argument as the C runtime's command-line parser gives it back.
std::string quoted(const std::string &argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');
    return out + "\"";
}

// An overlapped read that is always in flight while the pipe is open.
struct PipeReader {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED overlapped{};
    char buffer[16384];
    bool pending = false, closed = false;

    void open(HANDLE readEnd) {
        pipe = readEnd;
        event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }

    // Collects every read that has completed and starts the next one.
    void collect(std::string &into) {
        while (!closed && pipe != INVALID_HANDLE_VALUE) {
            DWORD got = 0;
            if (pending) {
                if (!GetOverlappedResult(pipe, &overlapped, &got, FALSE)) {
                    if (GetLastError() == ERROR_IO_INCOMPLETE) return;
                    closed = true;  // broken pipe: every writer is gone
                    return;
                }
                pending = false;
                into.append(buffer, got);
                continue;
            }
            overlapped = OVERLAPPED{};
            overlapped.hEvent = event;
            if (ReadFile(pipe, buffer, sizeof buffer, &got, &overlapped)) {
                // Completed at once; its result is also queued on the overlapped.
                pending = true;
                continue;
            }
            const DWORD error = GetLastError();
            if (error == ERROR_IO_PENDING) {
                pending = true;
                return;
            }
            closed = true;
        }
    }

    void close() {
        if (pipe != INVALID_HANDLE_VALUE) {
            if (pending) {
                CancelIo(pipe);
                DWORD got = 0;
                GetOverlappedResult(pipe, &overlapped, &got, TRUE);  // the buffer is ours again
                pending = false;
            }
            CloseHandle(pipe);
        }
        if (event != nullptr) CloseHandle(event);
        pipe = INVALID_HANDLE_VALUE;
        event = nullptr;
    }
};

// A pipe whose read end (ours) is overlapped and whose write end the child
// inherits. Anonymous pipes cannot be overlapped; a uniquely named one can.
void createOutputPipe(HANDLE &readEnd, HANDLE &writeEnd) {
    static std::atomic<unsigned> serial{0};
    char name[96];
    std::snprintf(name, sizeof name, "\\\\.\\pipe\\ptzhost-%lu-%u", GetCurrentProcessId(), serial++);
    readEnd = CreateNamedPipeA(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr);
    if (readEnd == INVALID_HANDLE_VALUE) {
        throw DriverError("cannot create pipes for the driver process: " + errorText(GetLastError()));
    }
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    writeEnd = CreateFileA(name, GENERIC_WRITE, 0, &inherited, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (writeEnd == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        CloseHandle(readEnd);
        throw DriverError("cannot create pipes for the driver process: " + errorText(error));
    }
}

// The attribute that lets a new process inherit these handles and no other
// inheritable one: the pipes of driver processes other threads are starting
// at the same moment, or a socket a library made inheritable, stay ours.
class InheritOnly {
public:
    explicit InheritOnly(HANDLE (&handles)[3]) : handles_(handles) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        ready_ = !storage_.empty() && InitializeProcThreadAttributeList(list_, 1, 0, &size);
        initialised_ = ready_;
        ready_ = ready_ && UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_,
                                                     sizeof handles, nullptr, nullptr);
    }
    ~InheritOnly() {
        if (initialised_) DeleteProcThreadAttributeList(list_);
    }
    InheritOnly(const InheritOnly &) = delete;
    InheritOnly &operator=(const InheritOnly &) = delete;

    bool ready() const { return ready_; }
    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

private:
    HANDLE *handles_;  // read by CreateProcess: outlives the call
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    bool initialised_ = false, ready_ = false;
};

}  // namespace

std::string driverProcessBesideThisProgram() {
    char self[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    std::string dir = n > 0 && n < sizeof self ? std::string(self, n) : std::string();
    dir = dir.substr(0, dir.find_last_of("\\/") + 1);
    return dir + "ptzhost-driver.exe";
}

struct DriverProcess::State {
    HANDLE process = nullptr, job = nullptr, requests = INVALID_HANDLE_VALUE;
    DWORD id = 0;
    PipeReader replies, output;
    bool exited = false, ended = false;
    std::mutex jobMutex;  // the job's handle, between end() and killNow() from another thread
    DWORD exitCode = 0;
    size_t leftovers = 0;

    void checkProcess() {
        if (exited || process == nullptr) return;
        if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) return;
        GetExitCodeProcess(process, &exitCode);
        exited = true;
    }

    // Processes in the job besides the driver process, while it is alive.
    size_t othersInJob() const {
        struct {
            JOBOBJECT_BASIC_PROCESS_ID_LIST list;
            ULONG_PTR more[255];
        } ids{};
        ids.list.NumberOfAssignedProcesses = 256;
        if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr)) return 0;
        size_t others = 0;
        for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
            if (ids.list.ProcessIdList[i] != id) ++others;
        }
        return others;
    }
};

DriverProcess::DriverProcess(const std::vector<std::string> &arguments, unsigned memoryLimitMiB)
    : state_(std::make_unique<State>()) {
    State &s = *state_;
    HANDLE repliesWrite = INVALID_HANDLE_VALUE, outputWrite = INVALID_HANDLE_VALUE, requestsRead = nullptr;
    HANDLE repliesRead = INVALID_HANDLE_VALUE, outputRead = INVALID_HANDLE_VALUE;
    createOutputPipe(repliesRead, repliesWrite);
    try {
        createOutputPipe(outputRead, outputWrite);
    } catch (...) {
        CloseHandle(repliesRead);
        CloseHandle(repliesWrite);
        throw;
    }
    s.replies.open(repliesRead);
    s.output.open(outputRead);
    // Requests are small frames, written whole: a plain pipe with room for many.
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    if (!CreatePipe(&requestsRead, &s.requests, &inherited, 65536)) {
        const DWORD error = GetLastError();
        for (HANDLE h : {repliesWrite, outputWrite}) CloseHandle(h);
        s.replies.close();
        s.output.close();
        throw DriverError("cannot create pipes for the driver process: " + errorText(error));
    }
    SetHandleInformation(s.requests, HANDLE_FLAG_INHERIT, 0);  // the child gets the read end only

    auto closeChildEnds = [&] {
        for (HANDLE h : {requestsRead, repliesWrite, outputWrite}) CloseHandle(h);
    };
    auto failWith = [&](const std::string &message) {
        closeChildEnds();
        end();
        throw DriverError(message);
    };

    s.job = CreateJobObjectA(nullptr, nullptr);
    if (s.job == nullptr) failWith("cannot create a job object for the driver process: " + errorText(GetLastError()));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limits.ProcessMemoryLimit = static_cast<SIZE_T>(memoryLimitMiB) << 20;
    if (memoryLimitMiB == 0) limits.BasicLimitInformation.LimitFlags &= ~JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    if (!SetInformationJobObject(s.job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        failWith("cannot limit the driver process's job object: " + errorText(GetLastError()));
    }

    std::string commandLine;
    for (const auto &argument : arguments) commandLine += (commandLine.empty() ? "" : " ") + quoted(argument);
    HANDLE childEnds[3] = {requestsRead, repliesWrite, outputWrite};
    InheritOnly inheritOnly(childEnds);
    if (!inheritOnly.ready()) {
        failWith("cannot name the handles the driver process inherits: " + errorText(GetLastError()));
    }
    STARTUPINFOEXA startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = requestsRead;
    startup.StartupInfo.hStdOutput = repliesWrite;
    startup.StartupInfo.hStdError = outputWrite;
    startup.lpAttributeList = inheritOnly.list();
    PROCESS_INFORMATION started{};
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &startup.StartupInfo, &started)) {
        failWith("cannot start the driver process '" + arguments.front() + "': " + errorText(GetLastError()) +
                 " (name it with --driver-process or $PTZHOST_DRIVER_PROCESS)");
    }
    s.process = started.hProcess;
    s.id = started.dwProcessId;
    if (!AssignProcessToJobObject(s.job, s.process)) {
        const DWORD error = GetLastError();
        TerminateProcess(s.process, 1);
        CloseHandle(started.hThread);
        failWith("cannot place the driver process in a job object: " + errorText(error));
    }
    ResumeThread(started.hThread);
    CloseHandle(started.hThread);
    closeChildEnds();  // its ends are the child's alone: its end is the pipes' end
    std::string none;
    s.replies.collect(none);  // the first reads in flight
    s.output.collect(none);
}

DriverProcess::~DriverProcess() {
    end();
    state_->output.close();
}

bool DriverProcess::send(const std::string &bytes) {
    for (size_t done = 0; done < bytes.size();) {
        DWORD written = 0;
        if (!WriteFile(state_->requests, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written,
                       nullptr) ||
            written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

void DriverProcess::closeRequests() {
    if (state_->requests != INVALID_HANDLE_VALUE) CloseHandle(state_->requests);
    state_->requests = INVALID_HANDLE_VALUE;
}

void DriverProcess::poll(std::chrono::milliseconds wait, std::string &replies, std::string &output) {
    State &s = *state_;
    HANDLE handles[3];
    DWORD count = 0;
    if (!s.output.closed && s.output.event != nullptr) handles[count++] = s.output.event;
    if (!s.replies.closed && s.replies.event != nullptr) handles[count++] = s.replies.event;
    if (!s.exited && s.process != nullptr) handles[count++] = s.process;
    const DWORD millis = static_cast<DWORD>(std::clamp<long long>(wait.count(), 0, 50));
    if (count > 0) {
        WaitForMultipleObjects(count, handles, FALSE, millis);
    } else {
        Sleep(millis);
    }
    readOutput(output);
    readReplies(replies);
    s.checkProcess();
}

void DriverProcess::readReplies(std::string &replies) { state_->replies.collect(replies); }
void DriverProcess::readOutput(std::string &output) { state_->output.collect(output); }

bool DriverProcess::exited() const { return state_->exited; }
bool DriverProcess::repliesClosed() const { return state_->replies.closed; }
std::string DriverProcess::stopped() const { return ""; }  // nothing outside holds a Windows process stopped

std::string DriverProcess::endText() const {
    // An unhandled exception ends a process with the exception's code.
    const DWORD code = state_->exitCode;
    if (isExceptionCode(code)) return "crashed with " + exceptionText(code);
    return "the driver process exited with status " + std::to_string(code) +
           " during the call (the driver ended the process)";
}

void DriverProcess::killNow() {
    std::lock_guard<std::mutex> lock(state_->jobMutex);
    if (state_->job != nullptr && !state_->ended) TerminateJobObject(state_->job, 1);
}

size_t DriverProcess::end() {
    State &s = *state_;
    std::lock_guard<std::mutex> lock(s.jobMutex);
    if (!s.ended && s.job != nullptr) {
        s.leftovers = s.othersInJob();
        TerminateJobObject(s.job, 1);
        if (s.process != nullptr) WaitForSingleObject(s.process, 5000);
    }
    s.ended = true;
    closeRequests();
    s.replies.close();
    for (HANDLE *h : {&s.process, &s.job}) {
        if (*h != nullptr) CloseHandle(*h);
        *h = nullptr;
    }
    return s.leftovers;
}

}  // namespace pddll::host
