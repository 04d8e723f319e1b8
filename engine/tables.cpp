/*
 * Answers lookups against fixed tables: a profile's category by a linear search of
 * kProfileCategories, an operating-system code's text by indexing, a language code's name by a
 * search of code pairs, and a system's status text. No function keeps state between calls, and
 * each gives -1 or an empty text for a value it does not know.
 */
#include "engine/tables.h"

namespace kes {

// Returns the first category whose pair matches both values. For example (1, 0) gives 1 and (5, 1)
// gives -1.
int profileCategoryIndex(std::uint8_t profileType, std::uint8_t createsCloneImage) {
    for (std::size_t i = 0; i < kProfileCategories.size(); ++i) {
        const auto& c = kProfileCategories[i];
        if (c.profileType == profileType && c.createsCloneImage == createsCloneImage)
            return int(i);
    }
    return -1;
}

QString operatingSystemText(int osCode) {
    static const char* const kTexts[] = {
        "MS Windows 95",
        "MS Windows 95 OSR2",
        "MS Windows 98",
        "MS Windows NT4 Workstation",
        "MS Windows NT4 Server",
        "MS Windows NT4 Server PDC",
        "MS Windows NT4 Server BDC",
        "MS Windows 98 2nd Edition",
        "MS Windows 2000 Professional",
        "MS Windows 2000 Server",
        "MS Windows 2000 Advanced Server",
        "MS Windows XP Professional",
        "MS Windows 2002 .NET Server",
        "MS Windows 2002 .NET Advanced Server",
    };
    // The table has 14 entries, so codes 0 to 13 have texts; a negative code or 14 and above gives
    // an empty text.
    if (osCode < 0 || osCode >= int(std::size(kTexts)))
        return {};
    return QString::fromLatin1(kTexts[osCode]);
}

QString languageName(const QString& code) {
    static const struct {
        const char* code;
        const char* name;
    } kLanguages[] = {
        {"ENG", "English"}, {"FRE", "French"},  {"GER", "German"},
        {"ITA", "Italian"}, {"SPA", "Spanish"}, {"JPN", "Japanese"},
        {"CHT", "Chinese - traditional"},       {"CHS", "Chinese - simplified"},
        {"DAN", "Danish"},  {"DUT", "Dutch"},   {"FIN", "Finnish"},
        {"NOR", "Norwegian"}, {"SWE", "Swedish"}, {"BZP", "Brazilian-Portuguese"},
        {"POR", "Portuguese"},
    };
    // A code is matched trimmed and upper-cased, so " eng " finds "ENG" and gives "English".
    const QString key = code.trimmed().toUpper();
    for (const auto& l : kLanguages)
        if (key == QLatin1String(l.code))
            return QString::fromLatin1(l.name);
    return {};
}

QString systemStatusText(std::uint8_t status, std::int32_t profileIndex) {
    // The profile is tested before the status, so any status reads "Unassigned" when no profile is
    // assigned. Statuses other than Loaded and UpdatePending, such as BeingCreated or Held, read
    // "Not processed".
    if (profileIndex == NoProfile)
        return QStringLiteral("Unassigned");
    switch (status) {
    case SystemStatus::Loaded:
        return QStringLiteral("Loaded");
    case SystemStatus::UpdatePending:
        return QStringLiteral("Update pending");
    default:
        return QStringLiteral("Not processed");
    }
}

} // namespace kes
