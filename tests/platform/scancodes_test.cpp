/*
 * Pins the mapping from characters to US keyboard keys. OemKeyScan returns a key's scan code in
 * the low 16 bits and its shift state in bit 16, or kNoKey when no key types the character.
 * ToScanCodes turns bytes into a count byte followed by one scan-code byte per character, with
 * 0xFF where no key exists and the shift state dropped. The tests cover fixed cases, the upper and
 * lower case letter pairs, and a one-to-one check over printable ASCII.
 */
#include "platform/scancodes.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace kes {
namespace {

// One expected OemKeyScan result. 'A' expects 0x1001E: the 'a' key 0x1E with 1 in bit 16 for
// Shift.
struct KeyCase {
    std::uint16_t ch;
    std::uint32_t expected;
};

TEST(OemKeyScan, GivesScanCodeAndShiftStateOfTheKey) {
    const KeyCase cases[] = {
        {'a', 0x1E},
        {'A', 0x1001E},
        {'q', 0x10},
        {'Z', 0x1002C},
        {'m', 0x32},
        {'1', 0x02},
        {'0', 0x0B},
        {'!', 0x10002},
        {'@', 0x10003},
        {'#', 0x10004},
        {'$', 0x10005},
        {'%', 0x10006},
        {'^', 0x10007},
        {'&', 0x10008},
        {'*', 0x10009},
        {'(', 0x1000A},
        {')', 0x1000B},
        {'-', 0x0C},
        {'_', 0x1000C},
        {'=', 0x0D},
        {'+', 0x1000D},
        {'[', 0x1A},
        {'{', 0x1001A},
        {']', 0x1B},
        {'}', 0x1001B},
        {'\\', 0x2B},
        {'|', 0x1002B},
        {';', 0x27},
        {':', 0x10027},
        {'\'', 0x28},
        {'"', 0x10028},
        {'`', 0x29},
        {'~', 0x10029},
        {',', 0x33},
        {'<', 0x10033},
        {'.', 0x34},
        {'>', 0x10034},
        {'/', 0x35},
        {'?', 0x10035},
        {' ', 0x39},
        {'\b', 0x0E},
        {'\t', 0x0F},
        {'\r', 0x1C},
        // No key types these.
        {0x00, kNoKey},
        {0x01, kNoKey},
        {'\n', kNoKey},
        {0x1B, kNoKey},
        {0x7F, kNoKey},
        {0x82, kNoKey},
        {0xFF, kNoKey},
        {0x100, kNoKey},
        {0x161, kNoKey},
        {0xFFFF, kNoKey},
    };
    // SCOPED_TRACE prints the character in hex, so a failure names the character even when it is a
    // control or non-ASCII code.
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "character 0x" << std::hex << c.ch);
        EXPECT_EQ(OemKeyScan(c.ch), c.expected);
    }
}

TEST(OemKeyScan, LetterCasesShareTheirKeyAndDifferInShiftOnly) {
    // Each letter and its capital must share one scan code and differ only in bit 16.
    for (char lower = 'a'; lower <= 'z'; ++lower) {
        SCOPED_TRACE(lower);
        const std::uint32_t plain = OemKeyScan(static_cast<std::uint16_t>(lower));
        const std::uint32_t shifted = OemKeyScan(static_cast<std::uint16_t>(lower - 'a' + 'A'));
        // ASSERT stops this letter at kNoKey, so the shift and mask checks below never compare an
        // unmapped result.
        ASSERT_NE(plain, kNoKey);
        EXPECT_EQ(plain >> 16, 0u);
        EXPECT_EQ(shifted >> 16, 1u);
        EXPECT_EQ(plain & 0xFFFF, shifted & 0xFFFF);
    }
}

// Every printable ASCII character has a key of its own on a US keyboard, and no key state
// types two of them.
TEST(OemKeyScan, PrintableAsciiMapsOneToOneOntoKeyStates) {
    std::set<std::uint32_t> seen;
    // 0x20 to 0x7E is 95 characters. Each must map into scan codes 1 to 0x39, and the set catches
    // any two characters that would share a key state.
    for (std::uint16_t c = 0x20; c <= 0x7E; ++c) {
        SCOPED_TRACE(static_cast<char>(c));
        const std::uint32_t key = OemKeyScan(c);
        ASSERT_NE(key, kNoKey);
        // The low 16 bits alone are range-checked; bit 16 may be set for shifted characters.
        EXPECT_GT(key & 0xFFFF, 0u);
        EXPECT_LE(key & 0xFFFF, 0x39u);
        EXPECT_TRUE(seen.insert(key).second) << "key state shared: 0x" << std::hex << key;
    }
}

TEST(ToScanCodes, IsLengthThenOneScanCodeBytePerCharacter) {
    // The first byte is the character count. "AB" and "ab" give the same bytes because the shift
    // state is not kept. A character without a key becomes 0xFF, so "a\x01" gives 02 1E FF.
    const std::pair<QByteArray, QByteArray> cases[] = {
        {QByteArray(), QByteArray(1, '\0')},
        {"AB", QByteArray("\x02\x1E\x30", 3)},
        {"ab", QByteArray("\x02\x1E\x30", 3)},
        // 'd' has scan code 0x20: a raw byte that must stay, also at the end.
        {"d d", QByteArray("\x03\x20\x39\x20", 4)},
        {"?/", QByteArray("\x02\x35\x35", 3)},
        {QByteArray("a\x01", 2), QByteArray("\x02\x1E\xFF", 3)},
        {QByteArray("\x82", 1), QByteArray("\x01\xFF", 2)},
        {QByteArray("\0", 1), QByteArray("\x01\xFF", 2)},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text.toHex(' ').toStdString());
        // Both sides are compared as spaced hex text, so a failure prints readable bytes.
        EXPECT_EQ(ToScanCodes(text).toHex(' ').toStdString(), expected.toHex(' ').toStdString());
    }
}

} // namespace
} // namespace kes
