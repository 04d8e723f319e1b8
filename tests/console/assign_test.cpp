// Assigning systems to profiles in the site window: Assign, the drop onto a profile row,
// Deassign, the compatibility warnings, the secure-disposal warnings and Show Mismatch.
#include "console/termination.h"
#include "support/gui/siteroad.h"

#include <QAction>
#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>

#include <gtest/gtest.h>

namespace kes {
namespace {

using test::SiteRoad;
using I32 = std::int32_t;

const QString kInstallTitle = QStringLiteral("Kestrane - Installation/Maintenance");
const QString kIncompatible =
    QStringLiteral("Systems have been allocated to Profiles to which they are unsuitable.  "
                   "Processing these Systems might leave them inoperable.");
const QString kDisposal = QStringLiteral(
    "Systems assigned to Secure Data Disposal Profiles will have their System Parameter Values "
    "erased immediately, and hard disks erased when next processed.  System software will be "
    "lost and unrecoverable.");
const QString kBusy = QStringLiteral(
    "One or more selected Systems are currently being processed and cannot be configured, "
    "assigned, deassigned or deleted. They can only be viewed individually at this time.");

std::vector<std::pair<I32, I32>> moves(const test::ScriptedEngine& engine) {
    std::vector<std::pair<I32, I32>> out;
    for (const auto& call : engine.callsOf(QStringLiteral("MoveClient")))
        out.emplace_back(call.args[0].toInt(), call.args[1].toInt());
    return out;
}

// Drops the selected systems onto a row of the profile tree as a drag would. Offscreen there
// is no drag in progress, so the drop is handed to the window's filter of the tree's viewport
// the way the application delivers it.
void dropOn(SiteRoad& road, QTreeWidgetItem* target) {
    QTreeWidget* profiles = road.tree("treSiteProfile");
    QApplication::processEvents();
    profiles->scrollToItem(target);
    const QPoint at = profiles->visualItemRect(target).center();
    QMimeData data;
    data.setData(QStringLiteral("application/x-qabstractitemmodeldatalist"), QByteArray("x"));
    QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QObject* filter = road.window.get();
    EXPECT_TRUE(filter->eventFilter(profiles->viewport(), &drop));
    EXPECT_TRUE(drop.isAccepted());
}

TEST(Assign, MovesTheRowsAndStoresTheProfileSettings) {
    // The target is the selected profile row, or the profile of a selected assigned system.
    for (const bool viaAssignedRow : {false, true}) {
        SCOPED_TRACE(viaAssignedRow);
        SiteRoad road;
        road.open();
        road.select({1, 3}, 20);
        if (viaAssignedRow) {
            road.profileRow(20)->setSelected(false);
            road.assignedRow(20, 4)->setSelected(true);
        }
        road.clickAssign();
        EXPECT_EQ(moves(road.engine), (std::vector<std::pair<I32, I32>>{{1, 20}, {3, 20}}));
        EXPECT_EQ(road.clientKeys(), std::vector<I32>{2});
        EXPECT_EQ(road.assignedKeys(20), (std::vector<I32>{4, 1, 3}));
        EXPECT_EQ(road.assignedRow(20, 1)->text(0), QStringLiteral("PC-1"));
        EXPECT_TRUE(road.context->databasesChanged);
        const SystemRecord& stored = road.site.systemRecords[1];
        EXPECT_EQ(stored.KovaUpdate(), 1);
        EXPECT_EQ(stored.KovaOperation(), 1);
        EXPECT_EQ(stored.MaintUpdate(), 1);
        EXPECT_EQ(stored.MaintFile(), QStringLiteral("\\\\srv\\kst\\defaults\\savea.mns"));
        EXPECT_EQ(stored.ParameterValue(0), QStringLiteral("value 0")) << "not a disposal";
        EXPECT_TRUE(road.services.prompter.shown().empty());
    }
}

TEST(Assign, ABusySystemStaysUnassignedAndTheOthersGoOn) {
    SiteRoad road;
    auto move = road.engine.on.MoveClient;
    road.engine.on.MoveClient = [move](I32& key, I32& profile) {
        return key == 1 ? EngineCode::SystemsBusy : move(key, profile);
    };
    road.services.prompter.expect(QStringLiteral("Kestrane - System Details"), kBusy, Prompter::Ok);
    road.open();
    road.select({1, 2}, 20);
    road.clickAssign();
    EXPECT_EQ(road.clientKeys(), std::vector<I32>({1, 3}));
    EXPECT_EQ(road.assignedKeys(20), (std::vector<I32>{4, 2}));
    for (const auto& call : road.engine.callsOf(QStringLiteral("PutFullClientDetails")))
        EXPECT_NE(call.args[0].toInt(), 1) << "no defaults for the busy system";
    EXPECT_EQ(road.site.systemRecords[1].KovaUpdate(), 0);
}

TEST(Assign, IncompatibleSystemsAreColouredAndWarnedOnlyWhenNotBootingAndNotSuppressed) {
    struct Case {
        std::uint8_t rpl;
        bool suppressed;
        bool message;
    };
    for (const Case c : {Case{0, false, true}, Case{1, false, false}, Case{0, true, false}}) {
        SCOPED_TRACE(testing::Message() << int(c.rpl) << c.suppressed);
        SiteRoad road;
        road.site.systems[1].rpl = c.rpl;
        road.site.systemRecords[2].setRamSize(64);
        road.site.profileRecords[20].setMinRamMB(256);
        road.context->mismatchMessage = c.suppressed;
        if (c.message)
            road.services.prompter.expect(QStringLiteral("Kestrane - Invalid Systems"),
                                          kIncompatible, Prompter::Ok);
        road.open();
        road.select({1, 2}, 20);
        road.clickAssign();
        EXPECT_EQ(road.services.prompter.shown().size(), c.message ? 1u : 0u);
        EXPECT_EQ(road.assignedRow(20, 2)->foreground(0).color(), kWarningColour);
        EXPECT_NE(road.assignedRow(20, 1)->foreground(0).color(), kWarningColour);
        // The colour stays when the trees are filled again.
        road.window->setDisplayMode(LabelMode::Name);
        EXPECT_EQ(road.assignedRow(20, 2)->foreground(0).color(), kWarningColour);
    }
}

TEST(Assign, DisposalProfileWarnsOnceGivesTheRaidNoticeAndErasesParameters) {
    SiteRoad road;
    road.site.systemRecords[2].setRaidDetected(1);
    road.site.systemRecords[3].setRaidDetected(1);
    road.services.prompter.expect(kInstallTitle, kDisposal, Prompter::Ok);
    road.services.prompter.answer(Prompter::Ok); // RAID notice, system 2
    road.services.prompter.answer(Prompter::Ok); // RAID notice, system 3
    road.open();
    road.select({1, 2, 3}, 21);
    road.clickAssign();
    const auto& shown = road.services.prompter.shown();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].buttons, Prompter::Ok | Prompter::Cancel);
    EXPECT_EQ(shown[0].defaultButton, Prompter::Cancel);
    EXPECT_EQ(shown[0].icon, Prompter::Icon::Exclamation);
    EXPECT_TRUE(shown[1].text.startsWith(QStringLiteral("For RAID drives, this profile")));
    EXPECT_TRUE(shown[1].text.contains(QStringLiteral("even or odd).\r\n\r\nThe KST 3.2")));
    EXPECT_EQ(shown[1].title, kInstallTitle);
    EXPECT_EQ(shown[1].buttons, Prompter::Buttons(Prompter::Ok));
    EXPECT_EQ(road.assignedKeys(21), (std::vector<I32>{1, 2, 3}));
    for (I32 key : {1, 2, 3}) {
        const SystemRecord& stored = road.site.systemRecords[key];
        for (int i = 0; i < SystemRecord::ParameterCount; ++i)
            EXPECT_TRUE(stored.ParameterValue(i).isEmpty()) << key << " " << i;
        EXPECT_EQ(stored.KovaUpdate(), 0);
        EXPECT_TRUE(stored.MaintFile().isEmpty());
    }
}

