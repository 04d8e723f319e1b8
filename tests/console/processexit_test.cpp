// Processing from the site window, the end of processing, saving and every branch of
// leaving the console.
#include "console/startup.h"
#include "console/termination.h"
#include "platform/ini.h"
#include "support/gui/siteroad.h"

#include <QAction>
#include <QDeadlineTimer>
#include <QFile>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <deque>

#include <gtest/gtest.h>

namespace kes {
namespace {

using test::SiteRoad;
using I32 = std::int32_t;

const QString kSevere = QStringLiteral("Severe error occurred.  Terminating program operation.");
const QString kCompleted = QStringLiteral("System processing has completed successfully.");
const QString kExitText =
    QStringLiteral("Details have changed.  Click Yes to save changes to the database, process "
                   "them and exit.  Click No to exit without saving or processing.");
const QString kWaiting = QStringLiteral(
    "Processing of Systems is not yet complete or scheduled for later.  Exiting will require "
    "incomplete Systems to be processed from the beginning again.  Do you still wish to exit?");
const QString kSaveFailed =
    QStringLiteral("Could not save data in database file:  ZBCLIENT.DBS or ZBPROF.DBS.");

const QStringList kSaveCalls = {QStringLiteral("SaveProfilesDatabase"),
                                QStringLiteral("SaveClientsDatabase"),
                                QStringLiteral("PutINIFile")};

// Counts only SaveClientsDatabase calls as the sign of a save, so a run that stored just the
// profiles or the settings would still read as not saved here.
bool saved(const test::ScriptedEngine& engine) {
    return engine.callCount(QStringLiteral("SaveClientsDatabase")) > 0;
}

// One status entry, then nothing pending.
void oneEntry(test::ScriptedEngine& engine) {
    // The flag is shared by every copy of the lambda, so only the first GetClientStatus call hands
    // out an entry and each later call answers NothingPending.
    auto given = std::make_shared<bool>(false);
    // Only first, status, system, profile and key are written on the first call; the two unnamed
    // I32 parameters are returned as they came in.
    engine.on.GetClientStatus = [given](I32& first, I32&, QString& status, QString& system,
                                        QString& profile, I32& key, I32&) {
        if (*given) return EngineCode::NothingPending;
        *given = true;
        // Written as 2 on the way out; the pending-status test separately checks that the console
        // passes 0 in this slot.
        first = 2;
        status = QStringLiteral("Transferring");
        system = QStringLiteral("PC-4");
        profile = QStringLiteral("OS Clone A");
        // The key 4 set here is the systemKey that the viewer's single entry must carry.
        key = 4;
        return EngineCode::Ok;
    };
}

// With processingAllowed false, the click must reach neither the engine nor the viewer.
TEST(Process, DoesNothingWhileProcessingIsNotAllowed) {
    SiteRoad road;
    road.open();
    road.context->processingAllowed = false;
    road.child<QPushButton>("cmdSiteProcess")->click();
    EXPECT_EQ(road.engine.callCount(QStringLiteral("StartProcessing")), 0);
    EXPECT_TRUE(road.viewer.calls.isEmpty());
}

// Each row sets the two change flags; a save is expected when either flag is set. For example,
// {false, true} expects a save, and {false, false} expects none.
TEST(Process, NothingPendingShowsTheCompletionAndSavesOnlyWhatChanged) {
    struct Case {
        bool databasesChanged, detailsChanged, save;
    };
    for (const Case c :
         {Case{false, false, false}, Case{true, false, true}, Case{false, true, true}}) {
        SCOPED_TRACE(testing::Message() << c.databasesChanged << c.detailsChanged);
        SiteRoad road;
        road.open();
        // Set beforehand so the test can see that a finished run clears the exiting flag.
        road.context->exiting = true;
        road.context->databasesChanged = c.databasesChanged;
        road.context->detailsChanged = c.detailsChanged;
        // No status is scripted, so the run is expected to reach the completion prompt, which is
        // answered Ok.
        road.services.prompter.expect(QStringLiteral("Kestrane - Process Systems"), kCompleted,
                                      Prompter::Ok);
        road.child<QPushButton>("cmdSiteProcess")->click();
        EXPECT_EQ(road.services.prompter.shown().at(0).icon, Prompter::Icon::Information);
        EXPECT_FALSE(road.context->exiting);
        EXPECT_EQ(road.viewer.calls, QStringList{QStringLiteral("bringUp")});
        EXPECT_EQ(saved(road.engine), c.save);
        // databasesChanged must be cleared in every row, including the row in which nothing was
        // saved.
        EXPECT_FALSE(road.context->databasesChanged);
        EXPECT_TRUE(road.child<QPushButton>("cmdSiteStart")->isEnabled());
    }
}

// oneEntry must be installed before open() so that the scripted status is in place for the click.
TEST(Process, APendingStatusGoesToTheViewerAndTheWorkIsSaved) {
    SiteRoad road;
    oneEntry(road.engine);
    road.open();
    road.child<QPushButton>("cmdSiteProcess")->click();
    EXPECT_EQ(road.viewer.calls,
              (QStringList{QStringLiteral("bringUp"), QStringLiteral("showEntry")}));
    ASSERT_EQ(road.viewer.entries.size(), 1u);
    EXPECT_EQ(road.viewer.entries[0].systemKey, 4);
    EXPECT_EQ(road.window->lastStatus().statusText, QStringLiteral("Transferring"));
    EXPECT_TRUE(road.services.prompter.shown().empty());
    EXPECT_TRUE(saved(road.engine));
    // Reads the recorded arguments of the first GetClientStatus call; args[0] is the value the
    // console passed into the first out-parameter.
    const auto call = road.engine.callsOf(QStringLiteral("GetClientStatus")).at(0);
    EXPECT_EQ(call.args[0].toInt(), 0) << "the first value is 0 going in";
}

// Calls DisplayProcessingStatus directly while exiting; it must return false and leave the main
// window hidden.
TEST(Process, AStatusWhileExitingHidesTheMainWindow) {
    SiteRoad road;
    oneEntry(road.engine);
    road.open();
    road.window->show();
    road.context->exiting = true;
    EXPECT_FALSE(road.window->DisplayProcessingStatus());
    EXPECT_FALSE(road.window->isVisible());
}

// Each row makes one engine operation return a failing status; code is the number that severe()
// must build into the expected message.
TEST(Process, SevereFailuresEndWithTheirCodes) {
    struct Case {
        const char* op;
        I32 status;
        int code;
    };
    for (const Case c : {Case{"StartProcessing", EngineCode::DatabaseMissing, 30005},
                         Case{"GetClientStatus", EngineCode::StatusFatal, 30010}}) {
        SCOPED_TRACE(c.code);
        SiteRoad road;
        road.open();
        road.engine.queue(QString::fromLatin1(c.op), c.status);
        // For DatabaseMissing, one prompt comes before the severe message, so an extra Ok answer
        // is queued ahead of the expectation.
        if (c.status == EngineCode::DatabaseMissing) road.services.prompter.answer(Prompter::Ok);
        road.services.prompter.expect(QStringLiteral("Kestrane"), SiteRoad::severe(c.code, kSevere),
                                      Prompter::Ok);
        road.child<QPushButton>("cmdSiteProcess")->click();
        EXPECT_TRUE(road.context->ended);
        EXPECT_FALSE(saved(road.engine));
    }
}

TEST(Process, ProcessingThatCannotRunIsReportedAndNothingIsLost) {
    SiteRoad road;
    // Gives a text only for ProcessingUnavailable; any other status returns 1 and leaves text
    // unchanged.
    road.engine.on.GetStatusText = [](std::int32_t& status, QString& text) {
        if (status != EngineCode::ProcessingUnavailable) return std::int32_t(1);
        text = QStringLiteral("The job service cannot listen on TCP port 7447: The bound "
                              "address is already in use");
        return std::int32_t(0);
    };
    road.open();
    road.context->databasesChanged = true;
    road.context->detailsChanged = true;
    road.engine.queue(QStringLiteral("StartProcessing"), EngineCode::ProcessingUnavailable);
    road.services.prompter.answer(Prompter::Ok);
    road.child<QPushButton>("cmdSiteProcess")->click();
    ASSERT_EQ(road.services.prompter.shown().size(), 1u);
    const ShownPrompt& shown = road.services.prompter.shown()[0];
    EXPECT_EQ(shown.title, QStringLiteral("Kestrane - Process Systems"));
    EXPECT_EQ(shown.icon, Prompter::Icon::Exclamation);
    // The engine's text must appear inside the shown message rather than match it whole.
    EXPECT_TRUE(shown.text.contains(QStringLiteral("TCP port 7447"))) << shown.text.toStdString();
    EXPECT_FALSE(road.context->ended) << "no severe termination";
    // The unsaved work of the run stays unsaved and marked as changed, to be saved or
    // processed later.
    EXPECT_TRUE(road.context->databasesChanged);
    EXPECT_TRUE(road.context->detailsChanged);
    EXPECT_FALSE(saved(road.engine));
    EXPECT_TRUE(road.viewer.calls.isEmpty());
    // Processing can be tried again.
    road.services.prompter.expect(QStringLiteral("Kestrane - Process Systems"), kCompleted,
                                  Prompter::Ok);
    // Nothing is queued this time, so the second click reaches completion and StartProcessing has
    // been called twice in total.
    road.child<QPushButton>("cmdSiteProcess")->click();
    EXPECT_EQ(road.engine.callCount(QStringLiteral("StartProcessing")), 2);
}

// With anything_waiting at 1, the call changes nothing. With 0, the viewer is finished and
// processing is allowed again; the console ends and saves only when exiting, and the window stays
// visible only when not exiting.
TEST(ProcessingFinished, EveryBranch) {
    struct Case {
        I32 waiting;
        bool exiting;
    };
    for (const Case c : {Case{1, false}, Case{1, true}, Case{0, false}, Case{0, true}}) {
        SCOPED_TRACE(testing::Message() << c.waiting << c.exiting);
        SiteRoad road;
        // The lambda captures c by reference; road is destroyed within the same iteration, so the
        // reference never outlives the row.
        road.engine.on.anything_waiting = [&c] { return c.waiting; };
        road.open();
        // Starts from false so that each row shows whether processingFinished turns processing
        // back on.
        road.context->processingAllowed = false;
        road.context->exiting = c.exiting;
        road.window->processingFinished();
        if (c.waiting == 1) {
            EXPECT_TRUE(road.viewer.calls.isEmpty());
            EXPECT_FALSE(road.context->processingAllowed);
            EXPECT_FALSE(road.context->ended);
            continue;
        }
        EXPECT_EQ(road.viewer.calls, QStringList{QStringLiteral("finish")});
        EXPECT_TRUE(road.context->processingAllowed);
        EXPECT_EQ(road.window->isVisible(), !c.exiting);
        EXPECT_EQ(road.context->ended, c.exiting);
        EXPECT_EQ(saved(road.engine), c.exiting);
        // Hides the window before road is destroyed at the end of the iteration.
        road.window->hide();
    }
}

TEST(Save, StoresBothDatabasesAndTheSettingsAndForgetsTheScan) {
    SiteRoad road;
    road.open();
    road.context->databasesChanged = true;
    road.context->newSystemFound = true;
    // A scan list with a new system flagged; the later No must still delete nothing after the
    // save.
    road.context->scannedSystems = {0, 2};
    // Drops the calls made by open(), so that callNames() holds only the save's calls, compared in
    // order with kSaveCalls.
    road.engine.clearCalls();
    road.child<QAction>("mnuSiteSave")->trigger();
    EXPECT_EQ(road.engine.callNames(), kSaveCalls);
    EXPECT_FALSE(road.context->databasesChanged);
    // A later Exit answered No deletes nothing that was saved.
    road.context->databasesChanged = true;
    road.services.prompter.answer(Prompter::No);
    road.window->close();
    EXPECT_EQ(road.engine.callCount(QStringLiteral("DeleteClient")), 0);
    EXPECT_TRUE(road.context->ended);
}

TEST(Save, FailuresEndWithTheirCodes) {
    struct Case {
        const char* op;
        int code;
        QString message;
    };
    // Both database steps share one message and differ only by code; the settings step has its own
    // text.
    const Case cases[] = {{"SaveProfilesDatabase", 32000, kSaveFailed},
                          {"SaveClientsDatabase", 32001, kSaveFailed},
                          {"PutINIFile", 32002,
                           QStringLiteral("Could not save or close "
                                          "ZBCLIENT.INI.")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        SiteRoad road;
        road.open();
        road.engine.queue(QString::fromLatin1(c.op), EngineCode::DiskFull);
        // This Ok answers the prompt that comes before the severe message.
        road.services.prompter.answer(Prompter::Ok);
        road.services.prompter.expect(QStringLiteral("Kestrane"),
                                      SiteRoad::severe(c.code, c.message), Prompter::Ok);
        road.child<QAction>("mnuSiteSave")->trigger();
        EXPECT_TRUE(road.context->ended);
        // Exactly one exit code, Failure, must reach the terminator.
        EXPECT_EQ(road.services.terminator.exitCodes(), std::vector<int>{ExitCode::Failure});
    }
}

// Every branch of leaving: the exit question, the waiting-work question, the scan.
TEST(Exit, EveryBranchOfTheQuestions) {
    struct Case {
        const char* name;
        bool changed;
        // NoButton marks a question that is not expected to be asked.
        Prompter::Button answer; // to the exit question (when asked)
        I32 waiting;
        Prompter::Button leave; // to the waiting question (when asked)
        bool ends, saves;
    };
    // Tracing the rows: "yes, waiting, stay" answers Yes and then No to the waiting question, so
    // the console stays and saves nothing. "no" ends without saving. "no changes" asks nothing but
    // still saves on leaving.
    const Case cases[] = {
        {"no changes", false, Prompter::NoButton, 0, Prompter::NoButton, true, true},
        {"yes", true, Prompter::Yes, 0, Prompter::NoButton, true, true},
        {"yes, waiting, stay", true, Prompter::Yes, 1, Prompter::No, false, false},
        {"yes, waiting, leave", true, Prompter::Yes, 1, Prompter::Yes, true, true},
        {"no", true, Prompter::No, 0, Prompter::NoButton, true, false},
        {"cancel", true, Prompter::Cancel, 0, Prompter::NoButton, false, false},
    };
    for (const Case& c : cases) {
        // Each row runs twice, once through the window's close and once through the Exit menu
        // action.
        for (const bool byMenu : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (byMenu ? " (menu)" : " (close)"));
            SiteRoad road;
            road.engine.on.anything_waiting = [&c] { return c.waiting; };
            road.open();
            road.window->show();
            // Starts the scan so that scanning() afterwards shows whether leaving stopped it.
            road.child<QPushButton>("cmdSiteStart")->click();
            // Turned off before leaving; every row, even those that stay, must find
            // ShowServerListDialog=False written in the settings file.
            road.context->showServerList = false;
            road.context->databasesChanged = c.changed;
            // An expectation is registered only for a question the row expects, in the order the
            // questions come.
            if (c.answer != Prompter::NoButton)
                road.services.prompter.expect(QStringLiteral("Kestrane - Exit"), kExitText,
                                              c.answer);
            if (c.leave != Prompter::NoButton)
                road.services.prompter.expect(QStringLiteral("Kestrane - Exit"), kWaiting, c.leave);
            if (byMenu)
                road.child<QAction>("mnuSiteExit")->trigger();
            else
                road.window->close();
            // Every shown prompt must be a question. The waiting question must default to No, and
            // the exit question must offer Yes, No and Cancel.
            for (const ShownPrompt& p : road.services.prompter.shown()) {
                EXPECT_EQ(p.icon, Prompter::Icon::Question);
                if (p.text == kWaiting) {
                    EXPECT_EQ(p.defaultButton, Prompter::No);
                }
                if (p.text == kExitText) {
                    EXPECT_EQ(p.buttons, Prompter::Yes | Prompter::No | Prompter::Cancel);
                }
            }
            EXPECT_EQ(road.context->ended, c.ends);
            EXPECT_EQ(saved(road.engine), c.saves);
            EXPECT_EQ(road.window->isVisible(), !c.ends) << "a cancelled close keeps the window";
            // Leaving stops the scan; staying after Cancel keeps it running.
            EXPECT_EQ(road.window->scanning(), c.answer == Prompter::Cancel);
            // The exiting flag must not remain set on a window that stays open.
            EXPECT_FALSE(road.context->exiting && !c.ends);
            QFile list(road.context->configFolder + QStringLiteral("/ZBSERVER.INI"));
            ASSERT_TRUE(list.open(QIODevice::ReadOnly));
            EXPECT_TRUE(list.readAll().contains("ShowServerListDialog=False"));
            road.window->hide();
        }
    }
}

TEST(Exit, NoDeletesExactlyTheSystemsThisScanFound) {
    SiteRoad road;
    // Systems 7 and 8 are added before open() so that the scan list can name them.
    road.site.addSystem(7, -1, QStringLiteral("KST0001"));
    road.site.addSystem(8, -1, QStringLiteral("KST0002"));
    road.open();
    road.context->databasesChanged = true;
    road.context->newSystemFound = true;
    // After the leading 0, the list names 8 and then 7; DeleteClient must receive them in that
    // order, and the 0 is never passed.
    road.context->scannedSystems = {0, 8, 7};
    road.services.prompter.answer(Prompter::No);
    road.window->close();
    std::vector<I32> deleted;
    for (const auto& call : road.engine.callsOf(QStringLiteral("DeleteClient")))
        deleted.push_back(call.args[0].toInt());
    EXPECT_EQ(deleted, (std::vector<I32>{8, 7}));
    // The site's other client keys, 1 to 3, must survive the deletion.
    EXPECT_EQ(road.clientKeys(), (std::vector<I32>{1, 2, 3}));
    EXPECT_FALSE(road.context->newSystemFound);
    EXPECT_TRUE(road.context->ended);
    EXPECT_FALSE(saved(road.engine));
}

TEST(Exit, AFailedDeletionEndsWithTheDatabaseMessage) {
    SiteRoad road;
    road.open();
    road.context->databasesChanged = true;
    road.context->newSystemFound = true;
    road.context->scannedSystems = {0, 3};
    // The first DeleteClient call fails with DatabaseDamaged. The No answers the exit question,
    // and the Ok answers the prompt before the damaged-database message.
    road.engine.queue(QStringLiteral("DeleteClient"), EngineCode::DatabaseDamaged);
    road.services.prompter.answer(Prompter::No);
    road.services.prompter.answer(Prompter::Ok);
    road.services.prompter.expect(QStringLiteral("Kestrane"), SiteRoad::damaged(), Prompter::Ok);
    road.window->close();
    EXPECT_TRUE(road.context->ended);
    EXPECT_EQ(road.services.terminator.exitCodes(), std::vector<int>{ExitCode::Failure});
}

// ---- One handler at a time ----------------------------------------------------------------

// A site window scanning with automatic assignment on, and the engine holding one new system
// that asks for "OS Clone A" and suits it: any site timer tick that drains the engine assigns it
// and starts processing.
struct BusyRoad : SiteRoad {
    // The order matters. The system and the engine script are set before open(). The tick counter
    // is connected after open(), when tmrSite can be found. Start is clicked last, which sets the
    // timer running.
    BusyRoad() {
        context->settings.setAutoAssign(1);
        SystemRecord& record = site.addSystem(7, -1, QStringLiteral("KST0001"));
        record.setRamSize(512);
        record.setRequestedProfileName(QStringLiteral("OS Clone A"));
        record.setRequestedProfileDate(QStringLiteral("20261212"));
        // Hands out the front of reports, or 0 once it is empty, and always returns status 0.
        engine.on.GetNewlyScannedClient = [this](I32& key) {
            key = reports.empty() ? 0 : reports.front();
            if (!reports.empty()) reports.pop_front();
            return I32(0);
        };
        // Only one report is queued, so the first draining tick sees key 7 and every later one
        // sees 0.
        reports.push_back(7);
        open();
        // Counts every tmrSite timeout whatever the window does with it, so a tick held back
        // without draining is still visible.
        QObject::connect(window->findChild<QTimer*>(QStringLiteral("tmrSite")), &QTimer::timeout,
                         [this] { ++ticks; });
        child<QPushButton>("cmdSiteStart")->click(); // the site timer runs from here on
    }
    // The number of GetNewlyScannedClient calls so far; the tests use it to tell whether a tick
    // did real work.
    int drains() const { return engine.callCount(QStringLiteral("GetNewlyScannedClient")); }
    // Lets the event loop run long enough for two turns of the scan picture; true when the site
    // timer did fire enough for one.
    bool letTimersFire() {
        const int before = ticks;
        // qWait takes milliseconds, so this runs the event loop for 1112 ms, and at least four
        // timeouts must arrive in that span.
        QTest::qWait(8 * 139);
        return ticks - before >= 4;
    }

