#include "loader/pe_image.h"

#include "text/bytes_text.h"  // listed

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

namespace pddll::host {

namespace {

// Offsets and sizes of the PE format, as the loader reads them.
constexpr uint64_t kDosHeaderSize = 0x40;
constexpr uint64_t kNewHeaderOffsetField = 0x3C;  // e_lfanew
constexpr uint64_t kCoffHeaderSize = 20;
constexpr uint64_t kSectionHeaderSize = 40;
constexpr uint64_t kExportDirectorySize = 40;
constexpr uint64_t kImportDescriptorSize = 20;
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint16_t kFileIsDll = 0x2000;
constexpr uint32_t kSectionExecutable = 0x20000000;  // IMAGE_SCN_MEM_EXECUTE

// Bounds that keep the work linear in the input whatever its counts say.
constexpr uint64_t kMaxSections = 96;        // the Windows loader's own limit
constexpr uint64_t kMaxTableEntries = 65536; // ordinals are 16-bit
constexpr uint64_t kMaxNameLength = 4096;
constexpr uint64_t kMaxImportedDlls = 4096;

[[noreturn]] void fail(const std::string &reason) { throw PeFormatError(reason); }

// The input, read only through bounds checks.
class Bytes {
public:
    explicit Bytes(std::string_view data) : data_(data) {}

    uint64_t size() const { return data_.size(); }
    bool holds(uint64_t offset, uint64_t length) const {
        return offset <= data_.size() && length <= data_.size() - offset;
    }
    uint16_t u16(uint64_t offset, const char *what) const {
        need(offset, 2, what);
        return static_cast<uint16_t>(byte(offset) | byte(offset + 1) << 8);
    }
    uint32_t u32(uint64_t offset, const char *what) const {
        need(offset, 4, what);
        return static_cast<uint32_t>(byte(offset)) | static_cast<uint32_t>(byte(offset + 1)) << 8 |
               static_cast<uint32_t>(byte(offset + 2)) << 16 | static_cast<uint32_t>(byte(offset + 3)) << 24;
    }
    // A zero-terminated text of at most `maxLength` characters at `offset`.
    std::string text(uint64_t offset, uint64_t maxLength, const char *what) const {
        need(offset, 1, what);
        const std::string_view rest = data_.substr(static_cast<size_t>(offset),
                                                   static_cast<size_t>(std::min(maxLength + 1, size() - offset)));
        const size_t end = rest.find('\0');
        if (end == std::string_view::npos) fail(std::string(what) + " has no terminating zero within its bounds");
        return std::string(rest.substr(0, end));
    }

private:
    void need(uint64_t offset, uint64_t length, const char *what) const {
        if (!holds(offset, length)) fail(std::string(what) + " lies past the end of the file");
    }
    unsigned byte(uint64_t offset) const { return static_cast<unsigned char>(data_[static_cast<size_t>(offset)]); }

    std::string_view data_;
};

struct Section {
    uint32_t virtualAddress;
    uint32_t virtualSize;
    uint32_t rawSize;
    uint32_t rawOffset;
    uint32_t flags;
};

// Where an RVA's bytes lie in the file, and how many follow in the same piece.
struct FilePlace {
    uint64_t offset;
    uint64_t available;
};

// The image as mapped: headers, then sections.
class Layout {
public:
    Layout(uint32_t sizeOfHeaders, std::vector<Section> sections)
        : sizeOfHeaders_(sizeOfHeaders), sections_(std::move(sections)) {}

    // Where `length` bytes at `rva` lie in the file; only bytes the file holds
    // count (a section's zero-filled tail is not in it).
    FilePlace place(uint32_t rva, uint64_t length, const char *what) const {
        for (const Section &s : sections_) {
            if (rva >= s.virtualAddress && uint64_t{rva} - s.virtualAddress < s.rawSize) {
                const uint64_t into = uint64_t{rva} - s.virtualAddress;
                if (length > s.rawSize - into) break;
                return {uint64_t{s.rawOffset} + into, s.rawSize - into};
            }
        }
        if (uint64_t{rva} + length <= sizeOfHeaders_) return {rva, sizeOfHeaders_ - uint64_t{rva}};
        fail(std::string(what) + " lies outside the file's sections");
    }