TEST(Assign, CancelAtTheDisposalWarningTakesTheSystemBackAndEndsTheAction) {
    SiteRoad road;
    road.services.prompter.expect(kInstallTitle, kDisposal, Prompter::Cancel);
    road.open();
    road.select({1, 2}, 21);
    road.clickAssign();
    EXPECT_EQ(moves(road.engine), (std::vector<std::pair<I32, I32>>{{1, 21}, {1, -1}}));
    EXPECT_TRUE(road.assignedKeys(21).empty());
    EXPECT_EQ(road.clientKeys(), (std::vector<I32>{2, 3, 1}));
    EXPECT_EQ(road.site.systemRecords[1].ParameterValue(3), QStringLiteral("value 3"));
    EXPECT_EQ(road.engine.callCount(QStringLiteral("PutFullClientDetails")), 0);
}

TEST(Assign, DeployCenterIsLeftToTheAssignmentWizard) {
    SiteRoad road;
    road.open();
    std::vector<SiteCommand> commands;
    QObject::connect(road.window.get(), &KesSite::commandRequested,
                     [&](SiteCommand c) { commands.push_back(c); });
    road.select({1}, 22);
    road.clickAssign();
    EXPECT_EQ(commands, std::vector<SiteCommand>{SiteCommand::ClientAssign});
    EXPECT_EQ(road.engine.callCount(QStringLiteral("MoveClient")), 0);
}

