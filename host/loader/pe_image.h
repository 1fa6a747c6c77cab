// Reading a Windows PE file's headers, export table and imported DLLs from
// bytes, so that a host can tell a driver DLL from a Linux library, name its
// architecture, explain an export table that lacks the plain names it
// resolves, and name the DLLs it needs beside it.
//
// The reader trusts nothing in the bytes: every offset is checked against
// the bytes given, every count against what those bytes can hold, and a
// damaged file is a PeFormatError, never a read out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pddll::host {

// Bytes that claim to be a PE image but are not a readable one. The message
// says what is wrong ("the section table lies past the end of the file").
class PeFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file that cannot be opened or read.
class PeFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class PeMachine { i386, x86_64, arm64, other };

struct PeExport {
    std::string name;
    uint32_t rva = 0;       // of the code or data; of the forwarder text for a forwarder
    uint32_t ordinal = 0;   // as a host would ask for it (the directory's base included)
    bool forwarder = false; // resolved to `forwardedTo` in another DLL by the loader
    std::string forwardedTo;
    bool inExecutableSection = false;  // false for data (or a forwarder): not callable code
};

struct PeImage {
    uint16_t machineCode = 0;  // the COFF header's Machine field
    PeMachine machine = PeMachine::other;
    bool isDll = false;
    bool pe32Plus = false;     // optional header magic 0x20B (64-bit) rather than 0x10B
    std::vector<PeExport> exports;  // the named exports, in the export table's order
    std::vector<std::string> imports;  // the DLLs of the import directory, as named there, in its order

    // The export of exactly this name, or nullptr.
    const PeExport *findExport(std::string_view name) const;
};

// "i386", "x86-64", "ARM64", "ARM", ..., or "unknown machine 0x1234".
std::string machineName(uint16_t machineCode);

// "PE32" or "PE32+".
std::string_view formatName(const PeImage &image);

// Whether the bytes start as a DOS/PE executable does ("MZ"). Anything else
// (an ELF shared object, say) is not a PE file at all.
bool startsAsPe(std::string_view bytes);

// Reads the headers and the named exports. Throws PeFormatError.
PeImage readPeImage(std::string_view bytes);

// The decorations compilers put on `plainName`, as found in the export table
// instead of the plain name: "_name@N" and "name@N" (stdcall), "@name@N"
// (fastcall) and "_name" (cdecl, leading underscore kept).
std::vector<std::string> decoratedFormsOf(const PeImage &image, std::string_view plainName);

// Why `plainName` does not resolve and how to fix the driver, for the one
// decorated form of it that was found instead, e.g. "exports _pddll_init@20
// instead of pddll_init: export plain names (a .def file)"; for a stdcall or
// fastcall form, the fix leads with declaring the exports cdecl.
std::string missingExportAdvice(std::string_view plainName, std::string_view decoratedForm);

// A file read as a possible driver: not PE (the caller loads it as a shared
// object), or a PE image that was read.
inline constexpr std::size_t kPeReadLimit = std::size_t{64} << 20;

// Whether `dll` is one every Windows a host runs on has in its system
// folder (the API sets included); names compare without regard to case.
bool isSystemDll(const std::string &dll);

// The DLLs `image` imports that are not system DLLs, each once.
std::vector<std::string> nonSystemImports(const PeImage &image);

// The fix for a DLL that needs the compiler's runtime beside it.
inline constexpr const char *kStaticRuntimeAdvice =
    "link the runtime statically (-static -static-libgcc -static-libstdc++) or ship each beside the driver";

// For the DLL at `path` that Windows could not load for a missing module
// (error 126): " (the missing module: it imports X and Y, found neither
// beside it nor among the system DLLs: <the fix>)", or empty when the file
// names none such.
std::string missingModuleAdvice(const std::string &path);

struct PeFile {
    bool isPe = false;
    PeImage image;  // when isPe
};

// Reads at most `limit` bytes of the file. Throws PeFileError when it cannot
// be read, and PeFormatError when it starts as a PE file but is damaged (or
// its tables lie beyond `limit`, which the message then says).
PeFile readPeFile(const std::string &path, std::size_t limit = kPeReadLimit);

}  // namespace pddll::host
