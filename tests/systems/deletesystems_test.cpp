/*
 * Tests deleting selected systems in two ways: deleteSelectedRows walking a plain in-memory list,
 * and the site window's Delete command over a scripted engine. In the parametrized walk,
 * DeleteClient's answer is scripted per key. It checks how the walk ended, which rows remain,
 * which keys reached the engine and in what order, which messages were shown, and whether the
 * program was ended. SiteDeleteTest builds a window whose DeleteClient erases the system from the
 * scripted site unless its key is in busy. It then selects rows of one level in a named tree,
 * answers the question and checks the calls and the trees refilled from the site.
 */
#include "console/kessite.h"
#include "console/termination.h"
#include "support/gui/consolefixture.h"
#include "support/gui/scriptedsite.h"
#include "systems/deletesystems.h"

#include "support/gui/treerows.h"
#include <QAction>
#include <QTest>

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace kes {
namespace {

using test::makeSystem;
using Keys = std::vector<std::int32_t>;

// Titles and texts are compared as whole strings, so any change in the command's wording must be
// copied here.
const QString kTitle = QStringLiteral("Kestrane - Delete");
const QString kQuestion = QStringLiteral("Are you sure you wish to delete the entries?");
const QString kBusy = QStringLiteral(
    "One or more selected Systems are currently being processed and cannot be configured, "
    "assigned, deassigned or deleted. They can only be viewed individually at this time.");

// Rows in a plain list, as a tree would hold them.
class ListRows : public SystemRowList {
public:
    // Selection is held as keys, not positions, so removing an entry never changes which of the
    // remaining rows count as selected.
    ListRows(const Keys& keys, const std::set<std::int32_t>& chosen)
        : m_keys(keys), m_chosen(chosen) {}
    int count() const override { return int(m_keys.size()); }
    // The index is not checked; callers must keep it within [0, count()).
    bool selected(int index) const override { return m_chosen.count(m_keys[index]) != 0; }
    std::int32_t key(int index) const override { return m_keys[index]; }
    // Erasing shifts the later keys down by one. A walker that removes row i finds the next row at
    // the same index i.
    void remove(int index) override { m_keys.erase(m_keys.begin() + index); }
    const Keys& keys() const { return m_keys; }

private:
    Keys m_keys;
    std::set<std::int32_t> m_chosen;
};

struct WalkCase {
    const char* name;
    std::set<std::int32_t> selected;
    // Keys missing from this map answer 0 (success).
    std::map<std::int32_t, std::int32_t> statuses; // DeleteClient answers other than 0
    // The successful calls, in the order the walk makes them.
    Keys deleted;                                  // DeleteClient calls that succeeded
    Keys remaining;
    DeleteEnd end;
};

// Lets gtest print a case by its name instead of its bytes in failure output.
void PrintTo(const WalkCase& c, std::ostream* os) {
    *os << c.name;
}

class DeleteWalk : public ::testing::TestWithParam<WalkCase>, public test::ConsoleFixture {};

TEST_P(DeleteWalk, DeletesTheSelectedRowsInTreeOrder) {
    const WalkCase& c = GetParam();
    Keys asked;
    engine.on.DeleteClient = [&](std::int32_t& key) {
        asked.push_back(key);
        const auto it = c.statuses.find(key);
        return it == c.statuses.end() ? std::int32_t(0) : it->second;
    };
    // Stopped shows one message and Ended shows two, each answered OK. Done queues nothing, so any
    // message would fail the shown check.
    if (c.end != DeleteEnd::Done) services.prompter.answer(Prompter::Ok);
    if (c.end == DeleteEnd::Ended) services.prompter.answer(Prompter::Ok);

    ListRows rows({1, 2, 3, 4, 5, 6}, c.selected);
    const DeleteResult result = deleteSelectedRows(*context, rows);

    EXPECT_EQ(result.end, c.end);
    EXPECT_EQ(result.deleted, int(c.deleted.size()));
    EXPECT_EQ(rows.keys(), c.remaining);
    Keys expectedCalls = c.deleted;
    // The walk makes one more call than it deletes: the first selected key, in list order, that
    // has a non-zero status. Later selected keys are never asked. Example: in BusyHalfWay, {2,3,4}
    // with 3 answering 21 gives calls 2 and 3, and 4 is never asked.
    if (c.end != DeleteEnd::Done) {
        // The failing system was asked for too, after those deleted.
        for (std::int32_t key : {1, 2, 3, 4, 5, 6})
            if (c.selected.count(key) && c.statuses.count(key)) {
                expectedCalls.push_back(key);
                break;
            }
    }
    EXPECT_EQ(asked, expectedCalls);
    // Set only when at least one deletion succeeded. This covers BusyHalfWay, which stops after
    // deleting 2, but not BusyFirst.
    EXPECT_EQ(context->databasesChanged, !c.deleted.empty());

    const auto& shown = services.prompter.shown();
    switch (c.end) {
    case DeleteEnd::Done:
        EXPECT_TRUE(shown.empty());
        EXPECT_FALSE(services.terminator.ended());
        break;
    case DeleteEnd::Stopped:
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].title, QStringLiteral("Kestrane - System Details"));
        EXPECT_EQ(shown[0].text, kBusy);
        EXPECT_FALSE(services.terminator.ended());
        break;
    // Ended's second message is the database save failure, and the terminator must have been asked
    // to end.
    case DeleteEnd::Ended:
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[1].title, QStringLiteral("Kestrane"));
        EXPECT_EQ(shown[1].text,
                  QStringLiteral(" 10002 = Could not save data in database file:  ZBCLIENT.DBS "
                                 "or ZBPROF.DBS."));
        EXPECT_TRUE(services.terminator.ended());
        break;
    }
}