TEST(Assign, DropOntoAProfileRowAssignsWithTheTraceMessageAndSkipsBusySystems) {
    SiteRoad road;
    road.context->defaultVal = true;
    auto read = road.engine.on.GetFullClientDetails;
    road.engine.on.GetFullClientDetails = [read](I32& key, SystemRecord& r, std::uint8_t& m,
                                                 SystemDiffRecord& d) {
        return key == 2 ? EngineCode::SystemsBusy : read(key, r, m, d);
    };
    for (int system = 1; system <= 3; ++system) {
        road.services.prompter.expect(QStringLiteral("Kestrane"), QStringLiteral("Move Client"),
                                      Prompter::Ok);
        if (system == 2)
            road.services.prompter.expect(QStringLiteral("Kestrane - System Details"), kBusy,
                                          Prompter::Ok);
    }
    road.open();
    road.window->resize(900, 500);
    road.window->show();
    road.select({1, 2, 3}, -1);
    dropOn(road, road.assignedRow(20, 4));
    EXPECT_EQ(moves(road.engine), (std::vector<std::pair<I32, I32>>{{1, 20}, {3, 20}}));
    EXPECT_EQ(road.clientKeys(), std::vector<I32>{2});
    EXPECT_EQ(road.services.prompter.shown().size(), 4u);
    road.window->hide();
}

TEST(Assign, DeassignMovesRowsBackAndStopsAtABusySystem) {
    SiteRoad road;
    road.site.systems[0].profile = 20; // PC-1 assigned as well
    road.open();
    road.tree("treSiteProfile")->clearSelection();
    road.assignedRow(20, 1)->setSelected(true);
    road.assignedRow(20, 4)->setSelected(true);
    road.child<QPushButton>("cmdSiteClientDeassign")->click();
    EXPECT_EQ(moves(road.engine), (std::vector<std::pair<I32, I32>>{{1, -1}, {4, -1}}));
    EXPECT_TRUE(road.assignedKeys(20).empty());
    EXPECT_EQ(road.clientKeys(), (std::vector<I32>{2, 3, 1, 4}));
    EXPECT_TRUE(road.clientRow(4)->isSelected());
    EXPECT_TRUE(road.context->databasesChanged);
}

TEST(Assign, DeassignStopsTheWholeActionOnABusySystem) {
    SiteRoad road;
    road.site.systems[0].profile = 20;
    road.engine.queue(QStringLiteral("MoveClient"), EngineCode::SystemsBusy);
    road.services.prompter.expect(QStringLiteral("Kestrane - System Details"), kBusy, Prompter::Ok);
    road.open();
    road.tree("treSiteProfile")->clearSelection();
    road.assignedRow(20, 1)->setSelected(true);
    road.assignedRow(20, 4)->setSelected(true);
    road.child<QPushButton>("cmdSiteClientDeassign")->click();
    EXPECT_EQ(road.engine.callCount(QStringLiteral("MoveClient")), 1);
    EXPECT_EQ(road.assignedKeys(20), (std::vector<I32>{1, 4}));
    EXPECT_EQ(road.clientKeys(), (std::vector<I32>{2, 3}));
}

