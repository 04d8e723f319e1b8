#pragma once
// Checksum of the administrator password as the engine stores and compares it.

#include <QByteArrayView>
#include <QString>

#include <cstdint>

namespace kes {

// CRC-16/CCITT-FALSE over the bytes as given: polynomial x^16 + x^12 + x^5 + 1 (0x1021),
// initial value 0xFFFF, bits not reflected on input or output, no final XOR. The check
// value over the ASCII text "123456789" is 0x29B1.
std::uint16_t admin_pw_crc(QByteArrayView data);

// Longest password, in OEM bytes, that takes part in the checksum.
inline constexpr qsizetype kPasswordMaxLength = 50;

// The checksum of a password: the text in Windows-1252, then in the OEM code page
// (CharToOem), cut to kPasswordMaxLength bytes, trailing spaces removed, cut at the first NUL,
// turned into its scan-code image (ToScanCodes) and run through admin_pw_crc. An empty
// password is therefore the checksum of the single byte 0.
std::uint16_t PasswordChecksum(const QString& password);

} // namespace kes
