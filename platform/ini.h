#pragma once
// Settings files in the private-profile INI format.
//
// Reading:
//   - Files are Windows-1252 text. Lines end in LF or CRLF (one CR before the LF belongs to
//     the line ending); a lone CR does not end a line.
//   - A line whose first non-blank character is '[' is a section header. The name is the
//     text up to the first ']' (or to the end of the line when there is none), trimmed.
//   - A line whose first non-blank character is ';' is a comment.
//   - Any other line holding '=' is an entry: the key is the text before the first '=', the
//     value the text after it, both trimmed. A value wrapped in one pair of double quotes
//     loses them. A line without '=' is ignored; so is every line before the first header.
//   - Trimming removes ASCII white space (space, tab, CR, VT, FF) only.
//   - Section names and keys compare without regard to case (Unicode case folding).
//   - When a section name appears more than once, only its first section counts; when a key
//     appears more than once in that section, its first entry counts. This holds for reads
//     and writes alike.
//   - The file is read afresh on every call. Unreadable, missing, binary or malformed files
//     never fail: whatever is not properly held in them reads as the default.
//
// Writing (writeString) edits the file in place and leaves every other byte as it was:
//   - an existing entry keeps everything up to its value (indentation, the key's spelling,
//     the spaces around '='); only the value is replaced;
//   - a key missing from an existing section is added as "key=value" on a new line after the
//     section's last non-blank line;
//   - a missing section is appended at the end as "[section]" and "key=value", after one
//     blank line when the file's last line has content.
//   New lines use the file's line ending (that of its first line; LF for a new file or a file
//   of one line). A last line without a line ending gets one when a line is added after it.
//   The value is stored as given, so leading or trailing blanks and one pair of enclosing
//   quotes do not survive a read; characters that Windows-1252 lacks are stored as '?'.
//   The file is replaced atomically (QSaveFile): a failed write leaves it untouched.

#include <QByteArray>
#include <QString>
#include <QStringView>

namespace kes {

class IniFile {
public:
    explicit IniFile(QString path);

    QString path() const;

    // The value of the key, or defaultValue when the file, the section or the key is missing.
    QString readString(const QString& section, const QString& key,
                       const QString& defaultValue) const;

    // The value of the key read as an integer by profileInt, or defaultValue when the file,
    // the section or the key is missing or the value starts with no digits.
    int readInt(const QString& section, const QString& key, int defaultValue) const;

    // Sets the key to the value, creating the file, the section or the entry as needed.
    // Section and key are trimmed. Returns false, leaving the file untouched, when the
    // file cannot be read or replaced (missing folder, no permission), or when the section,
    // key or value could not be read back as written: an empty key, a key holding '=' or
    // starting with ';' or '[', a section holding ']', a line break in any of them, or a
    // section or key with characters Windows-1252 lacks.
    bool writeString(const QString& section, const QString& key, const QString& value);

private:
    QString m_path;
};

// The edit writeString makes, made on the bytes of a file held in memory: true with the
// bytes edited, or false with them untouched where writeString would refuse the section,
// key or value. Lets a caller make several edits and write the file once.
bool writeIniString(QByteArray& bytes, const QString& section, const QString& key,
                    const QString& value);

// The integer at the start of a profile value: optional spaces or tabs, an optional '-',
// then decimal digits up to the first non-digit ("42abc" is 42). Returns defaultValue when
// there are no digits. Values beyond the range of int are clamped to INT_MIN or INT_MAX.
int profileInt(QStringView text, int defaultValue);

// A plain lookup in a per-site options file, matched by containment rather than equality:
//   - a line (its trailing CR removed) that starts with '[', ends with ']' and holds the
//     section name anywhere (case ignored) is a header of the wanted section; the first one
//     opens the section, a second one ends the search with an empty result. Headers that do
//     not hold the name change nothing;
//   - after the opening header, the first line holding the key name anywhere (case ignored)
//     ends the search: the result is the text after its first '=' with leading and trailing
//     spaces removed, or empty when the line has no '=';
//   - lines before the opening header are ignored, even when they hold the key.
// A file that cannot be opened, or a key that is never met, gives an empty result.
QString ReadSectionValue(const QString& filePath, const QString& section, const QString& key);

} // namespace kes
