// ptzhost new: writes the project a driver author starts from: a CMake
// project on the installed pddll package, a driver source with the eight
// exports and the device's protocol left to fill in, its capabilities
// document and its icon. What it writes builds at once and passes check.
#include "descriptors/capabilities.h"
#include "descriptors/icon_image.h"
#include "ptzhost/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <direct.h>
#include <io.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ptzhost {

namespace {

// The name becomes a CMake project and target name, a test name and a source file name, so
// validName holds it to this length as well as to a narrow set of characters. A name of exactly 63
// characters passes.
constexpr size_t kMaxNameLength = 63;
// Holds for the models given in the options and also for the default one, which newProject takes
// from the driver name.
constexpr size_t kMaxModelLength = 31;
constexpr size_t kMaxModels = 16;
constexpr size_t kMaxInputFile = 1 << 20;  // a document or an icon larger than this is no driver's

// The icon of a new project: a dark frame with an orange dot, 16x16.
constexpr unsigned char kDefaultIcon[] = {
  0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d,
  0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10,
  0x08, 0x03, 0x00, 0x00, 0x00, 0x28, 0x2d, 0x0f, 0x53, 0x00, 0x00, 0x00,
  0x09, 0x50, 0x4c, 0x54, 0x45, 0x00, 0x00, 0x00, 0x1e, 0x1e, 0x1e, 0xdc,
  0x50, 0x28, 0xde, 0x34, 0xba, 0x9e, 0x00, 0x00, 0x00, 0x03, 0x74, 0x52,
  0x4e, 0x53, 0x00, 0xff, 0xff, 0x44, 0x50, 0xd6, 0x21, 0x00, 0x00, 0x00,
  0x28, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x60, 0xc0, 0x00, 0x8c,
  0x28, 0x00, 0x24, 0x80, 0x22, 0x4b, 0xbc, 0x00, 0x13, 0x10, 0x20, 0x0b,
  0x30, 0x31, 0x41, 0x45, 0x28, 0x10, 0xc0, 0x30, 0x94, 0x54, 0x87, 0xa1,
  0x7b, 0x0e, 0x0d, 0x00, 0x00, 0x3e, 0xb0, 0x00, 0x75, 0xf0, 0xa6, 0x5a,
  0x0b, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60,
  0x82
};

// Written when the options name no capabilities document. It doesn't pass through replaced(), so a
// placeholder such as @NAME@ put in here would reach the new project as it stands.
constexpr const char kDefaultCapabilities[] = R"text(<caps>
  <presetRange>1-16</presetRange>
  <aux name='Wiper' index='1'></aux>
  <parameter name='address'>1</parameter>
  <element id='1' label='Home' type='button' pos='0,0'></element>
</caps>
)text";

// Template for replaced(): only the @NAME@ marks change, while the ${...} and $<...> forms are
// CMake's own and must come through untouched. The `text` delimiter is needed because the template
// itself contains a parenthesis followed by a quote, which would end a plain raw string early.
// Backslashes are literal too, so the \n in the regular expression reaches CMake as two
// characters.
constexpr const char kCMakeLists[] = R"text(# The @NAME@ driver for the pddll PTZ interface (started with `ptzhost new`).
#   cmake -S . -B build && cmake --build build && ctest --test-dir build
# (with -DCMAKE_PREFIX_PATH=<pddll's prefix> where that is not /usr or /usr/local).
# The 32-bit Windows DLL, with the toolchain file installed with pddll, which
# finds the pddll it came with:
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=<prefix>/share/pddll/cmake/i686-w64-mingw32.cmake
cmake_minimum_required(VERSION 3.20)
project(@NAME@ LANGUAGES C CXX)
# Release unless told otherwise: the DLL is then stripped (pddll_add_driver).
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Debug, Release, RelWithDebInfo or MinSizeRel" FORCE)
endif()
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)

find_package(pddll CONFIG REQUIRED)

# Embeds capabilities.xml and icon.png, exports the eight operations only,
# and for Windows links the runtime in: the DLL needs system DLLs only.
pddll_add_driver(TARGET @NAME@
  SOURCES @NAME@.cpp
  CAPABILITIES capabilities.xml
  ICON icon.png)