TEST(Assign, SevereFailuresEndWithTheirCodes) {
    struct Case {
        const char* op;
        bool drop;
        int code;
        bool severeMessage; // "Severe error occurred" rather than the database message
    };
    const Case cases[] = {
        {"GetFullClientDetails", false, 10449, false},
        {"MoveClient", false, 10005, false},
        {"ClientIsCompatibleWithProfile", false, 10004, false},
        {"GetFullProfileDetails", false, 10223, false},
        {"PutFullClientDetails", false, 10325, true},
        {"GetFullClientDetails", true, 10450, false},
        {"MoveClient", true, 10007, false},
        {"GetFullProfileDetails", true, 10323, false},
        {"PutFullClientDetails", true, 11425, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        SiteRoad road;
        road.open();
        road.select({1}, 20);
        road.engine.queue(QString::fromLatin1(c.op), EngineCode::DatabaseLocked);
        road.services.prompter.answer(Prompter::Ok); // the reporter's message of 3
        road.services.prompter.expect(
            QStringLiteral("Kestrane"),
            SiteRoad::severe(c.code, c.severeMessage
                                         ? QStringLiteral("Severe error occurred.  Terminating "
                                                          "program operation.")
                                         : SiteRoad::damaged()),
            Prompter::Ok);
        if (c.drop) {
            road.window->resize(900, 500);
            road.window->show();
            dropOn(road, road.profileRow(20));
            road.window->hide();
        } else {
            road.clickAssign();
        }
        EXPECT_TRUE(road.context->ended);
        EXPECT_EQ(road.services.terminator.exitCodes(), std::vector<int>{ExitCode::Failure});
        road.services.prompter.clearPendingAnswers(); // compatibility reports nothing for 3
    }
}

TEST(Assign, DeassignFailureIs10006) {
    SiteRoad road;
    road.open();
    road.tree("treSiteProfile")->clearSelection();
    road.assignedRow(20, 4)->setSelected(true);
    road.engine.queue(QStringLiteral("MoveClient"), EngineCode::DatabaseDamaged);
    road.services.prompter.answer(Prompter::Ok);
    road.services.prompter.expect(QStringLiteral("Kestrane"),
                                  SiteRoad::severe(10006, SiteRoad::damaged()), Prompter::Ok);
    road.child<QPushButton>("cmdSiteClientDeassign")->click();
    EXPECT_TRUE(road.context->ended);
}

TEST(Assign, ShowMismatchListsTheLinesUnderTheSystemInTableOrder) {
    SiteRoad road;
    SystemRecord& system = road.site.systemRecords[4];
    system.setRamSize(128);
    system.setDiskSize(0); // unknown size: no disk line
    system.setVideo(QStringLiteral("V1"));
    system.setRaidDetected(0);
    ProfileRecord& profile = road.site.profileRecords[20];
    profile.setMinRamMB(256);
    profile.setMinDiskMB(9000);
    profile.setRequiredVideo(QStringLiteral("V2"));
    profile.setRaidRequired(1);
    road.context->codes.videoCodes = {QStringLiteral("V2"), QStringLiteral("V1")};
    road.context->codes.videoDescriptions = {QStringLiteral("Other chip"),
                                             QStringLiteral("Chip One")};
    road.open();
    road.tree("treSiteProfile")->clearSelection();
    road.assignedRow(20, 4)->setSelected(true);
    for (int twice = 0; twice < 2; ++twice)
        road.child<QAction>("mnuSiteClntMismatch")->trigger();
    QTreeWidgetItem* row = road.assignedRow(20, 4);
    QStringList lines;
    for (int i = 0; i < row->childCount(); ++i)
        lines << row->child(i)->text(0);
    EXPECT_EQ(lines, (QStringList{QStringLiteral("Insufficient RAM: 128 MB"),
                                  QStringLiteral("Incompatible Video: Chip One"),
                                  QStringLiteral("RAID is required by Profile but was not "
                                                 "found on System.")}));
    EXPECT_TRUE(row->isExpanded());
}

} // namespace
} // namespace kes