    bool executable(uint32_t rva) const {
        for (const Section &s : sections_) {
            const uint64_t span = s.virtualSize != 0 ? s.virtualSize : s.rawSize;
            if (rva >= s.virtualAddress && uint64_t{rva} - s.virtualAddress < span) {
                return (s.flags & kSectionExecutable) != 0;
            }
        }
        return false;
    }

private:
    uint64_t sizeOfHeaders_;
    std::vector<Section> sections_;
};

struct DataDirectory {
    uint32_t rva = 0;
    uint32_t size = 0;
};

std::vector<PeExport> readExports(const Bytes &bytes, const Layout &layout, DataDirectory directory) {
    std::vector<PeExport> exports;
    if (directory.rva == 0 || directory.size == 0) return exports;

    const uint64_t at = layout.place(directory.rva, kExportDirectorySize, "the export directory").offset;
    const uint32_t base = bytes.u32(at + 16, "the export directory");
    const uint32_t functionCount = bytes.u32(at + 20, "the export directory");
    const uint32_t nameCount = bytes.u32(at + 24, "the export directory");
    if (functionCount > kMaxTableEntries || nameCount > kMaxTableEntries) {
        fail("the export directory counts " + std::to_string(functionCount) + " functions and " +
             std::to_string(nameCount) + " names, more than 16-bit ordinals can reach");
    }
    if (nameCount == 0) return exports;

    const uint64_t functions =
        layout.place(bytes.u32(at + 28, "the export directory"), uint64_t{functionCount} * 4, "the export address table").offset;
    const uint64_t names =
        layout.place(bytes.u32(at + 32, "the export directory"), uint64_t{nameCount} * 4, "the export name table").offset;
    const uint64_t ordinals =
        layout.place(bytes.u32(at + 36, "the export directory"), uint64_t{nameCount} * 2, "the export ordinal table").offset;

    // In a real file every name is stored once, so together they fit in it;
    // names that overlap to add up to more are a damaged (or hostile) table.
    uint64_t textBytes = 0;
    auto readText = [&](uint32_t rva, const char *what) {
        const FilePlace place = layout.place(rva, 1, what);
        std::string text = bytes.text(place.offset, std::min(kMaxNameLength, place.available - 1), what);
        textBytes += text.size() + 1;
        if (textBytes > bytes.size()) fail("the export names add up to more than the file holds");
        return text;
    };

    exports.reserve(nameCount);
    for (uint32_t i = 0; i < nameCount; ++i) {
        PeExport entry;
        entry.name = readText(bytes.u32(names + uint64_t{i} * 4, "the export name table"), "an export name");
        const uint16_t index = bytes.u16(ordinals + uint64_t{i} * 2, "the export ordinal table");
        if (index >= functionCount) {
            fail("the export '" + entry.name + "' refers to function " + std::to_string(index) + " of " +
                 std::to_string(functionCount));
        }
        entry.ordinal = static_cast<uint32_t>(uint64_t{base} + index);
        entry.rva = bytes.u32(functions + uint64_t{index} * 4, "the export address table");
        // An address inside the export directory is the name of an export of
        // another DLL ("KERNEL32.Sleep") that the loader resolves instead.
        entry.forwarder = entry.rva >= directory.rva && uint64_t{entry.rva} - directory.rva < directory.size;
        if (entry.forwarder) {
            entry.forwardedTo = readText(entry.rva, "a forwarder name");
        } else {
            entry.inExecutableSection = layout.executable(entry.rva);
        }
        exports.push_back(std::move(entry));
    }
    return exports;
}

// The DLL names of the import directory: descriptors of 20 bytes, ended by
// one of zeros.
std::vector<std::string> readImports(const Bytes &bytes, const Layout &layout, DataDirectory directory) {
    std::vector<std::string> dlls;
    if (directory.rva == 0 || directory.size == 0) return dlls;
    uint64_t textBytes = 0;
    for (uint64_t i = 0;; ++i) {
        if (i == kMaxImportedDlls) fail("the import directory names more than " + std::to_string(kMaxImportedDlls) + " DLLs");
        const uint64_t rva = uint64_t{directory.rva} + i * kImportDescriptorSize;
        if (rva > UINT32_MAX - kImportDescriptorSize) fail("the import directory runs past the end of the image");
        const uint64_t at =
            layout.place(static_cast<uint32_t>(rva), kImportDescriptorSize, "the import directory").offset;
        const uint32_t nameRva = bytes.u32(at + 12, "the import directory");
        const uint32_t thunks = bytes.u32(at + 16, "the import directory");
        if (nameRva == 0 && thunks == 0) break;  // the closing descriptor
        if (nameRva == 0) fail("import " + std::to_string(i + 1) + " names no DLL");
        const FilePlace place = layout.place(nameRva, 1, "an imported DLL's name");
        std::string name = bytes.text(place.offset, std::min(kMaxNameLength, place.available - 1), "an imported DLL's name");
        // Names stored once each fit in the file; more is a looping table.
        textBytes += name.size() + 1;
        if (textBytes > bytes.size()) fail("the imported DLLs' names add up to more than the file holds");
        dlls.push_back(std::move(name));
    }
    return dlls;
}

bool allDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "name@N" with N a byte count: the @N stdcall and fastcall decoration.
bool isNameAtCount(std::string_view text, std::string_view name) {
    return text.size() > name.size() + 1 && text.substr(0, name.size()) == name && text[name.size()] == '@' &&
           allDigits(text.substr(name.size() + 1));
}

}  // namespace

const PeExport *PeImage::findExport(std::string_view name) const {
    for (const PeExport &entry : exports) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

std::string machineName(uint16_t machineCode) {
    switch (machineCode) {
        case 0x014C: return "i386";
        case 0x8664: return "x86-64";
        case 0xAA64: return "ARM64";
        case 0x01C0: return "ARM";
        case 0x01C4: return "ARM Thumb-2";
        case 0x0200: return "IA-64";
        case 0xA641: return "ARM64EC";
        default: break;
    }
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex = "0x";
    for (int shift = 12; shift >= 0; shift -= 4) hex += kDigits[(machineCode >> shift) & 0xF];
    return "unknown machine " + hex;
}

std::string_view formatName(const PeImage &image) { return image.pe32Plus ? "PE32+" : "PE32"; }

bool startsAsPe(std::string_view bytes) { return bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z'; }

PeImage readPeImage(std::string_view data) {
    const Bytes bytes(data);
    if (!startsAsPe(data)) fail("not a PE image: no MZ signature");
    if (!bytes.holds(0, kDosHeaderSize)) fail("the DOS header lies past the end of the file");

    const uint64_t peHeader = bytes.u32(kNewHeaderOffsetField, "the DOS header");
    if (!bytes.holds(peHeader, 4)) fail("the PE header (at " + std::to_string(peHeader) + ") lies past the end of the file");
    if (data.substr(static_cast<size_t>(peHeader), 4) != std::string_view("PE\0\0", 4)) {
        fail("not a PE image: no PE signature where the DOS header points");
    }

    const uint64_t coff = peHeader + 4;
    if (!bytes.holds(coff, kCoffHeaderSize)) fail("the COFF header lies past the end of the file");
    PeImage image;
    image.machineCode = bytes.u16(coff, "the COFF header");
    image.machine = image.machineCode == 0x014C   ? PeMachine::i386
                    : image.machineCode == 0x8664 ? PeMachine::x86_64
                    : image.machineCode == 0xAA64 ? PeMachine::arm64
                                                  : PeMachine::other;
    const uint16_t sectionCount = bytes.u16(coff + 2, "the COFF header");
    const uint16_t optionalSize = bytes.u16(coff + 16, "the COFF header");
    image.isDll = (bytes.u16(coff + 18, "the COFF header") & kFileIsDll) != 0;

    const uint64_t optional = coff + kCoffHeaderSize;
    if (!bytes.holds(optional, optionalSize)) fail("the optional header lies past the end of the file");
    if (optionalSize < 2) fail("the file has no optional header: an object file, not an image");
    const uint16_t magic = bytes.u16(optional, "the optional header");
    if (magic != kMagicPe32 && magic != kMagicPe32Plus) fail("the optional header's magic is neither PE32 nor PE32+");
    image.pe32Plus = magic == kMagicPe32Plus;

    // Fields the optional header must hold for this reader: SizeOfHeaders,
    // NumberOfRvaAndSizes and the first data directory (the exports).
    const uint64_t directoryCountField = image.pe32Plus ? 108 : 92;
    const uint64_t directories = directoryCountField + 4;
    if (optionalSize < directories) fail("the optional header is too short for its fields");
    const uint32_t sizeOfHeaders = bytes.u32(optional + 60, "the optional header");
    const uint32_t directoryCount = bytes.u32(optional + directoryCountField, "the optional header");
    DataDirectory exportDirectory, importDirectory;
    if (directoryCount > 0) {
        if (optionalSize < directories + 8) fail("the optional header is too short for its data directories");
        exportDirectory = {bytes.u32(optional + directories, "the optional header"),
                           bytes.u32(optional + directories + 4, "the optional header")};
    }
    if (directoryCount > 1) {
        if (optionalSize < directories + 16) fail("the optional header is too short for its data directories");
        importDirectory = {bytes.u32(optional + directories + 8, "the optional header"),
                           bytes.u32(optional + directories + 12, "the optional header")};
    }

    if (sectionCount > kMaxSections) {
        fail("the COFF header counts " + std::to_string(sectionCount) + " sections, more than a loader accepts");
    }
    const uint64_t sectionTable = optional + optionalSize;
    if (!bytes.holds(sectionTable, sectionCount * kSectionHeaderSize)) fail("the section table lies past the end of the file");
    std::vector<Section> sections;
    sections.reserve(sectionCount);
    for (uint64_t i = 0; i < sectionCount; ++i) {
        const uint64_t at = sectionTable + i * kSectionHeaderSize;
        sections.push_back({bytes.u32(at + 12, "the section table"), bytes.u32(at + 8, "the section table"),
                            bytes.u32(at + 16, "the section table"), bytes.u32(at + 20, "the section table"),
                            bytes.u32(at + 36, "the section table")});
    }

    const Layout layout(sizeOfHeaders, std::move(sections));
    image.exports = readExports(bytes, layout, exportDirectory);
    image.imports = readImports(bytes, layout, importDirectory);
    return image;
}

std::vector<std::string> decoratedFormsOf(const PeImage &image, std::string_view plainName) {
    std::vector<std::string> forms;
    if (plainName.empty()) return forms;
    for (const PeExport &entry : image.exports) {
        const std::string_view name = entry.name;
        const bool underscored = name.size() > plainName.size() && name[0] == '_';
        const bool fastcall = name.size() > plainName.size() && name[0] == '@';
        if (isNameAtCount(name, plainName) || ((underscored || fastcall) && isNameAtCount(name.substr(1), plainName)) ||
            (underscored && name.substr(1) == plainName)) {
            forms.push_back(entry.name);
        }
    }
    return forms;
}

std::string missingExportAdvice(std::string_view plainName, std::string_view decoratedForm) {
    const std::string head = "exports " + std::string(decoratedForm) + " instead of " + std::string(plainName) + ": ";
    const size_t at = decoratedForm.rfind('@');
    if (at == std::string_view::npos || at == 0) return head + "export plain names (a .def file)";
    const std::string count(decoratedForm.substr(at));
    // A plain name alone (-Wl,--kill-at) would leave the wrong convention in
    // the code, which a host calling cdecl breaks on: the declaration first.
    const char *convention = decoratedForm[0] == '@' ? "the leading '@' marks it fastcall" : nullptr;
    const std::string stdcall = "'" + count + "' marks it stdcall";
    return head + (convention != nullptr ? std::string(convention) : stdcall) +
           ": declare the exports PDDLL_CALL (cdecl), as pddll.h does, and export plain names (a .def file); "
           "renaming alone (-Wl,--kill-at) leaves code hosts calling cdecl break on";
}

PeFile readPeFile(const std::string &path, std::size_t limit) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw PeFileError("cannot open '" + path + "': " + std::error_code(errno, std::generic_category()).message());
    }
    std::string data;
    char chunk[1 << 16];
    while (data.size() < limit) {
        file.read(chunk, static_cast<std::streamsize>(std::min(sizeof chunk, limit - data.size())));
        data.append(chunk, static_cast<size_t>(file.gcount()));
        if (!file) break;
    }
    if (file.bad()) throw PeFileError("cannot read '" + path + "'");
    const bool cut = data.size() == limit && file.peek() != std::ifstream::traits_type::eof();

    PeFile result;
    result.isPe = startsAsPe(data);
    if (!result.isPe) return result;
    try {
        result.image = readPeImage(data);
    } catch (const PeFormatError &error) {
        throw PeFormatError("'" + path + "' is not a readable PE image: " + error.what() +
                            (cut ? " (only its first " + std::to_string(limit) + " bytes were read)" : ""));
    }
    return result;
}

namespace {

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

bool isSystemDll(const std::string &dll) {
    const std::string name = lowerCase(dll);
    if (name.rfind("api-ms-win-", 0) == 0 || name.rfind("ext-ms-win-", 0) == 0) return true;
    static const std::set<std::string> kSystem = {
        "advapi32.dll", "bcrypt.dll",   "comctl32.dll", "comdlg32.dll", "crypt32.dll",  "gdi32.dll",
        "imm32.dll",    "iphlpapi.dll", "kernel32.dll", "kernelbase.dll", "msvcrt.dll", "ntdll.dll",
        "ole32.dll",    "oleaut32.dll", "rpcrt4.dll",   "setupapi.dll", "shell32.dll",  "shlwapi.dll",
        "ucrtbase.dll", "user32.dll",   "userenv.dll",  "version.dll",  "winmm.dll",    "ws2_32.dll",
        "wsock32.dll"};
    return kSystem.count(name) != 0;
}

std::vector<std::string> nonSystemImports(const PeImage &image) {
    std::vector<std::string> found;
    for (const std::string &dll : image.imports) {
        if (!isSystemDll(dll) && std::find(found.begin(), found.end(), dll) == found.end()) found.push_back(dll);
    }
    return found;
}

std::string missingModuleAdvice(const std::string &path) {
    PeFile file;
    try {
        file = readPeFile(path);
    } catch (const std::exception &) {
        return "";  // the loader's own message stands
    }
    if (!file.isPe) return "";
    std::error_code error;
    std::set<std::string> beside;  // lower case
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    for (std::filesystem::directory_iterator it(folder.empty() ? std::filesystem::path(".") : folder, error), end;
         !error && it != end; it.increment(error)) {
        beside.insert(lowerCase(it->path().filename().string()));
    }
    std::vector<std::string> missing;
    for (const std::string &dll : nonSystemImports(file.image)) {
        if (beside.count(lowerCase(dll)) == 0) missing.push_back(dll);
    }
    if (missing.empty()) return "";
    return " (the missing module: it imports " + listed(missing) +
           ", found neither beside it nor among the system DLLs: " + kStaticRuntimeAdvice + ")";
}

}  // namespace pddll::host