# ctest runs every contract check of ptzhost on the built driver; a DLL is
# checked under Wine by the build machine's ptzhost.
include(CTest)
if(BUILD_TESTING)
  set(PTZHOST "${PDDLL_PTZHOST}" CACHE FILEPATH "ptzhost, to check the driver with")
  if(NOT PTZHOST)
    find_program(PTZHOST ptzhost)
  endif()
  set(PTZHOST_DRIVER_PROCESS_WIN32 "" CACHE FILEPATH
      "ptzhost-driver.exe, for checking the DLL under Wine (default: ptzhost's own choice)")
  set(check_options "")
  if(WIN32 AND PTZHOST_DRIVER_PROCESS_WIN32)
    set(check_options --driver-process ${PTZHOST_DRIVER_PROCESS_WIN32})
  endif()
  if(PTZHOST)
    add_test(NAME @NAME@_check COMMAND ${PTZHOST} check $<TARGET_FILE:@NAME@> ${check_options} --timeout 60)
    # A warning is a finding too.
    set_tests_properties(@NAME@_check PROPERTIES FAIL_REGULAR_EXPRESSION "(^|\n)(FAIL|WARN)  ")
  else()
    message(WARNING "no ptzhost found: set PTZHOST to check the driver with ctest")
  endif()
endif()
)text";

// Template for replaced(), with @NAME@ and @MODELS@ to fill in. @MODELS@ stands directly before
// nullptr, so its replacement has to end in a comma, as the list built in newProject does. Escapes
// such as \r stay as two characters here and are first interpreted when the generated driver is
// compiled.
constexpr const char kDriverSource[] = R"text(// The @NAME@ driver for the pddll PTZ interface: turns a host's requests
// into the bytes of the device's protocol and hands them to sendData. It
// does no I/O, starts no threads and keeps no state beyond its instances.
//
// Started with `ptzhost new`: the bytes below are placeholders (readable
// text, so that `ptzhost run` shows them plainly). Replace each encode*
// function's body with the device's protocol; see docs/writing-a-driver.md.
#include "pddll.h"
#include "pddll_embedded.h"  // capabilities.xml and icon.png, embedded by pddll_add_driver

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>  // placement new

struct pddll_instance {
    void *hostContext;
    pddll_sendDataCallback sendData;
    pddll_setParameterCallback setParameter;
};

namespace {

// The models this driver serves, as hosts list them; a null address ends the list.
constexpr const char *kModels[] = {@MODELS@nullptr};

// One message for the device. Large enough for every message of the protocol.
struct Message {
    char bytes[64];
    int32_t count = 0;
};

Message text(const char *format, long a = 0, long b = 0, long c = 0) {
    Message message;
    const int n = std::snprintf(message.bytes, sizeof message.bytes, format, a, b, c);
    message.count = n < 0 ? 0 : n >= static_cast<int>(sizeof message.bytes) ? static_cast<int32_t>(sizeof message.bytes) - 1 : n;
    return message;
}

// ---- the device's protocol: fill these in ----

Message encodeInit() { return text("init\r"); }
Message encodeGoto(int32_t preset) { return text("goto %ld\r", preset); }
Message encodeStore(int32_t preset) { return text("store %ld\r", preset); }
Message encodeAux(int32_t index) { return text("aux %ld\r", index); }
// By agreement with the device, speeds (0 0 0 stops) or positions.
Message encodeMove(int32_t pan, int32_t tilt, int32_t zoom) { return text("move %ld %ld %ld\r", pan, tilt, zoom); }
// A parameter (its name) or a control (its id as text) with its value.
Message encodeEvent(const char *name, const char *value) {
    Message message = text("event ");
    for (const char *part : {name, " ", value, "\r"}) {
        const size_t room = sizeof message.bytes - 1 - static_cast<size_t>(message.count);
        const size_t length = std::min(std::strlen(part), room);
        std::memcpy(message.bytes + message.count, part, length);
        message.count += static_cast<int32_t>(length);
    }
    return message;
}

int32_t send(pddll_instance &instance, const Message &message) {
    return instance.sendData(instance.hostContext, message.bytes, message.count);
}

}  // namespace

