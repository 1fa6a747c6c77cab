#include "observe/bounded_read.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace pddll::host {

namespace {

constexpr uintptr_t kPage = 4096;

// One piece that does not cross a page boundary: readable whole or not at all.
bool readPiece(const void *address, size_t size, void *out) {
#if defined(_WIN32)
    SIZE_T done = 0;
    return ReadProcessMemory(GetCurrentProcess(), address, out, size, &done) && done == size;
#else
    iovec local{out, size};
    iovec remote{const_cast<void *>(address), size};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
#endif
}

}  // namespace

size_t readMemory(const void *address, size_t size, void *out) {
    auto at = reinterpret_cast<uintptr_t>(address);
    if (at == 0) return 0;
    size_t done = 0;
    while (done < size) {
        const size_t piece = std::min<size_t>(size - done, kPage - (at + done) % kPage);
        if (at + done < at) break;  // the range wraps around the address space
        if (!readPiece(reinterpret_cast<const void *>(at + done), piece, static_cast<char *>(out) + done)) break;
        done += piece;
    }
    return done;
}

TextRead readText(const void *address, size_t bound) {
    TextRead read;
    read.address = reinterpret_cast<uintptr_t>(address);
    if (address == nullptr) return read;
    const auto at = reinterpret_cast<uintptr_t>(address);
    char piece[kPage];
    while (read.text.size() < bound) {
        const uintptr_t next = at + read.text.size();
        const size_t want = std::min<size_t>(bound - read.text.size(), kPage - next % kPage);
        if (readMemory(reinterpret_cast<const void *>(next), want, piece) != want) {
            read.readable = false;
            return read;
        }
        if (const void *zero = std::memchr(piece, '\0', want)) {
            read.text.append(piece, static_cast<size_t>(static_cast<const char *>(zero) - piece));
            read.terminated = true;
            return read;
        }
        read.text.append(piece, want);
    }
    return read;
}

std::string readBytes(const void *address, size_t size, bool &readable) {
    std::string bytes(size, '\0');
    const size_t done = readMemory(address, size, bytes.data());
    readable = done == size;
    bytes.resize(done);
    return bytes;
}

}  // namespace pddll::host
