/*
 * Tests the key filters: per-key forms that return the character to insert or 0 to reject it, and
 * whole-text forms that return the filtered text or nullopt, or true or false for digits.
 * Cross-checks show the whole-text forms give what typing the text key by key from the left would
 * give. The last group installs the filters on a QLineEdit with installKeyFilter and types, pastes
 * and deletes through real events. There the caret position chooses the first-character rule, and
 * pasted text is filtered character by character where it lands.
 */
#include "console/keyfilters.h"

#include "support/gui/qtprinters.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace kes {
namespace {

// Raw control codes for keys the filters must reject. The backspace and clipboard key codes come
// from the filter header.
constexpr char16_t kEnter = 13;
constexpr char16_t kTab = 9;
constexpr char16_t kEscape = 27;

// ---- Key forms ----

struct FieldKeyCase {
    const char* what;
    char16_t key;
    int caret;
    int mode;
    const char16_t* extra;
    bool upper;
    char16_t expected;
};

// Lets gtest name a failing parameter by its description instead of printing its bytes.
void PrintTo(const FieldKeyCase& c, std::ostream* os) {
    *os << c.what;
}

class FieldKeyFilterTest : public ::testing::TestWithParam<FieldKeyCase> {};

TEST_P(FieldKeyFilterTest, FiltersKey) {
    const FieldKeyCase& c = GetParam();
    EXPECT_EQ(int(FieldKeyFilter(c.key, c.caret, c.mode, QString::fromUtf16(c.extra), c.upper)),
              int(c.expected))
        << c.what;
}

// The first-character mode applies only at caret 0; later a key must be a letter, a digit or an
// extra. Modes outside the named range, such as 7 or -1, accept anything first. Only ASCII letters
// count as letters, yet mode 4 still upper-cases an accented letter it accepts. Extras match
// regardless of case. Backspace and the clipboard keys pass everywhere; Enter and Escape never do.
// The caret is all the filter sees, so caret 40 needs no text.
INSTANTIATE_TEST_SUITE_P(
    Cases, FieldKeyFilterTest,
    ::testing::Values(
        FieldKeyCase{"mode 0 rejects a digit first", u'5', 0, FirstLetter, u"", false, 0},
        FieldKeyCase{"mode 0 accepts a digit after a letter", u'5', 1, FirstLetter, u"", false,
                     u'5'},
        FieldKeyCase{"upper case turns a into A", u'a', 0, FirstLetter, u"", true, u'A'},
        FieldKeyCase{"without upper case a stays a", u'a', 0, FirstLetter, u"", false, u'a'},
        FieldKeyCase{"upper case in the middle", u'z', 4, FirstLetter, u"", true, u'Z'},
        FieldKeyCase{"upper case leaves digits", u'7', 2, FirstLetter, u"", true, u'7'},
        FieldKeyCase{"mode 1 accepts a digit first", u'5', 0, FirstDigit, u"", false, u'5'},
        FieldKeyCase{"mode 1 rejects a letter first", u'a', 0, FirstDigit, u"", true, 0},
        FieldKeyCase{"mode 1 accepts a letter later", u'a', 1, FirstDigit, u"", true, u'A'},
        FieldKeyCase{"mode 2 accepts a letter first", u'q', 0, FirstLetterOrDigit, u"", false,
                     u'q'},
        FieldKeyCase{"mode 2 accepts a digit first", u'0', 0, FirstLetterOrDigit, u"", false, u'0'},
        FieldKeyCase{"mode 2 rejects an extra first", u'-', 0, FirstLetterOrDigit, u"-", false, 0},
        FieldKeyCase{"mode 3 accepts an extra first", u'-', 0, FirstLetterDigitOrExtra, u"-", false,
                     u'-'},
        FieldKeyCase{"mode 3 rejects a non-extra first", u'_', 0, FirstLetterDigitOrExtra, u"-",
                     false, 0},
        FieldKeyCase{"mode 4 accepts anything first", u'-', 0, FirstAnyChar, u"", false, u'-'},
        FieldKeyCase{"mode 4 accepts a space first", u' ', 0, FirstAnyChar, u"", false, u' '},
        FieldKeyCase{"unknown mode accepts anything first", u'#', 0, 7, u"", false, u'#'},
        FieldKeyCase{"negative mode accepts anything first", u'#', 0, -1, u"", false, u'#'},
        FieldKeyCase{"anything-first mode still checks later keys", u'#', 1, FirstAnyChar, u"",
                     false, 0},
        FieldKeyCase{"a space later is not a letter", u' ', 3, FirstAnyChar, u"-", false, 0},
        FieldKeyCase{"e acute is not a letter", u'\u00e9', 0, FirstLetter, u"", false, 0},
        FieldKeyCase{"e acute later is not a letter", u'\u00e9', 2, FirstLetter, u"", true, 0},
        FieldKeyCase{"mode 4 upper-cases what it accepts", u'\u00e9', 0, FirstAnyChar, u"", true,
                     u'\u00c9'},
        FieldKeyCase{"extras ignore case (lower typed)", u'\u00e9', 2, FirstLetter, u"\u00c9",
                     false, u'\u00e9'},
        FieldKeyCase{"extras ignore case (upper typed)", u'\u00c9', 2, FirstLetter, u"\u00e9",
                     false, u'\u00c9'},
        FieldKeyCase{"extras ignore case, upper-cased result", u'\u00e9', 2, FirstLetter, u"\u00e9",
                     true, u'\u00c9'},
        FieldKeyCase{"backspace passes where a digit may not go", kKeyBackspace, 0, FirstLetter,
                     u"", true, kKeyBackspace},
        FieldKeyCase{"copy passes at the front", kKeyCopy, 0, FirstDigit, u"", true, kKeyCopy},
        FieldKeyCase{"paste passes at the front", kKeyPaste, 0, FirstLetter, u"", false, kKeyPaste},
        FieldKeyCase{"cut passes in the middle", kKeyCut, 3, FirstLetter, u"", false, kKeyCut},
        FieldKeyCase{"enter is not a field character", kEnter, 2, FirstLetter, u"-", false, 0},
        FieldKeyCase{"escape is not a field character", kEscape, 0, FirstLetterDigitOrExtra, u"-",
                     false, 0},
        FieldKeyCase{"only the caret counts, not the text", u'5', 40, FirstLetter, u"", false,
                     u'5'}));

// An extra character is accepted in the middle whatever the first-character mode, and at the
// front only by the modes that take extras or anything.
TEST(FieldKeyFilter, ExtraCharacterByModeAndPosition) {
    struct Row {
        int mode;
        bool acceptedFirst;
    };
    // Only the modes that take extras or anything accept '-' at the front. In the middle every
    // mode accepts it when it is listed as an extra and rejects it when the extras are empty.
    const std::vector<Row> rows{{FirstLetter, false},
                                {FirstDigit, false},
                                {FirstLetterOrDigit, false},
                                {FirstLetterDigitOrExtra, true},
                                {FirstAnyChar, true}};
    const QString extras = QStringLiteral("-.");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        EXPECT_EQ(int(FieldKeyFilter(u'-', 0, row.mode, extras, false)),
                  row.acceptedFirst ? int(u'-') : 0);
        for (int caret : {1, 2, 9}) {
            EXPECT_EQ(int(FieldKeyFilter(u'-', caret, row.mode, extras, true)), int(u'-'));
            EXPECT_EQ(int(FieldKeyFilter(u'-', caret, row.mode, QString(), true)), 0)
                << "not an extra character here";
        }
    }
}