extern "C" {

const char *const *PDDLL_CALL pddll_getModelList(void) { return kModels; }

const char *PDDLL_CALL pddll_getCapabilities(void) { return pddll_embedded_capabilities; }

const unsigned char *PDDLL_CALL pddll_getIcon(intptr_t, intptr_t, int32_t *size) {
    *size = pddll_embedded_icon_size;
    return pddll_embedded_icon;
}

// Sends exactly once before it returns: the host learns the device is being
// opened, and check holds every driver to that.
pddll_instance *PDDLL_CALL pddll_init(void *hostContext, intptr_t, intptr_t, pddll_sendDataCallback sendData,
                                      pddll_setParameterCallback setParameter) {
    // C allocation: operator new would pull the C++ exception machinery
    // into the statically linked DLL (hundreds of KB).
    void *memory = std::malloc(sizeof(pddll_instance));
    if (memory == nullptr) return nullptr;  // no callback then
    auto *instance = new (memory) pddll_instance{hostContext, sendData, setParameter};
    send(*instance, encodeInit());
    return instance;
}

void PDDLL_CALL pddll_release(pddll_instance *instance) { std::free(instance); }  // no callback

// Refuse (pddll_errRefused, nothing sent) what the device cannot do; accept
// every preset and aux index capabilities.xml advertises.
int32_t PDDLL_CALL pddll_execute(pddll_instance *instance, int32_t command, int32_t argument) {
    switch (command) {
    case pddll_cmdGotoPreset: send(*instance, encodeGoto(argument)); return pddll_ok;
    case pddll_cmdStorePreset: send(*instance, encodeStore(argument)); return pddll_ok;
    case pddll_cmdAux: send(*instance, encodeAux(argument)); return pddll_ok;
    default: return pddll_errBadCommand;  // nothing sent
    }
}

int32_t PDDLL_CALL pddll_movePtz(pddll_instance *instance, int32_t pan, int32_t tilt, int32_t zoom) {
    send(*instance, encodeMove(pan, tilt, zoom));
    return pddll_ok;
}

// To correct a parameter the device cannot take, call
// instance->setParameter(instance->hostContext, name, "<decimal value>") with
// the `name` pointer received here, and return its result.
int32_t PDDLL_CALL pddll_handleEvent(pddll_instance *instance, const char *name, const char *value) {
    return send(*instance, encodeEvent(name != nullptr ? name : "", value != nullptr ? value : ""));
}

}  // extern "C"
)text";

