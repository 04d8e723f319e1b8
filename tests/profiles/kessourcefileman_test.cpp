/*
 * Tests the deployment source file manager panel against a small site built on disk. The site has
 * a catalogue of operating systems and service packs, a share holding their files, and a store of
 * clone image descriptions, each naming an image file. Each test builds the panel from the
 * fixture's context, picks a source type and drives its lists and buttons. It then checks the list
 * contents, the prompts recorded by the scripted prompter, and what remains on disk. Deletion runs
 * behind a modal progress panel that a ModalHandler inspects while it is open, and a predicate on
 * the path injects deletion failures.
 */
#include "profiles/kessourcefileman.h"
#include "profiles/kessourcefileprogress.h"

#include "console/kessite.h"
#include "support/files.h"
#include "support/gui/consolefixture.h"
#include "support/gui/modalhandler.h"
#include "support/gui/pictures.h"
#include "support/gui/recordsite.h"
#include "support/gui/render.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kes {
namespace {

using namespace sourcefiles;
using test::writeFile;

// The constructor lays out the share, the catalogue and the image store on disk. It then adds
// three profile records and attaches them to the engine so its profile queries answer from them.
class KesSourceFileManTest : public ::testing::Test, public test::ConsoleFixture {
protected:
    KesSourceFileManTest() {
        QDir().mkpath(share());
        QDir().mkpath(store());
        // The share, base and store folders all lie under root/servers/SRV, which the path map is
        // given as its root. The tests expect a network path such as \\SRV\KST\PQImages\Gold.LPC
        // to resolve to store()/Gold.LPC.
        context->paths = PathMap(root.filePath(QStringLiteral("servers")));
        context->settings.setServerName(QStringLiteral("\\\\SRV"));
        context->systemBase = base() + u'/';

        // The service pack's OSMinNumber 8 and OSMaxNumber 10 cover OS1's number 8. A profile with
        // OS code 8 therefore depends on both catalogue entries.
        file(base() + QStringLiteral("/kestrane.ini"),
             "[General]\r\nNumberOfOSs=2\r\nNumberOfSPs=1\r\n"
             "[OS1]\r\nOSName=MS Windows 2000 Professional\r\nOSRootFolder=W2KPRO\\ENG\r\n"
             "OSNumber=8\r\nLanguage=ENG\r\n"
             "[OS2]\r\nOSName=MS Windows XP Professional\r\nOSRootFolder=WXPPRO\\ENG\r\n"
             "OSNumber=11\r\nLanguage=ENG\r\n"
             "[SP1]\r\nSPName=Windows 2000 Service Pack 4\r\nSPRootFolder=W2KSP4\\ENG\r\n"
             "SPNumber=0\r\nOSMinNumber=8\r\nOSMaxNumber=10\r\nLanguage=ENG\r\n");
        // Forty files under I386, plus the I386 and ENG folders, make the 42 items that the
        // deletion test expects as the progress maximum.
        for (int i = 0; i < 40; ++i)
            file(share() + QStringLiteral("/W2KPRO/ENG/I386/FILE%1.DL_").arg(i));
        file(share() + QStringLiteral("/W2KSP4/ENG/UPDATE/UPDATE.EXE"));
        // Only OS1 and SP1 appear in the listing test, so this entry drops out while its folder
        // holds nothing.
        QDir().mkpath(share() + QStringLiteral("/WXPPRO/ENG")); // empty: not listed
        // Each description is listed under its client name and points at its own image, so the two
        // deletions can be told apart.
        description(QStringLiteral("Gold.LPC"), "Gold build", "CLONE000.PQI");
        description(QStringLiteral("Lab.LPC"), "Lab build", "CLONE001.PQI");
        file(store() + QStringLiteral("/CLONE000.PQI"));
        file(store() + QStringLiteral("/CLONE001.PQI"));

        // Profiles 1 and 3 both point at Gold.LPC, yet only "Gold clone" appears among its
        // dependents in the selection test. Profile 2 is tied to the catalogue only through OS
        // code 8 and language ENG.
        records.addProfile(1, QStringLiteral("Gold clone"), 1)
            .setImageFile(QStringLiteral("\\\\SRV\\KST\\PQImages\\Gold.LPC"));
        ProfileRecord& w2k = records.addProfile(2, QStringLiteral("W2K desk"), 5);
        w2k.setOsCode(8);
        w2k.setLanguageCode(QStringLiteral("ENG"));
        records.addProfile(3, QStringLiteral("Deploy Center"), 1)
            .setImageFile(QStringLiteral("\\\\SRV\\KST\\PQImages\\Gold.LPC"));
        records.attach(engine);
    }

