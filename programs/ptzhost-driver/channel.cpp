// The driver process's pipes to its host: taking them over, framed writes and reads.
#include "ptzhost-driver/channel.h"

#include <cerrno>
#include <cstdlib>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace pddll::host {

namespace {

[[noreturn]] void lostHost() { std::_Exit(3); }  // nobody is left to report to

bool writeAll(intptr_t out, const char *bytes, size_t size) {
    for (size_t done = 0; done < size;) {
#if defined(_WIN32)
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(out), bytes + done, static_cast<DWORD>(size - done),
                       &written, nullptr)) {
            return false;
        }
        done += written;
#else
        const ssize_t n = write(static_cast<int>(out), bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
#endif
    }
    return true;
}

// Some bytes, or 0 at the end of the stream: a blocking read, with no
// looking before it. A look of 50 us before sleeping saved a wake-up in a
// lone `ptzhost run` but cost `serve` a quarter more CPU per command for a
// few percent of p99 (serve_bench, 200 devices, 10,000 commands/s), and
// looking for the next request is always in vain.
size_t readSome(intptr_t in, char *buffer, size_t size) {
#if defined(_WIN32)
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(in), buffer, static_cast<DWORD>(size), &got, nullptr)) return 0;
    return got;
#else
    for (;;) {
        const ssize_t n = read(static_cast<int>(in), buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
#endif
}

}  // namespace

HostChannel HostChannel::takeStandardStreams() {
#if defined(_WIN32)
    HANDLE process = GetCurrentProcess(), in = nullptr, out = nullptr;
    DuplicateHandle(process, GetStdHandle(STD_INPUT_HANDLE), process, &in, 0, FALSE, DUPLICATE_SAME_ACCESS);
    DuplicateHandle(process, GetStdHandle(STD_OUTPUT_HANDLE), process, &out, 0, FALSE, DUPLICATE_SAME_ACCESS);
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, error);
    SetStdHandle(STD_INPUT_HANDLE, INVALID_HANDLE_VALUE);
    _dup2(2, 1);
    const int none = _open("NUL", _O_RDONLY);
    if (none >= 0) _dup2(none, 0);
    return HostChannel(reinterpret_cast<intptr_t>(in), reinterpret_cast<intptr_t>(out));
#else
    // Close-on-exec: a program the driver starts inherits no end of these.
    const int in = fcntl(0, F_DUPFD_CLOEXEC, 3);
    const int out = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (in < 0 || out < 0) lostHost();
    dup2(2, 1);
    const int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (none > 0) {
        dup2(none, 0);
        ::close(none);  // standard input holds it; no second descriptor of it
    }
    return HostChannel(in, out);
#endif
}

void HostChannel::send(const std::string &frame) {
    std::lock_guard<std::mutex> lock(sending_);
    if (!writeAll(out_, frame.data(), frame.size())) lostHost();
}

void HostChannel::sendLast(const char *frame, size_t size) {
    const bool locked = sending_.try_lock();
    writeAll(out_, frame, size);
    if (locked) sending_.unlock();
}

std::optional<protocol::Reader> HostChannel::receive() {
    for (;;) {
        try {
            if (auto frame = frames_.next()) return frame;
        } catch (const protocol::ProtocolError &) {
            lostHost();  // the host does not speak this protocol
        }
        char buffer[8192];
        const size_t n = readSome(in_, buffer, sizeof buffer);
        if (n == 0) return std::nullopt;
        frames_.append(buffer, n);
    }
}

}  // namespace pddll::host
