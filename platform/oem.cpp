/*
 * Maps Windows-1252 bytes to code page 437 bytes through a 256-entry table that is built once and
 * shared by both public functions. Each byte from 0x80 up is decoded to Unicode and looked up in
 * the upper half of 437. When it is not there, its canonical decomposition is followed down to a
 * base letter, which is tried as ASCII and then in the 437 upper half. Anything still unmatched
 * becomes '?'.
 */
#include "platform/oem.h"

#include "platform/codepage.h"

#include <QChar>
#include <QString>

#include <array>

namespace kes {
namespace {

// Unicode characters of code page 437 bytes 0x80..0xFF.
constexpr std::array<char16_t, 128> kCp437High = {
    // 0x80
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5,
    // 0x90
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192,
    // 0xA0
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD,
    0x00BC, 0x00A1, 0x00AB, 0x00BB,
    // 0xB0
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510,
    // 0xC0
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566,
    0x2560, 0x2550, 0x256C, 0x2567,
    // 0xD0
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588,
    0x2584, 0x258C, 0x2590, 0x2580,
    // 0xE0
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229,
    // 0xF0
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A,
    0x207F, 0x00B2, 0x25A0, 0x00A0};

// The 437 byte holding a character, or 0 when 437 has none above 0x7F for it.
unsigned char cp437High(char16_t u) {
    // Linear search over the 128 entries; index i stands for byte 0x80 + i. Any byte found is at
    // least 0x80, so 0 can serve as the "not found" result.
    for (std::size_t i = 0; i < kCp437High.size(); ++i)
        if (kCp437High[i] == u) return static_cast<unsigned char>(0x80 + i);
    return 0;
}

// The letter left when every accent is taken off, following canonical decompositions.
QChar baseLetter(QChar c) {
    // Loops because a decomposition's first character may itself decompose; it stops at a
    // character with no canonical decomposition. The isEmpty check keeps front() off an empty
    // string.
    while (c.decompositionTag() == QChar::Canonical) {
        const QString d = c.decomposition();
        if (d.isEmpty()) break;
        c = d.front();
    }
    return c;
}

// The 437 byte for one 1252 byte: ASCII passes through, then a direct 437 match is tried, then the
// base letter, and '?' comes last.
unsigned char mapByte(unsigned char b) {
    if (b < 0x80) return b;
    const char ansi = static_cast<char>(b);
    const QChar u = fromWindows1252(QByteArrayView(&ansi, 1)).front();
    if (const unsigned char direct = cp437High(u.unicode())) return direct;
    const QChar base = baseLetter(u);
    // base != u rejects characters that have no decomposition, and isLetter rejects decompositions
    // that do not start with a letter, so those fall through to '?'.
    if (base != u && base.isLetter()) {
        if (base.unicode() < 0x80) return static_cast<unsigned char>(base.unicode());
        if (const unsigned char viaBase = cp437High(base.unicode())) return viaBase;
    }
    return '?';
}

// A function-local static, so the 256 mapByte calls run once, on first use, and C++ makes that
// initialisation thread-safe.
const std::array<unsigned char, 256>& oemTable() {
    static const std::array<unsigned char, 256> table = [] {
        std::array<unsigned char, 256> t{};
        for (int b = 0; b < 256; ++b)
            t[b] = mapByte(static_cast<unsigned char>(b));
        return t;
    }();
    return table;
}

} // namespace

char charToOem(char windows1252) {
    return static_cast<char>(oemTable()[static_cast<unsigned char>(windows1252)]);
}

QByteArray CharToOem(QByteArrayView windows1252) {
    const auto& table = oemTable();
    // Uninitialized is fine here because the loop writes every byte, so the output length always
    // equals the input length.
    QByteArray out(windows1252.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < windows1252.size(); ++i)
        out[i] = static_cast<char>(table[static_cast<unsigned char>(windows1252[i])]);
    return out;
}

} // namespace kes