// Takes the template by value and edits that copy. Marks are filled in one key after the other,
// @NAME@ before @MODELS@; a template without one of them, like the CMake one without @MODELS@,
// simply skips that round.
std::string replaced(std::string text, const std::string &name, const std::string &models) {
    for (const auto &[key, value] : {std::pair<std::string, std::string>{"@NAME@", name}, {"@MODELS@", models}}) {
        // Each search starts again from the beginning of the text, so this ends only because no
        // value contains its own key. validName and validModel guarantee that by refusing '@';
        // letting that character through would make the loop run forever.
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
}

// Checks that a name can serve unquoted in the generated CMake file and as a file name. With no
// slash or dot allowed, name + ".cpp" stays inside the project folder. For example \"_cam2\"
// passes, while \"2cam\" and \"ptz-cam\" do not.
bool validName(const std::string &name) {
    if (name.empty() || name.size() > kMaxNameLength) return false;
    // The cast matters: the character functions are undefined for negative values, which a plain
    // char can hold for bytes above 127.
    if (!(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
    for (char c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    }
    return true;
}

// Model names go into the source as C string literals: only characters
// that need no escaping there, and that every host shows as they are.
bool validModel(const std::string &model) {
    // The test for empty comes first because front() and back() need at least one character.
    // Blanks are allowed inside a name but not at its ends, so \"PTZ 20\" passes and \"PTZ 20 \"
    // does not.
    if (model.empty() || model.size() > kMaxModelLength || model.front() == ' ' || model.back() == ' ') return false;
    for (char c : model) {
        // Leaving out the quote and the backslash is what lets newProject put the name between
        // quotes without escaping; '@' is left out too, which replaced() relies on. Widening this
        // set means revisiting both.
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr(" _.+-", c) != nullptr)) return false;
    }
    return true;
}

// Gives the driver name for a project folder when none was chosen. Trailing separators go first,
// so \"drivers/mycam/\" gives \"mycam\". A lone \"/\" is kept by the size test and then yields an
// empty string, which validName refuses. Both kinds of slash count as separators on every
// platform.
std::string lastComponent(std::string path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads a file the user named in an option; `what` is that option's name and serves only the error
// messages. Failures are UsageError because the user can mend them by giving another path.
std::string readInput(const std::string &path, const char *what) {
    // Binary mode keeps the bytes exact on Windows, where text mode would alter line ends and so
    // damage a PNG.
    std::ifstream file(path, std::ios::binary);
    if (!file) throw UsageError(std::string(what) + " '" + path + "' cannot be read");
    std::ostringstream bytes;
    bytes << file.rdbuf();
    std::string content = bytes.str();
    // A file of exactly 1 MiB (1048576 bytes) still passes.
    if (content.size() > kMaxInputFile) throw UsageError(std::string(what) + " '" + path + "' is over 1 MiB");
    return content;
}

// Follows symbolic links, so a link to a folder counts as one. A path that can't be examined gives
// false, the same as one that isn't there.
bool isDirectory(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == S_IFDIR;
}

bool exists(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// Tells whether a folder has entries besides \".\" and \"..\", which the listing may include.
// Hidden files count as entries. newProject calls it only after isDirectory has said yes.
bool emptyDirectory(const std::string &path) {
#if defined(_WIN32)
    struct _finddata_t found {};
    const intptr_t search = _findfirst((path + "\\*").c_str(), &found);
    if (search == -1) return true;
    bool empty = true;
    // _findfirst has already delivered an entry, so it must be looked at before _findnext
    // overwrites it. The loop stops at the first real entry, and the search handle is closed below
    // in either case.
    do {
        if (std::strcmp(found.name, ".") != 0 && std::strcmp(found.name, "..") != 0) empty = false;
    } while (empty && _findnext(search, &found) == 0);
    _findclose(search);
    return empty;
#else
    DIR *dir = opendir(path.c_str());
    // A folder that can't be listed counts as not empty, so newProject refuses it instead of
    // writing into it unseen.
    if (dir == nullptr) return false;
    bool empty = true;
    while (const dirent *entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) empty = false;
    }
    closedir(dir);
    return empty;
#endif
}

// Creates the folder with any parents it lacks. For \"a/b/c\" the loop makes \"a\" and \"a/b\",
// and the call after it makes \"a/b/c\". The search starts at index 1 so that the leading slash of
// an absolute path doesn't produce an empty parent.
void makeDirectory(const std::string &path) {
    // Its parents first, as mkdir -p; one that is there already is fine.
    for (size_t slash = path.find_first_of("/\\", 1); slash != std::string::npos;
         slash = path.find_first_of("/\\", slash + 1)) {
        // The result of making a parent is deliberately not looked at: most often it exists
        // already. If a parent is really missing, making the last folder fails and reports it.
        const std::string parent = path.substr(0, slash);
#if defined(_WIN32)
        _mkdir(parent.c_str());
#else
        mkdir(parent.c_str(), 0777);
#endif
    }
#if defined(_WIN32)
    const int failed = _mkdir(path.c_str());
#else
    const int failed = mkdir(path.c_str(), 0777);
#endif
    // Failing because the folder exists is fine, which is the normal case for an empty folder the
    // user made beforehand. It also covers a path with a trailing slash, where the loop has
    // already made the folder itself.
    if (failed != 0 && !isDirectory(path)) {
        throw pddll::host::DriverError("cannot make the folder '" + path + "': " + std::strerror(errno));
    }
}

// Writes a new file; one that is there already is never replaced.
void writeNewFile(const std::string &path, const std::string &content) {
#if defined(_WIN32)
    // _O_EXCL makes the test for an existing file and the creation a single step. _O_BINARY stops
    // the runtime from turning each newline byte into two, which would corrupt the icon.
    const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    // O_CREAT with O_EXCL tests for an existing file and creates the new one in a single step, so
    // a file that appears after the check for an empty folder is still not overwritten. The mode
    // 0666 is narrowed by the user's umask.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
    if (fd < 0) throw pddll::host::DriverError("cannot write '" + path + "': " + std::strerror(errno));
    size_t written = 0;
    // A write may take fewer bytes than it was offered, so the loop goes on from where the last
    // one stopped. Empty content skips the loop and leaves an empty file.
    while (written < content.size()) {
#if defined(_WIN32)
        const int n = _write(fd, content.data() + written, static_cast<unsigned>(content.size() - written));
#else
        const ssize_t n = write(fd, content.data() + written, content.size() - written);
#endif
        // Zero is treated as a failure as well, since a write that makes no progress would
        // otherwise repeat without end.
        if (n <= 0) {
            // Saved before the descriptor is closed, because closing may overwrite errno and the
            // message would then give the wrong reason.
            const int error = errno;
#if defined(_WIN32)
            _close(fd);
#else
            close(fd);
#endif
            throw pddll::host::DriverError("cannot write '" + path + "': " + std::strerror(error));
        }
        written += static_cast<size_t>(n);
    }
#if defined(_WIN32)
    const int closed = _close(fd);
#else
    const int closed = close(fd);
#endif
    // Some file systems report a failed write only on closing, so a file counts as written only
    // once this has succeeded.
    if (closed != 0) throw pddll::host::DriverError("cannot write '" + path + "': " + std::strerror(errno));
}

// The prefix of the installed package this ptzhost runs from (PREFIX/bin/ptzhost
// beside PREFIX/share/pddll/cmake), or empty (a build tree, or Windows).
std::string installedPrefix() {
#if defined(_WIN32)
    // With an empty result newProject prints a placeholder in its commands, for the user to
    // replace.
    return "";
#else
    char self[4096];
    // readlink doesn't end its result with a zero, so the string below is built from the returned
    // length. Where /proc isn't available the call fails and the prefix is reported as unknown.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    std::string path(self, static_cast<size_t>(n));
    path.erase(path.find_last_of('/'));  // its folder
    // Traced for /opt/pddll/bin/ptzhost: the folder is \"/opt/pddll/bin\", it ends in \"/bin\",
    // and cutting those four characters leaves \"/opt/pddll\". The size test keeps the subtraction
    // from wrapping round on a shorter path.
    if (path.size() < 4 || path.compare(path.size() - 4, 4, "/bin") != 0) return "";
    path.erase(path.size() - 4);
    // A build tree can have a folder called bin too, so the toolchain file must really be there
    // before the prefix is believed. For /bin/ptzhost the path is empty by now; it is returned as
    // \"/\" because an empty string means that no prefix was found.
    return exists(path + "/share/pddll/cmake/i686-w64-mingw32.cmake") ? (path.empty() ? "/" : path) : "";
#endif
}

}  // namespace

// Checks everything it can before touching the disk: name, models, capabilities, icon and then the
// target folder. A refused option therefore leaves nothing behind. Bad input ends in UsageError, a
// failing file system in DriverError, and the only value returned is kExitOk.
int newProject(const NewOptions &options, std::ostream &out) {
    const std::string name = options.name.empty() ? lastComponent(options.directory) : options.name;
    if (!validName(name)) {
        // The hint about --name is added only when the name came from the folder, as with a folder
        // called \"ptz-cam\"; whoever gave a name already knows the option.
        throw UsageError("'" + name + "' is no driver name: a letter or '_', then letters, digits or '_' (at most " +
                         std::to_string(kMaxNameLength) + ")" + (options.name.empty() ? "; give one with --name" : ""));
    }

    // Without models the driver serves one, called like the driver itself. That default goes
    // through validModel like the others, so its shorter length limit applies to it as well.
    std::vector<std::string> models = options.models.empty() ? std::vector<std::string>{name} : options.models;
    if (models.size() > kMaxModels) throw UsageError("--models: at most " + std::to_string(kMaxModels) + " models");
    std::string modelList;
    for (const std::string &model : models) {
        if (!validModel(model)) {
            throw UsageError("--models: '" + model + "' is no model name: 1 to " + std::to_string(kMaxModelLength) +
                             " letters, digits, blanks (not at the ends) or _ . + -");
        }
        // Builds the replacement for @MODELS@. Models A1 and B2 give \"A1\", \"B2\", with a comma
        // and a blank after the last one too, so that the nullptr in the template completes the
        // list.
        modelList += "\"" + model + "\", ";
    }

    std::string capabilities = kDefaultCapabilities;
    if (!options.capabilities.empty()) {
        capabilities = readInput(options.capabilities, "--capabilities");
        // Parsed only to find problems. What goes into the project is the text as read, with the
        // author's own layout and comments.
        const pddll::host::Capabilities caps = pddll::host::readCapabilities(capabilities);
        if (!caps.problems.empty()) {
            // Shows the first problem and counts the others: with three problems the message ends
            // in \"(and 2 more\" and a pointer to the check command, which keeps it to one line.
            throw UsageError("--capabilities '" + options.capabilities + "': " + caps.problems.front() +
                             (caps.problems.size() > 1 ? " (and " + std::to_string(caps.problems.size() - 1) +
                                                             " more: see ptzhost check's capabilities check)"
                                                       : ""));
        }
    }

    // The length is passed because the icon contains zero bytes; built as a C string it would be
    // cut off at the first one.
    std::string icon(reinterpret_cast<const char *>(kDefaultIcon), sizeof kDefaultIcon);
    if (!options.icon.empty()) {
        icon = readInput(options.icon, "--icon");
        std::string error;
        // Decoding serves to prove that the file is a readable PNG and to learn its size. The
        // pixels are dropped and the original bytes are written.
        const auto image =
            pddll::host::decodePng(reinterpret_cast<const unsigned char *>(icon.data()), icon.size(), error);
        if (!image) throw UsageError("--icon '" + options.icon + "' is not a PNG file (" + error + ")");
        if (image->width != 16 || image->height != 16) {
            throw UsageError("--icon '" + options.icon + "' is " + std::to_string(image->width) + "x" +
                             std::to_string(image->height) + "; a driver's icon is 16x16");
        }
    }

    const std::string &dir = options.directory;
    // A path that doesn't exist passes both this test and the next and is created below. An
    // existing file gets its own message here, since the next test looks at folders only.
    if (exists(dir) && !isDirectory(dir)) throw UsageError("'" + dir + "' is a file, not a folder");
    if (isDirectory(dir) && !emptyDirectory(dir)) {
        throw UsageError("'" + dir + "' is not empty: ptzhost new writes into a new or empty folder only");
    }
    // The first change on disk; a new check of the options belongs above this line.
    makeDirectory(dir);
    const std::string base = dir + "/";
    // Only the two templates go through replaced(). The capabilities and the icon are written byte
    // for byte, so a text like @NAME@ in a user's document is left alone. All contents are ready
    // before the first file is opened.
    const std::pair<std::string, std::string> files[] = {
        {"CMakeLists.txt", replaced(kCMakeLists, name, modelList)},
        {name + ".cpp", replaced(kDriverSource, name, modelList)},
        {"capabilities.xml", capabilities},
        {"icon.png", icon},
    };
    for (const auto &[file, content] : files) {
        writeNewFile(base + file, content);
        // Reached only after the file has been written and closed without error, so each path
        // listed here is complete.
        out << "wrote " << base << file << '\n';
    }
    // The commands with this package's own paths where ptzhost runs from one.
    const std::string prefix = installedPrefix();
    // Three cases: an unknown prefix prints a placeholder to fill in, /usr and /usr/local need no
    // option because CMake searches them by itself, and another prefix such as /opt/pddll is
    // spelled out.
    const std::string prefixPath = prefix.empty() ? " -DCMAKE_PREFIX_PATH=<pddll's prefix>"
                                   : prefix == "/usr" || prefix == "/usr/local" ? ""
                                                                                : " -DCMAKE_PREFIX_PATH=" + prefix;
    const std::string toolchain =
        (prefix.empty() ? std::string("<pddll's prefix>") : prefix) + "/share/pddll/cmake/i686-w64-mingw32.cmake";
    out << "Next: cmake -S " << dir << " -B " << base << "build" << prefixPath << " && cmake --build " << base
        << "build && ctest --test-dir " << base << "build\n";
    // A build folder of its own, because one CMake build folder can't serve two toolchains. No
    // prefix path is printed here: the toolchain file finds the package it was installed with.
    out << "The DLL: cmake -S " << dir << " -B " << base << "build-win32 -DCMAKE_TOOLCHAIN_FILE=" << toolchain
        << " && cmake --build " << base << "build-win32 && ctest --test-dir " << base << "build-win32\n";
    return kExitOk;
}

}  // namespace ptzhost