    std::deque<I32> reports;
    // Only ever increases, so callers compare before and after values.
    int ticks = 0; // timeouts of tmrSite
};

TEST(OneHandlerAtATime, NothingRunsUnderAFailedSavesMessagesAndNothingStartsAfterThem) {
    BusyRoad road;
    ASSERT_TRUE(road.window->scanning());
    // Only the profiles save fails, so the save stops at its first step.
    road.engine.queue(QStringLiteral("SaveProfilesDatabase"), EngineCode::DiskFull);
    int drainsUnderTheBoxes = 0;
    // The reporter's message of the failed save, then the severe one: while each is up the
    // site timer keeps firing.
    road.services.prompter.answer(Prompter::Ok, [&] {
        EXPECT_TRUE(road.letTimersFire());
        // drains() is a running total, so adding it twice still gives 0 only if no drain happened
        // under either box.
        drainsUnderTheBoxes += road.drains();
    });
    road.services.prompter.expect(
        QStringLiteral("Kestrane"), SiteRoad::severe(32000, kSaveFailed), Prompter::Ok, [&] {
            EXPECT_TRUE(road.context->ended) << "the program is ending before the message shows";
            EXPECT_TRUE(road.letTimersFire());
            drainsUnderTheBoxes += road.drains();
        });
    road.child<QAction>("mnuSiteSave")->trigger();
    EXPECT_EQ(drainsUnderTheBoxes, 0) << "the site timer ran a tick under a message box";
    EXPECT_TRUE(road.context->ended);
    EXPECT_EQ(road.services.terminator.exitCodes(), std::vector<int>{ExitCode::Failure});

    // The held-back tick and every later one find the program ending.
    road.letTimersFire();
    EXPECT_EQ(road.drains(), 0);
    for (const char* op : {"MoveClient", "StartProcessing", "SaveClientsDatabase"})
        EXPECT_EQ(road.engine.callCount(QString::fromLatin1(op)), 0) << op;
    // One profiles save and one StartScan (from the constructor's Start click) are all the engine
    // saw of those operations.
    EXPECT_EQ(road.engine.callCount(QStringLiteral("SaveProfilesDatabase")), 1);
    EXPECT_EQ(road.engine.callCount(QStringLiteral("StartScan")), 1);
    EXPECT_NE(road.clientRow(1), nullptr);
    // assignedKeys(20) still holds only 4, so system 7 was never assigned.
    EXPECT_EQ(road.assignedKeys(20), std::vector<I32>{4}) << "nothing was assigned";
    EXPECT_EQ(road.services.prompter.shown().size(), 2u);
}

TEST(OneHandlerAtATime, AfterASevereTerminationNothingIsSavedOrStarted) {
    SiteRoad road;
    road.open();
    road.context->databasesChanged = true;
    // The callback fires save, process, start, a scan tick and processingFinished while the severe
    // message is up; none of them may reach the engine or the viewer.
    road.services.prompter.expect(QStringLiteral("Kestrane"), SiteRoad::severe(10004, kSevere),
                                  Prompter::Ok, [&] {
                                      // Whatever the user or a timer does while the message is up.
                                      road.child<QAction>("mnuSiteSave")->trigger();
                                      road.child<QPushButton>("cmdSiteProcess")->click();
                                      road.child<QPushButton>("cmdSiteStart")->click();
                                      road.window->scanTick();
                                      road.window->processingFinished();
                                  });
    // Called directly, with no prompt before it; 10004 is only the code placed in the expected
    // message.
    severeTermination(*road.context, 10004, kSevere);
    for (const char* op : {"SaveProfilesDatabase", "SaveClientsDatabase", "StartProcessing",
                           "StartScan", "GetNewlyScannedClient", "MoveClient"})
        EXPECT_EQ(road.engine.callCount(QString::fromLatin1(op)), 0) << op;
    EXPECT_TRUE(road.viewer.calls.isEmpty());
    EXPECT_EQ(road.services.terminator.exitCodes(), std::vector<int>{ExitCode::Failure});
}

TEST(OneHandlerAtATime, ATickHeldBackUnderABoxRunsOnceTheBoxIsAnswered) {
    BusyRoad road;
    bool drainedUnderTheBox = true;
    // The answer callback waits for ticks under a plain information box and records whether any
    // tick drained.
    road.services.prompter.answer(Prompter::Ok, [&] {
        EXPECT_TRUE(road.letTimersFire());
        drainedUnderTheBox = road.drains() > 0;
    });
    road.context->services.prompter.show(Prompter::Icon::Information, QStringLiteral("Kestrane"),
                                         QStringLiteral("A message."), Prompter::Ok, Prompter::Ok);
    EXPECT_FALSE(drainedUnderTheBox);
    // Free again: the scan goes on, the system is assigned and processing starts.
    road.services.prompter.expect(QStringLiteral("Kestrane - Process Systems"), kCompleted,
                                  Prompter::Ok);
    // Polls every 20 ms for up to 10 seconds until processing has started.
    QDeadlineTimer deadline(10000);
    while (road.engine.callCount(QStringLiteral("StartProcessing")) == 0 && !deadline.hasExpired())
        QTest::qWait(20);
    // Stops the timer so that further ticks cannot change the counts being checked.
    road.window->findChild<QTimer*>(QStringLiteral("tmrSite"))->stop();
    EXPECT_GT(road.drains(), 0);
    // After the box, system 7 is assigned next to the existing key 4, and processing starts once.
    EXPECT_EQ(road.assignedKeys(20), (std::vector<I32>{4, 7}));
    EXPECT_EQ(road.engine.callCount(QStringLiteral("StartProcessing")), 1);
    EXPECT_FALSE(road.context->ended);
}

// ---- Terminations and the site lock ----------------------------------------------------------

// A console refused the site lock (12000) must not store its settings over those of the console
// holding it; one holding the lock stores them as it ends.
TEST(Termination, TheSettingsAreWrittenBackOnlyUnderTheSiteLock) {
    struct Case {
        const char* name;
        bool lockedElsewhere;
        bool stored;
    };
    for (const Case c : {Case{"refused the lock", true, false}, Case{"holding it", false, true}}) {
        SCOPED_TRACE(c.name);
        test::ConsoleFixture console;
        // Writes a known value into the settings file before start-up, so that an ending that
        // stores settings has something to write over.
        IniFile(console.context->configFolder + QStringLiteral("/ZBSERVER.INI"))
            .writeString(QStringLiteral("ServerNames"), QStringLiteral("ShowServerListDialog"),
                         QStringLiteral("No"));
        FileLock other;
        int calls = 0;
        if (c.lockedElsewhere) {
            // A second FileLock takes the lock file first, so the console's start-up meets a lock
            // that is already taken.
            ASSERT_EQ(other.acquire(console.systemBaseFolder() + QStringLiteral("/ZORBLOCK.KEY")),
                      FileLock::Result::Taken);
        } else { // a later start-up failure: the code list cannot be read
            console.engine.on.PCICodes = [&calls](std::uint8_t&, QString&, QString&, QString&, I32&,
                                                  I32&, I32&) {
                // The first two calls succeed, and the third and later ones fail. For example,
                // calls 1 and 2 return 0, and call 3 returns DatabaseDamaged.
                return I32(++calls > 2 ? EngineCode::DatabaseDamaged : 0);
            };
            // Answers the reporter's prompt that comes before the severe message in this branch.
            console.services.prompter.answer(Prompter::Ok); // the reporter's message
        }
        console.services.prompter.answer(Prompter::Ok); // the severe message
        EXPECT_FALSE(runStartup(*console.context, StartupHooks{}));
        EXPECT_TRUE(console.context->ended);
        const QStringList names = console.engine.callNames();
        // The engine calls from TerminateProgram onward must match the list exactly, with
        // PutINIFile last and only when the lock was held.
        const qsizetype at = names.indexOf(QStringLiteral("TerminateProgram"));
        ASSERT_GE(at, 0);
        QStringList ending = {"TerminateProgram", "CloseClientsDatabase", "CloseProfilesDatabase",
                              "PostTerminate"};
        if (c.stored) ending << QStringLiteral("PutINIFile");
        EXPECT_EQ(names.mid(at), ending);
        EXPECT_EQ(console.engine.callCount(QStringLiteral("PutINIFile")), c.stored ? 1 : 0);
        // In both cases the console must not be holding the site lock once it has ended.
        EXPECT_FALSE(console.context->siteLock.held());
    }
}

} // namespace
} // namespace kes
