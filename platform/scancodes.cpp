/*
 * Builds, at compile time, a 128-entry table from character code to packed key code (scan code in
 * the low word, shift state in the high word). OemKeyScan indexes that table, and ToScanCodes uses
 * it to produce a length-prefixed byte image.
 */
#include "platform/scancodes.h"

#include <array>

namespace kes {
namespace {

struct Key {
    char plain;
    char shifted;
    std::uint8_t scan;
};

// The printing keys of a US keyboard with their set-1 scan codes.
constexpr Key kKeys[] = {
    {'`', '~', 0x29},  {'1', '!', 0x02},  {'2', '@', 0x03}, {'3', '#', 0x04}, {'4', '$', 0x05},
    {'5', '%', 0x06},  {'6', '^', 0x07},  {'7', '&', 0x08}, {'8', '*', 0x09}, {'9', '(', 0x0A},
    {'0', ')', 0x0B},  {'-', '_', 0x0C},  {'=', '+', 0x0D}, {'q', 'Q', 0x10}, {'w', 'W', 0x11},
    {'e', 'E', 0x12},  {'r', 'R', 0x13},  {'t', 'T', 0x14}, {'y', 'Y', 0x15}, {'u', 'U', 0x16},
    {'i', 'I', 0x17},  {'o', 'O', 0x18},  {'p', 'P', 0x19}, {'[', '{', 0x1A}, {']', '}', 0x1B},
    {'a', 'A', 0x1E},  {'s', 'S', 0x1F},  {'d', 'D', 0x20}, {'f', 'F', 0x21}, {'g', 'G', 0x22},
    {'h', 'H', 0x23},  {'j', 'J', 0x24},  {'k', 'K', 0x25}, {'l', 'L', 0x26}, {';', ':', 0x27},
    {'\'', '"', 0x28}, {'\\', '|', 0x2B}, {'z', 'Z', 0x2C}, {'x', 'X', 0x2D}, {'c', 'C', 0x2E},
    {'v', 'V', 0x2F},  {'b', 'B', 0x30},  {'n', 'N', 0x31}, {'m', 'M', 0x32}, {',', '<', 0x33},
    {'.', '>', 0x34},  {'/', '?', 0x35}};

// Every entry starts as kNoKey. Each key's unshifted character gets its bare scan code, and its
// shifted character gets the same code ORed with kShiftState. Space and the three control keys are
// set afterwards.
constexpr std::array<std::uint32_t, 128> makeTable() {
    std::array<std::uint32_t, 128> t{};
    for (auto& v : t)
        v = kNoKey;
    for (const Key& k : kKeys) {
        t[static_cast<unsigned char>(k.plain)] = k.scan;
        t[static_cast<unsigned char>(k.shifted)] = kShiftState | k.scan;
    }
    t[' '] = 0x39;
    t['\b'] = 0x0E;
    t['\t'] = 0x0F;
    t['\r'] = 0x1C;
    return t;
}

constexpr std::array<std::uint32_t, 128> kScanTable = makeTable();

} // namespace

std::uint32_t OemKeyScan(std::uint16_t oemChar) {
    // Codes of 128 and above, including every 437 byte from 0x80, have no key.
    return oemChar < kScanTable.size() ? kScanTable[oemChar] : kNoKey;
}

QByteArray ToScanCodes(QByteArrayView text) {
    if (text.isEmpty()) return QByteArray(1, '\0');
    QByteArray out;
    out.reserve(text.size() + 1);
    // The length byte is the length modulo 256, so a 256-character text starts with 0, just like
    // an empty text.
    out.append(static_cast<char>(text.size() & 0xFF));
    for (const char c : text)
        out.append(static_cast<char>(OemKeyScan(static_cast<unsigned char>(c)) & 0xFF));
    return out;
}

} // namespace kes
