/*
 * Converts text between Qt strings and the engine's NUL-terminated and fixed-width Windows-1252
 * fields. Values going in lose their trailing spaces and gain a NUL, and values coming back are
 * cut at their first NUL.
 */
#include "platform/enginestring.h"

#include "platform/codepage.h"

#include <algorithm>

namespace kes {

QString trimRightSpaces(const QString& text) {
    qsizetype n = text.size();
    while (n > 0 && text[n - 1] == u' ')
        --n;
    return text.left(n);
}

QString ToEngineString(const QString& text) {
    return trimRightSpaces(text) + QChar(u'\0');
}

QString FromEngineString(const QString& text) {
    const qsizetype nul = text.indexOf(QChar(u'\0'));
    return nul < 0 ? text : text.left(nul);
}

QByteArray fixedFieldBytes(QByteArrayView bytes, qsizetype width) {
    qsizetype n = bytes.size();
    while (n > 0 && bytes[n - 1] == ' ')
        --n;
    // For example, "AB  " at width 5 becomes A, B, NUL, space, space; "ABCDEF" at width 5 is cut
    // to "ABCDE" with no NUL.
    QByteArray out(width, ' ');
    const qsizetype copy = std::min(n, width);
    std::copy_n(bytes.data(), copy, out.data());
    if (copy < width)
        out[copy] = '\0';
    return out;
}

QByteArray fixedField(const QString& text, qsizetype width) {
    return fixedFieldBytes(toWindows1252(text), width);
}

QByteArray fieldBytes(QByteArrayView field) {
    const qsizetype nul = field.indexOf('\0');
    return (nul < 0 ? field : field.first(nul)).toByteArray();
}

QString fieldText(QByteArrayView field) {
    const qsizetype nul = field.indexOf('\0');
    return fromWindows1252(nul < 0 ? field : field.first(nul));
}

} // namespace kes
