#include "bytes_text.h"

namespace pddll::host {

std::string hexPairs(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (unsigned char byte : bytes) {
        if (!text.empty()) text += ' ';
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

std::string printable(std::string_view bytes) {
    std::string text(bytes);
    for (char &c : text) {
        if (c < 0x20 || c > 0x7E) c = '.';
    }
    return text;
}

}  // namespace pddll::host
