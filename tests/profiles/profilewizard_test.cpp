// The profile wizard: the folder names it refuses, its pages driven as a user would, the
// folder and files it makes below IMGWIZ, the record it fills, and leaving it.
#include "engine/tables.h"
#include "platform/ini.h"
#include "profiles/profilewizarddialog.h"
#include "support/gui/consolefixture.h"
#include "support/gui/modalhandler.h"
#include "support/gui/pictures.h"
#include "support/gui/render.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace kes {
namespace {

using I32 = std::int32_t;

// Window title that every prompter expectation below must match, so a prompt raised under any
// other title fails its expectation.
const QString kTitle = QStringLiteral("Kestrane - Profile Wizard");

// Table of names against the problem folderNameProblem must report, or nullopt for an accepted
// name. Exactly kWizardFolderWidth characters passes and one more fails. "CON", "con.txt" and
// "COM9.old" are devices, but "CONSOLE" and "COM10" pass. "é" and "€" pass while a CJK character
// is refused by its characters.
TEST(ProfileWizardFolderName, OnlyOneNewFolderOfIMGWIZPasses) {
    struct Case {
        QString name;
        std::optional<QString> problem;
    };
    // One character past the limit, paired with the exact-width case below, so the boundary is
    // checked from both sides.
    const QString tooLong(kWizardFolderWidth + 1, u'a');
    const Case cases[] = {
        {QStringLiteral("Win2000 Pro"), std::nullopt},
        {QStringLiteral("W2K_ENG-1.v2"), std::nullopt},
        {QStringLiteral("Caf\u00e9 \u20ac"), std::nullopt}, // Windows-1252 holds both
        {QString(kWizardFolderWidth, u'a'), std::nullopt},
        {QString(), ProfileWizardText::folderMissing()},
        {tooLong, ProfileWizardText::folderTooLong()},
        {QStringLiteral("../x"), ProfileWizardText::folderCharacters()},
        {QStringLiteral("..\\x"), ProfileWizardText::folderCharacters()},
        {QStringLiteral("/abs"), ProfileWizardText::folderCharacters()},
        {QStringLiteral("C:\\abs"), ProfileWizardText::folderCharacters()},
        {QStringLiteral("C:abs"), ProfileWizardText::folderCharacters()},
        {QStringLiteral("\\\\OTHER\\share"), ProfileWizardText::folderCharacters()},
        {QStringLiteral("a*b"), ProfileWizardText::folderCharacters()},
        {QStringLiteral("a?b"), ProfileWizardText::folderCharacters()},
        {QStringLiteral("a\"b"), ProfileWizardText::folderCharacters()},
        {QStringLiteral("a|b"), ProfileWizardText::folderCharacters()},
        {QStringLiteral("tab\there"), ProfileWizardText::folderCharacters()},
        {QStringLiteral("\u4e2d"), ProfileWizardText::folderCharacters()},
        {QStringLiteral(".."), ProfileWizardText::folderDots()},
        {QStringLiteral("."), ProfileWizardText::folderDots()},
        {QStringLiteral("..."), ProfileWizardText::folderDots()},
        {QStringLiteral(".hidden"), ProfileWizardText::folderDots()},
        {QStringLiteral("trailing."), ProfileWizardText::folderDots()},
        {QStringLiteral(" lead"), ProfileWizardText::folderDots()},
        {QStringLiteral("CON"), ProfileWizardText::folderDevice()},
        {QStringLiteral("con.txt"), ProfileWizardText::folderDevice()},
        {QStringLiteral("Lpt1"), ProfileWizardText::folderDevice()},
        {QStringLiteral("COM9.old"), ProfileWizardText::folderDevice()},
        {QStringLiteral("nul"), ProfileWizardText::folderDevice()},
        {QStringLiteral("CONSOLE"), std::nullopt},
        {QStringLiteral("COM10"), std::nullopt},
    };
    // Streaming the name makes a failing case identify itself in the gtest output.
    for (const Case& c : cases)
        EXPECT_EQ(folderNameProblem(c.name), c.problem) << c.name.toStdString();
}

// pathTextOf turns a native path below the shares root into UNC text only when it reaches at least
// server and share. For example, <root>/SRV/DIST/W2K becomes \\SRV\DIST\W2K. A server folder
// alone, or a path outside the root, comes back unchanged.
TEST(ProfileWizardFolderName, APathTextOfTheSharesRootBecomesUnc) {
    QTemporaryDir root;
    const PathMap paths(root.path());
    EXPECT_EQ(pathTextOf(paths, root.filePath(QStringLiteral("SRV/DIST/W2K"))),
              QStringLiteral("\\\\SRV\\DIST\\W2K"));
    EXPECT_EQ(pathTextOf(paths, root.filePath(QStringLiteral("SRV"))),
              root.filePath(QStringLiteral("SRV")))
        << "a server alone is no share";
    EXPECT_EQ(pathTextOf(paths, QStringLiteral("/elsewhere/x")), QStringLiteral("/elsewhere/x"));
}

// A console over the scripted engine whose system base is \\SRV\KST\, mapped into a shares
// root of its own, with an image store of three descriptions and an install share.
struct WizardRoad : test::ConsoleFixture {
    // Maps UNC paths into <root>/shares, so \\SRV\KST\IMGWIZ resolves to
    // <root>/shares/SRV/KST/IMGWIZ. It then creates the three folders the wizard reads from or
    // writes into.
    WizardRoad() {
        context->paths = PathMap(root.filePath(QStringLiteral("shares")));
        context->systemBase = QStringLiteral("\\\\SRV\\KST\\");
        context->settings.setServerName(QStringLiteral("\\\\SRV"));
        for (const char* folder : {"KST/IMGWIZ", "KST/PQImages", "DIST/W2K"})
            QDir().mkpath(share(QString::fromLatin1(folder)));
        // Of these descriptions, Odd.LPC has no OperatingSystem key and Broken.LPC has no image,
        // which the clone test's image list relies on.
        description("Win2000.LPC", "Win 2000 desktop", "W2Kprof", "CLONE000.PQI");
        description("nt4.lpc", "NT4 desk", "NT4Wks", "CLONE001.PQI");
        description("Odd.LPC", "Odd one", "", "CLONE002.PQI");
        description("Broken.LPC", "No image", "W2Kprof", "");
        // Opening for writing creates an empty WINNT.EXE; only its name matters to the
        // setup-program check. The file closes when setup leaves scope.
        QFile setup(share(QStringLiteral("DIST/W2K/WINNT.EXE")));
        EXPECT_TRUE(setup.open(QIODevice::WriteOnly));
        // Codes and descriptions are parallel lists. The install test picks card index 1, after
        // the "Any Adapter" entry, and the record gets the first network code.
        context->codes.networkCodes = {QStringLiteral("8086100E")};
        context->codes.networkDescriptions = {QStringLiteral("Intel PRO/1000")};
        context->codes.videoCodes = {QStringLiteral("10DE0020")};
        context->codes.videoDescriptions = {QStringLiteral("TNT")};
    }
    // Native path of a path below \\SRV\, for example share("KST/IMGWIZ") gives
    // <root>/shares/SRV/KST/IMGWIZ.
    QString share(const QString& rest) const {
        return root.filePath(QStringLiteral("shares/SRV/") + rest);
    }
    // Writes one image description as an INI file. An empty C string for os or image leaves that
    // key out entirely, which is what *os and *image test.
    void description(const char* file, const char* name, const char* os, const char* image) {
        IniFile ini(share(QStringLiteral("KST/PQImages/") + QString::fromLatin1(file)));
        ini.writeString(QStringLiteral("Release"), QStringLiteral("Version"),
                        QStringLiteral("3.1"));
        ini.writeString(QStringLiteral("Client"), QStringLiteral("Name"),
                        QString::fromLatin1(name));
        if (*os)
            ini.writeString(QStringLiteral("Client"), QStringLiteral("OperatingSystem"),
                            QString::fromLatin1(os));
        if (*image)
            ini.writeString(QStringLiteral("Clone"), QStringLiteral("Image"),
                            QString::fromLatin1(image));
    }
    // Entries directly inside IMGWIZ, without . and .., used to tell what the wizard created or
    // left alone.
    QStringList imgwiz() const {
        return QDir(share(QStringLiteral("KST/IMGWIZ")))
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    }
};

// Finds a widget by object name anywhere below the wizard. EXPECT is used because ASSERT cannot
// return from a value-returning function, so a missing widget is reported by name and the caller
// receives null.
template <class T> T* part(QWidget* wizard, const char* name) {
    T* found = wizard->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// The pages filled in as a user would, each followed by Next (Finish on the last).
void typePage(QWizard* w, bool clone, const QString& name, const QString& folder = {}) {
    // Selects the profile kind on the type page.
    part<QRadioButton>(w, clone ? "optPwiz0Clone" : "optPwiz0Install")->setChecked(true);
    QLineEdit* nameField = part<QLineEdit>(w, "txtPwiz0Name");
    // The name is cleared and then typed key by key rather than set. This way the edit signals
    // fire and the folder field follows the name, as the install test checks.
    nameField->clear();
    QTest::keyClicks(nameField, name);
    // A null folder leaves the folder field as the wizard filled it. Any other value replaces the
    // whole field: typing over the selection replaces it.
    if (!folder.isNull()) {
        QLineEdit* folderField = part<QLineEdit>(w, "txtPwiz0Folder");
        folderField->selectAll();
        QTest::keyClicks(folderField, folder);
        // Typing an empty string sends no keys and leaves the old selection standing, so the field
        // is cleared explicitly.
        if (folder.isEmpty()) folderField->clear();
    }
}

// Chooses by item data, not shown text. A code or language absent from the combo gives findData
// -1, which leaves nothing selected.
void osPage(QWizard* w, int osCode, const char* language) {
    auto* os = part<QComboBox>(w, "cmbPwiz1OpSys");
    os->setCurrentIndex(os->findData(osCode));
    auto* lang = part<QComboBox>(w, "cmbPwiz1Language");
    lang->setCurrentIndex(lang->findData(QString::fromLatin1(language)));
}

// First-column texts of the image tree's top-level items, in the order the tree holds them.
QStringList imageNames(QWizard* w) {
    QStringList names;
    auto* list = part<QTreeWidget>(w, "lstPwiz2Images");
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        names << list->topLevelItem(i)->text(0);
    return names;
}

// Adds rows until the row exists and creates a missing item, since item() is null for an empty
// cell. For example, row 2 of a two-row table inserts one row.
void setCell(QWizard* w, const char* table, int row, int column, const QString& text) {
    auto* t = part<QTableWidget>(w, table);
    while (t->rowCount() <= row)
        t->insertRow(t->rowCount());
    if (!t->item(row, column)) t->setItem(row, column, new QTableWidgetItem);
    t->item(row, column)->setText(text);
}

// Clicks the Finish button rather than closing the dialog directly, so refused parameters keep the
// wizard open, as a later test expects.
void finish(QWizard* w) {
    w->button(QWizard::FinishButton)->click();
}

// Drives the modal entry point: the handler fills each page of the dialog that
// GetProfileWizardDetails opens, and the test then checks the record, the returned text and the
// files below IMGWIZ.
TEST(ProfileWizard, AnInstallProfileGetsItsFolderFilesAndRecord) {
    WizardRoad road;
    std::unique_ptr<ProfileWizard> wizard = makeProfileWizard(*road.context, nullptr);
    ModalHandler handler([&](QWidget* modal) {
        auto* w = dynamic_cast<KesProfileWizard*>(modal);
        // ASSERT inside the lambda only returns from the lambda; the outer test then sees
        // handled() and the record.
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->currentId(), KesProfileWizard::TypePage);
        typePage(w, false, QStringLiteral("W2K Desk"));
        EXPECT_EQ(part<QLineEdit>(w, "txtPwiz0Folder")->text(), QStringLiteral("W2K Desk"))
            << "the folder follows the name";
        // A plain line feed here comes back as CR LF in the record's Description.
        part<QPlainTextEdit>(w, "txtPwiz0Description")
            ->setPlainText(QStringLiteral("Desktops\nof the office"));
        w->next();
        osPage(w, 9, "GER"); // needs Winnt.exe, which the share holds as WINNT.EXE
        w->next();
        ASSERT_EQ(w->currentId(), KesProfileWizard::SourcePage);
        // An install source shows only the distribution share; the clone test checks the opposite
        // frame is hidden.
        EXPECT_TRUE(part<QWidget>(w, "frmPwiz2Image")->isHidden());
        // Lowercase with a trailing backslash. After Next the field keeps the case but loses the
        // trailing backslash, and the record stores that form.
        part<QLineEdit>(w, "txtPwiz2DistShare")->setText(QStringLiteral("\\\\srv\\dist\\w2k\\"));
        w->next();
        ASSERT_EQ(w->currentId(), KesProfileWizard::HardwarePage);
        EXPECT_EQ(part<QLineEdit>(w, "txtPwiz2DistShare")->text(),
                  QStringLiteral("\\\\srv\\dist\\w2k"));
        auto* card = part<QComboBox>(w, "cmbPwiz3Card");
        EXPECT_EQ(card->itemText(0), QStringLiteral("[Any Adapter - Don't care]"));
        card->setCurrentIndex(1);
        // The x does not reach the value: typing 2x56 yields MinRamMB 256.
        QTest::keyClicks(part<QLineEdit>(w, "txtPwiz3RAM"), QStringLiteral("2x56"));
        QTest::keyClicks(part<QLineEdit>(w, "txtPwiz3HDD"), QStringLiteral("4000"));
        part<QCheckBox>(w, "chkPwiz3RAIDRequired")->setChecked(true);
        w->next();
        ASSERT_EQ(w->currentId(), KesProfileWizard::ParametersPage);
        auto* system = part<QTableWidget>(w, "tblPwiz4System");
        // The system table opens with two rows, computer name and user name, each with an empty
        // default unless typed.
        ASSERT_EQ(system->rowCount(), 2);
        EXPECT_EQ(system->item(0, 0)->text(), QStringLiteral("ZCLI_COMPUTERNAME"));
        EXPECT_EQ(system->item(1, 0)->text(), QStringLiteral("ZCLI_USERNAME"));
        setCell(w, "tblPwiz4System", 1, 1, QStringLiteral("Operator"));
        setCell(w, "tblPwiz4Profile", 0, 1, QStringLiteral("ABCDE-12345"));
        // A name typed in lowercase is stored uppercased, as ZPRO_TIMEZONE in the record.
        setCell(w, "tblPwiz4Profile", 2, 0, QStringLiteral("zpro_timezone"));
        setCell(w, "tblPwiz4Profile", 2, 1, QStringLiteral("110"));
        finish(w);
    });
    ProfileRecord record;
    // A marker value, so the record can show the wizard leaves RecordAction untouched.
    record.setRecordAction(4);
    // Passed in as the system base; on return it must contain the new profile's folder.
    QString text = QStringLiteral("\\\\SRV\\KST\\");
    // 0 is success; the cancel tests expect 32, and 33 when there is no system base.
    ASSERT_EQ(wizard->GetProfileWizardDetails(record, text), 0);
    EXPECT_TRUE(handler.handled());
    // Nothing was prompted on the whole way through.
    EXPECT_TRUE(road.services.prompter.shown().empty());

    const QString folder = QStringLiteral("\\\\SRV\\KST\\IMGWIZ\\W2K Desk");
    EXPECT_EQ(record.ProfileType(), ProfileType::OsInstall);
    EXPECT_EQ(record.ProfileName(), QStringLiteral("W2K Desk"));
    EXPECT_EQ(record.Description(), QStringLiteral("Desktops\r\nof the office"));
    EXPECT_EQ(record.OsCode(), 9);
    EXPECT_EQ(record.LanguageCode(), QStringLiteral("GER"));
    EXPECT_EQ(record.ImageFile(), folder + QStringLiteral("\\CUSTOM.ZBI"));
    EXPECT_EQ(record.AnswerFile(), folder + QStringLiteral("\\UNATTEND.TXT"));
    EXPECT_EQ(record.DistSharePoint(), QStringLiteral("\\\\srv\\dist\\w2k"));
    EXPECT_EQ(record.RequiredAdapter(), QStringLiteral("8086100E"));
    // Video was never chosen, so it stays empty rather than taking the only video code.
    EXPECT_EQ(record.RequiredVideo(), QString());
    EXPECT_EQ(record.MinRamMB(), 256);
    EXPECT_EQ(record.MinDiskMB(), 4000);
    EXPECT_EQ(record.RaidRequired(), 1);
    EXPECT_EQ(record.ServerPath(), QStringLiteral("\\\\SRV"));
    EXPECT_EQ(record.WizardCreated(), 1);
    EXPECT_EQ(record.AssignWizardEnabled(), 1);
    EXPECT_EQ(record.RecordAction(), 4) << "left as the fresh record had it";
    EXPECT_EQ(record.param(ParamArray::ProfileParamNames, 2), QStringLiteral("ZPRO_TIMEZONE"));
    EXPECT_EQ(record.param(ParamArray::ProfileParamValues, 0), QStringLiteral("ABCDE-12345"));
    EXPECT_EQ(record.param(ParamArray::SystemParamNames, 0), QStringLiteral("ZCLI_COMPUTERNAME"));
    EXPECT_EQ(record.param(ParamArray::SystemParamDefaults, 1), QStringLiteral("Operator"));
    // A parameter slot beyond the two system rows stays empty.
    EXPECT_EQ(record.param(ParamArray::SystemParamNames, 2), QString());
    // The folder is the text of ImageFile before its sixth backslash.
    const QString image = record.ImageFile();
    // Starting at -1 makes the first search begin at index 0. In \\SRV\KST\IMGWIZ\W2K
    // Desk\CUSTOM.ZBI the sixth backslash is the one after W2K Desk.
    qsizetype at = -1;
    for (int i = 0; i < 6; ++i)
        at = image.indexOf(u'\\', at + 1);
    EXPECT_EQ(image.left(at), folder);
    EXPECT_TRUE(text.contains(folder)) << text.toStdString();

    EXPECT_EQ(road.imgwiz(), QStringList{QStringLiteral("W2K Desk")});
    QFile answers(road.share(QStringLiteral("KST/IMGWIZ/W2K Desk/UNATTEND.TXT")));
    ASSERT_TRUE(answers.open(QIODevice::ReadOnly));
    const QByteArray answerText = answers.readAll();
    // The answer file uses CR LF line ends and refers to each parameter as a %NAME% placeholder.
    EXPECT_TRUE(answerText.contains("ComputerName=%ZCLI_COMPUTERNAME%\r\n")) << answerText.data();
    EXPECT_TRUE(answerText.contains("ZPRO_TIMEZONE=%ZPRO_TIMEZONE%\r\n"));
    EXPECT_TRUE(QFile::exists(road.share(QStringLiteral("KST/IMGWIZ/W2K Desk/CUSTOM.ZBI"))));
}

TEST(ProfileWizard, ACloneProfilesFinalImageNamesTheChosenImagesDescription) {
    WizardRoad road;
    // Built and shown directly rather than modally, so the test can step through pages and
    // afterwards write the record itself with writeWizardRecord.
    KesProfileWizard w(*road.context, road.context->systemBase);
    w.show();
    typePage(&w, true, QStringLiteral("Clone 2000"), QStringLiteral("clone2000"));
    w.next();
    osPage(&w, 8, "ENG");
    w.next();
    ASSERT_EQ(w.currentId(), KesProfileWizard::SourcePage);
    EXPECT_TRUE(part<QWidget>(&w, "frmPwiz2DistShare")->isHidden());
    // The images of that system and those whose system is not known; never one without an
    // image file.
    EXPECT_EQ(imageNames(&w), (QStringList{"Odd one", "Win 2000 desktop"}));
    // Registered before Next because the prompt comes while Next runs; with no image chosen, the
    // page stays.
    road.services.prompter.expect(kTitle, ProfileWizardText::imageMissing(), Prompter::Ok);
    w.next();
    EXPECT_EQ(w.currentId(), KesProfileWizard::SourcePage) << "no image chosen";
    auto* list = part<QTreeWidget>(&w, "lstPwiz2Images");
    // Index 1 is "Win 2000 desktop", the Win2000.LPC description.
    list->setCurrentItem(list->topLevelItem(1));
    // Two steps: source to hardware, then hardware to parameters with its defaults.
    w.next();
    w.next();
    ASSERT_EQ(w.currentId(), KesProfileWizard::ParametersPage);
    finish(&w);
    ASSERT_EQ(w.result(), QDialog::Accepted);

    ProfileRecord record;
    // The record comes from the wizard's profile, the system base and the server path. For a clone
    // the image is FINAL.ZBI and there is no answer file.
    writeWizardRecord(w.profile(), road.context->systemBase, QStringLiteral("\\\\SRV"), record);
    EXPECT_EQ(record.ProfileType(), ProfileType::OsClone);
    EXPECT_EQ(record.ImageFile(), QStringLiteral("\\\\SRV\\KST\\IMGWIZ\\clone2000\\FINAL.ZBI"));
    EXPECT_EQ(record.AnswerFile(), QString());
    // FINAL.ZBI is read as an INI file. Its Clone section names the chosen description and its
    // image by UNC path in the image store.
    const IniFile final(road.share(QStringLiteral("KST/IMGWIZ/clone2000/FINAL.ZBI")));
    const QString described =
        final.readString(QStringLiteral("Clone"), QStringLiteral("Description"), {});
    EXPECT_EQ(described, QStringLiteral("\\\\SRV\\KST\\PQImages\\Win2000.LPC"));
    // Maps the UNC text back into the shares root to open the description file itself.
    const IniFile lpc(road.context->paths.nativePath(described));
    EXPECT_EQ(lpc.readString(QStringLiteral("Client"), QStringLiteral("Name"), {}),
              QStringLiteral("Win 2000 desktop"))
        << "the description file of the image in the store";
    EXPECT_EQ(final.readString(QStringLiteral("Clone"), QStringLiteral("Image"), {}),
              QStringLiteral("\\\\SRV\\KST\\PQImages\\CLONE000.PQI"));
}

// One wizard is reused for every case. Each case retypes the folder and must stay on the type page
// after its prompt.
TEST(ProfileWizard, AFolderNameReachingOutsideIMGWIZOrTakenIsRefused) {
    WizardRoad road;
    // Created as "Taken" while the case types "TAKEN". The test expects the clash to be found
    // regardless of case, with the message naming the typed form.
    QDir().mkpath(road.share(QStringLiteral("KST/IMGWIZ/Taken")));
    KesProfileWizard w(*road.context, road.context->systemBase);
    w.show();
    struct Case {
        QString folder;
        QString message;
    };
    const Case cases[] = {
        {QStringLiteral("../x"), ProfileWizardText::folderCharacters()},
        {QStringLiteral("/abs"), ProfileWizardText::folderCharacters()},
        {QStringLiteral(".."), ProfileWizardText::folderDots()},
        {QStringLiteral("AUX"), ProfileWizardText::folderDevice()},
        {QStringLiteral("TAKEN"),
         ProfileWizardText::folderExists(QStringLiteral("\\\\SRV\\KST\\IMGWIZ\\TAKEN"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        typePage(&w, false, QStringLiteral("Profile"), c.folder);
        road.services.prompter.expect(kTitle, c.message, Prompter::Ok);
        w.next();
        EXPECT_EQ(w.currentId(), KesProfileWizard::TypePage);
    }
    // The name typed as the folder is refused the same way.
    QDir().rmdir(road.share(QStringLiteral("KST/IMGWIZ/Taken")));
    KesProfileWizard fresh(*road.context, road.context->systemBase);
    fresh.show();
    // No folder argument, so the folder field takes the name "../../etc" and is checked the same
    // way.
    typePage(&fresh, false, QStringLiteral("../../etc"));
    road.services.prompter.expect(kTitle, ProfileWizardText::folderCharacters(), Prompter::Ok);
    fresh.next();
    EXPECT_EQ(fresh.currentId(), KesProfileWizard::TypePage);
    EXPECT_TRUE(road.imgwiz().isEmpty());
    // KST still holds only the two folders the fixture made.
    EXPECT_EQ(QDir(road.share(QStringLiteral("KST"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
              (QStringList{"IMGWIZ", "PQImages"}))
        << "nothing made beside IMGWIZ";
}

TEST(ProfileWizard, ANameOfAnExistingProfileIsRefusedWithoutRegardToCase) {
    WizardRoad road;
    // Turns handle 0 into 7 and 7 back into 0, so a walk that stops at handle 0 meets exactly one
    // profile.
    road.engine.on.GetNextProfile = [](I32& handle) {
        handle = handle == 0 ? 7 : 0;
        return I32(0);
    };
    // Every profile looked up is named "Office XP".
    road.engine.on.GetSkeletonProfile = [](I32&, ProfileSkeleton& skeleton) {
        skeleton.setProfileName(QStringLiteral("Office XP"));
        return I32(0);
    };
    KesProfileWizard w(*road.context, road.context->systemBase);
    w.show();
    // "office xp " differs from the stored name only in case and a trailing space, and is refused
    // as taken.
    typePage(&w, false, QStringLiteral("office xp "), QStringLiteral("x"));
    road.services.prompter.expect(kTitle, ProfileWizardText::nameTaken(), Prompter::Ok);
    w.next();
    EXPECT_EQ(w.currentId(), KesProfileWizard::TypePage);
    // A name of spaces only counts as missing.
    typePage(&w, false, QStringLiteral("   "), QStringLiteral("x"));
    road.services.prompter.expect(kTitle, ProfileWizardText::nameMissing(), Prompter::Ok);
    w.next();
    EXPECT_EQ(w.currentId(), KesProfileWizard::TypePage);
}

TEST(ProfileWizard, AnInstallShareWithoutTheSetupProgramIsQuestioned) {
    // Windows 2000 Professional (8) needs the template's setup file, XP (11) Winnt.exe.
    struct Case {
        int osCode;
        const char* share;
        std::optional<QString> asked;
        Prompter::Button answer;
        bool passes;
    };
    const Case cases[] = {
        {11, "\\\\SRV\\DIST\\W2K", std::nullopt, Prompter::NoButton, true},
        {8, "\\\\SRV\\DIST\\W2K", ProfileWizardText::setupFileMissing(QStringLiteral("SETUP.BIN")),
         Prompter::No, false},
        {8, "\\\\SRV\\DIST\\W2K", ProfileWizardText::setupFileMissing(QStringLiteral("SETUP.BIN")),
         Prompter::Yes, true},
        {11, "\\\\SRV\\KST", ProfileWizardText::setupFileMissing(QStringLiteral("Winnt.exe")),
         Prompter::No, false},
        {13, "\\\\SRV\\KST", std::nullopt, Prompter::NoButton, true}, // not checked
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.osCode << " " << c.share << " " << c.answer);
        WizardRoad road;
        // The ENG template names its own setup file, SETUP.BIN, under NLSSTRINGS. That is the file
        // the OS 8 cases look for and do not find.
        QFile tpl(road.share(QStringLiteral("KST/IMGWIZ/ENGtpl.tpl")));
        ASSERT_TRUE(tpl.open(QIODevice::WriteOnly));
        tpl.write("[NLSSTRINGS]\r\nW9xSetupFile=SETUP.BIN\r\n");
        tpl.close();
        KesProfileWizard w(*road.context, road.context->systemBase);
        w.show();
        typePage(&w, false, QStringLiteral("P"));
        w.next();
        osPage(&w, c.osCode, "ENG");
        w.next();
        part<QLineEdit>(&w, "txtPwiz2DistShare")->setText(QString::fromLatin1(c.share));
        // A prompt is registered only where one is expected. Answering No keeps the source page,
        // and Yes goes on to hardware.
        if (c.asked) road.services.prompter.expect(kTitle, *c.asked, c.answer);
        w.next();
        EXPECT_EQ(w.currentId(),
                  c.passes ? KesProfileWizard::HardwarePage : KesProfileWizard::SourcePage);
    }
    // A share that is not there at all.
    WizardRoad road;
    KesProfileWizard w(*road.context, road.context->systemBase);
    w.show();
    typePage(&w, false, QStringLiteral("P"));
    w.next();
    osPage(&w, 11, "ENG");
    w.next();
    // No such folder exists below the shares root, so the share itself is refused with a plain
    // notice.
    part<QLineEdit>(&w, "txtPwiz2DistShare")->setText(QStringLiteral("\\\\SRV\\NOWHERE"));
    road.services.prompter.expect(kTitle, ProfileWizardText::shareNotFound(), Prompter::Ok);
    w.next();
    EXPECT_EQ(w.currentId(), KesProfileWizard::SourcePage);
}

// Each case ends on the parameters page. OS 13 skips the setup-program check, so \\SRV\DIST is
// enough as a share.
TEST(ProfileWizard, RefusedParametersKeepTheWizardOpenAndMakeNoFolder) {
    struct Case {
        const char* table;
        int row, column;
        QString text;
        QString message;
    };
    // ZPRO_ names are refused in the system table while a ZCLI_ name in lowercase is accepted. A
    // bare ZPRO_ prefix and a name with a space are refused in form, and "<" is refused in a
    // value.
    const Case cases[] = {
        {"tblPwiz4System", 1, 0, QStringLiteral("ZPRO_PRODUCTKEY"),
         ProfileWizardText::parameterNameForm(true, 1)},
        {"tblPwiz4System", 1, 0, QStringLiteral("zcli_orgname"), QString()}, // accepted
        {"tblPwiz4Profile", 1, 0, QStringLiteral("ZPRO_PRODUCTKEY"),
         ProfileWizardText::parametersNotUnique()},
        {"tblPwiz4Profile", 0, 0, QStringLiteral("ZPRO_"),
         ProfileWizardText::parameterNameForm(false, 0)},
        {"tblPwiz4Profile", 0, 0, QStringLiteral("ZPRO_A B"),
         ProfileWizardText::parameterNameForm(false, 0)},
        {"tblPwiz4Profile", 0, 1, QStringLiteral("a<b"),
         ProfileWizardText::parameterValueForm(false, 0)},
        {"tblPwiz4Profile", 0, 0, QString(), ProfileWizardText::parameterNameMissing(false, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        WizardRoad road;
        KesProfileWizard w(*road.context, road.context->systemBase);
        w.show();
        typePage(&w, false, QStringLiteral("P"));
        w.next();
        osPage(&w, 13, "ENG");
        w.next();
        part<QLineEdit>(&w, "txtPwiz2DistShare")->setText(QStringLiteral("\\\\SRV\\DIST"));
        w.next();
        w.next();
        ASSERT_EQ(w.currentId(), KesProfileWizard::ParametersPage);
        setCell(&w, c.table, c.row, c.column, c.text);
        // An empty message marks the accepted case; it registers no prompt.
        if (!c.message.isEmpty()) road.services.prompter.expect(kTitle, c.message, Prompter::Ok);
        finish(&w);
        // Refused parameters keep the wizard visible and create nothing in IMGWIZ. The accepted
        // case closes it and creates the profile folder.
        EXPECT_EQ(w.isVisible(), !c.message.isEmpty());
        EXPECT_EQ(road.imgwiz().isEmpty(), !c.message.isEmpty());
    }
}

// The "Files in" line names the profile's folder of IMGWIZ as it is typed; with no folder
// yet it names IMGWIZ itself, never an empty folder after it.
TEST(ProfileWizard, TheFilesInLineFollowsTheFolder) {
    WizardRoad road;
    std::unique_ptr<ProfileWizard> wizard = makeProfileWizard(*road.context, nullptr);
    const struct {
        const char* folder;
        const char* shown;
    } cases[] = {
        {"", "\\\\SRV\\KST\\IMGWIZ\\"},
        {"  ", "\\\\SRV\\KST\\IMGWIZ\\"},
        {"LABGOLD", "\\\\SRV\\KST\\IMGWIZ\\LABGOLD\\"},
        {"W2K Desk", "\\\\SRV\\KST\\IMGWIZ\\W2K Desk\\"},
    };
    ModalHandler handler([&](QWidget* modal) {
        auto* w = dynamic_cast<QWizard*>(modal);
        ASSERT_NE(w, nullptr);
        auto* folder = part<QLineEdit>(w, "txtPwiz0Folder");
        auto* shown = part<QLabel>(w, "lblPwiz0FolderPath");
        EXPECT_EQ(shown->text(), QStringLiteral("\\\\SRV\\KST\\IMGWIZ\\")) << "as the wizard opens";
        for (const auto& c : cases) {
            SCOPED_TRACE(c.folder);
            // Selecting and deleting clears the field through editing, then typing refills it, so
            // the label updates from the keys the user would send.
            folder->selectAll();
            folder->del();
            QTest::keyClicks(folder, QString::fromLatin1(c.folder));
            EXPECT_EQ(shown->text(), QString::fromLatin1(c.shown));
        }
        // Leaving here makes GetProfileWizardDetails answer 32.
        w->button(QWizard::CancelButton)->click();
    });
    ProfileRecord record;
    QString text = QStringLiteral("\\\\SRV\\KST\\");
    EXPECT_EQ(wizard->GetProfileWizardDetails(record, text), 32);
}

TEST(ProfileWizard, LeavingTheWizardAnswers32AndMakesNothing) {
    WizardRoad road;
    std::unique_ptr<ProfileWizard> wizard = makeProfileWizard(*road.context, nullptr);
    ModalHandler handler([](QWidget* modal) {
        auto* w = dynamic_cast<QWizard*>(modal);
        ASSERT_NE(w, nullptr);
        typePage(w, false, QStringLiteral("Left"));
        w->next();
        w->button(QWizard::CancelButton)->click();
    });
    ProfileRecord record;
    // A copy taken before the call, so equality shows the wizard wrote nothing into the record on
    // cancel.
    const ProfileRecord fresh = record;
    QString text = QStringLiteral("\\\\SRV\\KST\\");
    EXPECT_EQ(wizard->GetProfileWizardDetails(record, text), 32);
    EXPECT_TRUE(record == fresh);
    EXPECT_TRUE(road.imgwiz().isEmpty());
    // Without any system base there is nowhere to put a profile.
    road.context->systemBase.clear();
    text.clear();
    EXPECT_EQ(wizard->GetProfileWizardDetails(record, text), 33);
}

TEST(ProfileWizard, ThePictureOfTheParametersPage) {
    WizardRoad road;
    KesProfileWizard w(*road.context, road.context->systemBase);
    // A fixed size, so the rendered picture of the parameters page is the same from run to run.
    w.resize(720, 560);
    w.show();
    typePage(&w, false, QStringLiteral("Office Desktops XP"));
    w.next();
    osPage(&w, 11, "ENG");
    w.next();
    part<QLineEdit>(&w, "txtPwiz2DistShare")->setText(QStringLiteral("\\\\SRV\\DIST\\W2K"));
    w.next();
    w.next();
    ASSERT_EQ(w.currentId(), KesProfileWizard::ParametersPage);
    setCell(&w, "tblPwiz4Profile", 1, 1, QStringLiteral("Kestrane Ltd"));
    setCell(&w, "tblPwiz4System", 1, 1, QStringLiteral("Operator"));
    // Renders the whole wizard to a PNG under the pictures folder; the test fails if that render
    // fails.
    EXPECT_TRUE(renderToPng(&w, test::picturePath(QStringLiteral("profilewizard.png"))));
}

} // namespace
} // namespace kes
