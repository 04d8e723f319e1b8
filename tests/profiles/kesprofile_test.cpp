/*
 * Tests the profile notebook dialog through a shared fixture. Each test builds a record, opens it
 * with the fixture, and drives or reads widgets by object name. It then checks what the fixture
 * captured: the load modes asked for, the records saved and the messages the prompter expected.
 * The tests cover filling controls from a record, which frames show for each tab and type,
 * read-only and failing loads, key and paste filters, parameter paging, locked wizard names,
 * refusal of clashing parameter names, and rendering pictures of the dialog.
 */
#include "profilefixture.h"

#include "console/assignment.h"
#include "console/termination.h"
#include "platform/codepage.h"
#include "profiles/kesdescribe.h"
#include "support/gui/modalhandler.h"
#include "support/gui/pictures.h"
#include "support/gui/render.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

namespace kes::test {
namespace {

// Title the prompter must see on the notebook's own messages, such as the parameter name clash.
const QString kProfileTitle = QStringLiteral("Kestrane - Profile Details");

// Finds a child by object name, with QLineEdit as the default type so text fields need no template
// argument. A missing control records a non-fatal failure carrying its name, and the search result
// is then returned to the caller.
template <class T = QLineEdit> T* control(QWidget& panel, const char* name) {
    T* found = panel.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Types the text key by key, each character as its own key event (characters beyond ASCII
// included, as a keyboard layout delivers them).
void typeText(QWidget* widget, const QString& text) {
    // ASCII letters and digits are sent with the Qt key code of their upper-case form, because
    // Qt's codes for A to Z and 0 to 9 equal those characters. Every other character goes as
    // Key_unknown with the character only in the event text, so the field filters must judge by
    // the text: 'u' arrives as Key_U with text "u", and '_' as Key_unknown with text "_".
    for (const QChar c : text) {
        const Qt::Key key = c.unicode() < 128 && c.isLetterOrNumber()
                                ? Qt::Key(c.toUpper().unicode())
                                : Qt::Key_unknown;
        QTest::sendKeyEvent(QTest::Click, widget, key, QString(c), Qt::NoModifier);
    }
}

// The clash cases use index 3 for the profile parameter tab and 4 for the system parameter tab.
int currentTab(KesProfile& notebook) {
    return control<QTabWidget>(notebook, "tabProf")->currentIndex();
}

using NotebookFill = ProfileFixture;

// Each field is set to a value other than the default so that its own control can be checked. OS
// code 7 must show as "MS Windows 98 2nd Edition", "jpn" as "Japanese", and adapter "10EC-8139" as
// "Realtek 8139".
TEST_F(NotebookFill, ShowsEveryFieldOfTheRecord) {
    ProfileRecord r = validInstall();
    r.setOsCode(7);
    r.setLanguageCode(QStringLiteral("jpn"));
    r.setRequiredAdapter(QStringLiteral("10EC-8139"));
    r.setMinRamMB(64);
    r.setMinDiskMB(2000);
    r.setRaidRequired(1);
    r.setNeedsPersonalisation(1);
    r.setAssignWizardEnabled(1);
    r.setPowerRestoreBackup(1);
    r.setDescription(QStringLiteral("Line one\r\nLine two"));
    r.setParam(ParamArray::ProfileParamNames, 9, QStringLiteral("DOMAIN"));
    r.setParam(ParamArray::SystemParamDefaults, 0, QStringLiteral("PC01"));
    auto notebook = open(r);
    // Opening an existing record asks the fixture's store for it in Configure mode, once.
    EXPECT_EQ(modes, std::vector<std::uint8_t>{ProfileMode::Configure});
    EXPECT_EQ(control(*notebook, "txtProf0Name")->text(), QStringLiteral("W2K install"));
    EXPECT_TRUE(control<QRadioButton>(*notebook, "optProf0Unattended")->isChecked());
    EXPECT_EQ(control<QLabel>(*notebook, "lblProf0OpSys")->text(),
              QStringLiteral("MS Windows 98 2nd Edition"));
    EXPECT_EQ(control<QLabel>(*notebook, "lblProf0OpSysLanguage")->text(),
              QStringLiteral("Japanese"));
    EXPECT_EQ(control<QPlainTextEdit>(*notebook, "txtProf0Description")->toPlainText(),
              QStringLiteral("Line one\nLine two"));
    EXPECT_EQ(control<QComboBox>(*notebook, "cmbProf1Card")->currentText(),
              QStringLiteral("Realtek 8139"));
    EXPECT_EQ(control<QComboBox>(*notebook, "cmbProf1Video")->currentText(),
              QStringLiteral("[Any Video - Don't care]"));
    EXPECT_EQ(control(*notebook, "txtProf1RAM")->text(), QStringLiteral("64"));
    EXPECT_EQ(control(*notebook, "txtProf1HDD")->text(), QStringLiteral("2000"));
    EXPECT_EQ(control(*notebook, "txtProf2Custom")->text(), r.ImageFile());
    // Both the custom image and the final image fields show the record's one image file.
    EXPECT_EQ(control(*notebook, "txtProf2Final")->text(), r.ImageFile());
    EXPECT_EQ(control(*notebook, "txtProf2DistShare")->text(), r.DistSharePoint());
    EXPECT_TRUE(control<QCheckBox>(*notebook, "chkProf2Personalise")->isChecked());
    EXPECT_TRUE(control<QCheckBox>(*notebook, "chkProf0AssignAssistEnable")->isChecked());
    EXPECT_TRUE(control<QCheckBox>(*notebook, "chkProf0KovaBackup")->isChecked());
    // A parameter's index is its row in the table, so name 9 is in row 9 of the profile table.
    EXPECT_EQ(notebook->table(false).rows[9].name, QStringLiteral("DOMAIN"));
    EXPECT_EQ(notebook->valueField(true, 0)->text(), QStringLiteral("PC01"));
    // Filling the controls alone must not count as an edit, and it asks for no systems to be
    // prepared again.
    EXPECT_FALSE(notebook->changed());
    EXPECT_EQ(notebook->reprepareSystems(), 0);
}

TEST_F(NotebookFill, FramesFollowTheTabAndTheType) {
    auto notebook = open(validClone());
    // isVisible is only true once the top-level window is shown.
    notebook->show();
    auto* tabs = control<QTabWidget>(*notebook, "tabProf");
    // For a clone on tab 2, the final, personalise and pre frames show, while the answer file,
    // application install and DOS frames stay hidden.
    tabs->setCurrentIndex(2);
    EXPECT_TRUE(control<QWidget>(*notebook, "frmProf2Final")->isVisible());
    EXPECT_TRUE(control<QWidget>(*notebook, "frmProf2Personalise")->isVisible());
    EXPECT_FALSE(control<QWidget>(*notebook, "frmProf2Answer")->isVisible());
    EXPECT_FALSE(control<QWidget>(*notebook, "frmProf2AppInstall")->isVisible());
    EXPECT_FALSE(control<QWidget>(*notebook, "frmProf2DetailsDOS")->isVisible());
    EXPECT_TRUE(control<QWidget>(*notebook, "frmProf2Pre")->isVisible());
    // Switching to unattended counts as an edit and swaps the tab 2 frames to those of an install.
    control<QRadioButton>(*notebook, "optProf0Unattended")->click();
    EXPECT_TRUE(notebook->changed());
    EXPECT_FALSE(control<QWidget>(*notebook, "frmProf2Final")->isVisible());
    for (const char* name :
         {"frmProf2Answer", "frmProf2Custom", "frmProf2DistShare", "frmProf2Pre"})
        EXPECT_TRUE(control<QWidget>(*notebook, name)->isVisible()) << name;
    EXPECT_FALSE(control<QWidget>(*notebook, "frmProf2DetailsDOS")->isVisible());
    // Frames on tab 2 report not visible once another tab is current.
    tabs->setCurrentIndex(3);
    EXPECT_TRUE(control<QWidget>(*notebook, "frmProf3Parameters")->isVisible());
    EXPECT_FALSE(control<QWidget>(*notebook, "frmProf2DetailsDOS")->isVisible());
}

TEST_F(NotebookFill, BusyProfileIsShownReadOnly) {
    // Load status 22 gives a read-only notebook after one message, which is answered Ok. Every
    // frame is then disabled, and ok() saves nothing.
    loadStatus = 22;
    prompter().answer(Prompter::Ok); // the reporter's message
    stored = validClone();
    KesProfile notebook(context());
    EXPECT_EQ(notebook.loadExisting(5, ProfileMode::Configure), KesProfile::Load::ReadOnly);
    EXPECT_EQ(control(notebook, "txtProf0Name")->text(), QStringLiteral("Office clone"));
    for (const char* frame : {"frmProf0Profile", "frmProf1Hardware", "frmProf2Details",
                              "frmProf3Parameters", "frmProf4ClntParms"})
        EXPECT_FALSE(control<QWidget>(notebook, frame)->isEnabled()) << frame;
    notebook.ok();
    EXPECT_TRUE(saved.empty());
}

TEST_F(NotebookFill, LoadFailuresEndTheProgramWithTheirCodes) {
    // Status 2 while loading an existing profile shows error 20002 with the damaged-database text
    // and ends the program through the context. The notebook is destroyed at the end of the block
    // before the ended flag is checked.
    loadStatus = 2;
    prompter().answer(Prompter::Ok);
    prompter().expect(QStringLiteral("Kestrane"),
                      QStringLiteral(" 20002 = ") + databaseDamagedText(), Prompter::Ok);
    {
        KesProfile notebook(context());
        EXPECT_EQ(notebook.loadExisting(5, ProfileMode::Configure), KesProfile::Load::Ended);
    }
    EXPECT_TRUE(context().ended);
}

TEST_F(NotebookFill, FreshRecordFailureEndsWith20003) {
    // The same status while creating a fresh record reports 20003 with the severe-error text
    // instead.
    loadStatus = 2;
    prompter().answer(Prompter::Ok);
    prompter().expect(QStringLiteral("Kestrane"), QStringLiteral(" 20003 = ") + severeErrorText(),
                      Prompter::Ok);
    KesProfile notebook(context());
    EXPECT_EQ(notebook.loadNew(), KesProfile::Load::Ended);
    EXPECT_EQ(modes, std::vector<std::uint8_t>{ProfileMode::New});
}

// ---- Keystrokes ---------------------------------------------------------------------------

using NotebookKeys = ProfileFixture;

TEST_F(NotebookKeys, ParameterNamesAreUpperCaseLettersDigitsAndUnderscore) {
    auto notebook = open(validClone());
    notebook->show();
    QLineEdit* name = notebook->nameField(false, 0);
    // "5_user_2-x y" becomes "USER_2XY". The leading '5' and the '_' that would then start the
    // name are refused, letters are raised to upper case, '-' and spaces are dropped, and '_' and
    // '2' are kept once a letter starts the name.
    typeText(name, QStringLiteral("5_user_2-x y"));
    EXPECT_EQ(name->text(), QStringLiteral("USER_2XY"));
    QLineEdit* systemName = notebook->nameField(true, 3);
    // The accented letter is refused in a system parameter name too, leaving "PCNAME".
    typeText(systemName, QStringLiteral("pc\u00e9name"));
    EXPECT_EQ(systemName->text(), QStringLiteral("PCNAME"));
}

TEST_F(NotebookKeys, ParameterValuesTakeTheThirtyOneExtraCharacters) {
    auto notebook = open(validClone());
    notebook->show();
    // These are the characters a value accepts besides letters and digits.
    const QString extras = QStringLiteral(",._\";:'@#~[]{}+-()*&^%$\u00a3!\u00ac`\\/? ");
    ASSERT_EQ(extras.size(), 31);
    QLineEdit* value = notebook->valueField(false, 0);
    // The limit is raised to 100 so that length cannot cut any of the 34 typed characters.
    value->setMaxLength(100);
    typeText(value, QStringLiteral("Ab9") + extras);
    EXPECT_EQ(value->text(), QStringLiteral("Ab9") + extras);
    QLineEdit* other = notebook->valueField(true, 1);
    // Not among the extras, or not in the code page at all.
    typeText(other, QStringLiteral("<>|=\u20ac\u03a9\u4e2dz"));
    EXPECT_EQ(other->text(), QStringLiteral("z"));
    // A value may start with an extra character.
    QLineEdit* third = notebook->valueField(false, 2);
    typeText(third, QStringLiteral("\u00a3 5"));
    EXPECT_EQ(third->text(), QStringLiteral("\u00a3 5"));
    // The exit button saves the record once.
    control<QPushButton>(*notebook, "cmdProfExit")->click();
    ASSERT_EQ(saved.size(), 1u);
    const QByteArray bytes = saved[0].record.paramBytes(ParamArray::ProfileParamValues, 2);
    // A value is stored as code page bytes followed by a terminating zero byte.
    EXPECT_EQ(bytes, QByteArray("\xa3 5", 3) + QByteArray(1, '\0'));
    // The stored value is the first 50 characters, trimmed. The 34 typed characters all fit, and
    // trimming removes the final space of the extras.
    EXPECT_EQ(saved[0].record.param(ParamArray::ProfileParamValues, 0),
              (QStringLiteral("Ab9") + extras).left(50).trimmed());
}

TEST_F(NotebookKeys, SizesTakeDigitsOnlyAndTheNameAnything) {
    auto notebook = open(validClone());
    notebook->show();
    QLineEdit* ram = control(*notebook, "txtProf1RAM");
    ram->clear();
    // RAM keeps digits only, so "1a2-8" becomes "128", while the profile name accepts every
    // character typed.
    typeText(ram, QStringLiteral("1a2-8"));
    EXPECT_EQ(ram->text(), QStringLiteral("128"));
    QLineEdit* name = control(*notebook, "txtProf0Name");
    name->clear();
    typeText(name, QStringLiteral("%\"Q\" 5"));
    EXPECT_EQ(name->text(), QStringLiteral("%\"Q\" 5"));
}

// Text pasted through the context menu (which calls paste()) meets the same filters as keys.
TEST_F(NotebookKeys, PastedTextMeetsTheKeyFilters) {
    auto notebook = open(validClone());
    notebook->show();
    // selectAll makes each paste replace the field's contents instead of adding to them.
    const auto paste = [](QLineEdit* field, const QString& text) {
        field->selectAll();
        QGuiApplication::clipboard()->setText(text);
        field->paste();
    };
    paste(notebook->nameField(false, 0), QStringLiteral("9user-x"));
    paste(notebook->nameField(true, 0), QStringLiteral("pc name"));
    paste(notebook->valueField(false, 0), QStringLiteral("a<b>c"));
    paste(control(*notebook, "txtProf1RAM"), QStringLiteral("1a2"));
    paste(control(*notebook, "txtProf1HDD"), QStringLiteral("4,000"));
    EXPECT_EQ(notebook->nameField(false, 0)->text(), QStringLiteral("USERX"));
    control<QPushButton>(*notebook, "cmdProfExit")->click();
    ASSERT_EQ(saved.size(), 1u);
    const ProfileRecord& r = saved[0].record;
    EXPECT_EQ(r.param(ParamArray::ProfileParamNames, 0), QStringLiteral("USERX"));
    EXPECT_EQ(r.param(ParamArray::SystemParamNames, 0), QStringLiteral("PCNAME"));
    EXPECT_EQ(r.param(ParamArray::ProfileParamValues, 0), QStringLiteral("abc"));
    // The pasted "1a2" is filtered to "12", and "4,000" to 4000.
    EXPECT_EQ(int(r.MinRamMB()), 12);
    EXPECT_EQ(r.MinDiskMB(), 4000u);
}

// ---- Paging -------------------------------------------------------------------------------

using NotebookPaging = ProfileFixture;

TEST_F(NotebookPaging, PagesStopAtZeroAndTwoAndKeepTheirRows) {
    ProfileRecord r = validClone();
    // With eight rows a page, parameter 23 falls on page 2, row 7.
    r.setParam(ParamArray::ProfileParamNames, 23, QStringLiteral("LAST"));
    auto notebook = open(r);
    auto* spinner = control<QSpinBox>(*notebook, "spnProf3Parms");
    // Stepping below page 0 leaves the page at 0, and five steps up stop at page 2.
    spinner->stepDown();
    EXPECT_EQ(notebook->page(false), 0);
    notebook->nameField(false, 0)->setText(QStringLiteral("FIRST"));
    for (int i = 0; i < 5; ++i)
        spinner->stepUp();
    EXPECT_EQ(notebook->page(false), 2);
    EXPECT_EQ(notebook->nameField(false, 7)->text(), QStringLiteral("LAST"));
    // Describe button labels count parameters from 1: page 2, row 7 is 24; page 2, row 0 is 17;
    // page 1, row 0 is 9.
    EXPECT_EQ(notebook->describeButton(false, 7)->text(), QStringLiteral("Describe &24 ..."));
    EXPECT_EQ(notebook->describeButton(false, 0)->text(), QStringLiteral("Describe &17 ..."));
    spinner->stepDown();
    EXPECT_EQ(notebook->page(false), 1);
    EXPECT_EQ(notebook->describeButton(false, 0)->text(), QStringLiteral("Describe &9 ..."));
    spinner->stepDown();
    // Text typed on page 0 survives paging away and back, and the system list keeps its own page,
    // still 0.
    EXPECT_EQ(notebook->nameField(false, 0)->text(), QStringLiteral("FIRST"));
    EXPECT_EQ(notebook->page(true), 0);
}

TEST_F(NotebookPaging, WizardNamesWithReservedPrefixesAreLocked) {
    ProfileRecord r = validClone();
    // Only on a wizard-created record are names locked: ZPRO_ names in the profile list and ZCLI_
    // names in the system list. Each prefix stays editable in the other list.
    r.setWizardCreated(1);
    r.setParam(ParamArray::ProfileParamNames, 0, QStringLiteral("ZPRO_KEY"));
    r.setParam(ParamArray::ProfileParamNames, 1, QStringLiteral("ZCLI_X"));
    r.setParam(ParamArray::SystemParamNames, 9, QStringLiteral("ZCLI_NAME"));
    r.setParam(ParamArray::SystemParamNames, 10, QStringLiteral("ZPRO_Y"));
    auto notebook = open(r);
    EXPECT_FALSE(notebook->nameField(false, 0)->isEnabled());
    EXPECT_TRUE(notebook->nameField(false, 1)->isEnabled());
    // System parameter 9 is on page 1, row 1.
    notebook->showPage(true, 1);
    EXPECT_FALSE(notebook->nameField(true, 1)->isEnabled());
    EXPECT_TRUE(notebook->nameField(true, 2)->isEnabled());

    r.setWizardCreated(0);
    auto plain = open(r);
    EXPECT_TRUE(plain->nameField(false, 0)->isEnabled());
}

// ---- Parameter names ----------------------------------------------------------------------

struct ClashCase {
    // Label that PrintTo gives gtest to name the case in its output.
    const char* what;
    // (system, row, name), in the order they are typed
    std::vector<std::tuple<bool, int, const char*>> names;
    // Tab, page and row where focus must land after the save is refused.
    int tab;
    int page;
    int row;
};

void PrintTo(const ClashCase& c, std::ostream* os) {
    *os << c.what;
}

class ParameterNameCheck : public ProfileFixture,
                           public ::testing::WithParamInterface<ClashCase> {};

TEST_P(ParameterNameCheck, RefusesTheSaveAndShowsOneOfTheTwo) {
    const ClashCase& c = GetParam();
    auto notebook = open(validClone());
    notebook->show();
    // Each name is typed one clock second after the one before, so the two clashing names have
    // different times. Each one goes on page row / 8 in field row % 8.
    for (const auto& [system, row, name] : c.names) {
        fx.services.clock.advance(std::chrono::seconds(1));
        notebook->showPage(system, row / 8);
        notebook->nameField(system, row % 8)->setText(QString::fromLatin1(name));
    }
    // Returning both lists to page 0 means any other expected page must come from the refusal
    // itself.
    notebook->showPage(false, 0);
    notebook->showPage(true, 0);
    prompter().expect(kProfileTitle, QString::fromLatin1(kParameterClashText), Prompter::Ok);
    // The clash message must appear, nothing may be saved, and focus must move to the field of the
    // name chosen by the case.
    notebook->ok();
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(currentTab(*notebook), c.tab);
    const bool system = c.tab == 4;
    EXPECT_EQ(notebook->page(system), c.page);
    EXPECT_EQ(notebook->focusWidget(), notebook->nameField(system, c.row));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParameterNameCheck,
    ::testing::Values(
        ClashCase{"same page, later one shown", {{false, 1, "USER"}, {false, 3, "USER"}}, 3, 0, 3},
        ClashCase{"across pages, the more recent shown",
                  {{false, 20, "USER"}, {false, 2, "USER"}},
                  3,
                  0,
                  2},
        ClashCase{"profile and system on other pages, system newer",
                  {{false, 17, "KEY"}, {true, 12, "KEY"}},
                  4,
                  1,
                  4},
        ClashCase{
            "profile and system, profile newer", {{true, 12, "KEY"}, {false, 17, "KEY"}}, 3, 2, 1},
        ClashCase{"a ZCLI_ name in the profile list is the one shown",
                  {{false, 9, "ZCLI_A"}, {true, 0, "ZCLI_A"}},
                  3,
                  1,
                  1},
        ClashCase{"a ZPRO_ name in the system list is the one shown",
                  {{true, 22, "ZPRO_A"}, {false, 0, "ZPRO_A"}},
                  4,
                  2,
                  6},
        ClashCase{"two system parameters", {{true, 8, "PC"}, {true, 23, "PC"}}, 4, 2, 7}));

using ParameterNamesTyped = ProfileFixture;

TEST_F(ParameterNamesTyped, UserAndUserTypedInEitherCaseClash) {
    auto notebook = open(validClone());
    notebook->show();
    // Typed "user" is raised to "USER", so it clashes with the "USER" typed in row 5.
    typeText(notebook->nameField(false, 0), QStringLiteral("user"));
    typeText(notebook->nameField(false, 5), QStringLiteral("USER"));
    prompter().expect(kProfileTitle, QString::fromLatin1(kParameterClashText), Prompter::Ok);
    notebook->ok();
    EXPECT_TRUE(saved.empty());
    // The queued answers are cleared because the second ok must save without any message.
    prompter().clearPendingAnswers();
    notebook->nameField(false, 5)->setText(QStringLiteral("USER2"));
    notebook->ok();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].record.param(ParamArray::ProfileParamNames, 0), QStringLiteral("USER"));
}

} // namespace
} // namespace kes::test

namespace kes::test {
namespace {

using NotebookPicture = ProfileFixture;

// Renders the details tab, tab 2 and the parameter tab to the picture files named. Each render
// must report success.
TEST_F(NotebookPicture, CloneProfileDetailsTab) {
    ProfileRecord r = validClone();
    r.setOsCode(11);
    r.setLanguageCode(QStringLiteral("ENG"));
    r.setDescription(QStringLiteral("Office workstation image with the standard applications.\r\n"
                                    "Joins the CORP domain on first start."));
    r.setAssignWizardEnabled(1);
    auto notebook = open(r);
    EXPECT_TRUE(renderToPng(notebook.get(), picturePath(QStringLiteral("KesProfile.png"))));
    auto* tabs = notebook->findChild<QTabWidget*>(QStringLiteral("tabProf"));
    tabs->setCurrentIndex(2);
    EXPECT_TRUE(
        renderToPng(notebook.get(), picturePath(QStringLiteral("KesProfile-software.png"))));
    tabs->setCurrentIndex(3);
    EXPECT_TRUE(
        renderToPng(notebook.get(), picturePath(QStringLiteral("KesProfile-parameters.png"))));
}

} // namespace
} // namespace kes::test
