/*
 * Drives the profile notebook through its named child widgets and checks what each save, close or
 * cancel leads to. It covers the questions and refusals a save raises, how panel fields are
 * written into the record sent to the engine, the reprepare flag, file browsing, the closing
 * paths, and the shared count kept beside wizard-made images. It also covers the parameter
 * description panel. Every prompt a step shows must be queued on the scripted prompter with
 * expect() or answer() before that step runs. The fixture's captured saves and file helpers show
 * what reached the engine and the disk.
 */
#include "profilefixture.h"

#include "console/assignment.h"
#include "profiles/kesdescribe.h"
#include "profiles/profilewizardrules.h"
#include "profiles/sharedcount.h"
#include "support/gui/modalhandler.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace kes::test {
namespace {

const QString kProfileTitle = QStringLiteral("Kestrane - Profile Details");

// Finds a child by object name. EXPECT is used because gtest's ASSERT needs a void function; a
// miss reports the name and yields nullptr.
template <class T = QLineEdit> T* control(QWidget& panel, const char* name) {
    T* found = panel.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// ---- Questions of the save ------------------------------------------------------------------

struct QuestionCase {
    const char* what;
    bool install;
    std::function<void(ProfileRecord&)> spoil; // makes the question come
    // Exact text the save question must show.
    QString question;
    const char* field; // where a No leaves the caret (tab 2)
};

void PrintTo(const QuestionCase& c, std::ostream* os) {
    *os << c.what;
}

// Each case runs with both a Yes and a No answer through Combine.
class SaveQuestion : public ProfileFixture,
                     public ::testing::WithParamInterface<std::tuple<QuestionCase, bool>> {};

TEST_P(SaveQuestion, YesSavesAndNoStaysOnTheField) {
    const auto& [c, yes] = GetParam();
    // Starting from a profile that passes every check makes the spoiled field the only reason a
    // question appears.
    ProfileRecord r = c.install ? validInstall() : validClone();
    c.spoil(r);
    if (r.WizardCreated() == 1) {
        // The wizard's share checks read the template beside the system base.
        makeFile(QStringLiteral("\\\\SRV\\KST\\IMGWIZ\\ENGtpl.tpl"),
                 "[NLSSTRINGS]\r\nW9xSetupFile=Setup95.exe\r\n");
    }
    auto notebook = open(r);
    notebook->show();
    control(*notebook, "txtProf0Name")->setText(QStringLiteral("Renamed"));
    // Queued before save(), because the question is shown during the save.
    prompter().expect(kProfileTitle, c.question, yes ? Prompter::Yes : Prompter::No);
    const bool result = notebook->save();
    // Yes goes on to send the record and returns true; No returns false with nothing sent.
    EXPECT_EQ(result, yes);
    EXPECT_EQ(saved.size(), yes ? 1u : 0u);
    // The last prompt shown is the question, and it offers exactly Yes and No with the question
    // icon.
    const ShownPrompt& shown = prompter().shown().back();
    EXPECT_EQ(shown.icon, Prompter::Icon::Question);
    EXPECT_EQ(shown.buttons, Prompter::Yes | Prompter::No);
    if (!yes) {
        // No moves to tab index 2 and puts the caret in the field that failed its check.
        EXPECT_EQ(control<QTabWidget>(*notebook, "tabProf")->currentIndex(), 2);
        EXPECT_EQ(notebook->focusWidget(), control(*notebook, c.field));
    } else {
        // RecordAction 3 marks an update of an existing profile; new profiles are sent with 4 in
        // the tests further on.
        EXPECT_EQ(saved[0].record.RecordAction(), 3);
        EXPECT_EQ(saved[0].handle, 5);
    }
}

// Each case breaks one check on a valid profile. A folder counts as no final image, a whitespace
// DOS name counts as empty, and a path to a file counts as no share.
const QuestionCase kQuestions[] = {
    {"clone, missing final image", false,
     [](ProfileRecord& r) { r.setImageFile(QStringLiteral("\\\\SRV\\KST\\IMAGES\\gone.ZBI")); },
     QString::fromLatin1(ProfileText::FinalInvalid), "txtProf2Final"},
    {"clone, empty final image", false, [](ProfileRecord& r) { r.setImageFile({}); },
     QString::fromLatin1(ProfileText::FinalInvalid), "txtProf2Final"},
    {"clone, final image is a folder", false,
     [](ProfileRecord& r) { r.setImageFile(QStringLiteral("\\\\SRV\\KST\\IMAGES")); },
     QString::fromLatin1(ProfileText::FinalInvalid), "txtProf2Final"},
    {"clone, missing pre-load image", false,
     [](ProfileRecord& r) {
         // Only the part before the space is looked up, so " %1" does not itself make the path
         // invalid.
         r.setPreloadImageFile(QStringLiteral("\\\\SRV\\KST\\PRE\\gone.ZBP %1"));
     },
     QString::fromLatin1(ProfileText::PreloadInvalid), "txtProf2Pre"},
    {"clone, empty DOS image", false,
     [](ProfileRecord& r) { r.setDosImageFile(QStringLiteral("  ")); },
     QString::fromLatin1(ProfileText::DosInvalid), "txtProf2DOS"},
    {"install, missing answer file", true, [](ProfileRecord& r) { r.setAnswerFile({}); },
     QString::fromLatin1(ProfileText::AnswerInvalid), "txtProf2Answer"},
    {"install, missing customization file", true,
     [](ProfileRecord& r) { r.setImageFile(QStringLiteral("\\\\SRV\\KST\\CUSTOM\\none.ZBI")); },
     QString::fromLatin1(ProfileText::CustomInvalid), "txtProf2Custom"},
    {"install, share that does not exist", true,
     [](ProfileRecord& r) { r.setDistSharePoint(QStringLiteral("\\\\SRV\\DIST\\NT4")); },
     QString::fromLatin1(ProfileText::ShareNotFound), "txtProf2DistShare"},
    {"install, share that is a file", true,
     [](ProfileRecord& r) {
         // The answer file created by validInstall exists, but a file is not accepted as a share
         // point.
         r.setDistSharePoint(QStringLiteral("\\\\SRV\\KST\\ANSWER\\unattend.txt"));
     },
     QString::fromLatin1(ProfileText::ShareNotFound), "txtProf2DistShare"},
    {"wizard NT4 server install, share without Winnt.exe", true,
     [](ProfileRecord& r) {
         // With the wizard flag the body writes the template, and the share validInstall made has
         // no Winnt.exe, so OS code 4 gets ShareUndetermined.
         r.setWizardCreated(1);
         r.setOsCode(4);
     },
     QString::fromLatin1(ProfileText::ShareUndetermined), "txtProf2DistShare"},
    {"wizard Windows 98 install, share without the template's setup file", true,
     [](ProfileRecord& r) {
         r.setWizardCreated(1);
         // OS code 2 makes the check look for the file the template names under W9xSetupFile, here
         // Setup95.exe.
         r.setOsCode(2);
         // ENG matches the name of the template file the body writes, ENGtpl.tpl.
         r.setLanguageCode(QStringLiteral("ENG"));
     },
     shareMissesFileText(QStringLiteral("Setup95.exe")), "txtProf2DistShare"},
};

// Eleven cases times two answers gives 22 tests.
INSTANTIATE_TEST_SUITE_P(Questions, SaveQuestion,
                         ::testing::Combine(::testing::ValuesIn(kQuestions), ::testing::Bool()));

using NotebookSave = ProfileFixture;

// The final image here is an .LPC description. Pending=1 marks its clone image as not yet
// captured, so the image is not accepted.
TEST_F(NotebookSave, ACloneImageStillWaitingForItsCaptureIsNoValidFinalImage) {
    const struct {
        const char* what;
        QByteArray description;
        bool asked;
    } cases[] = {
        {"reserved", "[Client]\r\nName=Gold\r\n[Clone]\r\nImage=CLONE001.PQI\r\nPending=1\r\n",
         true},
        {"captured", "[Client]\r\nName=Gold\r\n[Clone]\r\nImage=CLONE001.PQI\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture lives across the loop, so earlier captured saves are cleared before each
        // case.
        saved.clear();
        ProfileRecord r = validClone();
        r.setImageFile(QStringLiteral("\\\\SRV\\KST\\PQImages\\Gold.LPC"));
        makeFile(r.ImageFile(), c.description);
        auto notebook = open(r);
        notebook->show();
        control(*notebook, "txtProf0Name")->setText(QStringLiteral("Renamed"));
        // Counting prompts from here shows the captured case raises none at all.
        const std::size_t before = prompter().shown().size();
        if (c.asked)
            prompter().expect(kProfileTitle, QString::fromLatin1(ProfileText::FinalInvalid),
                              Prompter::No);
        EXPECT_EQ(notebook->save(), !c.asked);
        EXPECT_EQ(saved.size(), c.asked ? 0u : 1u);
        EXPECT_EQ(prompter().shown().size() - before, c.asked ? 1u : 0u);
    }
}

// A name of only spaces counts as missing even though the field is not empty.
TEST_F(NotebookSave, NameOfSpacesIsRefusedAndNothingIsSent) {
    auto notebook = open(validClone());
    notebook->show();
    // Tab 3 is current beforehand, so the check below shows the refusal moving back to tab 0.
    notebook->findChild<QTabWidget*>(QStringLiteral("tabProf"))->setCurrentIndex(3);
    control(*notebook, "txtProf0Name")->setText(QStringLiteral("    "));
    prompter().expect(kProfileTitle, QString::fromLatin1(ProfileText::NameMissing), Prompter::Ok);
    EXPECT_FALSE(notebook->save());
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(prompter().shown().back().icon, Prompter::Icon::Exclamation);
    EXPECT_EQ(control<QTabWidget>(*notebook, "tabProf")->currentIndex(), 0);
    EXPECT_EQ(notebook->focusWidget(), control(*notebook, "txtProf0Name"));
}

// The name is cut to 64 characters, with quotes and percent kept as typed. The prefix is 11
// characters, so kept positions 11 to 63 are 'n'.
TEST_F(NotebookSave, LongNamesWithQuotesAndPercentAreCutToTheField) {
    auto notebook = open(validClone());
    const QString name = QStringLiteral("\"100%\" 'x' ") + QString(200, QLatin1Char('n'));
    control(*notebook, "txtProf0Name")->setText(name);
    ASSERT_TRUE(notebook->save());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].record.ProfileName(), name.left(64));
    // Byte 63, the last of 64, holds an 'n', so all 64 kept characters reach the fixed-width field
    // with none given up to a terminator.
    EXPECT_EQ(saved[0].record.layout().ProfileName[63], 'n');
}

TEST_F(NotebookSave, DuplicateNameKeepsThePanelOnTheName) {
    auto notebook = open(validClone());
    notebook->show();
    control<QTabWidget>(*notebook, "tabProf")->setCurrentIndex(2);
    control(*notebook, "txtProf0Name")->setText(QStringLiteral("Taken"));
    // The scripted save returns the duplicate-name status, and nothing is captured.
    saveStatus = 16;
    prompter().expect(kProfileTitle,
                      QStringLiteral("The Name is the same as that of an existing Profile.  It "
                                     "must be unique."),
                      Prompter::Ok);
    // ok() is used rather than save(): on a duplicate name the notebook must stay open rather than
    // close.
    notebook->ok();
    EXPECT_TRUE(notebook->isVisible());
    EXPECT_EQ(control<QTabWidget>(*notebook, "tabProf")->currentIndex(), 0);
    EXPECT_EQ(notebook->focusWidget(), control(*notebook, "txtProf0Name"));
    // A duplicate name is recoverable, so the program is not ended.
    EXPECT_FALSE(context().ended);
}

TEST_F(NotebookSave, OtherSaveFailuresEndTheProgramWith20004) {
    auto notebook = open(validClone());
    control(*notebook, "txtProf0Name")->setText(QStringLiteral("Other"));
    // Any failing status other than 16 is taken as a general save failure.
    saveStatus = 2;
    prompter().answer(Prompter::Ok);
    prompter().expect(QStringLiteral("Kestrane"), QStringLiteral(" 20004 = ") + saveFailedText(),
                      Prompter::Ok);
    EXPECT_FALSE(notebook->save());
    // The 20004 message ends the program, and save() reports failure.
    EXPECT_TRUE(context().ended);
}

TEST_F(NotebookSave, WritesThePanelIntoTheRecord) {
    ProfileRecord r = validInstall();
    r.setOsCode(9);
    // A field the panel does not show must reach the engine as it was loaded.
    r.setReserved14(QStringLiteral("engine's own"));
    auto notebook = open(r);
    // The trailing backslash is dropped from both the field and the record.
    control(*notebook, "txtProf2DistShare")->setText(QStringLiteral("\\\\SRV\\DIST\\W2K\\"));
    control<QComboBox>(*notebook, "cmbProf1Video")->setCurrentIndex(1);
    control(*notebook, "txtProf1RAM")->setText(QStringLiteral("128"));
    // An empty disk field is sent as 0.
    control(*notebook, "txtProf1HDD")->setText(QStringLiteral(""));
    control<QCheckBox>(*notebook, "chkProf1RAIDRequired")->setChecked(true);
    // The description's LF breaks are sent as CR LF.
    control<QPlainTextEdit>(*notebook, "txtProf0Description")->setPlainText(QStringLiteral("a\nb"));
    ASSERT_TRUE(notebook->save());
    const ProfileRecord& s = saved.at(0).record;
    EXPECT_EQ(control(*notebook, "txtProf2DistShare")->text(),
              QStringLiteral("\\\\SRV\\DIST\\W2K"));
    EXPECT_EQ(s.DistSharePoint(), QStringLiteral("\\\\SRV\\DIST\\W2K"));
    EXPECT_EQ(s.RequiredVideo(), QStringLiteral("1002-5159"));
    EXPECT_EQ(s.RequiredAdapter(), QString());
    EXPECT_EQ(s.MinRamMB(), 128);
    EXPECT_EQ(s.MinDiskMB(), 0u);
    EXPECT_EQ(s.RaidRequired(), 1);
    EXPECT_EQ(s.Description(), QStringLiteral("a\r\nb"));
    // OS code 9 is sent as 0 for this install profile.
    EXPECT_EQ(s.OsCode(), 0);
    EXPECT_EQ(s.ProfileType(), 5);
    EXPECT_EQ(s.ImageFile(), r.ImageFile());
    // Both server paths come from the settings' server name, not from the record.
    EXPECT_EQ(s.ServerPath(), QStringLiteral("\\\\SRV"));
    EXPECT_EQ(s.ServerPathShort(), QStringLiteral("\\\\SRV"));
    EXPECT_EQ(s.Reserved14(), QStringLiteral("engine's own"));
    EXPECT_EQ(saved[0].reprepare, 0);
}

// The minimum memory is a 16-bit field: a value typed above 32767 is refused as the profile
// wizard refuses it, and nothing is sent.
TEST_F(NotebookSave, MinimumMemoryAbove32767IsRefused) {
    struct Case {
        const char* typed;
        bool accepted;
    };
    // 32767 is the largest value accepted; 32768 and above are refused.
    for (const Case c : {Case{"32767", true}, Case{"32768", false}, Case{"40000", false},
                         Case{"99999", false}}) {
        SCOPED_TRACE(c.typed);
        saved.clear();
        auto notebook = open(validClone());
        notebook->show();
        QLineEdit* ram = control(*notebook, "txtProf1RAM");
        ram->clear();
        // Typed key by key so the field's own input handling applies. The next check shows all
        // digits got in, so the refusal comes from the save.
        QTest::keyClicks(ram, QString::fromLatin1(c.typed));
        ASSERT_EQ(ram->text(), QString::fromLatin1(c.typed));
        if (!c.accepted)
            prompter().expect(kProfileTitle, ProfileWizardText::ramTooLarge(), Prompter::Ok);
        EXPECT_EQ(notebook->save(), c.accepted);
        if (c.accepted) {
            ASSERT_EQ(saved.size(), 1u);
            // The accepted value is stored exactly as typed, at the 16-bit top.
            EXPECT_EQ(int(saved[0].record.MinRamMB()), 32767);
            continue;
        }
        EXPECT_TRUE(saved.empty());
        EXPECT_EQ(prompter().shown().back().icon, Prompter::Icon::Exclamation);
        // A refusal moves to tab 1, puts the caret in the memory field and keeps the notebook
        // open.
        EXPECT_EQ(control<QTabWidget>(*notebook, "tabProf")->currentIndex(), 1);
        EXPECT_EQ(notebook->focusWidget(), ram);
        EXPECT_TRUE(notebook->isVisible());
    }
}

TEST_F(NotebookSave, ShareInsideTheSystemBaseIsStoredRelative) {
    ProfileRecord r = validInstall();
    // The share's case differs from the system base "\\\\SRV\\KST\\", yet the base part is still
    // stripped.
    r.setDistSharePoint(QStringLiteral("\\\\srv\\kst\\DIST\\XP"));
    QDir().mkpath(native(r.DistSharePoint()));
    auto notebook = open(r);
    control(*notebook, "txtProf0Name")->setText(QStringLiteral("XP"));
    ASSERT_TRUE(notebook->save());
    // Only the part after the system base is stored.
    EXPECT_EQ(saved.at(0).record.DistSharePoint(), QStringLiteral("DIST\\XP"));
}

TEST_F(NotebookSave, TypeChangeAndStandardDosImagesAskForReprepare) {
    makeFile(QStringLiteral("\\\\SRV\\KST\\LOGIN\\W2KBOOT.SYS"));
    makeFile(QStringLiteral("\\\\SRV\\KST\\LOGIN\\BOOTCONF.SYS"));
    {
        auto notebook = open(validClone());
        // BOOTCONF.SYS does not ask for reprepare; W2KBOOT.SYS does, whatever its case.
        control(*notebook, "txtProf2DOS")->setText(QStringLiteral("bootconf.sys"));
        // reprepareSystems() follows the field at once, before any save.
        EXPECT_EQ(notebook->reprepareSystems(), 0);
        control(*notebook, "txtProf2DOS")->setText(QStringLiteral("w2kboot.SYS"));
        EXPECT_EQ(notebook->reprepareSystems(), 1);
        ASSERT_TRUE(notebook->save());
        EXPECT_EQ(saved.back().reprepare, 1);
    }
    {
        auto notebook = open(validClone());
        // Switching a clone to unattended changes its type to 5, and that type change alone sets
        // the reprepare flag.
        control<QRadioButton>(*notebook, "optProf0Unattended")->click();
        // Calling validInstall() again creates the install files and share, so this converted
        // profile passes its checks.
        control(*notebook, "txtProf2Custom")->setText(validInstall().ImageFile());
        control(*notebook, "txtProf2Answer")->setText(validInstall().AnswerFile());
        control(*notebook, "txtProf2DistShare")->setText(validInstall().DistSharePoint());
        ASSERT_TRUE(notebook->save());
        EXPECT_EQ(saved.back().record.ProfileType(), 5);
        EXPECT_EQ(saved.back().reprepare, 1);
    }
}

TEST_F(NotebookSave, DisposalProfileSkipsEveryFileCheck) {
    ProfileRecord r;
    // Profile type 6 is a disposal profile: its image need not exist and no file check runs.
    r.setProfileType(6);
    r.setOsCode(3);
    r.setProfileName(QStringLiteral("High Security"));
    r.setImageFile(QStringLiteral("\\\\SRV\\KST\\ZBSCRUBH.GTF"));
    auto notebook = open(r);
    control(*notebook, "txtProf1RAM")->setText(QStringLiteral("8"));
    ASSERT_TRUE(notebook->save());
    EXPECT_EQ(saved.at(0).record.ProfileType(), 6);
    // OS code 3 is sent as 0.
    EXPECT_EQ(saved.at(0).record.OsCode(), 0);
    EXPECT_EQ(saved.at(0).record.ImageFile(), r.ImageFile());
    // No prompt at all was shown during the save.
    EXPECT_TRUE(prompter().shown().empty());
}

TEST_F(NotebookSave, BrowsedPathsGoInExactlyAsChosen) {
    auto notebook = open(validInstall());
    const QString chosen = QStringLiteral("\\\\SRV\\KST\\Answer\\MixedCase.ZBA");
    // The scripted file dialog returns this text on the next browse.
    fx.services.files.choose(chosen);
    control<QPushButton>(*notebook, "cmdProf2AnswerBrowse")->click();
    // The chosen path goes in exactly as picked, with its mixed case kept.
    EXPECT_EQ(control(*notebook, "txtProf2Answer")->text(), chosen);
    const FileDialogRequest& request = fx.services.files.requests().back();
    EXPECT_EQ(request.title, QStringLiteral("Answer File"));
    EXPECT_EQ(request.filter, QStringLiteral("Answer File (*.TXT *.ZBA);;All files (*.*)"));

    fx.services.files.choose(QStringLiteral("\\\\SRV\\KST\\PQImages\\Image7.LPC"));
    control<QPushButton>(*notebook, "cmdProf2FinalBrowse")->click();
    EXPECT_EQ(control(*notebook, "txtProf2Final")->text(),
              QStringLiteral("\\\\SRV\\KST\\PQImages\\Image7.LPC"));
    EXPECT_EQ(fx.services.files.requests().back().title, QStringLiteral("&Final Image File"));
    EXPECT_TRUE(fx.services.files.requests().back().filter.contains(QStringLiteral("*.LPC")));
    EXPECT_TRUE(fx.services.files.requests().back().filter.contains(QStringLiteral("*.ZBI")));

    QString chooserTitle;
    // Share and DOS image browsing go through this chooser rather than the file dialog. The folder
    // flag tells the two apart, so the lambda returns a folder for one and a file name for the
    // other.
    notebook->setChooser([&](const QString& title, const QString&, bool folder,
                             const QString&) -> std::optional<QString> {
        chooserTitle = title;
        return folder ? QStringLiteral("\\\\SRV\\Dist\\W2K") : QStringLiteral("W2kBoot.Sys");
    });
    control<QPushButton>(*notebook, "cmdProf2DistShareBrowse")->click();
    EXPECT_EQ(chooserTitle, QStringLiteral("Distribution Share Point"));
    EXPECT_EQ(control(*notebook, "txtProf2DistShare")->text(),
              QStringLiteral("\\\\SRV\\Dist\\W2K"));
    control<QPushButton>(*notebook, "cmdProf2DOSBrowse")->click();
    EXPECT_EQ(chooserTitle, QStringLiteral("Standard SYS Image File"));
    EXPECT_EQ(control(*notebook, "txtProf2DOS")->text(), QStringLiteral("W2kBoot.Sys"));
}

// One file browse button with its field and the dialog title and filter it must use.
struct BrowseCase {
    const char* button;
    const char* field;
    const char* title;
    const char* filter;
};

TEST_F(NotebookSave, EveryFileBrowseHasItsTitleAndFilter) {
    const BrowseCase cases[] = {
        {"cmdProf2AnswerBrowse", "txtProf2Answer", "Answer File",
         "Answer File (*.TXT *.ZBA);;All files (*.*)"},
        {"cmdProf2AppInstallBrowse", "txtProf2AppInstallFile", "Application Install File",
         "Application Install File (*.STK)"},
        {"cmdProf2CustomBrowse", "txtProf2Custom", "Customization Batch File",
         "Customization Batch File (*.ZBI)"},
        {"cmdProf2FinalBrowse", "txtProf2Final", "&Final Image File",
         "Image File (*.ZBI);;Image Description (*.LPC)"},
        {"cmdProf2PreBrowse", "txtProf2Pre", "Pre-Image File", "Image File (*.ZBP)"},
    };
    auto notebook = open(validInstall());
    for (const BrowseCase& c : cases) {
        // A different text per field shows that each button fills its own field.
        const QString chosen =
            QStringLiteral("\\\\SRV\\KST\\Mixed\\") + QString::fromLatin1(c.field);
        fx.services.files.choose(chosen);
        control<QPushButton>(*notebook, c.button)->click();
        ASSERT_FALSE(fx.services.files.requests().empty());
        EXPECT_EQ(fx.services.files.requests().back().title, QString::fromLatin1(c.title));
        EXPECT_EQ(fx.services.files.requests().back().filter, QString::fromLatin1(c.filter));
        EXPECT_EQ(control(*notebook, c.field)->text(), chosen) << c.button;
        // A cancelled dialog leaves the field alone.
        fx.services.files.cancel();
        control<QPushButton>(*notebook, c.button)->click();
        EXPECT_EQ(control(*notebook, c.field)->text(), chosen) << c.button;
    }
}

TEST_F(NotebookSave, PreloadCheckFollowsTheFileUpToASpaceOrPercent) {
    makeFile(QStringLiteral("\\\\SRV\\KST\\PRE\\base.ZBP"));
    auto notebook = open(validClone());
    auto* use = control<QCheckBox>(*notebook, "chkProf2Use");
    control(*notebook, "txtProf2Pre")
        ->setText(QStringLiteral("\\\\srv\\kst\\pre\\BASE.zbp %DRIVE%"));
    EXPECT_TRUE(use->isEnabled());
    EXPECT_TRUE(use->isChecked());
    // A partial name that matches no file disables the box and clears it.
    control(*notebook, "txtProf2Pre")->setText(QStringLiteral("\\\\SRV\\KST\\PRE\\bas"));
    EXPECT_FALSE(use->isEnabled());
    EXPECT_FALSE(use->isChecked());
}

// ---- Closing --------------------------------------------------------------------------------

using NotebookClose = ProfileFixture;

TEST_F(NotebookClose, CancelAsksOnlyWhenSomethingChanged) {
    {
        auto notebook = open(validClone());
        notebook->show();
        // Nothing changed, so the notebook closes without asking.
        notebook->cancel();
        EXPECT_FALSE(notebook->isVisible());
        EXPECT_TRUE(prompter().shown().empty());
    }
    {
        auto notebook = open(validClone());
        notebook->show();
        control(*notebook, "txtProf1RAM")->setText(QStringLiteral("9"));
        prompter().expect(QStringLiteral("Kestrane - Details Exit"),
                          QString::fromLatin1(ProfileText::CancelChanged), Prompter::No);
        // No keeps the notebook open with the edit intact.
        notebook->cancel();
        EXPECT_TRUE(notebook->isVisible());
        prompter().expect(QStringLiteral("Kestrane - Details Exit"),
                          QString::fromLatin1(ProfileText::CancelChanged), Prompter::Yes);
        // The Cancel button takes the same path as cancel(); Yes closes without sending anything.
        control<QPushButton>(*notebook, "cmdProfCancel")->click();
        EXPECT_FALSE(notebook->isVisible());
        EXPECT_TRUE(saved.empty());
    }
    {
        KesProfile notebook(context());
        ASSERT_EQ(notebook.loadNew(), KesProfile::Load::Editable);
        // A new profile gets the CancelNew question instead of CancelChanged.
        notebook.setNewProfile(true);
        notebook.show();
        control(notebook, "txtProf0Name")->setText(QStringLiteral("n"));
        prompter().expect(QStringLiteral("Kestrane - Details Exit"),
                          QString::fromLatin1(ProfileText::CancelNew), Prompter::Yes);
        notebook.cancel();
        EXPECT_FALSE(notebook.isVisible());
    }
    {
        ProfileRecord r;
        r.setProfileType(6);
        r.setProfileName(QStringLiteral("Medium Security"));
        auto notebook = open(r);
        notebook->show();
        control(*notebook, "txtProf1RAM")->setText(QStringLiteral("9"));
        // A type 6 profile closes without asking, even after an edit.
        notebook->cancel();
        EXPECT_FALSE(notebook->isVisible());
    }
}

TEST_F(NotebookClose, CloseBoxSavesWhenChangedAndStaysWhenTheSaveFails) {
    auto notebook = open(validClone());
    notebook->show();
    // Passes unless the close both succeeded and saved; the next check pins down that nothing was
    // sent.
    EXPECT_FALSE(notebook->close() && !saved.empty());
    EXPECT_TRUE(saved.empty()); // unchanged: closed without saving

    auto second = open(validClone());
    second->show();
    control(*second, "txtProf0Name")->setText(QStringLiteral(" "));
    prompter().expect(kProfileTitle, QString::fromLatin1(ProfileText::NameMissing), Prompter::Ok);
    // The failed name check refuses the close, so the notebook stays visible.
    EXPECT_FALSE(second->close());
    EXPECT_TRUE(second->isVisible());
    control(*second, "txtProf0Name")->setText(QStringLiteral("Kept"));
    // With a valid name, closing saves the change and then closes.
    EXPECT_TRUE(second->close());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].record.ProfileName(), QStringLiteral("Kept"));
}

