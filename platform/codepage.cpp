/*
 * Converts between Windows-1252 bytes and Qt text one unit per byte, using kHigh for the
 * 0x80..0x9F block and the identity for every other byte. Encoding searches that same table, so
 * each decoded byte encodes back to itself, and a character outside the code page becomes '?'.
 */
#include "platform/codepage.h"

#include <array>

namespace kes {
namespace {

// 0x80..0x9F of Windows-1252; the undefined bytes keep their own code.
constexpr std::array<char16_t, 32> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

} // namespace

QString fromWindows1252(QByteArrayView bytes) {
    QString out;
    out.resize(bytes.size());
    QChar* d = out.data();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        // For example, byte 0x9F is looked up as kHigh[31], while byte 0xE9 becomes U+00E9
        // directly.
        d[i] = (b >= 0x80 && b <= 0x9F) ? QChar(kHigh[b - 0x80]) : QChar(char16_t(b));
    }
    return out;
}

char toWindows1252Char(QChar c) {
    const char16_t u = c.unicode();
    if (u < 0x80 || (u >= 0xA0 && u <= 0xFF))
        return static_cast<char>(u);
    // A linear scan of the 32 entries, reached only by characters outside the directly mapped
    // ranges.
    for (std::size_t i = 0; i < kHigh.size(); ++i)
        if (kHigh[i] == u)
            return static_cast<char>(0x80 + i);
    return '?';
}

QByteArray toWindows1252(const QString& text) {
    QByteArray out;
    out.resize(text.size());
    for (qsizetype i = 0; i < text.size(); ++i)
        out[i] = toWindows1252Char(text[i]);
    return out;
}

} // namespace kes
