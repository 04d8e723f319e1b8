#pragma once
// Keyboard scan codes of OEM (code page 437) characters on a US keyboard, scan-code set 1.
//
// OemKeyScan gives, for one character, the key that types it: the low word is the scan
// code, the high word the shift state (bit 0: Shift held). Covered are the letters (the
// lower-case letter unshifted, the capital with Shift, both on the letter's key), the
// digits, the space bar (0x39), the US punctuation keys in both shift states
// (` - = [ ] \ ; ' , . / and ~ ! @ # $ % ^ & * ( ) _ + { } | : " < > ?), and three control
// codes that have a key of their own: backspace 0x08 (0x0E), tab 0x09 (0x0F) and carriage
// return 0x0D (Enter, 0x1C). Every other character (the other control codes, DEL, all of
// 0x80..0xFF and anything above 0xFF) has no key and gives 0xFFFFFFFF.

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>

namespace kes {

inline constexpr std::uint32_t kNoKey = 0xFFFFFFFFu;
inline constexpr std::uint32_t kShiftState = 0x00010000u;

std::uint32_t OemKeyScan(std::uint16_t oemChar);

// The scan-code image of a text: for an empty text the single byte 0; otherwise one byte
// with the length of the text followed by, for each character in order, the low byte of
// the scan code OemKeyScan gives it (0xFF for a character without a key). All bytes are
// raw binary values: a scan code may well be 0x20 ('d') or 0x00, so the image must never be
// trimmed or cut as text. The length byte holds the length modulo 256; callers keep texts
// far shorter than that.
QByteArray ToScanCodes(QByteArrayView text);

} // namespace kes