TEST_F(NotebookClose, SaveIfChangedSendsNothingForAnUnchangedProfile) {
    auto notebook = open(validClone());
    // An unchanged existing profile counts as done: true is returned and nothing is sent.
    EXPECT_TRUE(notebook->saveIfChanged());
    EXPECT_TRUE(saved.empty());
    // Being new counts as a change, so the save is sent with handle 0 and RecordAction 4.
    notebook->setNewProfile(true);
    EXPECT_TRUE(notebook->saveIfChanged());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].handle, 0);
    EXPECT_EQ(saved[0].record.RecordAction(), 4);
}

// ---- Copies of wizard-made profiles ---------------------------------------------------------

using WizardCopy = ProfileFixture;

// Builds a type 1 record with the wizard flag set and the given image path; the fixture argument
// is unused.
ProfileRecord wizardInstall(ProfileFixture& f, const QString& imageFile) {
    (void)f;
    ProfileRecord r;
    r.setProfileType(1);
    r.setWizardCreated(1);
    r.setProfileName(QStringLiteral("Wizard clone"));
    r.setImageFile(imageFile);
    return r;
}

TEST_F(WizardCopy, SavedCopyAddsOneToTheFolderCountWhateverItsType) {
    const QString folder = QStringLiteral("\\\\SRV\\KST\\IMGWIZ\\XP01");
    // SHARED.CNT in the image's folder holds the count, here 2.
    makeFile(folder + QStringLiteral("\\SHARED.CNT"), "2\r\n");
    makeFile(folder + QStringLiteral("\\image.ZBI"));
    auto notebook =
        open(wizardInstall(*this, folder + QStringLiteral("\\image.ZBI")), ProfileMode::Copy);
    notebook->setNewProfile(true);
    // Refused by the engine first: the count stays.
    saveStatus = 16;
    prompter().answer(Prompter::Ok);
    EXPECT_FALSE(notebook->save());
    EXPECT_EQ(readSharedCount(native(folder)), 2);
    saveStatus = 0;
    control(*notebook, "txtProf0Name")->setText(QStringLiteral("Wizard clone 2"));
    ASSERT_TRUE(notebook->save());
    EXPECT_EQ(saved[0].handle, 0);
    EXPECT_EQ(saved[0].record.RecordAction(), 4);
    // Only the save the engine accepted raised the count from 2 to 3.
    EXPECT_EQ(readSharedCount(native(folder)), 3);
}

