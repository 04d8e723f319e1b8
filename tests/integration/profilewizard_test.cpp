// A profile made through the profile wizard with the built-in engine on a temporary site, then
// a system assigned to it from the site window: the System Assignment wizard asks for the
// profile's system parameters and the engine keeps the values.
#include "console/context.h"
#include "console/kessite.h"
#include "engine/tables.h"
#include "integration/realsite.h"
#include "localengine/localengine.h"
#include "profiles/kesassignwizard.h"
#include "profiles/profilewizarddialog.h"
#include "support/gui/modalhandler.h"

#include "support/gui/treerows.h"
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace kes {
namespace {

using I32 = std::int32_t;

// Drives a wizard-made profile and its assignment to a system end to end over a RealSite, checking
// both the widgets and what the engine stores. part finds a child widget by object name, records a
// non-fatal failure naming it when it is absent, and still returns the null pointer. The test
// first creates the distribution share on disk, answers the profile wizard through a ModalHandler
// and saves the record. It then stores one system, selects it and the new profile in the site
// trees, walks the System Assignment wizard collecting each parameter name it shows, and reads the
// system back.
template <class T> T* part(QWidget* panel, const char* name) {
    T* found = panel->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

TEST(ProfileWizardEndToEnd, AWizardProfilesSystemParametersAreAskedAtAssignmentAndStored) {
    RealSite site;
    ASSERT_TRUE(site.open());
    ConsoleContext& context = site.context;
    context.paths = site.engine.folders().paths();
    const QString server = site.engine.currentServer();
    // The share is written in UNC form; nativePath maps it into the temporary site's folders, so
    // the share typed into the wizard exists and holds an empty winnt.exe.
    const QString shareText = QStringLiteral("\\\\") + server + QStringLiteral("\\DIST\\XP");
    ASSERT_TRUE(QDir().mkpath(context.paths.nativePath(shareText)));
    QFile setup(context.paths.nativePath(shareText) + QStringLiteral("/winnt.exe"));
    ASSERT_TRUE(setup.open(QIODevice::WriteOnly));
    setup.close();

    // New profile by the wizard: a fresh record from the engine, the wizard, then the save.
    std::unique_ptr<ProfileWizard> profileWizard = makeProfileWizard(context, nullptr);
    // The context keeps only a raw pointer, so profileWizard must stay alive for every later use
    // through context; it lives until the test ends.
    context.profileWizard = profileWizard.get();
    ProfileRecord record;
    I32 handle = 0;
    // A zero handle with ProfileMode::New asks the engine for a fresh, unsaved record; the engine
    // answers 0 on success.
    ASSERT_EQ(site.engine.GetFullProfileDetails(handle, record, ProfileMode::New), 0);
    {
        // The block scopes this handler to the one wizard opened by GetProfileWizardDetails, so it
        // is gone before the assignment wizard gets its own handler.
        ModalHandler handler([&](QWidget* modal) {
            auto* w = dynamic_cast<QWizard*>(modal);
            ASSERT_NE(w, nullptr);
            part<QRadioButton>(w, "optPwiz0Install")->setChecked(true);
            QTest::keyClicks(part<QLineEdit>(w, "txtPwiz0Name"), QStringLiteral("Office XP"));
            // Each next() moves one page: name, then operating system, then share, then a page
            // left as it is, then the system-parameter table.
            w->next();
            auto* os = part<QComboBox>(w, "cmbPwiz1OpSys");
            // findData selects the entry whose item data is 11, the same value OsCode() must
            // return after the save.
            os->setCurrentIndex(os->findData(11));
            w->next();
            part<QLineEdit>(w, "txtPwiz2DistShare")->setText(shareText);
            w->next();
            w->next();
            auto* system = part<QTableWidget>(w, "tblPwiz4System");
            ASSERT_EQ(system->rowCount(), 2);
            system->item(1, 1)->setText(QStringLiteral("Operator"));
            w->button(QWizard::FinishButton)->click();
        });
        // The system base is passed in by reference as the starting text for the wizard.
        QString text = context.systemBase;
        ASSERT_EQ(context.profileWizard->GetProfileWizardDetails(record, text), 0);
    }
    record.setWizardCreated(1);
    // Resetting the handle to 0 makes the put store a new profile and write its handle back, which
    // ASSERT_NE then confirms.
    handle = 0;
    ASSERT_EQ(site.engine.PutFullProfileDetails(handle, record, 0), 0);
    ASSERT_NE(handle, 0);

    // What the engine keeps, and the folder on the server.
    ProfileRecord stored;
    I32 read = handle;
    ASSERT_EQ(site.engine.GetFullProfileDetails(read, stored, ProfileMode::Read), 0);
    EXPECT_EQ(stored.WizardCreated(), 1);
    EXPECT_EQ(stored.OsCode(), 11);
    const QString image = stored.ImageFile();
    // Finds the sixth backslash: if the system base were \\SRV\BASE\, the image path's backslashes
    // fall at the two leading ones, after SRV, after BASE, after IMGWIZ and after Office XP, so
    // left() keeps \\SRV\BASE\IMGWIZ\Office XP.
    qsizetype sixth = -1;
    for (int i = 0; i < 6; ++i)
        sixth = image.indexOf(u'\\', sixth + 1);
    ASSERT_GT(sixth, 0);
    const QString folder = image.left(sixth);
    EXPECT_EQ(folder, context.systemBase + QStringLiteral("IMGWIZ\\Office XP"));
    EXPECT_TRUE(QFileInfo(context.paths.nativePath(folder)).isDir());
    EXPECT_TRUE(QFile::exists(context.paths.nativePath(image)));
    EXPECT_TRUE(QFile::exists(context.paths.nativePath(stored.AnswerFile())));
    EXPECT_TRUE(
        context.paths.nativePath(folder).startsWith(site.engine.folders().systemBaseFolder(server)))
        << "inside the site's folders";

    // A system to assign.
    SystemRecord system;
    SystemDiffRecord diff;
    I32 key = 0;
    std::uint8_t mode = ClientMode::New;
    ASSERT_EQ(site.engine.GetFullClientDetails(key, system, mode, diff), 0);
    system.setAddress(QStringLiteral("00A0C9000001"));
    ASSERT_EQ(site.engine.PutFullClientDetails(key, system, diff), 0);
    ASSERT_NE(key, 0);

    KesSite window(context);
    std::unique_ptr<AssignWizard> assignWizard = makeAssignWizard(context, &window);
    context.assignWizard = assignWizard.get();
    window.activateFirstTime();
    TreeProbe clients = siteTree(&window, "treSiteClient");
    TreeProbe profiles = siteTree(&window, "treSiteProfile");
    ASSERT_EQ(clients->topLevelItemCount(), 1);
    clients->topLevelItem(0)->setSelected(true);
    TreeRow profileRow = nullptr;
    // Profiles sit one level below group rows, so only second-level rows are searched; the row
    // whose key role equals the saved handle is kept.
    for (int c = 0; c < profiles->topLevelItemCount(); ++c)
        for (int p = 0; p < profiles->topLevelItem(c)->childCount(); ++p)
            if (profiles->topLevelItem(c)->child(p)->data(0, kRowKeyRole).toInt() == handle)
                profileRow = profiles->topLevelItem(c)->child(p);
    ASSERT_NE(profileRow, nullptr);
    EXPECT_EQ(profileRow->parent()->text(0), QStringLiteral("OS Install Profiles"));
    profileRow->setSelected(true);

    QStringList asked;
    ModalHandler handler([&](QWidget* modal) {
        auto* w = dynamic_cast<KesAssignWizard*>(modal);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(part<QLabel>(w, "lblAswz0Profile")->text(), QStringLiteral("Office XP"));
        auto* next = part<QPushButton>(w, "cmdAswzNextFinish");
        // One Next click per parameter page, reading the name label after each; only the first
        // parameter gets a typed value, and the second is left empty.
        for (int page = 1; page <= w->pageCount(); ++page) {
            next->click();
            asked << part<QLabel>(w, "lblAswz1Name")->text();
            if (page == 1)
                QTest::keyClicks(part<QLineEdit>(w, "txtAswz1CustomValue"),
                                 QStringLiteral("PC-OFFICE-1"));
        }
        next->click(); // the summary
        next->click(); // Finish
    });
    part<QPushButton>(&window, "cmdSiteClientAssign")->click();
    EXPECT_TRUE(handler.handled());
    EXPECT_EQ(asked, (QStringList{"ZCLI_COMPUTERNAME", "ZCLI_USERNAME"}));
    // No message box was shown and the console did not end, so the assignment ran without errors.
    EXPECT_TRUE(site.services.prompter.shown().empty());
    EXPECT_FALSE(context.ended);

    SystemRecord after;
    I32 again = key;
    mode = ClientMode::Read;
    ASSERT_EQ(site.engine.GetFullClientDetails(again, after, mode, diff), 0);
    EXPECT_EQ(after.ProfileIndex(), handle);
    EXPECT_EQ(after.ParameterValue(0), QStringLiteral("PC-OFFICE-1"));
    // An empty stored value means the profile's own default is used for that parameter.
    EXPECT_EQ(after.ParameterValue(1), QString()) << "the profile's default applies";
    // The system leaves the unassigned tree and appears as the single child under the profile row.
    EXPECT_EQ(clients->topLevelItemCount(), 0);
    EXPECT_EQ(profileRow->childCount(), 1);
}

} // namespace
} // namespace kes
