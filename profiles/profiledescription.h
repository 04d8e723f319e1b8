#pragma once
// The description field of the profile notebook: what it shows for a profile and what a save
// writes back into the record.
//
// Profiles of the Japanese NT4 server and Windows 98 SE installs (OsCode 4, 5, 6 or 7 with the
// language code "JPN") carry the whole time-zone line of their install answers in the
// description; the notebook shows that line cut short after the zone's offset. The shortened
// text is only shown: a save writes back the description as stored unless the user changed
// the field, and then the text the user left in it.

#include "engine/records.h"

#include <QString>

#include <cstdint>

namespace kes {

// True when the notebook shows the description of a profile with this operating system and
// language shortened. The language code is compared trimmed and upper-cased, as everywhere
// language codes are compared.
bool showsShortenedDescription(int osCode, const QString& languageCode);

// The description shortened: the text up to and including "Time zone=", then the rest of that
// line up to and including the first ")" and one more character, then a line break (CR LF)
// and the lines that followed the "Time zone=" line. The rest of the "Time zone=" line is
// dropped. A text without "Time zone=", or whose "Time zone=" line holds no ")" after it,
// comes back unchanged.
QString shortenedDescription(const QString& description);

// What the notebook shows for a description: shortened for the profiles above, otherwise as
// stored (an empty description is shown empty either way).
QString shownDescription(const QString& description, int osCode, const QString& languageCode);
QString shownDescription(const ProfileRecord& record);

// The description field from load to save.
class ProfileDescriptionField {
public:
    ProfileDescriptionField() = default;
    explicit ProfileDescriptionField(const ProfileRecord& record);
    ProfileDescriptionField(const QString& stored, int osCode, const QString& languageCode);

    // The record's description as it was loaded.
    const QString& stored() const { return stored_; }
    // What the field shows when loaded.
    const QString& shown() const { return shown_; }

    // The user changed the field's text (typing, pasting, deleting); the text with the
    // record's CR LF line breaks. A text equal to the shown one counts as not edited.
    void edit(const QString& text);
    bool edited() const { return edited_; }

    // What a save writes into the record's Description: the edited text when the user edited
    // the field, else the description as stored (never the shortened text).
    QString toSave() const { return edited_ ? text_ : stored_; }

private:
    QString stored_;
    QString shown_;
    QString text_;
    bool edited_ = false;
};

} // namespace kes
