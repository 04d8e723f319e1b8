// Scanning from the site window: Start and Stop, the site timer draining the engine's newly
// scanned systems, status 19, the listen failure, and automatic assignment.
#include "console/termination.h"
#include "support/gui/siteroad.h"

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <deque>

namespace kes {
namespace {

using test::SiteRoad;
using I32 = std::int32_t;

// Compared exactly, two spaces included, against the severe message built by SiteRoad::severe.
const QString kSevere = QStringLiteral("Severe error occurred.  Terminating program operation.");
// The exact text expected when the scan reports NoFreeSystemName.
const QString kNoName = QStringLiteral(
    "The highest available number for your current default System name base has been used.  "
    "Either change the default System name base on the Kestrane Defaults Panel, or rename the "
    "highest numbered System(s).  Then save your changes before re-running the Scan process.");

// A road whose engine reports the scripted scan results: each entry is a status and a key;
// when they run out the queue is empty (key 0, status 0).
struct ScanRoad : SiteRoad {
    // Replaces the engine's GetNewlyScannedClient: each call takes the front of reports, sets the
    // key through the out-parameter and returns the status.
    ScanRoad() {
        engine.on.GetNewlyScannedClient = [this](I32& key) {
            if (reports.empty()) {
                key = 0;
                return I32(0);
            }
            const auto [status, found] = reports.front();
            reports.pop_front();
            key = found;
            return status;
        };
    }
    // A system that appeared in the database and is reported by the scan.
    SystemRecord& scanned(I32 key, const QString& name) {
        // Adds the record to the site first, so the system exists when the scan reports it, then
        // queues a status-0 report for its key.
        SystemRecord& record = site.addSystem(key, -1, name);
        reports.push_back({0, key});
        return record;
    }
    QPushButton* start() { return child<QPushButton>("cmdSiteStart"); }
    // Enough ticks for one turn of the scan picture, which drains the engine once.
    void turn() {
        // Four ticks make one turn of the picture. The drain test shows three ticks make no engine
        // call and the fourth drains the engine.
        for (int i = 0; i < 4; ++i)
            window->scanTick();
    }
    // Pairs of status and key, reported front first; an empty deque answers status 0 and key 0.
    std::deque<std::pair<I32, I32>> reports;
};

TEST(Scan, StartAndStopDriveTheButtonTimerPictureAndMenu) {
    ScanRoad road;
    road.open();
    auto* timer = road.window->findChild<QTimer*>(QStringLiteral("tmrSite"));
    auto* picture = road.child<QLabel>("imgSite");
    auto* newSystem = road.child<QAction>("mnuSiteClntNew");
    // Enables the New System action first, so its disabling on Start can be seen.
    road.window->setCommandBuilt(SiteCommand::ClntNew, true); // as when its panel exists
    EXPECT_TRUE(newSystem->isEnabled());
    road.start()->click();
    EXPECT_EQ(road.engine.callCount(QStringLiteral("StartScan")), 1);
    EXPECT_EQ(road.start()->text(), QStringLiteral("&Stop"));
    EXPECT_TRUE(road.window->scanning());
    EXPECT_TRUE(timer->isActive());
    // Start must run the site timer at 139 ms while scanning.
    EXPECT_EQ(timer->interval(), 139);
    EXPECT_FALSE(picture->isHidden());
    EXPECT_FALSE(newSystem->isEnabled());
    // The scanned list starts as {0} on Start, before any system is found.
    EXPECT_EQ(road.context->scannedSystems, std::vector<I32>{0});
    road.start()->click();
    EXPECT_EQ(road.engine.callCount(QStringLiteral("StopScan")), 1);
    EXPECT_EQ(road.start()->text(), QStringLiteral("&Start"));
    EXPECT_FALSE(timer->isActive());
    EXPECT_TRUE(picture->isHidden());
    EXPECT_TRUE(newSystem->isEnabled());
    EXPECT_TRUE(road.child<QPushButton>("cmdSiteProcess")->isEnabled());
}

TEST(Scan, TheEngineIsDrainedOncePerPictureCycleAndASystemReportedTwiceIsListedOnce) {
    ScanRoad road;
    road.open();
    road.start()->click();
    // The reports queued here are (0,7), (0,7) and (0,8). Draining calls the engine four times,
    // three for these reports and one that finds the queue empty.
    road.scanned(7, QStringLiteral("KST0001"));
    road.reports.push_back({0, 7});
    road.scanned(8, QStringLiteral("KST0002"));
    for (int i = 0; i < 3; ++i)
        road.window->scanTick();
    EXPECT_EQ(road.engine.callCount(QStringLiteral("GetNewlyScannedClient")), 0);
    road.window->scanTick();
    EXPECT_EQ(road.engine.callCount(QStringLiteral("GetNewlyScannedClient")), 4);
    // Keys 1 to 3 come from the road's site, and 7 is listed once although it was reported twice.
    EXPECT_EQ(road.clientKeys(), (std::vector<I32>{1, 2, 3, 7, 8}));
    EXPECT_EQ(road.clientRow(7)->text(0), QStringLiteral("KST0001"));
    // The leading 0 from Start stays, and each found key is added only once.
    EXPECT_EQ(road.context->scannedSystems, (std::vector<I32>{0, 7, 8}));
    EXPECT_TRUE(road.context->newSystemFound);
    EXPECT_TRUE(road.context->databasesChanged);
    // Reported again in a later turn: still one row, one list entry.
    road.reports.push_back({0, 8});
    road.turn();
    EXPECT_EQ(road.clientKeys(), (std::vector<I32>{1, 2, 3, 7, 8}));
    EXPECT_EQ(road.context->scannedSystems, (std::vector<I32>{0, 7, 8}));
}

TEST(Scan, NoFreeNameEndsTheScanOnceAndKeepsTheSystemsFound) {
    ScanRoad road;
    road.open();
    road.start()->click();
    road.scanned(7, QStringLiteral("KST9999"));
    // Status NoFreeSystemName with key 0 comes right after system 7, which is still listed.
    road.reports.push_back({EngineCode::NoFreeSystemName, 0});
    road.services.prompter.expect(QStringLiteral("Kestrane - Scan Error"), kNoName, Prompter::Ok);
    road.turn();
    // The second turn shows no second prompt, because the scan was already stopped after the
    // first.
    road.turn();
    EXPECT_EQ(road.services.prompter.shown().size(), 1u);
    EXPECT_FALSE(road.window->scanning());
    EXPECT_EQ(road.engine.callCount(QStringLiteral("StopScan")), 1);
    EXPECT_NE(road.clientRow(7), nullptr);
    // The scan ends, but the program is not terminated.
    EXPECT_FALSE(road.context->ended);
}

TEST(Scan, AScanThatCannotListenIsReportedAndStaysIdle) {
    ScanRoad road;
    // The reason is the engine's own text, shown as the engine words it.
    road.engine.on.GetStatusText = [](std::int32_t& status, QString& text) {
        if (status != EngineCode::CannotListen) return std::int32_t(1);
        text = QStringLiteral("The scan for new Systems could not be started: UDP port 6767 on "
                              "0.0.0.0 cannot be opened.  Another program is using it, or it "
                              "needs administrator privileges (ports below 1024).");
        return std::int32_t(0);
    };
    // The first StartScan call answers CannotListen, so the scan fails right at Start.
    road.engine.queue(QStringLiteral("StartScan"), EngineCode::CannotListen);
    road.services.prompter.answer(Prompter::Ok);
    road.open();
    road.context->systemBase = road.systemBaseFolder() + u'/';
    road.window->setCommandBuilt(SiteCommand::ClntNew, true); // as when its panel exists
    road.start()->click();
    ASSERT_EQ(road.services.prompter.shown().size(), 1u);
    const ShownPrompt& shown = road.services.prompter.shown()[0];
    EXPECT_EQ(shown.title, QStringLiteral("Kestrane - Scan Error"));
    EXPECT_TRUE(shown.text.contains(QStringLiteral("UDP port 6767 on 0.0.0.0")))
        << shown.text.toStdString();
    EXPECT_TRUE(shown.text.contains(QStringLiteral("privileges")));
    // After the failed start the window stays idle: not scanning, picture hidden, New System
    // enabled again.
    EXPECT_FALSE(road.window->scanning());
    EXPECT_TRUE(road.child<QLabel>("imgSite")->isHidden());
    EXPECT_TRUE(road.child<QAction>("mnuSiteClntNew")->isEnabled());
    EXPECT_FALSE(road.context->ended);
}

TEST(Scan, AScanThatStopsListeningIsReportedAndEndsWithoutTerminating) {
    ScanRoad road;
    road.engine.on.GetStatusText = [](std::int32_t& status, QString& text) {
        if (status != EngineCode::CannotListen) return std::int32_t(1);
        text = QStringLiteral("The scan for new Systems stopped: the network boot service "
                              "cannot answer PCs: dnsmasq ended (interface went away)");
        return std::int32_t(0);
    };
    road.services.prompter.answer(Prompter::Ok);
    road.open();
    road.start()->click();
    ASSERT_TRUE(road.window->scanning());
    // The systems found before it stopped are still taken.
    road.scanned(7, QStringLiteral("KST0001"));
    // This time CannotListen comes during the drain, after system 7, rather than from StartScan.
    road.reports.push_back({EngineCode::CannotListen, 0});
    road.turn();
    ASSERT_EQ(road.services.prompter.shown().size(), 1u);
    const ShownPrompt& shown = road.services.prompter.shown()[0];
    EXPECT_EQ(shown.title, QStringLiteral("Kestrane - Scan Error"));
    EXPECT_TRUE(shown.text.contains(QStringLiteral("interface went away")))
        << shown.text.toStdString();
    EXPECT_NE(road.clientRow(7), nullptr);
    EXPECT_FALSE(road.window->scanning());
    // The scan is stopped once and the button goes back to Start, yet the program keeps running.
    EXPECT_EQ(road.engine.callCount(QStringLiteral("StopScan")), 1);
    EXPECT_EQ(road.start()->text(), QStringLiteral("&Start"));
    EXPECT_FALSE(road.context->ended);
}

TEST(Scan, AutomaticAssignmentTakesTheRequestedProfileInAnyCaseWhenCompatible) {
    struct Case {
        const char* requested;
        const char* date;
        bool compatible;
        I32 moveStatus;
        bool assigned;
    };
    // The request only counts when the date is not "00000000". The profile name matches regardless
    // of case ("os CLONE a"). Each remaining case has one thing blocking assignment: an unknown
    // name, too little RAM, or a busy status from MoveClient.
    const Case cases[] = {
        {"os CLONE a", "20261212", true, 0, true},
        {"OS Clone A", "00000000", true, 0, false},      // no request
        {"No Such Profile", "20261212", true, 0, false}, // unknown
        {"OS Clone A", "20261212", false, 0, false},     // incompatible
        {"OS Clone A", "20261212", true, EngineCode::ProfileBusy, false},
        {"OS Clone A", "20261212", true, EngineCode::SystemsBusy, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.requested << " " << c.date << " " << c.compatible << " " << c.moveStatus);
        ScanRoad road;
        road.context->settings.setAutoAssign(1);
        road.open();
        road.start()->click();
        SystemRecord& record = road.scanned(7, QStringLiteral("KST0001"));
        record.setRequestedProfileName(QString::fromLatin1(c.requested));
        record.setRequestedProfileDate(QString::fromLatin1(c.date));
        // 512 MB passes and 16 MB fails the 64 MB minimum set on profile 20 below.
        record.setRamSize(c.compatible ? 512 : 16);
        road.site.profileRecords[20].setMinRamMB(64);
        if (c.moveStatus != 0) {
            // The busy status makes the move fail and be reported, and Ok answers that message.
            road.engine.queue(QStringLiteral("MoveClient"), c.moveStatus);
            road.services.prompter.answer(Prompter::Ok); // the reporter's message
        }
        if (c.assigned) // processing starts; the scripted engine has nothing pending
            road.services.prompter.expect(QStringLiteral("Kestrane - Process Systems"),
                                          QStringLiteral("System processing has completed "
                                                         "successfully."),
                                          Prompter::Ok);
        road.turn();
        // Profile 20 already holds system 4, so a successful assignment makes its list {4, 7}.
        EXPECT_EQ(road.assignedKeys(20) == (std::vector<I32>{4, 7}), c.assigned);
        // An assigned system leaves the list of new systems, and an unassigned one stays there.
        EXPECT_EQ(road.clientRow(7) == nullptr, c.assigned);
        EXPECT_EQ(road.engine.callCount(QStringLiteral("StartProcessing")), c.assigned ? 1 : 0);
        if (c.assigned) {
            EXPECT_EQ(road.site.systemRecords[7].KovaUpdate(), 1) << "defaults";
        }
        EXPECT_FALSE(road.context->ended);
    }
}

TEST(Scan, AutomaticAssignmentIsOffForAnyValueButOne) {
    ScanRoad road;
    // 2 is not 1, so assignment stays off although system 7 has a valid request.
    road.context->settings.setAutoAssign(2);
    road.open();
    road.start()->click();
    road.scanned(7, QStringLiteral("KST0001"))
        .setRequestedProfileName(QStringLiteral("OS Clone A"));
    road.site.systemRecords[7].setRequestedProfileDate(QStringLiteral("20261212"));
    road.turn();
    EXPECT_NE(road.clientRow(7), nullptr);
    EXPECT_EQ(road.engine.callCount(QStringLiteral("MoveClient")), 0);
}

TEST(Scan, AutomaticAssignmentNeverOpensTheAssignmentWizard) {
    // The system keeps what the assignment gave it; the wizard is for the administrator's own
    // assignments.
    struct CountingWizard : AssignWizard {
        // Counts runs and answers Abandoned, so any run the scan made would show both in runs and
        // in the outcome.
        AssignWizardOutcome run(I32, I32) override {
            ++runs;
            return AssignWizardOutcome::Abandoned;
        }
        int runs = 0;
    } wizard;
    ScanRoad road;
    road.context->assignWizard = &wizard;
    road.context->settings.setAutoAssign(1);
    // Profile 20 is set up so the wizard could apply to it: it is enabled and has a parameter
    // name.
    road.site.profileRecords[20].setAssignWizardEnabled(1);
    road.site.profileRecords[20].setParam(ParamArray::SystemParamNames, 0,
                                          QStringLiteral("ZCLI_COMPUTERNAME"));
    road.open();
    road.start()->click();
    SystemRecord& record = road.scanned(7, QStringLiteral("KST0001"));
    record.setRequestedProfileName(QStringLiteral("OS Clone A"));
    record.setRequestedProfileDate(QStringLiteral("20261212"));
    // The value must survive assignment untouched, which it would not if the wizard or its
    // defaults had run.
    record.setParameterValue(0, QStringLiteral("kept"));
    road.services.prompter.answer(Prompter::Ok); // processing has completed
    road.turn();
    EXPECT_EQ(wizard.runs, 0);
    EXPECT_EQ(road.assignedKeys(20), (std::vector<I32>{4, 7}));
    EXPECT_EQ(road.site.systemRecords[7].ParameterValue(0), QStringLiteral("kept"));
}

TEST(Scan, SevereFailuresEndWithTheirCodes) {
    struct Case {
        const char* op;
        int code;
        bool database; // the database message rather than the severe one
    };
    // Each case makes one engine call fail with DatabaseMissing; code is the number the severe
    // message must carry, and database picks the damaged-database text. StopScanAfter19 makes the
    // StopScan called after status 19 fail, which must give 30002 rather than the Stop button's
    // 30001.
    const Case cases[] = {{"StartScan", 30000, false},
                          {"StopScan", 30001, false},
                          {"GetNewlyScannedClient", 30003, false},
                          {"GetFullClientDetails", 10038, true},
                          {"MoveClient", 10434, true},
                          {"StopScanAfter19", 30002, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ScanRoad road;
        road.context->settings.setAutoAssign(1);
        road.open();
        const QString op = QString::fromLatin1(c.op);
        // The StartScan case must fail on the Start click itself, so only the other cases start
        // scanning first.
        if (op != QLatin1String("StartScan")) road.start()->click();
        SystemRecord& record = road.scanned(7, QStringLiteral("KST0001"));
        record.setRequestedProfileName(QStringLiteral("OS Clone A"));
        record.setRequestedProfileDate(QStringLiteral("20261212"));
        if (op == QLatin1String("StopScanAfter19")) {
            // Put in front of the report for system 7, so the drain meets status 19 first and
            // stops the scan.
            road.reports.push_front({EngineCode::NoFreeSystemName, 0});
            road.services.prompter.answer(Prompter::Ok);
            road.engine.queue(QStringLiteral("StopScan"), EngineCode::DatabaseMissing);
        } else {
            road.engine.queue(op, EngineCode::DatabaseMissing);
        }
        road.services.prompter.answer(Prompter::Ok); // the reporter's message of 1
        road.services.prompter.expect(
            QStringLiteral("Kestrane"),
            SiteRoad::severe(c.code, c.database ? SiteRoad::damaged() : kSevere), Prompter::Ok);
        // StartScan and StopScan fail on a click of the Start/Stop button. In the StopScan case
        // the scan is already running, so this click means Stop. The other cases fail during the
        // drain.
        if (op == QLatin1String("StartScan") || op == QLatin1String("StopScan"))
            road.start()->click();
        else
            road.turn();
        EXPECT_TRUE(road.context->ended);
        // Each severe failure ends the program exactly once, with the Failure exit code.
        EXPECT_EQ(road.services.terminator.exitCodes(), std::vector<int>{ExitCode::Failure});
    }
}

} // namespace
} // namespace kes