TEST(NumericKeyFilter, DigitsAndBackspaceOnly) {
    struct Row {
        char16_t key;
        char16_t expected;
    };
    // Only ASCII 0 to 9 and backspace pass. '/' and ':' sit on either side of the digits, and
    // non-ASCII digits are rejected. Backspace comes back as 8, while the clipboard keys are
    // refused here, unlike in the field filter.
    const std::vector<Row> rows{
        {u'0', u'0'},   {u'9', u'9'}, {u'/', 0},          {u':', 0},
        {u'a', 0},      {u' ', 0},    {kKeyBackspace, 8}, {kKeyCopy, 0},
        {kKeyPaste, 0}, {kKeyCut, 0}, {kEnter, 0},        {u'\u0663', 0} /* Arabic-Indic three */,
        {u'\uff15', 0} /* wide 5 */};
    for (const Row& row : rows)
        EXPECT_EQ(int(NumericKeyFilter(row.key)), int(row.expected)) << "key " << int(row.key);
}

TEST(HexKeyFilter, HexDigitsInUpperCase) {
    struct Row {
        char16_t key;
        char16_t expected;
    };
    // Lower-case hex letters come back in upper case. 'g' and 'G' lie just past the hex range and
    // '@' and '`' just before it, so the edges are covered. A wide letter is rejected.
    const std::vector<Row> rows{
        {u'b', u'B'},  {u'B', u'B'},   {u'f', u'F'}, {u'a', u'A'},
        {u'0', u'0'},  {u'9', u'9'},   {u'g', 0},    {u'G', 0},
        {u'@', 0},     {u'`', 0},      {u'x', 0},    {kKeyBackspace, 8},
        {kKeyCopy, 0}, {kKeyPaste, 0}, {kTab, 0},    {u'\uff42', 0} /* wide b */};
    for (const Row& row : rows)
        EXPECT_EQ(int(HexKeyFilter(row.key)), int(row.expected)) << "key " << int(row.key);
}