    QString share() const { return root.filePath(QStringLiteral("servers/SRV/VELD$$")); }
    QString base() const { return root.filePath(QStringLiteral("servers/SRV/KST")); }
    QString store() const { return base() + QStringLiteral("/PQImages"); }
    // ASSERT_TRUE inside this void helper returns only from the helper. The test goes on after a
    // failed write, with the failure recorded.
    void file(const QString& path, const QByteArray& bytes = "x") {
        QDir().mkpath(QFileInfo(path).absolutePath());
        ASSERT_TRUE(writeFile(path, bytes));
    }
    // Writes a CRLF description whose Client Name is the text listed in the panel and whose Clone
    // Image names the image file in the store.
    void description(const QString& name, const char* client, const char* image) {
        file(store() + u'/' + name,
             QByteArray("[Release]\r\nVersion=3.1\r\n[Client]\r\nName=") + client +
                 "\r\nDonorName=PC1\r\nOperatingSystem=WXPprof\r\n[Clone]\r\nImage=" + image +
                 "\r\n");
    }

    // Uses EXPECT_NE rather than ASSERT so it can sit inside expressions; a missing child is
    // reported by its object name and comes back as null.
    template <class T> static T* child(QWidget* panel, const char* name) {
        T* found = panel->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // Collects the item texts in row order so whole lists can be compared at once.
    static QStringList texts(QListWidget* list) {
        QStringList result;
        for (int i = 0; i < list->count(); ++i)
            result << list->item(i)->text();
        return result;
    }

    test::RecordSite records;
};

// The two source types fill the same name list. Unattended entries show their root folders row for
// row in lstPaths, and clone descriptions show their full file paths in lstFiles.
TEST_F(KesSourceFileManTest, ListsEachTypeWithItsLabelAndFilesRowForRow) {
    KesSourceFileMan panel(*context);
    panel.setType(SourceType::Unattended);
    auto* names = child<QListWidget>(&panel, "lstSourceFileNames");
    EXPECT_EQ(panel.windowTitle(), QStringLiteral("Manage Deployment Source Files"));
    EXPECT_EQ(child<QLabel>(&panel, "labSourceFileNames")->text(),
              QStringLiteral("&Operating Systems and Service Packs:"));
    EXPECT_EQ(texts(names), (QStringList{QStringLiteral("MS Windows 2000 Professional"),
                                         QStringLiteral("Windows 2000 Service Pack 4")}));
    EXPECT_EQ(texts(child<QListWidget>(&panel, "lstPaths")),
              (QStringList{QStringLiteral("W2KPRO\\ENG"), QStringLiteral("W2KSP4\\ENG")}));
    // With no row selected there is nothing to delete, so the button stays disabled.
    EXPECT_FALSE(child<QPushButton>(&panel, "cmdDelete")->isEnabled());

    // A real click goes through the radio button's signal, so the type change, the label and the
    // refill are all checked as the user triggers them.
    QTest::mouseClick(child<QRadioButton>(&panel, "optSourceImageType1"), Qt::LeftButton);
    EXPECT_EQ(panel.type(), SourceType::PQImage);
    EXPECT_EQ(child<QLabel>(&panel, "labSourceFileNames")->text(),
              QStringLiteral("Cl&one Images:"));
    EXPECT_EQ(texts(names),
              (QStringList{QStringLiteral("Gold build"), QStringLiteral("Lab build")}));
    EXPECT_EQ(
        texts(child<QListWidget>(&panel, "lstFiles")),
        (QStringList{store() + QStringLiteral("/Gold.LPC"), store() + QStringLiteral("/Lab.LPC")}));
    EXPECT_TRUE(texts(child<QListWidget>(&panel, "lstDependentProfiles")).isEmpty());
    // No prompt means both descriptions and the catalogue were read without a listing report.
    EXPECT_TRUE(services.prompter.shown().empty());
}

// Choosing a row fills the dependent list and enables delete. Choosing a row with no dependents
// empties the list again.
TEST_F(KesSourceFileManTest, SelectingAnEntryListsTheProfilesUsingIt) {
    KesSourceFileMan panel(*context);
    panel.setType(SourceType::PQImage);
    auto* names = child<QListWidget>(&panel, "lstSourceFileNames");
    auto* dependents = child<QListWidget>(&panel, "lstDependentProfiles");
    names->setCurrentRow(0);
    EXPECT_EQ(texts(dependents), QStringList{QStringLiteral("Gold clone")});
    EXPECT_TRUE(child<QPushButton>(&panel, "cmdDelete")->isEnabled());
    names->setCurrentRow(1);
    EXPECT_TRUE(texts(dependents).isEmpty());

    // Changing the type refills the names with no selection, which clears the dependents and
    // disables delete again.
    panel.setType(SourceType::Unattended);
    EXPECT_TRUE(texts(dependents).isEmpty());
    EXPECT_FALSE(child<QPushButton>(&panel, "cmdDelete")->isEnabled());
    names->setCurrentRow(0);
    EXPECT_EQ(texts(dependents), QStringList{QStringLiteral("W2K desk")});
    names->setCurrentRow(1); // the service pack applies to codes 8 to 10
    EXPECT_EQ(texts(dependents), QStringList{QStringLiteral("W2K desk")});
}

// Deletion is confirmed first with a question that defaults to No. A Yes opens the progress panel,
// removes the entry's root folder but not its parent, and refills the list. Profiles that used the
// files are left alone.
TEST_F(KesSourceFileManTest, DeleteAsksFirstThenDeletesWithProgressAndRefills) {
    KesSourceFileMan panel(*context);
    panel.setType(SourceType::Unattended);
    auto* names = child<QListWidget>(&panel, "lstSourceFileNames");
    names->setCurrentRow(0);

    const QString question = QStringLiteral(
        "You have elected to delete the deployment source files for an unattended install. If "
        "you continue with this process, you should also delete all profiles that use these "
        "file. Are you sure you want to do this?");
    // The first answer is No, and the test checks afterwards that the files are untouched.
    services.prompter.expect(QStringLiteral("Deleting Deployment Source Files"), question,
                             Prompter::No);
    panel.deleteSelected();
    ASSERT_EQ(services.prompter.shown().size(), 1u);
    EXPECT_EQ(services.prompter.shown()[0].icon, Prompter::Icon::Question);
    EXPECT_EQ(services.prompter.shown()[0].defaultButton, Prompter::No);
    EXPECT_TRUE(QFileInfo::exists(share() + QStringLiteral("/W2KPRO/ENG/I386/FILE0.DL_")));

    services.prompter.expect(QStringLiteral("Deleting Deployment Source Files"), question,
                             Prompter::Yes);
    int maximum = 0;
    // Runs while the modal progress panel is open. It waits for the panel to close itself after
    // the worker finishes, then reads the bar's range.
    ModalHandler handler([&](QWidget* modal) {
        EXPECT_EQ(modal->objectName(), QStringLiteral("kesSourceFileProgress"));
        EXPECT_EQ(modal->windowTitle(), QStringLiteral("Deleting Deployment Source Files"));
        EXPECT_EQ(child<QLabel>(modal, "lblProgressProfiles")->text(),
                  QStringLiteral("Profiles using these files: W2K desk."));
        QTRY_VERIFY(!modal->isVisible());
        maximum = child<QProgressBar>(modal, "prgProgress")->maximum();
    });
    panel.deleteSelected();
    EXPECT_TRUE(handler.handled());
    EXPECT_EQ(maximum, 42); // 40 files, I386 and ENG
    // ENG was the entry's root folder, so it goes, while the W2KPRO folder above it stays.
    EXPECT_FALSE(QFileInfo::exists(share() + QStringLiteral("/W2KPRO/ENG")));
    EXPECT_TRUE(QFileInfo::exists(share() + QStringLiteral("/W2KPRO")));
    EXPECT_EQ(services.prompter.shown().size(), 2u); // no failure message
    EXPECT_EQ(texts(names), QStringList{QStringLiteral("Windows 2000 Service Pack 4")});
    // The profile that used the files stays.
    EXPECT_EQ(records.profileRecords.count(2), 1u);
}

// Only the image file fails. The description Gold.LPC is still removed, and the single failure is
// counted in one exclamation message whose text starts with a space.
TEST_F(KesSourceFileManTest, FilesThatCannotBeDeletedAreCountedInOneMessage) {
    KesSourceFileMan panel(*context);
    panel.setType(SourceType::PQImage);
    child<QListWidget>(&panel, "lstSourceFileNames")->setCurrentRow(0);
    // The predicate returns true for each path whose deletion should fail; here that is only the
    // Gold build's image.
    panel.setDeletionFault(
        [](const QString& path) { return path.endsWith(QStringLiteral("/CLONE000.PQI")); });
    // The queued Yes answers the confirmation, and the expected Ok answers the failure count.
    services.prompter.answer(Prompter::Yes);
    services.prompter.expect(QStringLiteral("Deleting Deployment Source Files"),
                             QStringLiteral(" 1 file(s) or folder(s) could not be deleted!"),
                             Prompter::Ok);
    panel.deleteSelected();
    EXPECT_EQ(services.prompter.shown().back().icon, Prompter::Icon::Exclamation);
    EXPECT_TRUE(QFileInfo::exists(store() + QStringLiteral("/CLONE000.PQI")));
    EXPECT_FALSE(QFileInfo::exists(store() + QStringLiteral("/Gold.LPC")));
    EXPECT_TRUE(QFileInfo::exists(store() + QStringLiteral("/CLONE001.PQI")));
}

// The Lab build's image is removed from disk after the list was filled. Deletion reports the
// missing image yet still removes its description, and the refill leaves only the Gold build.
TEST_F(KesSourceFileManTest, AnImageRemovedWhileListedIsReportedAndItsDescriptionGoes) {
    KesSourceFileMan panel(*context);
    panel.setType(SourceType::PQImage);
    child<QListWidget>(&panel, "lstSourceFileNames")->setCurrentRow(1);
    ASSERT_TRUE(QFile::remove(store() + QStringLiteral("/CLONE001.PQI")));
    services.prompter.answer(Prompter::Yes);
    // The first answer confirms the deletion, and the second dismisses the report that the image
    // is gone.
    services.prompter.answer(Prompter::Ok);
    panel.deleteSelected();
    ASSERT_EQ(services.prompter.shown().size(), 2u);
    const ShownPrompt& shown = services.prompter.shown()[1];
    EXPECT_EQ(shown.title, QStringLiteral("Deleting Deployment Source Files"));
    EXPECT_TRUE(shown.text.contains(QStringLiteral("CLONE001.PQI no longer exists.")))
        << shown.text.toStdString();
    EXPECT_FALSE(QFileInfo::exists(store() + QStringLiteral("/Lab.LPC")));
    EXPECT_EQ(texts(child<QListWidget>(&panel, "lstSourceFileNames")),
              QStringList{QStringLiteral("Gold build")});
}

// A description that is not text, and one whose image path climbs out of the store, are both named
// in one report when the list fills, and both are left out. A catalogue with out-of-range counts
// is reported too, yet its readable entry is still listed.
TEST_F(KesSourceFileManTest, BadDescriptionsAndCataloguesAreReportedWhenListed) {
    // The explicit length keeps the embedded zero bytes in the content, which the listing must
    // reject as not text.
    file(store() + QStringLiteral("/Broken.LPC"), QByteArray("\x7f"
                                                             "ELF\0\0\0\x02\x01",
                                                             9));
    // The image path starts with ".." steps, and the report quotes it after the description's
    // name.
    description(QStringLiteral("Escape.LPC"), "Escape", "..\\..\\etc\\passwd");
    KesSourceFileMan panel(*context);
    services.prompter.answer(Prompter::Ok);
    panel.setType(SourceType::PQImage);
    ASSERT_EQ(services.prompter.shown().size(), 1u);
    const ShownPrompt& shown = services.prompter.shown()[0];
    EXPECT_EQ(shown.title, QStringLiteral("Kestrane - Source Files"));
    EXPECT_TRUE(shown.text.contains(QStringLiteral("Broken.LPC is not a text file.")));
    EXPECT_TRUE(shown.text.contains(QStringLiteral("Escape.LPC: \"..\\..\\etc\\passwd\"")));
    EXPECT_EQ(texts(child<QListWidget>(&panel, "lstSourceFileNames")),
              (QStringList{QStringLiteral("Gold build"), QStringLiteral("Lab build")}));

    // This catalogue uses LF line endings and claims 100000 operating systems and -4 service
    // packs. Only OS1 is defined, and its folder holds files.
    file(base() + QStringLiteral("/kestrane.ini"),
         "[General]\nNumberOfOSs=100000\nNumberOfSPs=-4\n[OS1]\nOSName=One\n"
         "OSRootFolder=W2KPRO\\ENG\n");
    services.prompter.answer(Prompter::Ok);
    panel.setType(SourceType::Unattended);
    ASSERT_EQ(services.prompter.shown().size(), 2u);
    EXPECT_TRUE(
        services.prompter.shown()[1].text.contains(QStringLiteral("NumberOfOSs is 100000")));
    EXPECT_TRUE(services.prompter.shown()[1].text.contains(QStringLiteral("NumberOfSPs is -4")));
    EXPECT_EQ(texts(child<QListWidget>(&panel, "lstSourceFileNames")),
              QStringList{QStringLiteral("One")});
}

// With the site's catalogue removed, the Unattended list is empty. A catalogue placed in
// programFolder() is picked up on the next fill().
TEST_F(KesSourceFileManTest, TheCatalogueBesideTheProgramServesWhenTheSiteHasNone) {
    ASSERT_TRUE(QFile::remove(base() + QStringLiteral("/kestrane.ini")));
    KesSourceFileMan panel(*context);
    panel.setType(SourceType::Unattended);
    EXPECT_TRUE(texts(child<QListWidget>(&panel, "lstSourceFileNames")).isEmpty());
    file(programFolder() + QStringLiteral("/kestrane.ini"),
         "[General]\nNumberOfOSs=1\n[OS1]\nOSName=Beside\nOSRootFolder=W2KSP4\\ENG\n");
    panel.fill();
    EXPECT_EQ(texts(child<QListWidget>(&panel, "lstSourceFileNames")),
              QStringList{QStringLiteral("Beside")});
}

// Drives the progress panel directly with a plan for the W2KPRO root. The fault hook blocks the
// worker on its first path while the test clicks Cancel. The panel must then stay open and running
// with Cancel disabled until the worker returns, and only then close with the result marked
// cancelled.
TEST_F(KesSourceFileManTest, CancelStopsTheDeletionAndThePanelWaitsForTheWorker) {
    const DeletionPlan plan =
        planDeletion(SourceType::Unattended,
                     {QStringLiteral("W2K"),
                      {},
                      QStringLiteral("W2KPRO"),
                      CatalogueEntry{false, 1, QStringLiteral("W2K"), QStringLiteral("W2KPRO"), 8,
                                     QStringLiteral("ENG"), 0, 0}},
                     siteRoots(context->paths, QStringLiteral("\\\\SRV"), base()), context->paths);
    ASSERT_TRUE(plan.refused.isEmpty());
    KesSourceFileProgress progress(QStringLiteral("W2K"), QString(), plan);
    // Atomics, because the worker thread sets reached and polls release while the GUI thread does
    // the opposite.
    std::atomic<bool> reached{false}, release{false};
    // Returning false means the path is not faulted, so at most the one held item is deleted
    // before the cancel takes effect.
    progress.setFault([&](const QString&) {
        reached = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return false;
    });
    bool stayedOpen = false;
    ModalHandler handler([&](QWidget* modal) {
        QTRY_VERIFY(reached.load());
        QTest::mouseClick(child<QPushButton>(modal, "cmdCancel"), Qt::LeftButton);
        // Checked right after the click: closing here, before the worker is released, would leave
        // it running with no panel.
        stayedOpen = modal->isVisible() && progress.running();
        EXPECT_FALSE(child<QPushButton>(modal, "cmdCancel")->isEnabled());
        release = true;
        QTRY_VERIFY(!modal->isVisible());
    });
    const DeletionResult result = progress.run();
    EXPECT_TRUE(handler.handled());
    EXPECT_TRUE(stayedOpen);
    EXPECT_TRUE(result.cancelled);
    EXPECT_LE(result.deleted, 1);
    // I386 holds forty files, and at most one deletion happens, so the folder must survive.
    EXPECT_TRUE(QFileInfo::exists(share() + QStringLiteral("/W2KPRO/ENG/I386")));
}

// The Tools menu item starts disabled and is enabled by installSourceFileManager. Triggering it
// opens the panel modally, where a row is selected, a picture is rendered, and Close ends the
// modal run.
TEST_F(KesSourceFileManTest, OpensFromTheToolsMenu) {
    KesSite window(*context);
    QAction* item = window.findChild<QAction*>(QStringLiteral("mnuSiteToolsSourceFileManage"));
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->isEnabled());
    installSourceFileManager(*context, window);
    EXPECT_TRUE(window.commandBuilt(SiteCommand::ToolsSourceFileManage));
    ASSERT_TRUE(item->isEnabled());
    EXPECT_EQ(item->text(), QStringLiteral("&Manage Deployment Source Files..."));
    ModalHandler handler([&](QWidget* modal) {
        EXPECT_EQ(modal->objectName(), QStringLiteral("kesSourceFileMan"));
        EXPECT_EQ(texts(child<QListWidget>(modal, "lstSourceFileNames")).size(), 2);
        child<QListWidget>(modal, "lstSourceFileNames")->setCurrentRow(0);
        EXPECT_TRUE(renderToPng(modal, test::picturePath(QStringLiteral("kesSourceFileMan.png"))));
        QTest::mouseClick(child<QPushButton>(modal, "cmdClose"), Qt::LeftButton);
    });
    item->trigger();
    EXPECT_TRUE(handler.handled());
}

// The Help button sends a single request for the "sourcefiles" topic to the browser service.
TEST_F(KesSourceFileManTest, HelpOpensTheSourceFilesTopic) {
    KesSourceFileMan panel(*context);
    QTest::mouseClick(child<QPushButton>(&panel, "cmdHelp"), Qt::LeftButton);
    ASSERT_EQ(services.browser.helpRequests().size(), 1u);
    EXPECT_EQ(services.browser.helpRequests()[0].topic, QStringLiteral("sourcefiles"));
}

// Selecting a row asks the engine for each profile's details, and status 2 from that call is
// severe. The reporter's message is followed by one carrying 20002, the program is ended, and no
// dependents are listed.
TEST_F(KesSourceFileManTest, AProfileTheEngineCannotReadEndsTheProgram) {
    KesSourceFileMan panel(*context);
    panel.setType(SourceType::PQImage);
    engine.on.GetFullProfileDetails = [](std::int32_t&, ProfileRecord&, std::uint8_t&) {
        return std::int32_t(2);
    };
    services.prompter.answer(Prompter::Ok); // the error reporter's message
    services.prompter.answer(Prompter::Ok); // the severe message
    child<QListWidget>(&panel, "lstSourceFileNames")->setCurrentRow(0);
    EXPECT_TRUE(services.terminator.ended());
    EXPECT_TRUE(context->ended);
    ASSERT_EQ(services.prompter.shown().size(), 2u);
    EXPECT_TRUE(services.prompter.shown()[1].text.contains(QStringLiteral("20002")));
    EXPECT_TRUE(texts(child<QListWidget>(&panel, "lstDependentProfiles")).isEmpty());
}

// Profile names joined with "|" are shown as a comma-separated list ending in a full stop. The bar
// and count are set by hand only for the rendered picture.
TEST_F(KesSourceFileManTest, ProgressPanelPicture) {
    KesSourceFileProgress progress(QStringLiteral("MS Windows 2000 Professional"),
                                   QStringLiteral("W2K desk|W2K lab"), {});
    auto* bar = child<QProgressBar>(&progress, "prgProgress");
    bar->setRange(0, 43);
    bar->setValue(17);
    child<QLabel>(&progress, "lblProgressCount")
        ->setText(QStringLiteral("17 of 43 files and folders"));
    EXPECT_EQ(child<QLabel>(&progress, "lblProgressProfiles")->text(),
              QStringLiteral("Profiles using these files: W2K desk, W2K lab."));
    EXPECT_TRUE(
        renderToPng(&progress, test::picturePath(QStringLiteral("kesSourceFileProgress.png"))));
}

} // namespace
} // namespace kes
