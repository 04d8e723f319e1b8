/*
 * Tests the rule that shortens a profile description for display and the field that keeps the
 * stored text behind it. For language code JPN (any case, trailing space ignored) and OS codes 4
 * to 7, the first line of the description containing "Time zone=" is cut one character after the
 * first ")" that follows it on that line. The rest of that line is dropped, and its line break is
 * written as CR LF. Any other case, or a text with nothing to cut at, is shown exactly as stored.
 * ProfileDescriptionField shows the shortened text and gives back the stored one on save unless
 * the user's text differs from what was shown.
 */
#include "profiles/profiledescription.h"

#include <gtest/gtest.h>

#include <QString>

#include <ostream>
#include <vector>

namespace kes {
namespace {

// The ")" here is followed by a space, so display keeps "(GMT+09:00) " and drops ", Osaka,
// Sapporo, Tokyo".
const QString kTokyoLine = QStringLiteral("Time zone=(GMT+09:00) Osaka, Sapporo, Tokyo");
// The zone line sits between other lines, so the cases check that text on both sides of the cut
// survives.
const QString kAnswers = QStringLiteral("Japanese NT4 server, per seat\r\n") + kTokyoLine +
                         QStringLiteral("\r\nLicence=per seat\r\nRole=PDC");
// kAnswers as it should be displayed: only the tail of the zone line is gone, while its CR LF and
// the later lines stay.
const QString kAnswersShown =
    QStringLiteral("Japanese NT4 server, per seat\r\n"
                   "Time zone=(GMT+09:00) \r\nLicence=per seat\r\nRole=PDC");

// One display case: the stored description, OS code and language code go in, and the expected
// displayed text comes out.
struct ShownCase {
    const char* what;
    QString stored;
    int osCode;
    QString language;
    QString shown;
};

// gtest calls this to print a parameter, so failure output names the case by `what` instead of
// dumping the struct's bytes.
void PrintTo(const ShownCase& c, std::ostream* os) {
    *os << c.what;
}

class ShownDescription : public ::testing::TestWithParam<ShownCase> {};

// Worked case: in kTokyoLine the ")" sits at index 20 and the space after it at 21, so the line is
// kept through index 21 and cut there. When ")" ends its line or the text, nothing follows it to
// keep, and the description is shown unchanged.
TEST_P(ShownDescription, FollowsTheJapaneseRule) {
    const ShownCase& c = GetParam();
    // `what` is streamed again so a failure inside a suite names the case even where the parameter
    // print is cut short.
    EXPECT_EQ(shownDescription(c.stored, c.osCode, c.language), c.shown) << c.what;
}

// The profiles the rule covers, and the ones next to them that it does not.
INSTANTIATE_TEST_SUITE_P(
    WhichProfiles, ShownDescription,
    ::testing::Values(
        ShownCase{"NT4 server", kAnswers, 4, QStringLiteral("JPN"), kAnswersShown},
        ShownCase{"NT4 server PDC", kAnswers, 5, QStringLiteral("JPN"), kAnswersShown},
        ShownCase{"NT4 server BDC", kAnswers, 6, QStringLiteral("JPN"), kAnswersShown},
        ShownCase{"98 2nd edition", kAnswers, 7, QStringLiteral("JPN"), kAnswersShown},
        ShownCase{"NT4 workstation", kAnswers, 3, QStringLiteral("JPN"), kAnswers},
        ShownCase{"2000 professional", kAnswers, 8, QStringLiteral("JPN"), kAnswers},
        ShownCase{"no operating system", kAnswers, -1, QStringLiteral("JPN"), kAnswers},
        ShownCase{"English", kAnswers, 4, QStringLiteral("ENG"), kAnswers},
        ShownCase{"no language", kAnswers, 4, QString(), kAnswers},
        ShownCase{"lower case code", kAnswers, 5, QStringLiteral("jpn"), kAnswersShown},
        ShownCase{"code with a space", kAnswers, 6, QStringLiteral("JPN "), kAnswersShown},
        ShownCase{"empty description", QString(), 4, QStringLiteral("JPN"), QString()}));

// Where the text is cut, with CR LF line breaks unless a case says otherwise.
INSTANTIATE_TEST_SUITE_P(
    WhereItIsCut, ShownDescription,
    ::testing::Values(
        ShownCase{"the zone line first", kTokyoLine + QStringLiteral("\r\nA\r\nB"), 4,
                  QStringLiteral("JPN"), QStringLiteral("Time zone=(GMT+09:00) \r\nA\r\nB")},
        ShownCase{"text before it on its line",
                  QStringLiteral("Setup: Time zone=(GMT+09:00) Tokyo\r\nA"), 4,
                  QStringLiteral("JPN"), QStringLiteral("Setup: Time zone=(GMT+09:00) \r\nA")},
        ShownCase{"the first ) counts", QStringLiteral("Time zone=(GMT+09:00) Tokyo (Japan)\r\nA"),
                  4, QStringLiteral("JPN"), QStringLiteral("Time zone=(GMT+09:00) \r\nA")},
        ShownCase{"the character after ) is kept whatever it is",
                  QStringLiteral("Time zone=(GMT+09:00)\u6771\u4eac\r\nA"), 4,
                  QStringLiteral("JPN"), QStringLiteral("Time zone=(GMT+09:00)\u6771\r\nA")},
        ShownCase{") right after the =", QStringLiteral("Time zone=) x y\r\nA"), 4,
                  QStringLiteral("JPN"), QStringLiteral("Time zone=) \r\nA")},
        ShownCase{"only the first zone line is cut",
                  QStringLiteral("Time zone=(A) a\r\nTime zone=(B) b"), 4, QStringLiteral("JPN"),
                  QStringLiteral("Time zone=(A) \r\nTime zone=(B) b")},
        ShownCase{"empty lines after it are kept", kTokyoLine + QStringLiteral("\r\n\r\nA\r\n\r\n"),
                  4, QStringLiteral("JPN"),
                  QStringLiteral("Time zone=(GMT+09:00) \r\n\r\nA\r\n\r\n")},
        ShownCase{"the zone line last, ended by a line break", kTokyoLine + QStringLiteral("\r\n"),
                  7, QStringLiteral("JPN"), QStringLiteral("Time zone=(GMT+09:00) \r\n")},
        ShownCase{"the zone line last, no line break", QStringLiteral("A\r\n") + kTokyoLine, 7,
                  QStringLiteral("JPN"), QStringLiteral("A\r\nTime zone=(GMT+09:00) ")},
        ShownCase{"LF line breaks: shown with CR LF", kTokyoLine + QStringLiteral("\nA\nB"), 4,
                  QStringLiteral("JPN"), QStringLiteral("Time zone=(GMT+09:00) \r\nA\nB")}));

// Nothing to cut at: shown as stored, no text lost and nothing read past the end.
INSTANTIATE_TEST_SUITE_P(
    NothingToCutAt, ShownDescription,
    ::testing::Values(
        ShownCase{"no Time zone=", QStringLiteral("Japanese\r\nLicence=per seat"), 4,
                  QStringLiteral("JPN"), QStringLiteral("Japanese\r\nLicence=per seat")},
        ShownCase{"other case", QStringLiteral("time zone=(GMT+09:00) Tokyo\r\nA"), 4,
                  QStringLiteral("JPN"), QStringLiteral("time zone=(GMT+09:00) Tokyo\r\nA")},
        ShownCase{"no ) on the zone line, one on the next",
                  QStringLiteral("Time zone=GMT+9 Tokyo\r\nNote (a)b\r\nC"), 4,
                  QStringLiteral("JPN"), QStringLiteral("Time zone=GMT+9 Tokyo\r\nNote (a)b\r\nC")},
        ShownCase{"no ) at all", QStringLiteral("A\r\nTime zone=(GMT+09:00 Tokyo"), 4,
                  QStringLiteral("JPN"), QStringLiteral("A\r\nTime zone=(GMT+09:00 Tokyo")},
        ShownCase{") only before Time zone=", QStringLiteral("(a) Time zone=Tokyo\r\nB"), 4,
                  QStringLiteral("JPN"), QStringLiteral("(a) Time zone=Tokyo\r\nB")},
        ShownCase{"Time zone= at the very end", QStringLiteral("A\r\nTime zone="), 4,
                  QStringLiteral("JPN"), QStringLiteral("A\r\nTime zone=")},
        ShownCase{") last on its line: no more character to take",
                  QStringLiteral("Time zone=(GMT+09:00)\r\nA"), 4, QStringLiteral("JPN"),
                  QStringLiteral("Time zone=(GMT+09:00)\r\nA")},
        ShownCase{") last in the text", QStringLiteral("Time zone=(GMT+09:00)"), 4,
                  QStringLiteral("JPN"), QStringLiteral("Time zone=(GMT+09:00)")}));

// The record's own fields decide: description, operating-system code and language code as the
// engine hands them over (fixed-width Windows-1252 fields).
TEST(ShownDescriptionOfRecord, ReadsTheRecordsFields) {
    // The one-argument overload takes its three inputs from the record's own description, OS code
    // and language code fields.
    ProfileRecord record;
    record.setDescription(kAnswers);
    record.setOsCode(5);
    record.setLanguageCode(QStringLiteral("JPN"));
    EXPECT_EQ(shownDescription(record), kAnswersShown);
    // OS code 5 with a German code is not shortened: the language alone can switch the rule off.
    record.setLanguageCode(QStringLiteral("GER"));
    EXPECT_EQ(shownDescription(record), kAnswers);
    record.setLanguageCode(QStringLiteral("JPN"));
    // JPN with OS code 2 is left as stored, because only codes 4 to 7 are shortened.
    record.setOsCode(2);
    EXPECT_EQ(shownDescription(record), kAnswers);
}

// What a save writes back: the stored description unless the user changed the field.
struct SaveCase {
    // Labels the case in failure output through the PrintTo below.
    const char* what;
    // The description the record holds before the field is made.
    QString stored;
    // With the language fixed at JPN, the OS code alone decides whether the field starts out
    // shortened: 4, 6 and 7 shorten, and 8 does not.
    int osCode;
    std::vector<QString> edits; // the field's text after each change, in order
    // The description the record must hold after the field's toSave() result is written back.
    QString saved;
};

// Lets gtest name a SaveCase by `what` in its output.
void PrintTo(const SaveCase& c, std::ostream* os) {
    *os << c.what;
}

class DescriptionSave : public ::testing::TestWithParam<SaveCase> {};

TEST_P(DescriptionSave, WritesTheStoredTextUnlessEdited) {
    const SaveCase& c = GetParam();
    ProfileRecord record;
    record.setDescription(c.stored);
    // The case keeps an int; it is narrowed to std::int16_t before it reaches the record.
    record.setOsCode(std::int16_t(c.osCode));
    record.setLanguageCode(QStringLiteral("JPN"));

    // The field is made only after all three record fields are set, so it starts from the final
    // stored description, OS code and language code.
    ProfileDescriptionField field(record);
    // Each edit replaces the field's whole text, so only the last text in the list decides what is
    // saved.
    for (const QString& text : c.edits)
        field.edit(text);
    // The result goes back through the record, so Description() reads exactly what a save would
    // store.
    record.setDescription(field.toSave());
    EXPECT_EQ(record.Description(), c.saved) << c.what;
}

// An untouched shortened field saves the full stored text, so the cut city names are not lost.
// Clearing the field saves an empty text. Changing the text and then restoring the shown text
// counts as no edit, so the stored text is saved again.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptionSave,
    ::testing::Values(
        SaveCase{"shortened, not edited: the whole stored text", kAnswers, 4, {}, kAnswers},
        SaveCase{"shortened, edited",
                 kAnswers,
                 4,
                 {kAnswersShown + QStringLiteral("\r\nMore")},
                 kAnswersShown + QStringLiteral("\r\nMore")},
        SaveCase{"shortened, cleared", kAnswers, 6, {QString()}, QString()},
        SaveCase{"shortened, changed and changed back",
                 kAnswers,
                 7,
                 {kAnswersShown + QStringLiteral("x"), kAnswersShown},
                 kAnswers},
        SaveCase{"not shortened, not edited", kAnswers, 8, {}, kAnswers},
        SaveCase{"not shortened, edited",
                 kAnswers,
                 8,
                 {QStringLiteral("New\r\ntext")},
                 QStringLiteral("New\r\ntext")},
        SaveCase{"empty, typed into",
                 QString(),
                 4,
                 {QStringLiteral("Typed")},
                 QStringLiteral("Typed")}));

// Built straight from the three values rather than from a record.
TEST(DescriptionField, ShowsTheShortenedTextAndKeepsTheStoredOne) {
    ProfileDescriptionField field(kAnswers, 4, QStringLiteral("JPN"));
    EXPECT_EQ(field.shown(), kAnswersShown);
    EXPECT_EQ(field.stored(), kAnswers);
    EXPECT_FALSE(field.edited());
    // One added character is enough to mark the field edited, yet stored() still returns the text
    // the field was made with.
    field.edit(kAnswersShown + QStringLiteral("!"));
    EXPECT_TRUE(field.edited());
    EXPECT_EQ(field.stored(), kAnswers);
}

} // namespace
} // namespace kes