// ---- Whole-text forms ----

TEST(NumericTextAccepted, EveryCharacterMustBeADigit) {
    // Empty text is accepted, and a backspace inside a text is not taken as a digit.
    EXPECT_TRUE(NumericTextAccepted(QString()));
    EXPECT_TRUE(NumericTextAccepted(QStringLiteral("0123456789")));
    EXPECT_FALSE(NumericTextAccepted(QStringLiteral("12a")));
    EXPECT_FALSE(NumericTextAccepted(QStringLiteral(" 12")));
    EXPECT_FALSE(NumericTextAccepted(QStringLiteral("-1")));
    EXPECT_FALSE(NumericTextAccepted(QStringLiteral("1\b")));
}

TEST(HexTextFiltered, UpperCasesOrRejects) {
    EXPECT_EQ(HexTextFiltered(QStringLiteral("0aFf9")), QStringLiteral("0AFF9"));
    // Empty text gives empty text, not nullopt. One bad character, such as the 'x' of "0x",
    // rejects the whole text.
    EXPECT_EQ(HexTextFiltered(QString()), QString());
    EXPECT_EQ(HexTextFiltered(QStringLiteral("0x1F")), std::nullopt);
    EXPECT_EQ(HexTextFiltered(QStringLiteral("AB ")), std::nullopt);
    EXPECT_EQ(HexTextFiltered(QStringLiteral("A\b")), std::nullopt);
}

// Like FieldKeyCase but for a whole text. The caret is implied by position, and nullopt means the
// whole text is rejected.
struct FieldTextCase {
    const char* what;
    const char16_t* text;
    int mode;
    const char16_t* extra;
    bool upper;
    std::optional<const char16_t*> expected;
};

void PrintTo(const FieldTextCase& c, std::ostream* os) {
    *os << c.what;
}

class FieldTextFilteredTest : public ::testing::TestWithParam<FieldTextCase> {};

TEST_P(FieldTextFilteredTest, FiltersText) {
    const FieldTextCase& c = GetParam();
    const std::optional<QString> expected =
        c.expected ? std::optional<QString>(QString::fromUtf16(*c.expected)) : std::nullopt;
    EXPECT_EQ(
        FieldTextFiltered(QString::fromUtf16(c.text), c.mode, QString::fromUtf16(c.extra), c.upper),
        expected)
        << c.what;
}

// The first-character mode applies to the first character only, and any bad character rejects the
// whole text, with no dropping. Control codes are rejected after the front, but mode 4 accepts
// even one at the front.
INSTANTIATE_TEST_SUITE_P(
    Cases, FieldTextFilteredTest,
    ::testing::Values(
        FieldTextCase{"pasted digit first, mode 0", u"5ab", FirstLetter, u"", false, std::nullopt},
        FieldTextCase{"digit later, mode 0, upper", u"a5b", FirstLetter, u"", true, u"A5B"},
        FieldTextCase{"as typed without upper", u"aB-c", FirstLetter, u"-", false, u"aB-c"},
        FieldTextCase{"extra first, mode 3", u"-ab", FirstLetterDigitOrExtra, u"-", true, u"-AB"},
        FieldTextCase{"extra first, mode 2", u"-ab", FirstLetterOrDigit, u"-", true, std::nullopt},
        FieldTextCase{"space in the middle", u"ab c", FirstLetter, u"-", false, std::nullopt},
        FieldTextCase{"anything first, mode 4", u" x", FirstAnyChar, u"", true, u" X"},
        FieldTextCase{"empty text", u"", FirstDigit, u"", true, u""},
        FieldTextCase{"extras ignore case", u"x\u00c9", FirstLetter, u"\u00e9", false, u"x\u00c9"},
        FieldTextCase{"backspace is not content", u"ab\b", FirstLetter, u"", false, std::nullopt},
        FieldTextCase{"mode 4 takes even a control code first", u"\u0016", FirstAnyChar, u"", false,
                      u"\u0016"},
        FieldTextCase{"paste code later is not content", u"a\u0016", FirstAnyChar, u"", false,
                      std::nullopt}));