TEST_F(WizardCopy, ConfigureNeverCountsAndForeignPathsAreNeverCounted) {
    const QString folder = QStringLiteral("\\\\SRV\\KST\\IMGWIZ\\XP01");
    makeFile(folder + QStringLiteral("\\SHARED.CNT"), "1\r\n");
    {
        auto notebook = open(wizardInstall(*this, folder + QStringLiteral("\\image.ZBI")));
        // Configure mode with an existing profile never touches the count.
        notebook->setNewProfile(false);
        control(*notebook, "txtProf0Name")->setText(QStringLiteral("Changed"));
        ASSERT_TRUE(notebook->save());
        EXPECT_EQ(readSharedCount(native(folder)), 1);
    }
    // Six backslashes, but not the wizard's folder.
    const QString other = QStringLiteral("\\\\SRV\\KST\\IMAGES\\XP01\\image.ZBI");
    makeFile(QStringLiteral("\\\\SRV\\KST\\IMAGES\\XP01\\SHARED.CNT"), "1\r\n");
    auto notebook = open(wizardInstall(*this, other), ProfileMode::Copy);
    notebook->setNewProfile(true);
    ASSERT_TRUE(notebook->save());
    EXPECT_EQ(readSharedCount(native(QStringLiteral("\\\\SRV\\KST\\IMAGES\\XP01"))), 1);
}

