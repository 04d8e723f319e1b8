// Assigning systems to profiles in the site window: Assign, the drop onto a profile row,
// Deassign, the compatibility warnings, the secure-disposal warnings and Show Mismatch.
#include "console/termination.h"
#include "engine/tables.h"
#include "support/gui/siteroad.h"

#include <QAction>
#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>

#include <algorithm>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

namespace kes {
namespace {

using test::SiteRoad;
using I32 = std::int32_t;

// The exact titles and texts the tests hand to the scripted prompter's expect calls. Each one has
// to read just as the window shows it, with the double spaces after full stops.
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

// Lists each MoveClient call the scripted engine saw, in call order, as (system key, profile)
// pairs. Tests compare the whole sequence, so a move and the move that undoes it (as in the cancel
// test) both show up.
std::vector<std::pair<I32, I32>> moves(const test::ScriptedEngine& engine) {
    std::vector<std::pair<I32, I32>> out;
    for (const auto& call : engine.callsOf(QStringLiteral("MoveClient")))
        out.emplace_back(call.args[0].toInt(), call.args[1].toInt());
    return out;
}

// Builds drag data in the item-model row-list format with a placeholder payload. acceptsDrop takes
// only this format, and refuses plain text. The caller owns the returned object, and every caller
// here wraps it in a unique_ptr.
QMimeData* rowsData() {
    auto* data = new QMimeData;
    data->setData(QStringLiteral("application/x-qabstractitemmodeldatalist"), QByteArray("x"));
    return data;
}

// Delivers a drop event onto a row of the profile tree to the window's filter of the tree's
// viewport, the way the application delivers it. Offscreen no drag is in progress, so the
// event has no source widget: it stands for a drop from another program.
bool deliverDrop(SiteRoad& road, TreeRow target) {
    // The row has to be scrolled into view before its rectangle is read, so that the drop point
    // lands on that row in viewport coordinates.
    TreeProbe profiles = road.tree("treSiteProfile");
    QApplication::processEvents();
    profiles->scrollToItem(target);
    const QPoint at = profiles->visualItemRect(target).center();
    std::unique_ptr<QMimeData> data(rowsData());
    QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, data.get(), Qt::LeftButton,
                    Qt::NoModifier);
    QObject* filter = road.window.get();
    // The filter is called directly rather than through the event loop. True means the window
    // handled the viewport event itself, whatever it decided.
    EXPECT_TRUE(filter->eventFilter(profiles->viewport(), &drop)) << "the filter decides";
    // Whether the drop was accepted is the result. With no source widget the window is expected to
    // refuse it, as OnlyDragsOutOfTheSystemsTreeAreTaken checks.
    return drop.isAccepted();
}

// Drops the selected systems onto a row of the profile tree as a drag out of treSiteClient
// does: the window takes the drag from that source and assigns onto the row.
void dropOn(SiteRoad& road, TreeRow target) {
    std::unique_ptr<QMimeData> data(rowsData());
    // The window would refuse a drag that acceptsDrop rejects, so that check comes first. If it
    // fails, ASSERT returns from this void helper before anything is assigned.
    ASSERT_TRUE(road.window->acceptsDrop(road.tree("treSiteClient"), data.get()));
    road.window->dropSelectedOn(target);
}

// A prompter that looks at the site window each time a message is shown, then answers as the
// scripted prompter does.
class WatchingPrompter : public Prompter {
public:
    // Holds a reference to the inner prompter, so that prompter must outlive this one. watch
    // receives only the message text; the callback reads the window through its own captures.
    WatchingPrompter(Prompter& inner, std::function<void(const QString&)> watch)
        : m_inner(inner), m_watch(std::move(watch)) {}
    Button show(Icon icon, const QString& title, const QString& text, Buttons buttons,
                Button defaultButton) override {
        // The watcher runs before the inner prompter answers, so it sees the trees while the
        // message is still up.
        m_watch(text);
        return m_inner.show(icon, title, text, buttons, defaultButton);
    }

private:
    Prompter& m_inner;
    std::function<void(const QString&)> m_watch;
};

// Gives the road's console a prompter that watches the window before each answer.
void watchPrompts(SiteRoad& road, WatchingPrompter& watching) {
    // Builds a new context with the same engine and services, swapping only the prompter. Settings
    // and the four folders are copied across. Any other field set on the old context is not
    // copied, so call this before changing context fields such as mismatchMessage. `watching`
    // serves as the prompter and must stay alive while the road uses this context.
    Services services = road.services.services;
    auto fresh = std::make_unique<ConsoleContext>(
        road.engine, Services{watching, services.files, services.clock, services.terminator,
                              services.launcher, services.browser});
    fresh->settings = road.context->settings;
    fresh->systemBase = road.context->systemBase;
    fresh->programFolder = road.context->programFolder;
    fresh->configFolder = road.context->configFolder;
    fresh->runtimeFolder = road.context->runtimeFolder;
    road.context = std::move(fresh);
}

TEST(Assign, MovesTheRowsAndStoresTheProfileSettings) {
    // The target is the selected profile row, or the profile of a selected assigned system.
    for (const bool viaAssignedRow : {false, true}) {
        // Each pass opens a fresh road, so the two target choices share no state.
        SCOPED_TRACE(viaAssignedRow);
        SiteRoad road;
        road.open();
        road.select({1, 3}, 20);
        if (viaAssignedRow) {
            // The profile row is deselected and system 4's row under profile 20 is selected
            // instead. The target then has to be worked out from the assigned system's profile.
            road.profileRow(20)->setSelected(false);
            road.assignedRow(20, 4)->setSelected(true);
        }
        road.clickAssign();
        // Systems 1 and 3 move in selection order, and system 2, which was never selected, stays
        // in the systems tree.
        EXPECT_EQ(moves(road.engine), (std::vector<std::pair<I32, I32>>{{1, 20}, {3, 20}}));
        EXPECT_EQ(road.clientKeys(), std::vector<I32>{2});
        // The moved rows follow system 4, the row already under profile 20.
        EXPECT_EQ(road.assignedKeys(20), (std::vector<I32>{4, 1, 3}));
        EXPECT_EQ(road.assignedRow(20, 1)->text(0), QStringLiteral("PC-1"));
        EXPECT_TRUE(road.context->databasesChanged);
        // The stored record of system 1 carries the profile's settings after the move. Its
        // parameter values stay because profile 20 is not a disposal profile.
        const SystemRecord& stored = road.site.systemRecords[1];
        EXPECT_EQ(stored.KovaUpdate(), 1);
        EXPECT_EQ(stored.KovaOperation(), 1);
        EXPECT_EQ(stored.MaintUpdate(), 1);
        EXPECT_EQ(stored.MaintFile(), QStringLiteral("\\\\SRV\\Kst\\DEFAULTS\\savea.mns"));
        EXPECT_EQ(stored.ParameterValue(0), QStringLiteral("value 0")) << "not a disposal";
        // A compatible move onto an ordinary profile shows no message at all.
        EXPECT_TRUE(road.services.prompter.shown().empty());
    }
}

TEST(Assign, ABusySystemStaysUnassignedAndTheOthersGoOn) {
    SiteRoad road;
    // Wraps the scripted MoveClient so that only system 1 reports busy. Every other key still goes
    // to the original handler.
    auto move = road.engine.on.MoveClient;
    road.engine.on.MoveClient = [move](I32& key, I32& profile) {
        return key == 1 ? EngineCode::SystemsBusy : move(key, profile);
    };
    road.services.prompter.expect(QStringLiteral("Kestrane - System Details"), kBusy, Prompter::Ok);
    road.open();
    road.select({1, 2}, 20);
    road.clickAssign();
    // System 1 stays in the systems tree and system 2 moves. A busy system is skipped, and the
    // action does not stop there.
    EXPECT_EQ(road.clientKeys(), std::vector<I32>({1, 3}));
    EXPECT_EQ(road.assignedKeys(20), (std::vector<I32>{4, 2}));
    for (const auto& call : road.engine.callsOf(QStringLiteral("PutFullClientDetails")))
        EXPECT_NE(call.args[0].toInt(), 1) << "no defaults for the busy system";
    // No profile settings were written for the busy system, so its KovaUpdate keeps its earlier
    // value.
    EXPECT_EQ(road.site.systemRecords[1].KovaUpdate(), 0);
}

TEST(Assign, IncompatibleSystemsAreColouredAndWarnedOnlyWhenNotBootingAndNotSuppressed) {
    struct Case {
        std::uint8_t rpl;
        bool suppressed;
        bool message;
    };
    // Three cases: a warning for a system that is not booting with the warning not suppressed,
    // none while it is booting (rpl 1), and none when mismatchMessage suppresses it.
    for (const Case c : {Case{0, false, true}, Case{1, false, false}, Case{0, true, false}}) {
        SCOPED_TRACE(testing::Message() << int(c.rpl) << c.suppressed);
        SiteRoad road;
        // systems[1] is the second system, key 2, which is also the one given 64 MB against the
        // profile's 256 MB minimum. So the booting flag is set on the unsuitable system.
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
        // The message depends on the case, but the colouring below does not. Row 2 is always
        // marked and row 1, which is suitable, never is.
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
    // One disposal warning is shown for all three systems. After it, each system with RAID
    // detected (2 and 3) gets its own RAID notice, so three messages are shown in all.
    road.services.prompter.expect(kInstallTitle, kDisposal, Prompter::Ok);
    road.services.prompter.answer(Prompter::Ok); // RAID notice, system 2
    road.services.prompter.answer(Prompter::Ok); // RAID notice, system 3
    road.open();
    road.select({1, 2, 3}, 21);
    road.clickAssign();
    const auto& shown = road.services.prompter.shown();
    ASSERT_EQ(shown.size(), 3u);
    // The disposal warning offers Cancel and makes it the default button, so pressing Enter does
    // not erase anything.
    EXPECT_EQ(shown[0].buttons, Prompter::Ok | Prompter::Cancel);
    EXPECT_EQ(shown[0].defaultButton, Prompter::Cancel);
    EXPECT_EQ(shown[0].icon, Prompter::Icon::Exclamation);
    EXPECT_TRUE(shown[1].text.startsWith(QStringLiteral("For RAID drives, this profile")));
    EXPECT_TRUE(shown[1].text.contains(QStringLiteral("even or odd).\r\n\r\nThe KST 3.2")));
    EXPECT_EQ(shown[1].title, kInstallTitle);
    EXPECT_EQ(shown[1].buttons, Prompter::Buttons(Prompter::Ok));
    EXPECT_EQ(road.assignedKeys(21), (std::vector<I32>{1, 2, 3}));
    // Onto a disposal profile every parameter value is erased. KovaUpdate and the maintenance file
    // are not taken from the profile, unlike the ordinary assignment above.
    for (I32 key : {1, 2, 3}) {
        const SystemRecord& stored = road.site.systemRecords[key];
        for (int i = 0; i < SystemRecord::ParameterCount; ++i)
            EXPECT_TRUE(stored.ParameterValue(i).isEmpty()) << key << " " << i;
        EXPECT_EQ(stored.KovaUpdate(), 0);
        EXPECT_TRUE(stored.MaintFile().isEmpty());
    }
}

TEST(Assign, CancelAtTheDisposalWarningLeavesTheSystemExactlyAsItWas) {
    SiteRoad road;
    // As the engine does: a system moved onto a profile is marked "Update pending".
    auto move = road.engine.on.MoveClient;
    // The wrapper marks the record Update pending after a successful move onto a real profile, as
    // the engine would. The test can then see whether the window puts the status back after a
    // cancel.
    road.engine.on.MoveClient = [&road, move](I32& key, I32& profile) {
        const I32 status = move(key, profile);
        if (status == EngineCode::Ok && profile != UnassignedSystems)
            road.site.systemRecords[key].setStatus(SystemStatus::UpdatePending);
        return status;
    };
    SystemRecord& first = road.site.systemRecords[1];
    first.setStatus(SystemStatus::Loaded);
    first.setMaintFile(QStringLiteral("\\\\SRV\\Kst\\DEFAULTS\\restoreb.mns"));
    // A byte copy of system 1's whole record, used to prove the cancel restores every field and
    // not just the status.
    const QByteArray before(first.bytes().data(), first.bytes().size());
    road.services.prompter.expect(kInstallTitle, kDisposal, Prompter::Cancel);
    road.open();
    road.select({1, 2}, 21);
    road.clickAssign();
    // System 1 is moved before the warning is answered, then moved back after Cancel. System 2 is
    // never moved at all.
    EXPECT_EQ(moves(road.engine), (std::vector<std::pair<I32, I32>>{{1, 21}, {1, -1}}));
    EXPECT_TRUE(road.assignedKeys(21).empty());
    EXPECT_EQ(road.clientKeys(), (std::vector<I32>{1, 2, 3})) << "the row never moved";
    const SystemRecord& after = road.site.systemRecords[1];
    EXPECT_EQ(after.Status(), SystemStatus::Loaded);
    // Equal bytes mean the Update pending status set by the wrapper, and anything else the move
    // changed, have been undone.
    EXPECT_EQ(QByteArray(after.bytes().data(), after.bytes().size()), before)
        << "every field as before the action";
    EXPECT_EQ(road.site.systemRecords[2].ProfileIndex(), UnassignedSystems) << "never moved";
}

TEST(Assign, DeployCenterSaysDonorAssignmentIsNotAvailableAndChangesNothing) {
    for (const bool drop : {false, true}) {
        SCOPED_TRACE(drop);
        SiteRoad road;
        road.open();
        std::vector<SiteCommand> commands;
        QObject::connect(road.window.get(), &KesSite::commandRequested,
                         [&](SiteCommand c) { commands.push_back(c); });
        road.select({1, 2}, 22);
        // Calls made while opening and selecting are cleared, so the counts below see only what
        // the assignment attempt did.
        road.engine.clearCalls();
        road.services.prompter.expect(kInstallTitle,
                                      QStringLiteral("Assigning donor systems to Deploy Center is "
                                                     "not available in this version of "
                                                     "Kestrane."),
                                      Prompter::Ok);
        // Both the Assign button and a drop onto the profile row must end in the same information
        // message, with nothing changed.
        if (drop)
            dropOn(road, road.profileRow(22));
        else
            road.clickAssign();
        ASSERT_EQ(road.services.prompter.shown().size(), 1u);
        EXPECT_EQ(road.services.prompter.shown()[0].icon, Prompter::Icon::Information);
        EXPECT_EQ(road.services.prompter.shown()[0].buttons, Prompter::Buttons(Prompter::Ok));
        // No site command was requested, no engine write happened and databasesChanged stays
        // false, so the refusal leaves every state untouched.
        EXPECT_TRUE(commands.empty());
        EXPECT_EQ(road.engine.callCount(QStringLiteral("MoveClient")), 0);
        EXPECT_EQ(road.engine.callCount(QStringLiteral("PutFullClientDetails")), 0);
        EXPECT_EQ(road.clientKeys(), (std::vector<I32>{1, 2, 3}));
        EXPECT_TRUE(road.assignedKeys(22).empty());
        EXPECT_FALSE(road.context->databasesChanged);
    }
}

TEST(Assign, OnlyDragsOutOfTheSystemsTreeAreTaken) {
    SiteRoad road;
    road.open();
    road.window->resize(900, 500);
    road.window->show();
    std::unique_ptr<QMimeData> data(rowsData());
    // acceptsDrop needs both conditions: the drag comes from treSiteClient, and it carries the
    // row-list format. Any other source, no source at all, or text data is refused.
    EXPECT_TRUE(road.window->acceptsDrop(road.tree("treSiteClient"), data.get()));
    EXPECT_FALSE(road.window->acceptsDrop(nullptr, data.get())) << "another program";
    EXPECT_FALSE(road.window->acceptsDrop(road.tree("treSiteSearch"), data.get()));
    EXPECT_FALSE(road.window->acceptsDrop(road.tree("treSiteProfile"), data.get()));
    QMimeData text;
    text.setText(QStringLiteral("PC-1"));
    EXPECT_FALSE(road.window->acceptsDrop(road.tree("treSiteClient"), &text));
    // A drop from another program while systems are selected assigns nothing.
    road.select({1, 2}, -1);
    // A drop with no source widget is refused even though systems are selected, so MoveClient is
    // never called.
    EXPECT_FALSE(deliverDrop(road, road.profileRow(20)));
    EXPECT_EQ(road.engine.callCount(QStringLiteral("MoveClient")), 0);
    EXPECT_EQ(road.clientKeys(), (std::vector<I32>{1, 2, 3}));
    road.window->hide();
}

TEST(Assign, TheTreesStayWholeWhileAWarningIsShown) {
    // Several systems, each warned about (incompatible), onto a disposal profile (warned).
    SiteRoad road;
    // All three systems fall short of profile 21's RAM minimum, so each one draws an
    // incompatibility warning on top of the disposal warning.
    for (I32 key : {1, 2, 3})
        road.site.systemRecords[key].setRamSize(64);
    road.site.profileRecords[21].setMinRamMB(256);
    // For each message: the number of systems-tree rows, and profile 21's child count, or -1 if
    // its row is missing.
    std::vector<std::pair<int, int>> seen; // rows of the two trees at each message
    WatchingPrompter watching(road.services.prompter, [&road, &seen](const QString&) {
        TreeRow wipe = road.profileRow(21);
        seen.emplace_back(road.tree("treSiteClient")->topLevelItemCount(),
                          wipe ? wipe->childCount() : -1);
    });
    watchPrompts(road, watching);
    // The expected order is the first incompatibility warning, then the disposal warning, then the
    // other two incompatibility warnings.
    road.services.prompter.expect(QStringLiteral("Kestrane - Invalid Systems"), kIncompatible,
                                  Prompter::Ok);
    road.services.prompter.expect(kInstallTitle, kDisposal, Prompter::Ok);
    road.services.prompter.expect(QStringLiteral("Kestrane - Invalid Systems"), kIncompatible,
                                  Prompter::Ok);
    road.services.prompter.expect(QStringLiteral("Kestrane - Invalid Systems"), kIncompatible,
                                  Prompter::Ok);
    road.open();
    road.select({1, 2, 3}, 21);
    road.clickAssign();
    ASSERT_EQ(seen.size(), 4u);
    // At every message the systems tree still holds all three rows and profile 21 holds none. The
    // trees change only after the last message is answered.
    for (const auto& [clients, assigned] : seen) {
        EXPECT_EQ(clients, 3) << "the unassigned systems stay listed while a message is up";
        EXPECT_EQ(assigned, 0);
    }
    EXPECT_TRUE(road.clientKeys().empty());
    EXPECT_EQ(road.assignedKeys(21), (std::vector<I32>{1, 2, 3}));
}

TEST(Assign, MovedRowsKeepTheTargetsSortOrderAndAreSelectedAndShown) {
    SiteRoad road;
    // systems[0] is key 1. Renaming it PC-9 in both the list and the record makes it sort first in
    // descending order.
    road.site.systems[0].name = QStringLiteral("PC-9"); // key 1
    road.site.systemRecords[1].setName(QStringLiteral("PC-9"));
    road.site.addSystem(5, 20, QStringLiteral("PC-0"));
    road.site.addSystem(6, 20, QStringLiteral("PC-5"));
    road.open();
    // Descending: 20 holds PC-5, PC-4, PC-0; the systems tree PC-9, PC-3, PC-2.
    road.child<QAction>("mnuSiteProfSortDescending")->trigger();
    road.child<QAction>("mnuSiteClntSortDescending")->trigger();
    // Descending by name, profile 20 holds PC-5 (6), PC-4 (4) and PC-0 (5), and the systems tree
    // holds PC-9 (1), PC-3 (3) and PC-2 (2).
    ASSERT_EQ(road.assignedKeys(20), (std::vector<I32>{6, 4, 5}));
    ASSERT_EQ(road.clientKeys(), (std::vector<I32>{1, 3, 2}));
    road.select({1, 2}, 20);
    road.clickAssign();
    // PC-9 (1) goes in before PC-5 and PC-2 (2) between PC-4 and PC-0, which gives 1, 6, 4, 2, 5.
    EXPECT_EQ(road.assignedKeys(20), (std::vector<I32>{1, 6, 4, 2, 5}));
    EXPECT_EQ(road.clientKeys(), std::vector<I32>{3});
    TreeProbe profiles = road.tree("treSiteProfile");
    std::vector<I32> selected;
    for (TreeRow item : profiles->selectedItems())
        selected.push_back(item->data(0, kRowKeyRole).toInt());
    // The order selectedItems returns is not what is under test, so the keys are sorted before
    // comparing.
    std::sort(selected.begin(), selected.end());
    EXPECT_EQ(selected, (std::vector<I32>{1, 2})) << "the moved rows, and only they";
    // The selection now counts as assigned systems, which is what enables Deassign for the way
    // back.
    EXPECT_EQ(road.context->selection.ProfileTreeSelection, ProfileTreeKind::AssignedSystems);
    EXPECT_TRUE(road.child<QPushButton>("cmdSiteClientDeassign")->isEnabled());

    // Back again: into the sorted systems tree at their places.
    road.child<QPushButton>("cmdSiteClientDeassign")->click();
    // Returned rows take their places in the descending systems tree again: PC-9, PC-3, PC-2.
    ASSERT_EQ(road.clientKeys(), (std::vector<I32>{1, 3, 2}));
    EXPECT_EQ(road.assignedKeys(20), (std::vector<I32>{6, 4, 5}));
    EXPECT_TRUE(road.clientRow(1)->isSelected());
    EXPECT_TRUE(road.clientRow(2)->isSelected());
    EXPECT_FALSE(road.clientRow(3)->isSelected());
}

TEST(Assign, ManyMovedRowsMergeIntoTheSortedOrder) {
    // More rows than are placed one by one: they are merged into the profile's rows.
    SiteRoad road;
    std::vector<I32> keys;
    for (I32 key = 40; key < 52; ++key) {
        // key*7 % 12 over twelve consecutive keys gives each of 0 to 11 once, in scrambled order.
        // For example, key 40 gives 280 % 12 = 4, so N-04, and key 41 gives 287 % 12 = 11, so
        // N-11.
        road.site.addSystem(key, -1, QStringLiteral("N-%1").arg(key * 7 % 12, 2, 10, QChar(u'0')));
        keys.push_back(key);
    }
    // N-05b sorts between N-05 and N-06, so the merge has to place the moved rows around an
    // existing row.
    road.site.addSystem(60, 20, QStringLiteral("N-05b"));
    road.open();
    road.child<QAction>("mnuSiteProfSortAscending")->trigger();
    road.select(keys, 20);
    road.clickAssign();
    QStringList labels;
    for (I32 key : road.assignedKeys(20))
        labels << road.assignedRow(20, key)->text(0);
    QStringList sorted = labels;
    // Names are compared case-insensitively, the order the assertion expects of the profile's
    // rows.
    std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    // Fourteen rows: the twelve moved ones, N-05b, and PC-4, which profile 20 already held.
    EXPECT_EQ(labels.size(), 14);
    EXPECT_EQ(labels, sorted);
    // Only the twelve moved rows end up selected.
    EXPECT_EQ(road.tree("treSiteProfile")->selectedItems().size(), 12);
}

TEST(Assign, MovedRowsAreScrolledIntoView) {
    SiteRoad road;
    // A hundred extra rows under profile 20 make the list longer than the 300-pixel window. That
    // forces a scroll to show the moved row.
    for (I32 key = 30; key < 130; ++key)
        road.site.addSystem(key, 20, QStringLiteral("Z-%1").arg(key));
    road.open();
    road.window->resize(900, 300);
    road.window->show();
    QApplication::processEvents();
    road.select({2}, 20);
    // Starting from the top ensures the moved row is out of view unless the window scrolls to it.
    road.tree("treSiteProfile")->scrollToTop();
    road.clickAssign();
    QApplication::processEvents();
    TreeProbe profiles = road.tree("treSiteProfile");
    TreeRow moved = road.assignedRow(20, 2);
    ASSERT_NE(moved, nullptr);
    // The row's whole rectangle, not just part of it, must lie inside the viewport.
    EXPECT_TRUE(profiles->viewport()->rect().contains(profiles->visualItemRect(moved)))
        << "the last of 102 rows is shown";
    road.window->hide();
}

TEST(Assign, DropOntoAProfileRowAssignsWithTheTraceMessageAndSkipsBusySystems) {
    SiteRoad road;
    // With defaultVal set, each system dropped gets a "Move Client" message, the trace message the
    // test name refers to.
    road.context->defaultVal = true;
    auto read = road.engine.on.GetFullClientDetails;
    road.engine.on.GetFullClientDetails = [read](I32& key, SystemRecord& r, std::uint8_t& m,
                                                 SystemDiffRecord& d) {
        // Reading system 2's details reports busy, so that system is stopped before its move while
        // 1 and 3 go on.
        return key == 2 ? EngineCode::SystemsBusy : read(key, r, m, d);
    };
    // Four messages in order: a trace for each of the three systems, and after system 2's trace
    // the busy message.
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
    // Dropping onto an assigned row, system 4 under profile 20, targets that row's profile.
    dropOn(road, road.assignedRow(20, 4));
    EXPECT_EQ(moves(road.engine), (std::vector<std::pair<I32, I32>>{{1, 20}, {3, 20}}));
    EXPECT_EQ(road.clientKeys(), std::vector<I32>{2});
    EXPECT_EQ(road.services.prompter.shown().size(), 4u);
    road.window->hide();
}

TEST(Assign, DeassignMovesRowsBackAndStopsAtABusySystem) {
    SiteRoad road;
    // Putting key 1 under profile 20 as well gives two assigned rows to deassign.
    road.site.systems[0].profile = 20; // PC-1 assigned as well
    road.open();
    road.tree("treSiteProfile")->clearSelection();
    road.assignedRow(20, 1)->setSelected(true);
    road.assignedRow(20, 4)->setSelected(true);
    road.child<QPushButton>("cmdSiteClientDeassign")->click();
    // Each system is moved to -1 in selection order.
    EXPECT_EQ(moves(road.engine), (std::vector<std::pair<I32, I32>>{{1, -1}, {4, -1}}));
    EXPECT_TRUE(road.assignedKeys(20).empty());
    // The returned systems follow 2 and 3 in the systems tree, and the moved rows stay selected.
    EXPECT_EQ(road.clientKeys(), (std::vector<I32>{2, 3, 1, 4}));
    EXPECT_TRUE(road.clientRow(4)->isSelected());
    EXPECT_TRUE(road.context->databasesChanged);
}

TEST(Assign, DeassignStopsTheWholeActionOnABusySystem) {
    SiteRoad road;
    road.site.systems[0].profile = 20;
    // Only the first MoveClient call is answered busy.
    road.engine.queue(QStringLiteral("MoveClient"), EngineCode::SystemsBusy);
    road.services.prompter.expect(QStringLiteral("Kestrane - System Details"), kBusy, Prompter::Ok);
    road.open();
    road.tree("treSiteProfile")->clearSelection();
    road.assignedRow(20, 1)->setSelected(true);
    road.assignedRow(20, 4)->setSelected(true);
    road.child<QPushButton>("cmdSiteClientDeassign")->click();
    // One call only: a busy system stops the whole deassign, so system 4 is never tried. This
    // differs from Assign, which skips the busy system and goes on.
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
    // Each engine call failing during Assign or a drop has its own code. The drop cases have no
    // compatibility-check row. Only a failed write shows the severe-error text; the others show
    // the damaged-database message.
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
        // The named call fails once with DatabaseLocked, whichever call it is.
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
        // Every case ends the console with one Failure exit code.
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

// Requirements of profile 20 that systems 1 and 4 fail, for Show Mismatch.
void unsuitable(SiteRoad& road) {
    // A 1024 MB minimum that both systems fail: system 1 with 256 MB and system 4 with 128 MB.
    road.site.profileRecords[20].setMinRamMB(1024);
    road.site.systemRecords[4].setRamSize(128);
    road.site.systemRecords[1].setRamSize(256);
}

QStringList childTexts(TreeRow row) {
    // A null row gives an empty list rather than a crash, which lets tests check rows that have no
    // mismatch lines.
    QStringList lines;
    for (int i = 0; row && i < row->childCount(); ++i)
        lines << row->child(i)->text(0);
    return lines;
}

TEST(Assign, ShowMismatchForSeveralAssignedSystems) {
    SiteRoad road;
    road.site.systems[0].profile = 20;
    // The record's profile index is set as well as the list entry, so the mismatch check reads
    // profile 20 for system 1.
    road.site.systemRecords[1].setProfileIndex(20);
    unsuitable(road);
    road.open();
    QAction* mismatch = road.child<QAction>("mnuSiteClntMismatch");
    TreeProbe profiles = road.tree("treSiteProfile");
    profiles->clearSelection();
    // The profile tree has focus, so its selection is the one Show Mismatch acts on.
    profiles->setFocus();
    road.assignedRow(20, 1)->setSelected(true);
    road.assignedRow(20, 4)->setSelected(true);
    ASSERT_TRUE(mismatch->isEnabled());
    mismatch->trigger();
    EXPECT_EQ(childTexts(road.assignedRow(20, 1)), QStringList{"Insufficient RAM: 256 MB"});
    EXPECT_EQ(childTexts(road.assignedRow(20, 4)), QStringList{"Insufficient RAM: 128 MB"});
    EXPECT_TRUE(road.assignedRow(20, 1)->isExpanded());
}

TEST(Assign, ShowMismatchForSearchRowsWhenTheProfileTreeHasNoSelection) {
    SiteRoad road;
    unsuitable(road);
    // Setting found puts a row in the search tree. One system is unassigned and one is assigned.
    road.site.systems[0].found = true; // PC-1, unassigned
    road.site.systems[3].found = true; // PC-4, assigned to 20
    road.open();
    QAction* mismatch = road.child<QAction>("mnuSiteClntMismatch");
    TreeProbe search = road.tree("treSiteSearch");
    ASSERT_EQ(search->topLevelItemCount(), 2);
    road.tree("treSiteProfile")->clearSelection();
    road.tree("treSiteClient")->clearSelection();
    search->setFocus();
    search->topLevelItem(0)->setSelected(true);
    search->topLevelItem(1)->setSelected(true);
    ASSERT_TRUE(mismatch->isEnabled());
    mismatch->trigger();
    // The order of rows in the search tree is not fixed, so each row is found by its key.
    TreeRow unassigned = search->topLevelItem(0)->data(0, kRowKeyRole).toInt() == 1
                             ? search->topLevelItem(0)
                             : search->topLevelItem(1);
    TreeRow assigned =
        unassigned == search->topLevelItem(0) ? search->topLevelItem(1) : search->topLevelItem(0);
    EXPECT_EQ(childTexts(assigned), QStringList{"Insufficient RAM: 128 MB"});
    EXPECT_TRUE(assigned->isExpanded());
    // The unassigned system has no profile to compare against and gets no lines.
    EXPECT_TRUE(childTexts(unassigned).isEmpty()) << "no profile, no lines";
    // With something chosen in the profile tree, that tree's selection is what counts.
    road.profileRow(20)->setSelected(true);
    search->setFocus();
    // Deselecting and reselecting the row causes a selection change, so the action's enabled state
    // is worked out again. With a profile row chosen, the action is off.
    search->topLevelItem(0)->setSelected(false);
    search->topLevelItem(0)->setSelected(true);
    EXPECT_FALSE(mismatch->isEnabled());
}

TEST(Assign, ShowMismatchListsTheLinesUnderTheSystemInTableOrder) {
    SiteRoad road;
    SystemRecord& system = road.site.systemRecords[4];
    system.setRamSize(128);
    // A disk size of 0 counts as unknown, so the 9000 MB minimum adds no line.
    system.setDiskSize(0); // unknown size: no disk line
    system.setVideo(QStringLiteral("V1"));
    system.setRaidDetected(0);
    ProfileRecord& profile = road.site.profileRecords[20];
    profile.setMinRamMB(256);
    profile.setMinDiskMB(9000);
    profile.setRequiredVideo(QStringLiteral("V2"));
    profile.setRaidRequired(1);
    // Descriptions match codes by index, so V1 is shown as "Chip One".
    road.context->codes.videoCodes = {QStringLiteral("V2"), QStringLiteral("V1")};
    road.context->codes.videoDescriptions = {QStringLiteral("Other chip"),
                                             QStringLiteral("Chip One")};
    road.open();
    road.tree("treSiteProfile")->clearSelection();
    road.assignedRow(20, 4)->setSelected(true);
    // Running it twice must not double the lines; the second run leaves the same three.
    for (int twice = 0; twice < 2; ++twice)
        road.child<QAction>("mnuSiteClntMismatch")->trigger();
    TreeRow row = road.assignedRow(20, 4);
    QStringList lines;
    for (int i = 0; i < row->childCount(); ++i)
        lines << row->child(i)->text(0);
    // Lines follow the table order: RAM, then video, then RAID.
    EXPECT_EQ(lines, (QStringList{QStringLiteral("Insufficient RAM: 128 MB"),
                                  QStringLiteral("Incompatible Video: Chip One"),
                                  QStringLiteral("RAID is required by Profile but was not "
                                                 "found on System.")}));
    EXPECT_TRUE(row->isExpanded());
}

} // namespace
} // namespace kes
