#pragma once
// The two parameter tables of the profile notebook (profile parameters and system
// parameters): 24 rows of name, value (or default value) and description, with the time of
// each name's last change; the paging of their tabs (three pages of eight rows); and the
// check that every parameter name is unique across both tables.

#include "engine/records.h"

#include <QDateTime>
#include <QString>

#include <array>
#include <optional>

namespace kes {

struct ParameterRow {
    QString name;        // 34 characters
    QString value;       // 50 characters (the default value of a system parameter)
    QString description; // 256 characters
    QDateTime changed;   // last change of the name; invalid when never changed
};

inline constexpr int kParamRows = ProfileRecord::ParamCount;
inline constexpr int kRowsPerPage = 8;
inline constexpr int kLastPage = 2;
inline constexpr int kNameWidth = 34;
inline constexpr int kValueWidth = 50;
inline constexpr int kDescriptionWidth = 256;

// The characters a parameter value accepts besides letters and digits.
QString parameterValueExtras();

struct ParameterTable {
    std::array<ParameterRow, kParamRows> rows;

    // From the record's arrays (profile: names, values, descriptions; system: names,
    // defaults, descriptions), cut to their widths.
    static ParameterTable fromRecord(const ProfileRecord& record, bool system);
    // Writes all 24 rows into the record's arrays.
    void toRecord(ProfileRecord& record, bool system) const;
};

// The next page of a spinner step: down lowers the page down to 0, up raises it up to 2.
int steppedPage(int page, bool up);

// Where the notebook shows a clash: which table (false profile, true system) and row.
struct ParameterClash {
    bool system = false;
    int row = 0;
};

// The first pair of equal names (trimmed, non-empty): profile with profile, then profile
// with system, then system with system; nullopt when all are unique. Within one table the
// more recently changed row is shown; across the tables a profile name starting with "ZCLI_"
// or a system name starting with "ZPRO_" is the one shown, else again the more recent.
std::optional<ParameterClash> findParameterClash(const ParameterTable& profile,
                                                 const ParameterTable& system);

inline constexpr const char* kParameterClashText =
    "All Profile Parameter Names and System Parameter Names must be unique.";

} // namespace kes
