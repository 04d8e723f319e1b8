// The console's main road with the real engine on a temporary site: PCs booting from the
// network (PXE DISCOVERs sent over loopback by the test) appear in the site window, are
// assigned to profiles, are processed by the engine's simulated executor while the status
// viewer follows them, and the work is saved; a second console on the same site finds it.
#include "console/context.h"
#include "console/kessite.h"
#include "engine/tables.h"
#include "localengine/live/dhcp.h"
#include "localengine/localengine.h"
#include "localengine/store/settingsfile.h"
#include "platform/ini.h"
#include "support/gui/pictures.h"
#include "support/gui/render.h"
#include "support/gui/scriptedservices.h"
#include "support/gui/treerows.h"
#include "tools/keserror.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QTreeWidget>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace kes {
namespace {

using I32 = std::int32_t;

// Runs the event loop until the condition holds, for at most the given time.
template <class F> bool within(int milliseconds, F condition) {
    QDeadlineTimer deadline(milliseconds);
    while (!deadline.hasExpired()) {
        if (condition()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    // One last check after the deadline, so a condition met during the final sleep is not reported
    // as a timeout.
    return condition();
}

// Holds everything one console instance needs on a site: the engine on the data root, the scripted
// services, the context that refers to both, and the site window with its processing viewer. The
// members are declared in that order, so engine and services are built before context receives
// references to them.
struct Console {
    explicit Console(const QString& dataRoot)
        : engine(LocalEngine::Options{dataRoot, {}}), context(engine, services.services) {
        context.paths = engine.folders().paths();
        // The workstation folders sit beside the data root, not inside it, because of the
        // "/../workstation/" step.
        for (const char* folder : {"program", "config", "run"}) {
            const QString path =
                dataRoot + QStringLiteral("/../workstation/") + QString::fromLatin1(folder);
            QDir().mkpath(path);
        }
        const QString workstation = dataRoot + QStringLiteral("/../workstation/");
        // cleanPath folds the ".." away, so a root of /tmp/x/data gives
        // /tmp/x/workstation/program.
        context.programFolder = QDir::cleanPath(workstation + QStringLiteral("program"));
        context.configFolder = QDir::cleanPath(workstation + QStringLiteral("config"));
        context.runtimeFolder = QDir::cleanPath(workstation + QStringLiteral("run"));
    }
    // What start-up does before the site window opens, without the server panel.
    void start() {
        // The engine must read its settings and open both databases and the client base before
        // KesSite is built from the context. A failed ASSERT returns from start() early and leaves
        // site null.
        ASSERT_EQ(engine.GetINIFile(context.settings), 0);
        ASSERT_EQ(engine.OpenProfilesDatabase(), 0);
        ASSERT_EQ(engine.OpenClientsDatabase(), 0);
        ASSERT_EQ(engine.GetClientBase(context.systemBase), 0);
        site = std::make_unique<KesSite>(context);
        // When the viewer finishes, it hands control back to the site window through
        // processingFinished().
        viewer = std::make_unique<KesError>(context, [this] { site->processingFinished(); });
        site->setProcessingViewer(viewer.get());
        site->activateFirstTime();
    }
    QString settingsPath() const {
        return engine.folders().systemBaseFolder(engine.currentServer()) +
               QStringLiteral("/ZBCLIENT.INI");
    }
    TreeProbe tree(const char* name) const { return siteTree(site, name); }
    QPushButton* button(const char* name) const {
        return site->findChild<QPushButton*>(QString::fromLatin1(name));
    }
    // Profiles are searched one level below the top-level rows, matching the text of column 0. The
    // first match wins, and nullptr means there is no such profile.
    TreeRow profileRow(const QString& name) const {
        TreeProbe t = tree("treSiteProfile");
        for (int c = 0; c < t->topLevelItemCount(); ++c)
            for (int p = 0; p < t->topLevelItem(c)->childCount(); ++p)
                if (t->topLevelItem(c)->child(p)->text(0) == name)
                    return t->topLevelItem(c)->child(p);
        return nullptr;
    }

    LocalEngine engine;
    ScriptedServices services;
    ConsoleContext context;
    std::unique_ptr<KesSite> site;
    std::unique_ptr<KesError> viewer;
};

// With ProfileMode::New the engine fills handle. The minimum memory is cast to whatever type
// MinRamMB() returns before it is set.
I32 addProfile(LocalEngine& engine, const QString& name, std::int32_t minRam) {
    ProfileRecord p;
    I32 handle = 0;
    EXPECT_EQ(engine.GetFullProfileDetails(handle, p, ProfileMode::New), 0);
    p.setProfileName(name);
    p.setProfileType(ProfileType::OsClone);
    p.setMinRamMB(decltype(p.MinRamMB())(minRam));
    EXPECT_EQ(engine.PutFullProfileDetails(handle, p, 0), 0);
    return handle;
}

TEST(EndToEnd, ScanAssignProcessSaveAndReopen) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString root = home.filePath(QStringLiteral("data"));
    const QString lab = QStringLiteral("Lab Clone");
    const QString big = QStringLiteral("Big Memory Clone");
    {
        // The site: two profiles, and the engine listening on a free loopback port with a
        // short simulated step.
        LocalEngine engine(LocalEngine::Options{root, {}});
        SiteSettings settings;
        ASSERT_EQ(engine.GetINIFile(settings), 0);
        ASSERT_EQ(engine.OpenProfilesDatabase(), 0);
        ASSERT_EQ(engine.OpenClientsDatabase(), 0);
        addProfile(engine, lab, 0);
        addProfile(engine, big, 4096);
        ASSERT_EQ(engine.SaveProfilesDatabase(), 0);
        ASSERT_EQ(engine.PutINIFile(settings), 0);
        const QString ini = engine.folders().systemBaseFolder(engine.currentServer()) +
                            QStringLiteral("/ZBCLIENT.INI");
        // Port 0 lets the engine pick a free port, which is read later through scanPort(). The 150
        // ms simulated step keeps processing short.
        ASSERT_TRUE(writeEngineSetting(ini, QStringLiteral("ScanPort"), 0));
        ASSERT_TRUE(writeEngineSetting(ini, QStringLiteral("SimulatedStepMs"), 150));
        // No deployment agents in this room: the steps are simulated.
        ASSERT_TRUE(IniFile(ini).writeString(QStringLiteral("Engine"), QStringLiteral("Executor"),
                                             QStringLiteral("simulated")));
        ASSERT_TRUE(IniFile(ini).writeString(
            QStringLiteral("Engine"), QStringLiteral("ScanAddress"), QStringLiteral("127.0.0.1")));
        // Scan and processing are started only to learn the engine's answers. The engine is
        // terminated before those answers are checked, so a skip leaves no engine running, and
        // this scope ends before the consoles open the same root.
        const I32 listen = engine.StartScan();
        engine.StopScan();
        const I32 processing = engine.StartProcessing();
        engine.TerminateProgram();
        if (listen == EngineCode::CannotListen)
            GTEST_SKIP() << "the engine's scan listener cannot listen yet (StartScan answers "
                            "CannotListen)";
        if (processing == EngineCode::ProcessingUnavailable)
            GTEST_SKIP() << "the engine's processing is not available yet (StartProcessing "
                            "answers ProcessingUnavailable)";
        ASSERT_EQ(listen, 0);
        ASSERT_EQ(processing, 0);
    }

    // Names of the five scanned systems, kept to compare with what the second console shows.
    std::set<QString> names;
    {
        Console first(root);
        first.start();
        ASSERT_FALSE(first.context.ended);
        first.site->resize(900, 520);
        first.site->show();

        // Start the scan; five PCs boot from the network.
        first.button("cmdSiteStart")->click();
        ASSERT_TRUE(first.site->scanning());
        const quint16 port = first.engine.scanPort();
        ASSERT_NE(port, 0);
        QUdpSocket pcs;
        // Five MACs, 02:00:5e:00:00:01 to 02:00:5e:00:00:05, each with its DISCOVER sent twice.
        // Only the first write of each is checked.
        for (std::uint8_t n = 1; n <= 5; ++n) {
            const QByteArray discover = buildPxeRequest({0x02, 0x00, 0x5e, 0x00, 0x00, n});
            ASSERT_EQ(pcs.writeDatagram(discover, QHostAddress::LocalHost, port), discover.size());
            // The same PC asks twice: still one row.
            pcs.writeDatagram(discover, QHostAddress::LocalHost, port);
        }
        TreeProbe systems = first.tree("treSiteClient");
        ASSERT_TRUE(within(10000, [&] { return systems->topLevelItemCount() == 5; }))
            << systems->topLevelItemCount() << " rows";
        // Gives any late duplicate time to be handled. After that the tree must still hold exactly
        // five rows.
        QThread::msleep(300);
        QCoreApplication::processEvents();
        EXPECT_EQ(systems->topLevelItemCount(), 5);
        EXPECT_EQ(first.context.scannedSystems.size(), 6u);
        // A second click on the same button stops the scan.
        first.button("cmdSiteStart")->click();
        EXPECT_FALSE(first.site->scanning());

        // Four to the lab profile, one to the profile it does not suit.
        for (int i = 0; i < 5; ++i)
            names.insert(systems->topLevelItem(i)->text(0));
        systems->clearSelection();
        // The first four rows, in the tree's own order, go to Lab Clone. The selection was cleared
        // first so that no earlier selection joins them.
        for (int i = 0; i < 4; ++i)
            systems->topLevelItem(i)->setSelected(true);
        first.profileRow(lab)->setSelected(true);
        first.button("cmdSiteClientAssign")->click();
        EXPECT_EQ(first.profileRow(lab)->childCount(), 4);
        first.tree("treSiteProfile")->clearSelection();
        // Assigned rows leave the systems tree, so once the four have gone, the fifth system is
        // the row at index 0.
        systems->topLevelItem(0)->setSelected(true);
        first.profileRow(big)->setSelected(true);
        // The two profiles differ only in minimum memory, 0 against 4096 MB. Assigning to Big
        // Memory Clone is expected to raise this warning, answered Ok, and to draw the row in the
        // warning colour.
        first.services.prompter.expect(
            QStringLiteral("Kestrane - Invalid Systems"),
            QStringLiteral("Systems have been allocated to Profiles to which they are "
                           "unsuitable.  Processing these Systems might leave them "
                           "inoperable."),
            Prompter::Ok);
        first.button("cmdSiteClientAssign")->click();
        EXPECT_EQ(first.services.prompter.shown().size(), 1u);
        ASSERT_EQ(first.profileRow(big)->childCount(), 1);
        EXPECT_EQ(first.profileRow(big)->child(0)->foreground(0).color(), kWarningColour);
        EXPECT_EQ(systems->topLevelItemCount(), 0);

        // Process: the viewer follows the five systems until the engine is done.
        first.button("cmdSiteProcess")->click();
        ASSERT_FALSE(first.context.ended);
        auto* list = first.viewer->findChild<QTreeWidget*>(QStringLiteral("treEror"));
        EXPECT_TRUE(first.viewer->isVisible());
        // Collects status texts per system, keyed by the status key role. Polling is done by hand
        // while the viewer is visible, and the loop ends when the viewer hides.
        std::map<I32, std::set<QString>> seen;
        const bool finished = within(30000, [&] {
            if (first.viewer->isVisible()) first.viewer->poll();
            for (int i = 0; i < list->topLevelItemCount(); ++i)
                seen[list->topLevelItem(i)->data(0, kStatusKeyRole).toInt()].insert(
                    list->topLevelItem(i)->text(3));
            return !first.viewer->isVisible();
        });
        ASSERT_TRUE(finished) << "processing did not finish";
        EXPECT_EQ(list->topLevelItemCount(), 5);
        EXPECT_EQ(seen.size(), 5u);
        std::size_t texts = 0;
        for (const auto& [key, statuses] : seen)
            texts += statuses.size();
        // Five systems with more than five texts in all means at least one system was seen with
        // more than one status during processing.
        EXPECT_GT(texts, seen.size()) << "the status texts moved";
        EXPECT_TRUE(first.site->isVisible());
        EXPECT_TRUE(first.context.processingAllowed);
        renderToPng(first.site.get(), test::picturePath(QStringLiteral("EndToEndSite.png")));

        // Exit with Yes saves and ends.
        if (first.context.databasesChanged) first.services.prompter.answer(Prompter::Yes);
        first.site->close();
        EXPECT_TRUE(first.context.ended);
        // Ending goes through the scripted terminator, which must have received exactly one exit
        // code, 0.
        EXPECT_EQ(first.services.terminator.exitCodes(), std::vector<int>{0});
        EXPECT_EQ(first.services.prompter.pendingAnswers(), 0);
    }

    // A new console on the same site: the assignments and the Loaded states are there.
    Console second(root);
    second.start();
    ASSERT_FALSE(second.context.ended);
    TreeRow labRow = second.profileRow(lab);
    TreeRow bigRow = second.profileRow(big);
    ASSERT_TRUE(labRow && bigRow);
    EXPECT_EQ(labRow->childCount(), 4);
    EXPECT_EQ(bigRow->childCount(), 1);
    EXPECT_EQ(second.tree("treSiteClient")->topLevelItemCount(), 0);
    std::set<QString> assigned;
    for (const TreeRow& row : {labRow, bigRow}) {
        for (int i = 0; i < row->childCount(); ++i) {
            assigned.insert(row->child(i)->text(0));
            // The engine key is stored on each row, and Read mode fetches the stored record. Each
            // of the five systems must have reached Loaded.
            I32 key = row->child(i)->data(0, kRowKeyRole).toInt();
            SystemRecord record;
            SystemDiffRecord diff;
            std::uint8_t mode = ClientMode::Read;
            ASSERT_EQ(second.engine.GetFullClientDetails(key, record, mode, diff), 0);
            EXPECT_EQ(record.Status(), SystemStatus::Loaded)
                << row->child(i)->text(0).toStdString();
        }
    }
    // The same five names that were scanned, no more and no fewer, are found across the two
    // profiles.
    EXPECT_EQ(assigned, names);
    second.engine.TerminateProgram();
}

} // namespace
} // namespace kes