// Typing a text key by key from the left must give what the whole-text form gives.
TEST(FieldTextFiltered, AgreesWithTypingKeyByKey) {
    const std::vector<QString> texts{
        QStringLiteral("5ab"),  QStringLiteral("a-b"),          QStringLiteral("-"),
        QStringLiteral("Zz9_"), QString::fromUtf16(u"\u00e91"), QStringLiteral("ab.c"),
        QStringLiteral(" 9 ")};
    const std::vector<QString> extraSets{QString(), QStringLiteral("-"), QStringLiteral("-._")};
    for (const QString& text : texts) {
        // The mode range runs one past each end of the named modes, so the agreement holds for
        // unknown modes too.
        for (int mode = -1; mode <= 5; ++mode) {
            for (const QString& extras : extraSets) {
                for (bool upper : {false, true}) {
                    // Simulates typing: each character is filtered at its own index, and the first
                    // rejection ends the text as nullopt.
                    std::optional<QString> typed = QString();
                    for (qsizetype i = 0; i < text.size() && typed; ++i) {
                        const char16_t r =
                            FieldKeyFilter(text.at(i).unicode(), int(i), mode, extras, upper);
                        if (r == 0)
                            typed.reset();
                        else
                            typed->append(QChar(r));
                    }
                    EXPECT_EQ(FieldTextFiltered(text, mode, extras, upper), typed)
                        << "text " << text.toStdString() << " mode " << mode << " extras "
                        << extras.toStdString() << " upper " << upper;
                }
            }
        }
    }
}

TEST(HexTextFiltered, AgreesWithTypingKeyByKey) {
    for (const QString& text : {QStringLiteral("0aFf9"), QStringLiteral("0x1"),
                                QStringLiteral("beef"), QStringLiteral("g")}) {
        std::optional<QString> typed = QString();
        for (QChar c : text) {
            const char16_t r = HexKeyFilter(c.unicode());
            if (!r) {
                typed.reset();
                break;
            }
            typed->append(QChar(r));
        }
        EXPECT_EQ(HexTextFiltered(text), typed) << text.toStdString();
        // Also checks that the numeric whole-text test agrees with filtering every character as a
        // key.
        EXPECT_EQ(NumericTextAccepted(text),
                  std::all_of(text.begin(), text.end(),
                              [](QChar c) { return NumericKeyFilter(c.unicode()) != 0; }))
            << text.toStdString();
    }
}

// ---- Filters on a line edit, typed into with real key events ----

class LineEditKeyFilterTest : public ::testing::Test {
protected:
    QLineEdit edit;
};

TEST_F(LineEditKeyFilterTest, SwallowsRejectedCharacters) {
    // Rejected keys never reach the edit, so only the digits are inserted.
    installKeyFilter(&edit, numericKeys());
    QTest::keyClicks(&edit, QStringLiteral("1a2-3 "));
    EXPECT_EQ(edit.text(), QStringLiteral("123"));
}

TEST_F(LineEditKeyFilterTest, InsertsTheReplacementAsTyped) {
    installKeyFilter(&edit, hexKeys());
    QSignalSpy edited(&edit, &QLineEdit::textEdited);
    QTest::keyClicks(&edit, QStringLiteral("0xbeEf"));
    // The 'x' is dropped and the lower-case letters are inserted upper-cased. textEdited reporting
    // the final text shows the replacement went in as typed input.
    EXPECT_EQ(edit.text(), QStringLiteral("0BEEF"));
    ASSERT_FALSE(edited.isEmpty());
    EXPECT_EQ(edited.last().at(0).toString(), QStringLiteral("0BEEF"));
}

