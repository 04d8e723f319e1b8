/*
 * Holds the System Assignment Wizard's texts and the rules behind its pages. assignPages turns a
 * profile's parameter name, description and default slots into one page per slot, up to the last
 * named slot. instructionsFor picks each page's text from whether the page has a name and a
 * default. firstBlankRequired finds a named page without a default whose entered value is blank,
 * so the wizard can send the user back to it. writeAssignedValues clears every parameter of the
 * system record and its diff flag, then stores the named pages' values. Values are indexed by slot
 * number throughout.
 */
#include "profiles/assignwizardrules.h"

#include "engine/tables.h"

namespace kes {

namespace {

// Cuts at the first NUL and then trims, so "abc\0junk" and " abc " both give "abc".
QString cut(const QString& text) {
    const qsizetype nul = text.indexOf(QChar(0));
    return (nul < 0 ? text : text.left(nul)).trimmed();
}

} // namespace

namespace AssignWizardText {

QString title(const QString& systemName) {
    return QStringLiteral("System Assignment Wizard - ") + systemName;
}

QString intro() {
    return QStringLiteral(
        "The System Assignment Wizard will guide you through the process of assigning values "
        "to parameters required by your System(s) during the image download and setup "
        "process.  'Parameters' are items such as: Computername, Username and CD Key.\r\n\n"
        "You must assign the correct values to these parameters before the image can be "
        "downloaded and automatically setup on your System.  Failure to do this correctly may "
        "result in errors on the System.");
}

QString parameterTitle(int number) {
    return QStringLiteral("System Parameter ") + QString::number(number);
}

QString noDescription() {
    return QStringLiteral("No description available for this System parameter in the Profile.");
}

QString noDefault() {
    return QStringLiteral("No default value available for this System parameter in the Profile.");
}

QString withDefault() {
    return QStringLiteral(
        "Enter your value for this System parameter below.  You may choose to leave the "
        "default value supplied by the Profile if you wish.\r\n\nClick Next to proceed to the "
        "next step when done.");
}

QString withoutDefault() {
    return QStringLiteral(
        "Enter your value for this System parameter below.  The Profile does not supply a "
        "default value for this one.  In normal circumstances a value will be required during "
        "System processing.\r\n\nPlease enter a value below then Click Next to proceed to the "
        "next step when done.");
}

QString givenValue() {
    return QStringLiteral("The value of this System parameter was given when the assignment "
                          "began (the name of the clone image this donor system is to "
                          "capture) and cannot be changed here.\r\n\nClick Next to proceed to "
                          "the next step.");
}

QString withoutName() {
    return QStringLiteral(
        "The profile does not supply a name for this parameter.  There is therefore no "
        "requirement to enter a value for it here.\r\n\nClick Next to proceed to the next "
        "step.");
}

QString summaryTitle() {
    return QStringLiteral("System Parameter Summary");
}

QString summary() {
    return QStringLiteral("Your System parameters are listed below.\r\n\nClick Back to change "
                          "their values, or Finish to save them in the System database.");
}

QString blankQuestion() {
    return QStringLiteral(
        "This System will now be assigned with at least one blank System parameter which has "
        "no default value supplied by the Profile.  System processing may fail without these "
        "values.  Would you like to go back to enter values for these now?");
}

QString cancelQuestion() {
    return QStringLiteral(
        "You have chosen to exit the System Assignment Wizard without completing parameter "
        "customization for this System.  If you click OK, the assignment of this System will "
        "be abandoned.");
}

QString badValue(int number) {
    return QStringLiteral("The value of System Parameter ") + QString::number(number) +
           QStringLiteral(" holds a character that a parameter value cannot hold.");
}

} // namespace AssignWizardText

std::vector<AssignParameter> assignPages(const ProfileRecord& profile) {
    // last is the highest slot with a name, or -1 when there is none, giving no pages.
    int last = -1;
    for (int slot = 0; slot < ProfileRecord::ParamCount; ++slot)
        if (!cut(profile.param(ParamArray::SystemParamNames, slot)).isEmpty()) last = slot;
    std::vector<AssignParameter> pages;
    // Pages run from slot 0 through last, so an unnamed slot between named ones still gets a page
    // (shown with the withoutName text), while unnamed slots after the last name get none. Page
    // index i therefore equals slot i.
    for (int slot = 0; slot <= last; ++slot) {
        AssignParameter p;
        p.slot = slot;
        p.name = cut(profile.param(ParamArray::SystemParamNames, slot));
        p.description = cut(profile.param(ParamArray::SystemParamDescriptions, slot));
        p.defaultValue = cut(profile.param(ParamArray::SystemParamDefaults, slot));
        pages.push_back(p);
    }
    return pages;
}

QString instructionsFor(const AssignParameter& parameter) {
    // A missing name takes precedence, so an unnamed slot gets the withoutName text even when it
    // has a default.
    if (!parameter.named()) return AssignWizardText::withoutName();
    return parameter.hasDefault() ? AssignWizardText::withDefault()
                                  : AssignWizardText::withoutDefault();
}

std::optional<std::size_t> firstBlankRequired(const std::vector<AssignParameter>& pages,
                                              const AssignedValues& values) {
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const AssignParameter& p = pages[i];
        // Only named parameters without a default are required. The value is trimmed first, so a
        // value of spaces alone counts as blank. The result is a page index, not a slot.
        if (p.named() && !p.hasDefault() && values[std::size_t(p.slot)].trimmed().isEmpty())
            return i;
    }
    return std::nullopt;
}

void writeAssignedValues(SystemRecord& record, SystemDiffRecord& diff,
                         const std::vector<AssignParameter>& pages, const AssignedValues& values) {
    // Every parameter of the record is emptied and its diff flag cleared, including slots that
    // have no page, so no earlier value survives.
    for (int i = 0; i < SystemRecord::ParameterCount; ++i) {
        record.setParameterValue(i, QString());
        diff.setFlag(DiffIndex::parameterValue(i), false);
    }
    // Only named pages store a value. It is trimmed and cut to kAssignedValueWidth characters, so
    // an unnamed slot stays empty whatever was typed for it.
    for (const AssignParameter& p : pages)
        if (p.named())
            record.setParameterValue(
                p.slot, values[std::size_t(p.slot)].trimmed().left(kAssignedValueWidth));
}

} // namespace kes