TEST_F(WizardCopy, UnreadableCountIsReportedAndLeftAsItIs) {
    const QString folder = QStringLiteral("\\\\SRV\\KST\\IMGWIZ\\XP02");
    // A count that is not a number is reported, and the save still goes through.
    makeFile(folder + QStringLiteral("\\SHARED.CNT"), "garbage\r\n");
    auto notebook =
        open(wizardInstall(*this, folder + QStringLiteral("\\image.ZBI")), ProfileMode::Copy);
    notebook->setNewProfile(true);
    prompter().answer(Prompter::Ok);
    ASSERT_TRUE(notebook->save());
    ASSERT_FALSE(prompter().shown().empty());
    EXPECT_TRUE(prompter().shown().back().text.contains(QStringLiteral("could not be read")));
    QFile file(native(folder + QStringLiteral("\\SHARED.CNT")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The unreadable file is left byte for byte as it was.
    EXPECT_EQ(file.readAll(), QByteArray("garbage\r\n"));
}

// ---- Parameter descriptions -----------------------------------------------------------------

using Describe = ProfileFixture;

TEST_F(Describe, OkStoresTheTrimmedTextOfTheRow) {
    ProfileRecord r = validClone();
    r.setParam(ParamArray::SystemParamNames, 10, QStringLiteral("PCNAME"));
    r.setParam(ParamArray::SystemParamDescriptions, 10, QStringLiteral("old"));
    auto notebook = open(r);
    // Shows page 1 of the system parameter table, where describe button 2 stands for row 10.
    notebook->showPage(true, 1);
    // Runs when the description panel opens modally, because the click does not return until the
    // panel closes.
    ModalHandler handler([](QWidget* modal) {
        auto* panel = qobject_cast<KesDescribe*>(modal);
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->windowTitle(), QStringLiteral("Kestrane - Parameter Description"));
        EXPECT_EQ(panel->nameLabel()->text(), QStringLiteral("Parameter name:  PCNAME"));
        EXPECT_EQ(panel->textField()->toPlainText(), QStringLiteral("old"));
        // Trimming removes only the outer spaces: 17 + 2 + 300 = 319 characters remain, which the
        // cut brings to 256.
        panel->textField()->setPlainText(QStringLiteral("  The computer name  ") +
                                         QString(300, QLatin1Char('x')));
        panel->okButton()->click();
    });
    notebook->describeButton(true, 2)->click();
    EXPECT_TRUE(handler.handled());
    const QString stored = notebook->table(true).rows[10].description;
    EXPECT_EQ(stored.size(), 256);
    EXPECT_TRUE(stored.startsWith(QStringLiteral("The computer name")));
    // Storing a description marks the notebook changed, so a later close or cancel treats it as
    // edited.
    EXPECT_TRUE(notebook->changed());
}

TEST_F(Describe, EmptyRowShowsTheBarePrefix) {
    KesDescribe panel(context(), QString(), QString());
    // An empty name still shows the prefix with its two spaces.
    EXPECT_EQ(panel.nameLabel()->text(), QStringLiteral("Parameter name:  "));
}

TEST_F(Describe, DiscardQuestionYesClosesNoStays) {
    for (const bool yes : {false, true}) {
        KesDescribe panel(context(), QStringLiteral("USER"), QStringLiteral("a"));
        panel.show();
        panel.textField()->setPlainText(QStringLiteral("b"));
        prompter().expect(QStringLiteral("Kestrane - Parameter Description Exit"),
                          QString::fromLatin1(DescribeText::Discard),
                          yes ? Prompter::Yes : Prompter::No);
        // A changed text makes cancel ask Discard; Yes closes and No keeps the panel open.
        panel.cancelButton()->click();
        EXPECT_EQ(panel.isVisible(), !yes);
        EXPECT_EQ(prompter().shown().back().icon, Prompter::Icon::Question);
        if (!yes) {
            prompter().expect(QStringLiteral("Kestrane - Parameter Description Exit"),
                              QString::fromLatin1(DescribeText::Discard), Prompter::Yes);
            // With No, the close box asks the same question again, and Yes lets the close succeed.
            EXPECT_TRUE(panel.close());
        }
    }
    KesDescribe untouched(context(), QStringLiteral("USER"), QStringLiteral("a"));
    untouched.show();
    // Untouched text closes on cancel without any question.
    untouched.cancelButton()->click();
    EXPECT_FALSE(untouched.isVisible());
}

} // namespace
} // namespace kes::test