TEST_F(LineEditKeyFilterTest, ReplacementHonoursMaximumLength) {
    installKeyFilter(&edit, hexKeys());
    edit.setMaxLength(2);
    QTest::keyClicks(&edit, QStringLiteral("abc"));
    // The replaced character still obeys the edit's maximum length, so the third key is lost.
    EXPECT_EQ(edit.text(), QStringLiteral("AB"));
}

TEST_F(LineEditKeyFilterTest, FieldFilterSeesTheCaret) {
    installKeyFilter(&edit, fieldKeys(FirstLetter, QStringLiteral("-"), true));
    // '5' is rejected at caret 0, so 'a' becomes the first character and is upper-cased.
    QTest::keyClicks(&edit, QStringLiteral("5ab-c"));
    EXPECT_EQ(edit.text(), QStringLiteral("AB-C"));

    QTest::keyClick(&edit, Qt::Key_Home);
    // After Home the caret is 0 again, so the digit and the extra are both refused there.
    QTest::keyClicks(&edit, QStringLiteral("7-"));
    EXPECT_EQ(edit.text(), QStringLiteral("AB-C")) << "a digit or extra may not go first";

    QTest::keyClick(&edit, Qt::Key_Right);
    // One step right puts the caret at 1, where a digit is allowed.
    QTest::keyClicks(&edit, QStringLiteral("7"));
    EXPECT_EQ(edit.text(), QStringLiteral("A7B-C"));
}

// Typing over a selection puts the character where the selection starts.
TEST_F(LineEditKeyFilterTest, SelectionStartIsTheCaret) {
    installKeyFilter(&edit, fieldKeys(FirstLetter, QString(), true));
    edit.setText(QStringLiteral("AB"));
    edit.selectAll();
    // With everything selected the caret counts as 0, so the digit is rejected and the selected
    // text is left in place.
    QTest::keyClicks(&edit, QStringLiteral("5"));
    EXPECT_EQ(edit.text(), QStringLiteral("AB"));
    QTest::keyClicks(&edit, QStringLiteral("c"));
    EXPECT_EQ(edit.text(), QStringLiteral("C"));
}

// The keys carry the control characters a desktop platform puts in their text (Delete 0x7f,
// Return 0x0d, Backspace 0x08), which no filter must see.
TEST_F(LineEditKeyFilterTest, LeavesNavigationAndEditingKeysAlone) {
    // Sends the key with the control character a desktop platform would put in its text, which the
    // numeric filter would otherwise reject.
    const auto press = [this](Qt::Key key, char16_t text = 0) {
        QTest::sendKeyEvent(QTest::Click, &edit, key, text ? QString(QChar(text)) : QString(),
                            Qt::NoModifier);
    };
    installKeyFilter(&edit, numericKeys());
    QSignalSpy returned(&edit, &QLineEdit::returnPressed);
    edit.setText(QStringLiteral("1234"));

    press(Qt::Key_Home);
    EXPECT_EQ(edit.cursorPosition(), 0);
    // Delete at caret 0 removes the '1', and Backspace with the caret at 2 removes the '3'.
    press(Qt::Key_Delete, 0x7f);
    EXPECT_EQ(edit.text(), QStringLiteral("234"));
    press(Qt::Key_End);
    press(Qt::Key_Left);
    EXPECT_EQ(edit.cursorPosition(), 2);
    press(Qt::Key_Backspace, 0x08);
    EXPECT_EQ(edit.text(), QStringLiteral("24"));
    press(Qt::Key_Return, 0x0d);
    EXPECT_EQ(returned.count(), 1);
}

