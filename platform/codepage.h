#pragma once
// Single-byte code pages of the records and files the console exchanges.
//
// Windows-1252 is the code page of every text field in the engine's records and of the
// settings files. Decoding maps every byte to one character (the five bytes 1252 leaves
// undefined decode to the C1 control of the same code, as the platform it comes from does),
// so a decode followed by an encode gives the bytes back unchanged. Encoding maps a
// character that 1252 cannot hold to '?'.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace kes {

QString fromWindows1252(QByteArrayView bytes);
QByteArray toWindows1252(const QString& text);

// The 1252 byte of one character, or '?' when 1252 cannot hold it.
char toWindows1252Char(QChar c);

} // namespace kes
