/*
 * Reads and edits INI-style settings files held in Windows-1252. lineAt classifies one line at a
 * time, and find walks the lines to the first matching section and key, both compared
 * case-insensitively. readString and readInt read the whole file and return the value with one
 * pair of surrounding quotes removed. writeIniString edits a byte buffer by replacing a value,
 * appending to a section or adding a new section, and IniFile::writeString commits the result
 * through QSaveFile. ReadSectionValue is a separate, looser line scan that matches names as
 * substrings.
 */
#include "platform/ini.h"

#include "platform/codepage.h"

#include <QByteArray>
#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

namespace kes {
namespace {

// LF is not in this set because lines are already cut at it.
bool isBlank(QChar c) {
    const char16_t u = c.unicode();
    return u == u' ' || u == u'\t' || u == u'\r' || u == u'\v' || u == u'\f';
}

// A range [begin, end) of character positions. Windows-1252 has one character per byte, so
// positions in the decoded text are also byte offsets in the file.
struct Span {
    qsizetype begin = 0;
    qsizetype end = 0;

    bool isEmpty() const { return begin == end; }
};

Span trimmed(QStringView text, qsizetype begin, qsizetype end) {
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return {begin, end};
}

QStringView slice(QStringView text, Span span) {
    return text.sliced(span.begin, span.end - span.begin);
}

bool sameName(QStringView a, QStringView b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

enum class Kind { Blank, Comment, Header, Entry, Other };

struct Line {
    qsizetype begin = 0; // first character
    qsizetype end = 0;   // end of the content, before CR LF
    qsizetype next = 0;  // first character of the following line
    // False only for a last line with no LF after it; the writers use this to know whether a
    // terminator must be added first.
    bool terminated = false;
    Kind kind = Kind::Blank;
    Span name;            // section name of a header, key of an entry
    Span value;           // trimmed value of an entry, quotes included
    qsizetype equals = 0; // position of the '=' of an entry
};

Line lineAt(QStringView text, qsizetype pos) {
    Line line;
    line.begin = pos;
    const qsizetype lf = text.indexOf(u'\n', pos);
    line.terminated = lf >= 0;
    line.end = line.terminated ? lf : text.size();
    line.next = line.terminated ? lf + 1 : text.size();
    // A CR before the LF is kept out of the content, so CRLF and LF files parse alike; a lone CR
    // elsewhere stays part of the line.
    if (line.end > line.begin && text[line.end - 1] == u'\r') --line.end;

    const Span content = trimmed(text, line.begin, line.end);
    if (content.isEmpty()) {
        line.kind = Kind::Blank;
    } else if (text[content.begin] == u';') {
        line.kind = Kind::Comment;
    } else if (text[content.begin] == u'[') {
        line.kind = Kind::Header;
        const qsizetype open = content.begin + 1;
        // A header without ']' takes its name up to the end of the content, and text after ']' is
        // ignored; for example, "[ Net ] x" gives the name "Net".
        const qsizetype close = slice(text, {open, content.end}).indexOf(u']');
        line.name = trimmed(text, open, close < 0 ? content.end : open + close);
    } else {
        // Only the first '=' splits the line, so a value may hold more '=' signs; content without
        // any '=' is Other, neither key nor header.
        const qsizetype eq = slice(text, content).indexOf(u'=');
        if (eq < 0) {
            line.kind = Kind::Other;
        } else {
            line.kind = Kind::Entry;
            line.equals = content.begin + eq;
            line.name = trimmed(text, content.begin, line.equals);
            line.value = trimmed(text, line.equals + 1, content.end);
        }
    }
    return line;
}

struct Lookup {
    bool sectionFound = false;
    Line lastInSection; // last non-blank line of the section (its header at least)
    std::optional<Line> entry;
};

// Finds the first section of the name and the first entry of the key in it.
Lookup find(QStringView text, QStringView section, QStringView key) {
    Lookup result;
    for (qsizetype pos = 0; pos < text.size();) {
        const Line line = lineAt(text, pos);
        pos = line.next;
        if (line.kind == Kind::Header) {
            // Only the first section of the name is searched; the next header ends it, even one
            // that repeats the name.
            if (result.sectionFound) break;
            if (sameName(slice(text, line.name), section)) {
                result.sectionFound = true;
                result.lastInSection = line;
            }
            continue;
        }
        if (!result.sectionFound) continue;
        // An empty key never matches, so such a lookup only reports whether the section exists and
        // where its last line is.
        if (line.kind == Kind::Entry && !key.isEmpty() && sameName(slice(text, line.name), key)) {
            result.entry = line;
            break;
        }
        // Blank lines are not counted, so a new entry goes right after the last real line and
        // blank lines before the next section stay after it.
        if (line.kind != Kind::Blank) result.lastInSection = line;
    }
    return result;
}

std::optional<QByteArray> readAllBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
}

std::optional<QString> lookupValue(const QString& path, const QString& section,
                                   const QString& key) {
    const std::optional<QByteArray> bytes = readAllBytes(path);
    if (!bytes) return std::nullopt;
    const QString text = fromWindows1252(*bytes);
    // The names asked for are trimmed of blanks, just as the names read from the file are.
    const QStringView sectionName = slice(section, trimmed(section, 0, section.size()));
    const QStringView keyName = slice(key, trimmed(key, 0, key.size()));
    const Lookup found = find(text, sectionName, keyName);
    if (!found.entry) return std::nullopt;
    Span value = found.entry->value;
    // One pair of double quotes around the whole value is removed; for example, key="a b" reads as
    // a b, while a single quote is kept.
    if (value.end - value.begin >= 2 && text[value.begin] == u'"' && text[value.end - 1] == u'"')
        value = {value.begin + 1, value.end - 1};
    return slice(text, value).toString();
}

// True when the round trip gives back the same text, that is, no character was replaced by '?'.
bool fitsWindows1252(const QString& text) {
    return fromWindows1252(toWindows1252(text)) == text;
}

bool hasLineBreak(const QString& text) {
    return text.contains(u'\n') || text.contains(u'\r');
}

bool isWritableName(const QString& section, const QString& key) {
    // Keys like these would read back as a comment, a header or a key cut at '=', so they are
    // refused.
    if (key.isEmpty() || key.contains(u'=') || key.front() == u';' || key.front() == u'[')
        return false;
    // A ']' would end the header early when the file is read back.
    if (section.contains(u']')) return false;
    return !hasLineBreak(section) && !hasLineBreak(key) && fitsWindows1252(section) &&
           fitsWindows1252(key);
}

QByteArray lineEndingOf(const QByteArray& bytes) {
    const qsizetype lf = bytes.indexOf('\n');
    // The first line ending decides the style: CRLF when the first LF has a CR before it,
    // otherwise LF, which is also used for a file with no LF at all.
    return (lf > 0 && bytes[lf - 1] == '\r') ? QByteArrayLiteral("\r\n") : QByteArrayLiteral("\n");
}

// The bytes that end a last line left unterminated (a CR already there only needs its LF).
QByteArray terminatorFor(const QByteArray& bytes, const QByteArray& eol) {
    // For example, a file ending "a=1\r" in CRLF style needs only "\n".
    return (bytes.endsWith('\r') && eol == "\r\n") ? QByteArrayLiteral("\n") : eol;
}

// Whether the last line of a text that ends in LF holds more than blanks.
bool lastLineHasContent(QStringView text) {
    // The scan starts after the LF that comes before the final one; for example, "[A]\nx=1\n"
    // checks "x=1" and gives true, while "[A]\n\n" gives false.
    if (text.size() < 2) return false;
    const qsizetype start = text.lastIndexOf(u'\n', text.size() - 2) + 1;
    return !trimmed(text, start, text.size() - 1).isEmpty();
}

} // namespace

IniFile::IniFile(QString path) : m_path(std::move(path)) {}

QString IniFile::path() const {
    return m_path;
}

QString IniFile::readString(const QString& section, const QString& key,
                            const QString& defaultValue) const {
    return lookupValue(m_path, section, key).value_or(defaultValue);
}

int IniFile::readInt(const QString& section, const QString& key, int defaultValue) const {
    const std::optional<QString> value = lookupValue(m_path, section, key);
    return value ? profileInt(*value, defaultValue) : defaultValue;
}

bool IniFile::writeString(const QString& section, const QString& key, const QString& value) {
    QByteArray bytes;
    // A missing file starts as an empty buffer, so writing creates it; a file that exists but
    // cannot be read fails with nothing written.
    if (QFile::exists(m_path)) {
        std::optional<QByteArray> read = readAllBytes(m_path);
        if (!read) return false;
        bytes = std::move(*read);
    }
    if (!writeIniString(bytes, section, key, value)) return false;

    // QSaveFile writes a temporary file and replaces the target only on commit, so a failed write
    // leaves the old file in place.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool writeIniString(QByteArray& bytes, const QString& section, const QString& key,
                    const QString& value) {
    const QString sectionName = slice(section, trimmed(section, 0, section.size())).toString();
    const QString keyName = slice(key, trimmed(key, 0, key.size())).toString();
    if (!isWritableName(sectionName, keyName) || hasLineBreak(value)) return false;

    // original aliases bytes, so out is built separately and moved into bytes only at the end,
    // after original has been fully read.
    const QByteArray& original = bytes;
    const QString text = fromWindows1252(original);
    const QByteArray eol = lineEndingOf(original);
    const QByteArray entry = toWindows1252(keyName) + '=' + toWindows1252(value);
    const Lookup found = find(text, sectionName, keyName);

    QByteArray out;
    if (found.entry) {
        const Line& line = *found.entry;
        // Only the value span is replaced, which keeps the key's spelling, the spacing around '='
        // and the line's own CR; with an empty value the new one goes straight after '='.
        const qsizetype from = line.value.isEmpty() ? line.equals + 1 : line.value.begin;
        out = original.left(from) + toWindows1252(value) + original.mid(line.end);
    } else if (found.sectionFound) {
        const Line& after = found.lastInSection;
        // The entry is inserted after the section's last non-blank line; when that line is the
        // file's unterminated last line, a terminator is added before it.
        if (after.terminated)
            out = original.left(after.next) + entry + eol + original.mid(after.next);
        else
            out = original + terminatorFor(original, eol) + entry + eol;
    } else {
        out = original;
        // Before a new section is added, an unterminated last line is ended, and a blank line is
        // put before the header unless the file already ends with one.
        if (!out.isEmpty() && !out.endsWith('\n')) out += terminatorFor(out, eol);
        if (!out.isEmpty() && lastLineHasContent(fromWindows1252(out))) out += eol;
        out += '[' + toWindows1252(sectionName) + ']' + eol + entry + eol;
    }
    bytes = std::move(out);
    return true;
}

int profileInt(QStringView text, int defaultValue) {
    qsizetype i = 0;
    // Leading spaces and tabs are skipped and parsing stops at the first non-digit, so "12abc"
    // gives 12, while "abc" or a lone "-" gives the default.
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    const bool negative = i < text.size() && text[i] == u'-';
    if (negative) ++i;
    // Accumulates up to one past INT_MAX, enough to tell INT_MIN from an overflow.
    constexpr qint64 kLimit = qint64(INT_MAX) + 1;
    qint64 magnitude = 0;
    bool anyDigit = false;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        anyDigit = true;
        magnitude = std::min(magnitude * 10 + (text[i].unicode() - u'0'), kLimit);
    }
    if (!anyDigit) return defaultValue;
    // For example, "-2147483648" gives a magnitude of 2147483648 and so INT_MIN; a larger negative
    // is clamped to kLimit and also gives INT_MIN, and a large positive gives INT_MAX.
    if (negative) return static_cast<int>(-magnitude);
    return static_cast<int>(std::min<qint64>(magnitude, INT_MAX));
}