// As the cases pair them, answer 21 stops the walk with the busy message and answer 9 ends the
// program. The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteWalk,
    ::testing::Values(
        WalkCase{"ThreeAdjacent", {2, 3, 4}, {}, {2, 3, 4}, {1, 5, 6}, DeleteEnd::Done},
        WalkCase{"Every", {1, 2, 3, 4, 5, 6}, {}, {1, 2, 3, 4, 5, 6}, {}, DeleteEnd::Done},
        WalkCase{"Scattered", {1, 3, 6}, {}, {1, 3, 6}, {2, 4, 5}, DeleteEnd::Done},
        WalkCase{"LastTwo", {5, 6}, {}, {5, 6}, {1, 2, 3, 4}, DeleteEnd::Done},
        WalkCase{"BusyHalfWay", {2, 3, 4}, {{3, 21}}, {2}, {1, 3, 4, 5, 6}, DeleteEnd::Stopped},
        WalkCase{"BusyFirst", {2, 3}, {{2, 21}}, {}, {1, 2, 3, 4, 5, 6}, DeleteEnd::Stopped},
        WalkCase{"OtherFailure", {1, 2, 3}, {{2, 9}}, {1}, {2, 3, 4, 5, 6}, DeleteEnd::Ended}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

// The site window's Delete command over a scripted site: six unassigned systems (1 to 6), two
// assigned to profile 10 (7, 8), and a search result holding 2, 4 and 7.
class SiteDeleteTest : public ::testing::Test, public test::ConsoleFixture {
protected:
    SiteDeleteTest() {
        // Systems 1 to 6 have parent -1, and 7 and 8 belong to profile 10. Setting found on 2, 4
        // and 7 puts those three in the search tree.
        site.profiles = {{10, "Alpha Clone", 1, 0}};
        for (std::int32_t key = 1; key <= 8; ++key)
            site.systems.push_back(
                makeSystem(key, key >= 7 ? 10 : -1, QStringLiteral("PC-%1").arg(key)));
        for (std::int32_t key : {2, 4, 7})
            site.systems[std::size_t(key - 1)].found = true;
        site.attach(engine);
        // A refused key answers 21 and stays in the site. Any other key is erased, so the trees,
        // once refilled from the site, no longer show it.
        engine.on.DeleteClient = [this](std::int32_t& key) {
            if (busy.count(key)) return std::int32_t(21);
            std::erase_if(site.systems,
                          [key](const test::ScriptedSystem& s) { return s.key == key; });
            return std::int32_t(0);
        };
        window = std::make_unique<KesSite>(*context);
        installSystemDelete(*context, *window);
        window->activateFirstTime();
    }
    TreeProbe tree(const char* name) const { return siteTree(window, QString::fromLatin1(name)); }
    QAction* deleteItem() const {
        return window->findChild<QAction*>(QStringLiteral("mnuSiteClntDelete"));
    }
    // Selects the rows of these systems among the rows of the given level.
    void select(TreeProbe t, const Keys& keys, int level = 0) {
        t->setFocus();
        for (TreeRowIterator it(t); *it; ++it)
            if ((*it)->data(0, kRowLevelRole).toInt() == level &&
                std::find(keys.begin(), keys.end(), (*it)->data(0, kRowKeyRole).toInt()) !=
                    keys.end())
                (*it)->setSelected(true);
    }
    // Collects the keys of the rows at one level, in tree order.
    static Keys keysOf(TreeProbe t, int level = 0) {
        Keys keys;
        for (TreeRowIterator it(t); *it; ++it)
            if ((*it)->data(0, kRowLevelRole).toInt() == level)
                keys.push_back((*it)->data(0, kRowKeyRole).toInt());
        return keys;
    }
    // Reads the first argument of each recorded DeleteClient call, in call order. The log keeps
    // growing until engine.clearCalls().
    Keys deleteCalls() const {
        Keys keys;
        for (const auto& call : engine.callsOf(QStringLiteral("DeleteClient")))
            keys.push_back(call.args.at(0).toInt());
        return keys;
    }

    test::ScriptedSite site;
    // Keys that DeleteClient refuses; empty unless a test fills it.
    std::set<std::int32_t> busy;
    std::unique_ptr<KesSite> window;
};

TEST_F(SiteDeleteTest, DeleteKeyRemovesThreeAdjacentSelectedSystems) {
    EXPECT_FALSE(deleteItem()->isEnabled()) << "nothing selected";
    select(tree("treSiteClient"), {3, 4, 5});
    EXPECT_TRUE(deleteItem()->isEnabled());
    services.prompter.expect(kTitle, kQuestion, Prompter::Yes);
    // The Delete key on the focused tree goes through the same question as the menu command.
    QTest::keyClick(tree("treSiteClient"), Qt::Key_Delete);

    ASSERT_EQ(services.prompter.shown().size(), 1u);
    EXPECT_EQ(services.prompter.shown()[0].icon, Prompter::Icon::Question);
    EXPECT_EQ(services.prompter.shown()[0].buttons, Prompter::Yes | Prompter::No);
    EXPECT_EQ(deleteCalls(), (Keys{3, 4, 5}));
    EXPECT_EQ(keysOf(tree("treSiteClient")), (Keys{1, 2, 6}));
    EXPECT_TRUE(context->databasesChanged);
}

TEST_F(SiteDeleteTest, AnsweringNoChangesNothing) {
    select(tree("treSiteClient"), {2, 3});
    services.prompter.expect(kTitle, kQuestion, Prompter::No);
    deleteItem()->trigger();
    EXPECT_EQ(engine.callCount(QStringLiteral("DeleteClient")), 0);
    EXPECT_EQ(keysOf(tree("treSiteClient")), (Keys{1, 2, 3, 4, 5, 6}));
    EXPECT_FALSE(context->databasesChanged);
}

TEST_F(SiteDeleteTest, ABusySystemStopsTheWalkAndTheTreesShowWhatIsLeft) {
    // 3 is deleted, 4 is refused and 5 is never asked. The tree keeps 4 and 5, and the flag is
    // still set because 3 went.
    busy = {4};
    select(tree("treSiteClient"), {3, 4, 5});
    services.prompter.expect(kTitle, kQuestion, Prompter::Yes);
    services.prompter.expect(QStringLiteral("Kestrane - System Details"), kBusy, Prompter::Ok);
    deleteItem()->trigger();
    EXPECT_EQ(deleteCalls(), (Keys{3, 4}));
    EXPECT_EQ(keysOf(tree("treSiteClient")), (Keys{1, 2, 4, 5, 6}));
    EXPECT_TRUE(context->databasesChanged);
    EXPECT_FALSE(services.terminator.ended());
}

TEST_F(SiteDeleteTest, DeletesFromTheSearchTreeAndTheAssignedSystems) {
    select(tree("treSiteSearch"), {4, 7});
    services.prompter.expect(kTitle, kQuestion, Prompter::Yes);
    QTest::keyClick(tree("treSiteSearch"), Qt::Key_Delete);
    // One selection in the search tree deletes across trees: 4 leaves the unassigned tree, and 7
    // leaves profile 10's level-2 rows.
    EXPECT_EQ(deleteCalls(), (Keys{4, 7}));
    EXPECT_EQ(keysOf(tree("treSiteSearch")), (Keys{2}));
    EXPECT_EQ(keysOf(tree("treSiteClient")), (Keys{1, 2, 3, 5, 6}));
    EXPECT_EQ(keysOf(tree("treSiteProfile"), 2), (Keys{8}));

    // The call log and the search selection are cleared, so the second deletion counts only its
    // own call and acts only on the profile row.
    engine.clearCalls();
    tree("treSiteSearch")->clearSelection();
    select(tree("treSiteProfile"), {8}, 2);
    ASSERT_TRUE(deleteItem()->isEnabled());
    services.prompter.expect(kTitle, kQuestion, Prompter::Yes);
    deleteItem()->trigger();
    EXPECT_EQ(deleteCalls(), (Keys{8}));
    EXPECT_TRUE(keysOf(tree("treSiteProfile"), 2).empty());
    EXPECT_EQ(keysOf(tree("treSiteClient")), (Keys{1, 2, 3, 5, 6})) << "other trees untouched";
}

} // namespace
} // namespace kes
