#include "profiles/profiledescription.h"

#include <algorithm>

namespace kes {
namespace {

const QString kTimeZone = QStringLiteral("Time zone=");
const QString kLineBreak = QStringLiteral("\r\n");

// The end of the line that holds `from`: the index of its CR or LF, or the text's size.
qsizetype lineEnd(const QString& text, qsizetype from) {
    for (qsizetype i = from; i < text.size(); ++i)
        if (text[i] == u'\r' || text[i] == u'\n') return i;
    return text.size();
}

// The start of the next line after a line ending at `end`: past CR LF, a lone CR or a lone LF.
qsizetype nextLine(const QString& text, qsizetype end) {
    if (end >= text.size()) return end;
    if (text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n') return end + 2;
    return end + 1;
}

} // namespace

bool showsShortenedDescription(int osCode, const QString& languageCode) {
    return osCode >= 4 && osCode <= 7 && languageCode.trimmed().toUpper() == QLatin1String("JPN");
}

// When the text has no "Time zone=", or the rest of its line holds no ")", there is nothing to
// cut at: the description is shown whole rather than cut somewhere the rule does not name, so
// no text is hidden from the user that the rule would not hide. When ")" is the line's last
// character there is no "one more character" to take. The line break is added only when the
// "Time zone=" line had one, so a text ending on that line does not gain an empty last line.
QString shortenedDescription(const QString& description) {
    const qsizetype zone = description.indexOf(kTimeZone);
    if (zone < 0) return description;
    const qsizetype valueStart = zone + kTimeZone.size();
    const qsizetype end = lineEnd(description, valueStart);
    const qsizetype close = description.indexOf(u')', valueStart);
    if (close < 0 || close >= end) return description;
    const qsizetype keep = std::min(close + 2, end); // ")" and one more character of the line
    QString shown = description.first(keep);
    if (end < description.size())
        shown += kLineBreak + description.sliced(nextLine(description, end));
    return shown;
}

QString shownDescription(const QString& description, int osCode, const QString& languageCode) {
    return showsShortenedDescription(osCode, languageCode) ? shortenedDescription(description)
                                                           : description;
}

QString shownDescription(const ProfileRecord& record) {
    return shownDescription(record.Description(), record.OsCode(), record.LanguageCode());
}

ProfileDescriptionField::ProfileDescriptionField(const ProfileRecord& record)
    : ProfileDescriptionField(record.Description(), record.OsCode(), record.LanguageCode()) {}

ProfileDescriptionField::ProfileDescriptionField(const QString& stored, int osCode,
                                                 const QString& languageCode)
    : stored_(stored), shown_(shownDescription(stored, osCode, languageCode)), text_(shown_) {}

// Text changed back to exactly what was shown is no edit: saving it as typed would drop the part
// of the description the shortened text hides.
void ProfileDescriptionField::edit(const QString& text) {
    text_ = text;
    edited_ = text_ != shown_;
}

} // namespace kes
