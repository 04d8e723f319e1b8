/*
 * Checks the conversion of Windows-1252 bytes to code page 437. ASCII, control codes included,
 * passes unchanged. A character held by both code pages moves to its 437 position, an accented
 * letter that 437 lacks becomes its base letter, and anything else becomes '?'. charToOem converts
 * one character and CharToOem a whole byte run; both are checked against the same table.
 */
#include "platform/oem.h"

#include <gtest/gtest.h>

#include <map>

namespace kes {
namespace {

struct OemCase {
    unsigned char ansi;
    unsigned char oem;
    const char* what;
};

TEST(CharToOem, MapsEachByteByTheRuleThatAppliesToIt) {
    const OemCase cases[] = {
        // ASCII, control codes included, stays as it is.
        {0x00, 0x00, "NUL"},
        {0x09, 0x09, "tab"},
        {'A', 'A', "A"},
        {'~', '~', "tilde"},
        {0x7F, 0x7F, "DEL"},
        // Characters both code pages hold.
        {0xE9, 0x82, "e acute"},
        {0xA3, 0x9C, "pound"},
        {0xF1, 0xA4, "n tilde"},
        {0xC4, 0x8E, "A diaeresis"},
        {0xC7, 0x80, "C cedilla"},
        {0xFF, 0x98, "y diaeresis"},
        {0xDF, 0xE1, "sharp s"},
        {0xB5, 0xE6, "micro"},
        {0x83, 0x9F, "f hook (1252 high block)"},
        {0xB0, 0xF8, "degree"},
        {0xA0, 0xFF, "no-break space"},
        {0xBF, 0xA8, "inverted question mark"},
        // Accented letters 437 lacks: the base letter.
        {0xC0, 'A', "A grave"},
        {0xE3, 'a', "a tilde"},
        {0xD5, 'O', "O tilde"},
        {0xFD, 'y', "y acute"},
        {0x8A, 'S', "S caron (1252 high block)"},
        {0x9E, 'z', "z caron (1252 high block)"},
        {0x9F, 'Y', "Y diaeresis, whose lower case 437 holds"},
        // Neither held nor an accented letter.
        {0x80, '?', "euro"},
        {0x99, '?', "trade mark"},
        {0x93, '?', "left double quote"},
        {0xD8, '?', "O stroke"},
        {0xD0, '?', "eth"},
        {0x8C, '?', "OE ligature"},
        {0xBE, '?', "three quarters"},
        {0x81, '?', "undefined in 1252"},
        {0x8D, '?', "undefined in 1252"},
    };
    for (const OemCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each byte goes through both functions, so the single-character form and the run form
        // must agree.
        EXPECT_EQ(static_cast<unsigned char>(charToOem(static_cast<char>(c.ansi))), c.oem);
        const char in = static_cast<char>(c.ansi);
        const QByteArray out = CharToOem(QByteArrayView(&in, 1));
        ASSERT_EQ(out.size(), 1);
        EXPECT_EQ(static_cast<unsigned char>(out[0]), c.oem);
    }
}

TEST(CharToOem, ConvertsEveryByteOfATextInPlace) {
    // Nine bytes, with a NUL in the middle: the output keeps the length, and the NUL passes
    // through unchanged.
    const QByteArray in("Caf\xE9 \xC0 \x80\0x", 9);
    EXPECT_EQ(CharToOem(in).toHex(' ').toStdString(),
              QByteArray("Caf\x82 A ?\0x", 9).toHex(' ').toStdString());
    // An empty view gives an empty result.
    EXPECT_TRUE(CharToOem(QByteArrayView()).isEmpty());
}

// A slip in the hand-written 437 table shows up as two 1252 characters sharing one 437 byte.
TEST(CharToOem, NoTwoCharactersShareAHighOemByte) {
    // Records, for each high 437 byte, the first 1252 byte that produced it.
    std::map<unsigned char, int> firstSource;
    for (int b = 0x80; b <= 0xFF; ++b) {
        const auto oem = static_cast<unsigned char>(charToOem(static_cast<char>(b)));
        // Results below 0x80 are base letters or '?', which many bytes share by design, so only
        // high results must be unique.
        if (oem < 0x80) continue;
        const auto [it, inserted] = firstSource.emplace(oem, b);
        EXPECT_TRUE(inserted) << std::hex << "1252 bytes 0x" << it->second << " and 0x" << b
                              << " both map to 0x" << int(oem);
    }
}

} // namespace
} // namespace kes
