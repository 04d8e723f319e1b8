#include "agent/fieldtext.h"

#include <cstdint>

namespace kes::agent {
namespace {

// The length of the UTF-8 sequence starting at text[at] and its code point; 0 when the bytes
// there are no valid sequence (overlong forms, surrogates and values past U+10FFFF included).
std::size_t decode(std::string_view text, std::size_t at, char32_t& cp) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
    const std::uint8_t lead = b(0);
    std::size_t n = 0;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    if (at + n > text.size()) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

} // namespace

std::string fieldText(std::string_view text, std::size_t maxChars, LineBreaks breaks) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t at = 0; at < text.size() && chars < maxChars;) {
        char32_t cp = 0;
        const std::size_t n = decode(text, at, cp);
        if (n == 0) {
            ++at; // a byte that belongs to no character
            continue;
        }
        const bool lineBreak = cp == U'\r' || cp == U'\n';
        const bool control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
        if (!control || (lineBreak && breaks == LineBreaks::Keep)) {
            out.append(text.substr(at, n));
            ++chars;
        }
        at += n;
    }
    return out;
}

std::size_t charCount(std::string_view utf8) {
    std::size_t n = 0;
    for (const char c : utf8)
        if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++n;
    return n;
}

} // namespace kes::agent
