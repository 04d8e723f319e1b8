#pragma once
// Conversion from the ANSI code page (Windows-1252) to the OEM code page (437, the US DOS
// character set) that the engine uses for keyboard-level data such as password images.
//
// The mapping is fixed and byte for byte, so the result is as long as the input:
//   - 0x00..0x7F are ASCII and stay as they are (control codes included);
//   - a 1252 character that 437 also holds becomes its 437 byte
//     (0xE9 'é' -> 0x82, 0xA3 '£' -> 0x9C, 0xF1 'ñ' -> 0xA4, 0xC4 'Ä' -> 0x8E, 0xA0 no-break
//     space -> 0xFF);
//   - an accented letter that 437 lacks becomes its base letter (0xC0 'À' -> 'A',
//     0xE3 'ã' -> 'a', 0x8A 'Š' -> 'S'), taken from the canonical Unicode decomposition;
//   - everything else (symbols, quotes and dashes, letters without a decomposition such as
//     'Ø', 'Ð', 'Œ', and the five bytes 1252 leaves undefined) becomes '?'.

#include <QByteArray>
#include <QByteArrayView>

namespace kes {

// The 437 image of 1252 bytes, one output byte per input byte.
QByteArray CharToOem(QByteArrayView windows1252);

// The 437 byte of one 1252 byte.
char charToOem(char windows1252);

} // namespace kes