QString ReadSectionValue(const QString& filePath, const QString& section, const QString& key) {
    const std::optional<QByteArray> bytes = readAllBytes(filePath);
    if (!bytes) return {};
    const QString text = fromWindows1252(*bytes);
    const QStringView all(text);
    bool inSection = false;
    for (qsizetype pos = 0; pos < all.size();) {
        const qsizetype lf = all.indexOf(u'\n', pos);
        QStringView line = all.sliced(pos, (lf < 0 ? all.size() : lf) - pos);
        pos = lf < 0 ? all.size() : lf + 1;
        if (line.endsWith(u'\r')) line.chop(1);

        // Section and key match when the line merely contains them, case ignored; for example,
        // section "Net" also matches the header "[Network]".
        const bool wantedHeader = line.startsWith(u'[') && line.endsWith(u']') &&
                                  line.contains(section, Qt::CaseInsensitive);
        if (wantedHeader) {
            // A second matching header seen before the key ends the search with an empty result.
            if (inSection) return {};
            inSection = true;
            continue;
        }
        // Once inside, other headers do not end the search; the first line containing the key
        // gives the text after its '=' with spaces (not tabs) trimmed, or empty when it has no
        // '='.
        if (!inSection || !line.contains(key, Qt::CaseInsensitive)) continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0) return {};
        QStringView value = line.sliced(eq + 1);
        while (value.startsWith(u' '))
            value = value.sliced(1);
        while (value.endsWith(u' '))
            value.chop(1);
        return value.toString();
    }
    return {};
}

} // namespace kes
