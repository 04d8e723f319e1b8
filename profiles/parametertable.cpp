/*
 * Converts between a profile record's parameter arrays and a fixed table of rows, steps through
 * the tab pages, and finds duplicate parameter names. The system flag selects the same three
 * arrays for reading and for writing, so fromRecord and toRecord mirror each other. The duplicate
 * search checks the profile table against itself, then the profile table against the system table,
 * then the system table against itself, and returns the first clash together with the row to show.
 */
#include "profiles/parametertable.h"

namespace kes {

QString parameterValueExtras() {
    // comma, full stop, underscore, double quote, semicolon, colon, apostrophe, @ # ~ [ ] { }
    // + - ( ) * & ^ % $ pound ! not-sign, backtick, backslash, slash, question mark, space
    return QStringLiteral(",._\";:'@#~[]{}+-()*&^%$") + QChar(0x00A3) + QStringLiteral("!") +
           QChar(0x00AC) + QStringLiteral("`\\/? ");
}

ParameterTable ParameterTable::fromRecord(const ProfileRecord& record, bool system) {
    // A system table uses the defaults array in place of the values array.
    const ParamArray names = system ? ParamArray::SystemParamNames : ParamArray::ProfileParamNames;
    const ParamArray values =
        system ? ParamArray::SystemParamDefaults : ParamArray::ProfileParamValues;
    const ParamArray descriptions =
        system ? ParamArray::SystemParamDescriptions : ParamArray::ProfileParamDescriptions;
    ParameterTable table;
    for (int i = 0; i < kParamRows; ++i) {
        ParameterRow& row = table.rows[i];
        // left() only cuts strings that are longer than the width; shorter strings are not padded.
        row.name = record.param(names, i).left(kNameWidth);
        row.value = record.param(values, i).left(kValueWidth);
        row.description = record.param(descriptions, i).left(kDescriptionWidth);
    }
    return table;
}

void ParameterTable::toRecord(ProfileRecord& record, bool system) const {
    const ParamArray names = system ? ParamArray::SystemParamNames : ParamArray::ProfileParamNames;
    const ParamArray values =
        system ? ParamArray::SystemParamDefaults : ParamArray::ProfileParamValues;
    const ParamArray descriptions =
        system ? ParamArray::SystemParamDescriptions : ParamArray::ProfileParamDescriptions;
    for (int i = 0; i < kParamRows; ++i) {
        // The change time is not written back to the record, so a table rebuilt with fromRecord
        // has invalid changed times.
        record.setParam(names, i, rows[i].name);
        record.setParam(values, i, rows[i].value);
        record.setParam(descriptions, i, rows[i].description);
    }
}

int steppedPage(int page, bool up) {
    // The page is clamped to the range 0 to kLastPage. For example, page 2 stepped up stays 2,
    // page 0 stepped down stays 0, and page 1 stepped up becomes 2.
    if (up) return page < kLastPage ? page + 1 : page;
    return page > 0 ? page - 1 : page;
}

namespace {

// Of two rows, the later changed one (the first when neither or both times are equal).
bool secondIsNewer(const ParameterRow& first, const ParameterRow& second) {
    // An invalid time is never newer. When both times are invalid or equal, the first row wins.
    if (!second.changed.isValid()) return false;
    if (!first.changed.isValid()) return true;
    return second.changed > first.changed;
}

std::optional<ParameterClash> clashWithin(const ParameterTable& table, bool system) {
    for (int i = 0; i < kParamRows; ++i) {
        // Names are compared after trimming, and blank names never clash.
        const QString a = table.rows[i].name.trimmed();
        if (a.isEmpty()) continue;
        for (int j = i + 1; j < kParamRows; ++j) {
            if (table.rows[j].name.trimmed() != a) continue;
            // The search returns at the first equal pair in row order. For example, if rows 3 and
            // 7 match and row 7 changed later, the clash points at row 7.
            return ParameterClash{system, secondIsNewer(table.rows[i], table.rows[j]) ? j : i};
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<ParameterClash> findParameterClash(const ParameterTable& profile,
                                                 const ParameterTable& system) {
    // A clash inside the profile table takes precedence over any clash involving the system table.
    if (auto clash = clashWithin(profile, false)) return clash;
    for (int i = 0; i < kParamRows; ++i) {
        const QString a = profile.rows[i].name.trimmed();
        if (a.isEmpty()) continue;
        for (int j = 0; j < kParamRows; ++j) {
            if (system.rows[j].name.trimmed() != a) continue;
            // The two names are equal here, so a ZCLI_ name always points at the profile row and a
            // ZPRO_ name at the system row, whatever their change times.
            if (a.startsWith(QStringLiteral("ZCLI_"))) return ParameterClash{false, i};
            if (a.startsWith(QStringLiteral("ZPRO_"))) return ParameterClash{true, j};
            return secondIsNewer(profile.rows[i], system.rows[j]) ? ParameterClash{true, j}
                                                                  : ParameterClash{false, i};
        }
    }
    // Clashes inside the system table are looked for last.
    return clashWithin(system, true);
}

} // namespace kes
