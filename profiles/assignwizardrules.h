#pragma once
// What the System Assignment wizard asks and stores, without any widget: which parameter
// slots of a profile get a page, the texts of each page, the blank-parameter rule and how the
// values entered reach the system record.

#include "engine/records.h"
#include "profiles/parametertable.h"

#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace kes {

namespace AssignWizardText {
QString title(const QString& systemName);
QString intro();
QString parameterTitle(int number);
QString noDescription();
QString noDefault();
QString withDefault();
QString withoutDefault();
QString withoutName();
QString givenValue(); // the instructions of a page whose value the caller gave
QString summaryTitle();
QString summary();
QString blankQuestion();
QString cancelQuestion();
QString badValue(int number);
inline constexpr const char* MessageTitle = "System Assignment Wizard";
} // namespace AssignWizardText

// Values are at most this long, as on the system notebook.
inline constexpr int kAssignedValueWidth = 24;

// One page of the wizard: a system parameter slot of the profile.
struct AssignParameter {
    int slot = 0; // 0 to 23; the page shows slot + 1
    QString name, description, defaultValue;
    bool named() const { return !name.isEmpty(); }
    bool hasDefault() const { return !defaultValue.isEmpty(); }
};

// The slots that get a page: every slot from the first up to the last one with a name, in
// slot order, so a page number is the parameter's number. Slots without a name among them
// get a page that says nothing needs to be entered; a profile without system parameter names
// gives no pages. Texts are read up to their first NUL and trimmed.
std::vector<AssignParameter> assignPages(const ProfileRecord& profile);

// The instructions of a page.
QString instructionsFor(const AssignParameter& parameter);

using AssignedValues = std::array<QString, SystemRecord::ParameterCount>;

// The index into `pages` of the first named parameter with neither a value entered (after
// trimming) nor a default; nullopt when there is none.
std::optional<std::size_t> firstBlankRequired(const std::vector<AssignParameter>& pages,
                                              const AssignedValues& values);

// Writes the values into the system record: entry n gets the trimmed value of parameter n when
// that parameter is named, empty otherwise; the difference flags of all 24 entries are
// cleared, so every entry is stored.
void writeAssignedValues(SystemRecord& record, SystemDiffRecord& diff,
                         const std::vector<AssignParameter>& pages, const AssignedValues& values);

} // namespace kes
