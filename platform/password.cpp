/*
 * Computes the administrator password checksum: a bitwise CRC loop, and PasswordChecksum, which
 * normalises the password through the code-page and scan-code conversions before running that CRC.
 */
#include "platform/password.h"

#include "platform/codepage.h"
#include "platform/oem.h"
#include "platform/scancodes.h"

namespace kes {

std::uint16_t admin_pw_crc(QByteArrayView data) {
    std::uint16_t crc = 0xFFFF;
    for (const char c : data) {
        // Each byte is XORed into the high byte and shifted out most significant bit first.
        crc ^= static_cast<std::uint16_t>(static_cast<unsigned char>(c) << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<std::uint16_t>(crc << 1);
    }
    return crc;
}

std::uint16_t PasswordChecksum(const QString& password) {
    QByteArray oem = CharToOem(toWindows1252(password));
    oem.truncate(kPasswordMaxLength);
    qsizetype n = oem.size();
    // Spaces are removed before the cut at the first NUL, so OEM bytes 'a','b',' ',NUL keep their
    // space and give "ab ".
    while (n > 0 && oem[n - 1] == ' ')
        --n;
    oem.truncate(n);
    const qsizetype nul = oem.indexOf('\0');
    if (nul >= 0) oem.truncate(nul);
    return admin_pw_crc(ToScanCodes(oem));
}

} // namespace kes