// The paste key passes the field filter (the pasted text is then filtered as it lands) but not
// the numeric one, which takes digits and backspace only.
TEST_F(LineEditKeyFilterTest, ClipboardKeysFollowTheFilter) {
    QGuiApplication::clipboard()->setText(QStringLiteral("x9"));

    installKeyFilter(&edit, fieldKeys(FirstLetter, QString(), false));
    edit.setText(QStringLiteral("a"));
    edit.end(false);
    // The paste key passes the field filter at caret 1, where both 'x' and '9' are allowed.
    QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(edit.text(), QStringLiteral("ax9"));

    QLineEdit numeric;
    installKeyFilter(&numeric, numericKeys());
    numeric.setText(QStringLiteral("1"));
    numeric.end(false);
    QTest::keyClick(&numeric, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(numeric.text(), QStringLiteral("1"));
}

// Text that arrives without a key press (the context menu's Paste calls paste(); a drop and
// an input method insert the same way) is filtered as if each character had been typed where
// it lands.
TEST_F(LineEditKeyFilterTest, PastedTextIsFilteredAsIfTyped) {
    struct Case {
        const char* what;
        KeyFilter filter;
        QString start;
        int caret;
        QString pasted;
        QString expected;
    };
    // Unlike the whole-text form, a paste drops each rejected character and keeps the rest, and
    // each one is judged at the caret where it lands. In "9user_1" the '9' fails at position 0,
    // and the 'u' then takes position 0. When nothing survives, the text is left as it was.
    const std::vector<Case> cases = {
        {"colons of an address are left out", hexKeys(), QString(), 0,
         QStringLiteral("00:11:22:33:"), QStringLiteral("00112233")},
        {"hex digits come in upper case", hexKeys(), QStringLiteral("00A0"), 4,
         QStringLiteral("c9ff"), QStringLiteral("00A0C9FF")},
        {"a numeric field keeps the digits", numericKeys(), QStringLiteral("1"), 1,
         QStringLiteral("2a 3"), QStringLiteral("123")},
        {"a digit may not go first", fieldKeys(FirstLetter, QStringLiteral("_"), true), QString(),
         0, QStringLiteral("9user_1"), QStringLiteral("USER_1")},
        {"the first-character rule holds at the front of a text",
         fieldKeys(FirstLetter, QString(), true), QStringLiteral("AB"), 0, QStringLiteral("7c"),
         QStringLiteral("CAB")},
        {"nothing left: the text stays", hexKeys(), QStringLiteral("AB"), 1,
         QStringLiteral("::"), QStringLiteral("AB")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QLineEdit field;
        installKeyFilter(&field, c.filter);
        field.setText(c.start);
        field.setCursorPosition(c.caret);
        QGuiApplication::clipboard()->setText(c.pasted);
        field.paste();
        EXPECT_EQ(field.text(), c.expected);
    }
}

// What the program sets is shown as it is, and the user may still delete from it and paste
// into it through the filter.
TEST_F(LineEditKeyFilterTest, TextSetByTheProgramIsKeptAndDeletingIsNeverRefused) {
    installKeyFilter(&edit, fieldKeys(FirstLetter, QString(), true));
    // setText is not filtered, so text the filter would never accept is kept as set.
    edit.setText(QStringLiteral("[**]"));
    EXPECT_EQ(edit.text(), QStringLiteral("[**]"));
    edit.setText(QStringLiteral("A1B"));
    edit.setCursorPosition(1);
    // Backspace removes the 'A' and leaves a digit at the front; deletions are never checked
    // against the first-character rule.
    QTest::keyClick(&edit, Qt::Key_Backspace);
    EXPECT_EQ(edit.text(), QStringLiteral("1B")) << "deleting is not judged";
    edit.end(false);
    QGuiApplication::clipboard()->setText(QStringLiteral("-c"));
    // The '-' is dropped, since there are no extras, and the 'c' is upper-cased at the end.
    edit.paste();
    EXPECT_EQ(edit.text(), QStringLiteral("1BC"));
    edit.selectAll();
    QGuiApplication::clipboard()->setText(QStringLiteral("5"));
    // The '5' would land at position 0 and is rejected. With nothing left to insert, the paste
    // does not delete the selection.
    edit.paste();
    EXPECT_EQ(edit.text(), QStringLiteral("1BC")) << "a rejected paste removes no selection";
}

TEST_F(LineEditKeyFilterTest, RemovedWithItsObject) {
    // Deleting the returned filter object ends both key and paste filtering on the edit.
    QObject* filter = installKeyFilter(&edit, numericKeys());
    delete filter;
    QTest::keyClicks(&edit, QStringLiteral("a1"));
    EXPECT_EQ(edit.text(), QStringLiteral("a1"));
    QGuiApplication::clipboard()->setText(QStringLiteral("b2"));
    edit.paste();
    EXPECT_EQ(edit.text(), QStringLiteral("a1b2"));
}

} // namespace
} // namespace kes
