// The expectations and texts the check bodies share.
#include "checks/check_support.h"

#include "text/bytes_text.h"

#include <algorithm>
#include <cstdio>

namespace pddll::host::checks {

using pddll::host::CallbackKind;
using pddll::host::hexWord;

std::string plural(size_t n, const std::string &word) {
    const auto endsWith = [&](const char *tail) {
        const size_t length = std::char_traits<char>::length(tail);
        return word.size() >= length && word.compare(word.size() - length, length, tail) == 0;
    };
    const char *ending = n == 1 ? "" : endsWith("s") || endsWith("ch") || endsWith("sh") || endsWith("x") ? "es" : "s";
    return std::to_string(n) + " " + word + ending;
}

const char *kindName(CallbackKind kind) { return kind == CallbackKind::sendData ? "sendData" : "setParameter"; }

void addOnce(std::vector<std::string> &items, const std::string &item) {
    if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
}

std::string textProblem(const pddll::host::TextRead &text, size_t bound, bool markup) {
    if (!text.readable) return "is not readable memory at " + hexWord(text.address);
    if (!text.terminated) return "has no zero byte within " + std::to_string(bound) + " bytes";
    for (unsigned char c : text.text) {
        const bool space = markup && (c == '\t' || c == '\n' || c == '\r');
        if ((c < 0x20 && !space) || c > 0x7E) {
            char byte[8];
            std::snprintf(byte, sizeof byte, "0x%02X", c);
            return std::string("holds the byte ") + byte + ", not printable ASCII";
        }
    }
    return "";
}

void expectOwn(const Callbacks &callbacks, const std::string &call, uint64_t hostContext, int sink) {
    for (const auto &event : callbacks) {
        const std::string what = std::string(kindName(event.kind)) + " during " + call;
        if (!event.onCallingThread) throw Failure{what + " came on another thread"};
        if (event.context != hostContext) {
            throw Failure{what + " carried context " + hexWord(event.context) + ", not " + hexWord(hostContext)};
        }
        if (event.sink != sink) throw Failure{what + " went to another instance's callback"};
        if (event.kind == CallbackKind::sendData) {
            if (event.count < 0 || event.count > pddll::host::kMaxCallbackBytes) {
                throw Failure{what + " has count " + std::to_string(event.count)};
            }
            if (event.bytesAddress == 0) throw Failure{what + " has a null address"};
            if (!event.bytesReadable) {
                throw Failure{what + " has count " + std::to_string(event.count) + " but not that many readable bytes at " +
                              hexWord(event.bytesAddress)};
            }
        } else {
            if (event.name.address == 0) throw Failure{what + " was given a null name"};
            if (!event.nameIsHosts) {
                // A host may look its parameter up by the address it passed.
                throw Failure{what + " was given the name at " + hexWord(event.name.address) +
                              ", not the host's own name text: pass back the name pointer pddll_handleEvent received"};
            }
            if (event.value.address == 0) throw Failure{what + " was given a null value"};
            if (const std::string problem = textProblem(event.value, pddll::host::kMaxNameBytes, false);
                !problem.empty()) {
                throw Failure{what + ": its value " + problem};
            }
        }
    }
}

void expectNoCallback(const pddll::host::CallResult &result, const std::string &call) {
    if (!result.callbacks.empty()) {
        throw Failure{call + " made " + plural(result.callbacks.size(), "callback") + "; expected none"};
    }
}

uint64_t open(pddll::host::DriverSession &driver, uint64_t hostContext, int sink) {
    const pddll::host::CallResult opened = driver.init(hostContext, 0, 0, sink);
    if (opened.value == 0) throw Failure{"pddll_init returned a null handle"};
    expectOwn(opened.callbacks, "pddll_init", hostContext, sink);
    return static_cast<uint64_t>(opened.value);
}

std::string callText(const char *name, const std::string &arguments) {
    return std::string(name) + "(handle, " + arguments + ")";
}

pddll::host::Capabilities readChecked(pddll::host::DriverSession &driver) {
    const pddll::host::TextRead document = driver.capabilities();
    if (document.address == 0) throw Failure{"the capabilities document is a null address"};
    if (const std::string problem = textProblem(document, pddll::host::kMaxDocumentBytes, true); !problem.empty()) {
        throw Failure{"the capabilities document " + problem};
    }
    pddll::host::Capabilities caps = pddll::host::readCapabilities(document.text);
    if (!caps.problems.empty()) {
        std::string reason = caps.problems.front();
        if (caps.problems.size() > 1) reason += " (and " + std::to_string(caps.problems.size() - 1) + " more)";
        throw Failure{reason};
    }
    return caps;
}

std::string foldedRanges(std::vector<int64_t> numbers) {
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    std::string text;
    for (size_t start = 0; start < numbers.size();) {
        size_t end = start;
        while (end + 1 < numbers.size() && numbers[end + 1] == numbers[end] + 1) ++end;
        text += (text.empty() ? "" : ", ") + std::to_string(numbers[start]);
        if (end > start) text += "-" + std::to_string(numbers[end]);
        start = end + 1;
    }
    return text;
}

}  // namespace pddll::host::checks
