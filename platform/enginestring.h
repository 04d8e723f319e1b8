#pragma once
// Strings at the engine boundary: what goes in is right-trimmed and NUL-terminated, what
// comes back is cut at its first NUL. Fixed-width record fields are filled the same way.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace kes {

// The text without its trailing spaces, followed by one NUL.
QString ToEngineString(const QString& text);

// The part before the first NUL, or the text unchanged when it holds none.
QString FromEngineString(const QString& text);

// The text with trailing spaces removed (spaces only, as the record conventions say).
QString trimRightSpaces(const QString& text);

// A fixed-width field image: ToEngineString of the text in Windows-1252, left-aligned,
// padded with spaces to the width and cut at the width (a text that fills the width has no NUL).
QByteArray fixedField(const QString& text, qsizetype width);
// The same for bytes already in the field's code page (trailing spaces removed, NUL, padding).
QByteArray fixedFieldBytes(QByteArrayView bytes, qsizetype width);

// The text of a fixed-width field image: the bytes before the first NUL, or all of them.
QString fieldText(QByteArrayView field);
// The raw bytes of a field before its first NUL.
QByteArray fieldBytes(QByteArrayView field);

} // namespace kes
