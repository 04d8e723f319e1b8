// The profile notebook over the built-in engine: profiles made in the notebook are stored
// as the notebook wrote them, open again with the same fields, and survive a second save.

#include "profiles/kesprofile.h"
#include "realsite.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>

#include <gtest/gtest.h>

namespace kes {
namespace {

using I32 = std::int32_t;

// Each test runs on a real site opened by RealSite. The path map is built from the engine's
// servers root so that site paths written with backslashes can be turned into files on this
// machine.
class ProfileNotebookOverEngine : public ::testing::Test, protected RealSite {
protected:
    void SetUp() override {
        ASSERT_TRUE(open());
        context.paths = PathMap(engine.folders().serversRoot());
        // Every path below starts with systemBase, so an empty one stops the test here.
        ASSERT_FALSE(context.systemBase.isEmpty());
    }

    // Finds a child control by object name and type, QLineEdit unless another type is given. A
    // missing control is reported by name and still returned as null.
    template <class T = QLineEdit> static T* control(QWidget& panel, const char* name) {
        T* found = panel.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Turns the site path into a native path, creates its parent folders and writes one byte. The
    // path typed into the notebook then names an existing file.
    void makeFile(const QString& text) {
        const QString path = context.paths.nativePath(text);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        file.write("x");
    }

    ProfileRecord storedRecord(I32 handle) {
        ProfileRecord record;
        EXPECT_EQ(engine.GetFullProfileDetails(handle, record, ProfileMode::Read), 0);
        return record;
    }

    // The record as the notebook sent it, compared with what the engine gives back.
    void expectStoredAsSent(I32 handle, const ProfileRecord& sent) {
        const ProfileRecord stored = storedRecord(handle);
        EXPECT_EQ(stored.toBytes(), sent.toBytes());
        for (int a = 0; a < 6; ++a)
            for (int i = 0; i < ProfileRecord::ParamCount; ++i)
                EXPECT_EQ(stored.paramBytes(ParamArray(a), i), sent.paramBytes(ParamArray(a), i))
                    << a << "/" << i;
    }
};

TEST_F(ProfileNotebookOverEngine, CloneProfileRoundTrip) {
    const QString image = context.systemBase + QStringLiteral("IMAGES\\Office.ZBI");
    makeFile(image);
    I32 handle = 0;
    ProfileRecord sent;
    {
        KesProfile notebook(context);
        ASSERT_EQ(notebook.loadNew(), KesProfile::Load::Editable);
        notebook.setNewProfile(true);
        // The quotes and percent sign check that the name passes through unchanged, as the reload
        // below confirms.
        control(notebook, "txtProf0Name")->setText(QStringLiteral("Office \"100%\" clone"));
        control<QPlainTextEdit>(notebook, "txtProf0Description")
            ->setPlainText(QStringLiteral("First\nSecond"));
        control(notebook, "txtProf1RAM")->setText(QStringLiteral("256"));
        control(notebook, "txtProf1HDD")->setText(QStringLiteral("4000"));
        control(notebook, "txtProf2Final")->setText(image);
        control(notebook, "txtProf2DOS")->setText(QStringLiteral("DOSBOOT.SYS"));
        // Profile parameter 0 holds two non-ASCII characters, which the engine keeps as the single
        // bytes 0xA3 and 0xAC. "CORP " plus those two is 7 bytes, and the stored slot has a NUL
        // after them.
        notebook.nameField(false, 0)->setText(QStringLiteral("DOMAIN"));
        notebook.valueField(false, 0)->setText(QStringLiteral("CORP \u00a3\u00ac"));
        // On system page 2, field 7 is stored in SystemParamNames slot 23, as the check after
        // saving shows.
        notebook.showPage(true, 2);
        notebook.nameField(true, 7)->setText(QStringLiteral("PCNAME"));
        notebook.valueField(true, 7)->setText(QStringLiteral("PC-01"));
        ASSERT_TRUE(notebook.save());
        handle = notebook.handle();
        sent = notebook.record();
        EXPECT_NE(handle, 0);
        EXPECT_EQ(sent.RecordAction(), 4);
    }
    expectStoredAsSent(handle, sent);
    const ProfileRecord stored = storedRecord(handle);
    EXPECT_EQ(stored.param(ParamArray::SystemParamNames, 23), QStringLiteral("PCNAME"));
    EXPECT_EQ(stored.paramBytes(ParamArray::ProfileParamValues, 0),
              QByteArray("CORP \xa3\xac", 7) + QByteArray(1, '\0'));
    // The newline typed into the description is stored as a CR LF pair.
    EXPECT_EQ(stored.Description(), QStringLiteral("First\r\nSecond"));

    KesProfile again(context);
    ASSERT_EQ(again.loadExisting(handle, ProfileMode::Configure), KesProfile::Load::Editable);
    EXPECT_EQ(control(again, "txtProf0Name")->text(), QStringLiteral("Office \"100%\" clone"));
    EXPECT_TRUE(control<QRadioButton>(again, "optProf0Clone")->isChecked());
    EXPECT_EQ(control(again, "txtProf2Final")->text(), image);
    EXPECT_EQ(control(again, "txtProf1RAM")->text(), QStringLiteral("256"));
    EXPECT_EQ(again.valueField(false, 0)->text(), QStringLiteral("CORP \u00a3\u00ac"));
    EXPECT_TRUE(again.saveIfChanged()); // unchanged: nothing sent
    control(again, "txtProf1RAM")->setText(QStringLiteral("512"));
    ASSERT_TRUE(again.save());
    // Saving a loaded profile keeps its handle instead of making a new one.
    EXPECT_EQ(again.handle(), handle);
    EXPECT_EQ(again.record().RecordAction(), 3);
    expectStoredAsSent(handle, again.record());
    EXPECT_EQ(storedRecord(handle).MinRamMB(), 512);
}

TEST_F(ProfileNotebookOverEngine, InstallProfileRoundTrip) {
    const QString custom = context.systemBase + QStringLiteral("CUSTOM\\w2k.ZBI");
    const QString answer = context.systemBase + QStringLiteral("ANSWER\\unattend.txt");
    const QString share = context.systemBase + QStringLiteral("DIST\\W2K");
    makeFile(custom);
    makeFile(answer);
    // The distribution share is a folder, so it is created as a folder rather than with makeFile.
    QDir().mkpath(context.paths.nativePath(share));
    KesProfile notebook(context);
    ASSERT_EQ(notebook.loadNew(), KesProfile::Load::Editable);
    notebook.setNewProfile(true);
    control(notebook, "txtProf0Name")->setText(QStringLiteral("W2K install"));
    control<QRadioButton>(notebook, "optProf0Unattended")->click();
    control(notebook, "txtProf2Custom")->setText(custom);
    control(notebook, "txtProf2Answer")->setText(answer);
    // The share is typed with the full system base and a trailing backslash. It is stored as
    // DIST\W2K, with both removed.
    control(notebook, "txtProf2DistShare")->setText(share + QStringLiteral("\\"));
    control(notebook, "txtProf2DOS")->setText(QStringLiteral("W2KBOOT.SYS"));
    control<QCheckBox>(notebook, "chkProf0AssignAssistEnable")->setChecked(true);
    ASSERT_TRUE(notebook.save());
    const I32 handle = notebook.handle();
    expectStoredAsSent(handle, notebook.record());
    const ProfileRecord stored = storedRecord(handle);
    EXPECT_EQ(stored.ProfileType(), 5);
    EXPECT_EQ(stored.ImageFile(), custom);
    EXPECT_EQ(stored.DistSharePoint(), QStringLiteral("DIST\\W2K"));
    EXPECT_EQ(stored.AssignWizardEnabled(), 1);

    KesProfile again(context);
    ASSERT_EQ(again.loadExisting(handle, ProfileMode::Configure), KesProfile::Load::Editable);
    EXPECT_TRUE(control<QRadioButton>(again, "optProf0Unattended")->isChecked());
    EXPECT_EQ(control(again, "txtProf2Custom")->text(), custom);
    EXPECT_EQ(control(again, "txtProf2Answer")->text(), answer);
    // The share, now relative to the system base, is still found: no question.
    EXPECT_EQ(control(again, "txtProf2DistShare")->text(), QStringLiteral("DIST\\W2K"));
    control(again, "txtProf1HDD")->setText(QStringLiteral("8000"));
    ASSERT_TRUE(again.save());
    EXPECT_TRUE(services.prompter.shown().empty());
    EXPECT_EQ(storedRecord(handle).DistSharePoint(), QStringLiteral("DIST\\W2K"));
    EXPECT_EQ(storedRecord(handle).MinDiskMB(), 8000u);
}

// The pattern path names no file on disk, unlike the clone and install tests, which create their
// files first.
TEST_F(ProfileNotebookOverEngine, DisposalProfileRoundTrip) {
    const QString pattern = context.systemBase + QStringLiteral("ZBSCRUBH.GTF");
    KesProfile notebook(context);
    ASSERT_EQ(notebook.loadNew(), KesProfile::Load::Editable);
    notebook.setNewProfile(true);
    // The type is set on the record directly; no radio button is pressed for it.
    notebook.record().setProfileType(6);
    control(notebook, "txtProf0Name")->setText(QStringLiteral("High Security"));
    control<QCheckBox>(notebook, "chkProf0AssignAssistEnable")->setChecked(false);
    control(notebook, "txtProf2Final")->setText(pattern);
    ASSERT_TRUE(notebook.save()); // no file, share or DOS image question
    EXPECT_TRUE(services.prompter.shown().empty());
    const I32 handle = notebook.handle();
    expectStoredAsSent(handle, notebook.record());
    EXPECT_EQ(storedRecord(handle).ProfileType(), 6);
    EXPECT_EQ(storedRecord(handle).ImageFile(), pattern);

    KesProfile again(context);
    ASSERT_EQ(again.loadExisting(handle, ProfileMode::Configure), KesProfile::Load::Editable);
    control(again, "txtProf1RAM")->setText(QStringLiteral("16"));
    ASSERT_TRUE(again.save());
    EXPECT_EQ(storedRecord(handle).ProfileType(), 6);
    // After a change to another field, the saved disposal profile still has type 6 and an OsCode
    // of 0.
    EXPECT_EQ(storedRecord(handle).OsCode(), 0);
    EXPECT_EQ(storedRecord(handle).MinRamMB(), 16);
    // The memory field is changed after the notebook is shown, so cancel has an unsaved edit to
    // discard. The window must then be hidden.
    again.show();
    control(again, "txtProf1RAM")->setText(QStringLiteral("32"));
    again.cancel(); // a disposal profile never asks
    EXPECT_FALSE(again.isVisible());
}

} // namespace
} // namespace kes
