// The one check of text that JSON, XML and the state file all carry as it is.
#include "text/sound_text.h"

#include <cstdint>

namespace pddll::host {

size_t soundCharacterAt(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > text.size()) return 0;
    uint32_t code = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < shortest[length] || code > 0x10FFFF) return 0;     // overlong, or beyond Unicode
    if (code >= 0xD800 && code <= 0xDFFF) return 0;               // a surrogate
    if (code == 0xFFFE || code == 0xFFFF) return 0;               // not XML characters
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) return 0;  // controls, tab and line ends too
    return length;
}

bool isSoundText(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const size_t length = soundCharacterAt(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

}  // namespace pddll::host
