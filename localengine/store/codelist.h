#pragma once
// The code list ZBCODE.LST: network adapters and video chips the console offers, by
// category. The list ships with the program (data/ZBCODE.LST, built into the engine) and is
// copied into each site's system base folder when the site is provisioned.
//
// Format: an INI-style text in Windows-1252. Each section names a category ("Network card",
// "Video chip"); each entry line is CODE=Description with an 8-digit upper-case hexadecimal
// code (vendor and device). Lines starting with ';' are comments; blank lines are allowed.
// A list without entries under both "Network card" and "Video chip" (as a list cut short
// is), with a line that is neither a header, a comment, blank nor a valid entry, or with
// an entry before any header is damaged. The engine answers a damaged list exactly as a
// missing one.
//
// Details: lines end in LF or CRLF and are trimmed of ASCII blanks. A header is "[name]"
// with a non-empty name and nothing after the ']'. An entry's code is exactly 8 characters
// 0-9 and A-F; its description (trimmed) must not be empty nor hold control characters. A
// category named by more than one header gathers the entries of all of them, in file order;
// a header with no entries is a category with none. When a code is listed twice in a
// category, the first entry counts. Other categories may be listed besides the two.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace kes {

// A file built into the engine by its name in the data folder ("ZBCODE.LST",
// "defaults/savea.mns"); null when there is none.
QByteArray builtInData(const QString& name);

struct CodeEntry {
    QString code;
    QString description;
};

class CodeList {
public:
    // The list built into the program.
    static QByteArray builtIn();
    // Parses a list; nullopt when it is damaged.
    static std::optional<CodeList> parse(const QByteArray& text);
    // Reads and parses a file; nullopt when it is missing or damaged.
    static std::optional<CodeList> load(const QString& path);

    // Entries of a category (name compared without regard to case), in file order.
    const std::vector<CodeEntry>* category(const QString& name) const;
    // The description of a code in a category (code and category compared without regard
    // to case), empty when it is not listed.
    QString describe(const QString& category, const QString& code) const;

private:
    std::vector<std::pair<QString, std::vector<CodeEntry>>> categories_;
};

} // namespace kes
