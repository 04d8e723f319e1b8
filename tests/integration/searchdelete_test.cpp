// Searching and deleting systems from the site window with the built-in engine on a
// temporary site: the panel's keywords reach the engine's own search, the result fills the
// search tree, and systems deleted from there are gone from the engine and every tree.
#include "console/context.h"
#include "console/kessite.h"
#include "integration/realsite.h"
#include "localengine/localengine.h"
#include "support/gui/modalhandler.h"
#include "support/gui/pictures.h"
#include "support/gui/render.h"
#include "support/gui/scriptedservices.h"
#include "systems/deletesystems.h"
#include "tools/kessearch.h"

#include "support/gui/treerows.h"
#include <QAction>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace kes {
namespace {

using I32 = std::int32_t;

// Runs the site window's search and delete commands over a RealSite holding three systems. SetUp
// opens the engine, stores the systems with their addresses and locations, then builds the site
// window, installs the search and delete commands and activates it. The helpers read row keys from
// a tree's top-level rows or walk the engine's unassigned systems, and search answers the search
// panel through a ModalHandler set up before the menu action is triggered. The test checks AND and
// OR matching of the keywords, deletes every result but one, and compares the engine, the
// unassigned tree and the search tree.
class SearchAndDelete : public ::testing::Test, protected RealSite {
protected:
    void SetUp() override {
        ASSERT_TRUE(open());
        north = addSystem(QStringLiteral("00A0C9000001"), QStringLiteral("Lab North"));
        south = addSystem(QStringLiteral("00A0C9000002"), QStringLiteral("Lab South"));
        office = addSystem(QStringLiteral("00A0C9000003"), QStringLiteral("Office North"));
        site = std::make_unique<KesSite>(context);
        installSearch(context, *site);
        installSystemDelete(context, *site);
        site->activateFirstTime();
    }

    // Starts from a new record with key 0; the put writes the stored key back, and failures are
    // non-fatal, so SetUp can carry on with key 0.
    I32 addSystem(const QString& address, const QString& location) {
        SystemRecord r;
        SystemDiffRecord d;
        I32 key = 0;
        std::uint8_t mode = ClientMode::New;
        EXPECT_EQ(engine.GetFullClientDetails(key, r, mode, d), 0);
        r.setAddress(address);
        r.setLocation(location);
        EXPECT_EQ(engine.PutFullClientDetails(key, r, d), 0);
        return key;
    }
    TreeProbe tree(const char* name) const { return siteTree(site, QString::fromLatin1(name)); }
    // Only top-level rows count, each keyed through kRowKeyRole.
    static std::set<I32> keysOf(TreeProbe t) {
        std::set<I32> keys;
        for (int i = 0; i < t->topLevelItemCount(); ++i)
            keys.insert(t->topLevelItem(i)->data(0, kRowKeyRole).toInt());
        return keys;
    }
    std::set<I32> engineSystems() {
        std::set<I32> keys;
        I32 cursor = 0;
        // The cursor starts at 0 and each call moves it to the next unassigned system; the walk
        // stops on a non-zero answer or when the cursor comes back as 0.
        while (engine.GetNextClientByProfile(cursor, UnassignedSystems) == 0 && cursor != 0)
            keys.insert(cursor);
        return keys;
    }
    void search(const QString& keywords, bool useAnd) {
        // The handler fills in the keywords and the AND or OR choice, then presses OK on the panel
        // opened by the action below.
        ModalHandler handler([&](QWidget* panel) {
            panel->findChild<QLineEdit*>(QStringLiteral("txtSrchKeywords"))->setText(keywords);
            panel
                ->findChild<QRadioButton*>(useAnd ? QStringLiteral("optSrchAnd")
                                                  : QStringLiteral("optSrchOr"))
                ->setChecked(true);
            QTest::mouseClick(panel->findChild<QPushButton*>(QStringLiteral("cmdSrchOK")),
                              Qt::LeftButton);
        });
        site->findChild<QAction*>(QStringLiteral("mnuSiteToolsSearch"))->trigger();
    }

    std::unique_ptr<KesSite> site;
    I32 north = 0, south = 0, office = 0;
};

TEST_F(SearchAndDelete, SearchFillsTheTreeAndDeletingFromItRemovesTheSystems) {
    // With AND both words must match, so only Lab North qualifies; with OR any location holding
    // lab or north matches, which covers all three systems.
    search(QStringLiteral("lab north"), true);
    EXPECT_EQ(keysOf(tree("treSiteSearch")), (std::set<I32>{north}));
    search(QStringLiteral("lab north"), false);
    EXPECT_EQ(keysOf(tree("treSiteSearch")), (std::set<I32>{north, south, office}));

    TreeProbe results = tree("treSiteSearch");
    // Selects every result except south, so north and office are deleted.
    for (int i = 0; i < results->topLevelItemCount(); ++i) {
        TreeRow row = results->topLevelItem(i);
        if (row->data(0, kRowKeyRole).toInt() != south) row->setSelected(true);
    }
    // The confirmation must appear with this title and text and is answered Yes; the delete
    // proceeds only after it.
    services.prompter.expect(QStringLiteral("Kestrane - Delete"),
                             QStringLiteral("Are you sure you wish to delete the entries?"),
                             Prompter::Yes);
    QTest::keyClick(results, Qt::Key_Delete);

    // The engine keeps only south, and both trees drop the deleted rows.
    EXPECT_EQ(engineSystems(), (std::set<I32>{south}));
    EXPECT_EQ(keysOf(tree("treSiteClient")), (std::set<I32>{south}));
    EXPECT_EQ(keysOf(results), (std::set<I32>{south}));
    EXPECT_TRUE(context.databasesChanged);
    EXPECT_TRUE(renderToPng(site.get(), test::picturePath(QStringLiteral("KesSite-search.png"))));
}

} // namespace
} // namespace kes
