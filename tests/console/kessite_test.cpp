/*
 * Drives the site window over a scripted engine site through the console fixture. Each test fills
 * the site's profile and system lists, opens the window so its first activation fills the client,
 * profile and search trees, then works menus, keys and mouse clicks. It checks tree contents,
 * selections, enabled states and the commands the window announces through commandRequested.
 * Commands are announced only after setCommandBuilt marks them built, so most tests call it before
 * expecting any announcement. The failure tests build a fresh fixture and a copy of the site, so a
 * scripted failure stays out of the shared fixture.
 */
#include "console/kessite.h"
#include "console/termination.h"
#include "support/gui/consolefixture.h"
#include "support/gui/pictures.h"
#include "support/gui/render.h"
#include "support/gui/scriptedsite.h"

#include "support/gui/treerows.h"
#include <QAction>
#include <QGroupBox>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace kes {
namespace {

using test::makeSystem;

// Five systems and three profiles. Systems with profile -1 (keys 1 to 3) land in the unassigned
// client tree, and keys 4 and 5 sit under profile 11. The two kind-1 profiles, Zeta before Alpha,
// fill the second profile category.
class KesSiteTest : public ::testing::Test, public test::ConsoleFixture {
protected:
    KesSiteTest() {
        site.profiles = {
            {10, "Wipe Fast", 6, 0}, {11, "Zeta Clone", 1, 0}, {12, "Alpha Clone", 1, 0}};
        site.systems = {makeSystem(1, -1, "PC-B", "00A0C9000001", "", "Bob"),
                        makeSystem(2, -1, "PC-A", "00A0C9000002", "", ""),
                        makeSystem(3, -1, "PC-C", "00A0C9000003", "", "Cy"),
                        makeSystem(4, 11, "PC-D", "00A0C9000004", "", "Di"),
                        makeSystem(5, 11, "PC-E", "00A0C9000005", "", "Ed")};
        // systems[1] is PC-A, the only system with its rpl field set.
        site.systems[1].rpl = 1;
        // The site must be attached before open(), because the window reads the lists through the
        // engine during its first activation.
        site.attach(engine);
    }
    // Builds a new window on every call. The connection is made before activateFirstTime so that
    // any command announced during the first fill is recorded too.
    void open() {
        window = std::make_unique<KesSite>(*context);
        QObject::connect(window.get(), &KesSite::commandRequested,
                         [this](SiteCommand c) { commands.push_back(c); });
        window->activateFirstTime();
    }
    TreeProbe tree(const char* name) { return siteTree(window, QString::fromLatin1(name)); }
    QAction* action(const char* name) {
        return window->findChild<QAction*>(QString::fromLatin1(name));
    }
    static QStringList topLabels(TreeProbe t) {
        QStringList out;
        for (int i = 0; i < t->topLevelItemCount(); ++i)
            out << t->topLevelItem(i)->text(0);
        return out;
    }
    static QStringList childLabels(TreeRow item) {
        QStringList out;
        for (int i = 0; i < item->childCount(); ++i)
            out << item->child(i)->text(0);
        return out;
    }
    // Index is the row's position in the unassigned tree as it stands, so after a sort the same
    // index can be a different system.
    TreeRow clientRow(int index) { return tree("treSiteClient")->topLevelItem(index); }
    // Turns on every command announced through commandRequested, as if its panel existed.
    void buildEveryCommand() {
        for (SiteCommand c : kAnnounced)
            window->setCommandBuilt(c, true);
    }
    // The menu items whose panels live elsewhere, with the command each announces.
    static constexpr std::pair<const char*, SiteCommand> kMenuCommands[] = {
        {"mnuSiteExportClients", SiteCommand::ExportClients},
        {"mnuSiteExportProfiles", SiteCommand::ExportProfiles},
        {"mnuSiteImportClients", SiteCommand::ImportClients},
        {"mnuSiteClntConfig", SiteCommand::ClntConfig},
        {"mnuSiteClntCopy", SiteCommand::ClntCopy},
        {"mnuSiteClntNew", SiteCommand::ClntNew},
        {"mnuSiteClntDelete", SiteCommand::ClntDelete},
        {"mnuSiteProfConfig", SiteCommand::ProfConfig},
        {"mnuSiteProfCopy", SiteCommand::ProfCopy},
        {"mnuSiteProfNew", SiteCommand::ProfNew},
        {"mnuSiteProfDelete", SiteCommand::ProfDelete},
        {"mnuSiteDefaults", SiteCommand::Defaults},
        {"mnuSiteToolsSearch", SiteCommand::ToolsSearch},
        {"mnuSitePQIDImport", SiteCommand::PQIDImport},
        {"mnuSiteToolsECFlash", SiteCommand::ToolsECFlash},
        {"mnuSitePQIDWebSite", SiteCommand::PQIDWebSite},
        {"mnuSitePQIDVisit", SiteCommand::PQIDVisit},
        {"mnuSiteToolsSourceFileManage", SiteCommand::ToolsSourceFileManage},
        {"mnuSiteToolsRaidSetupFile", SiteCommand::ToolsRaidSetupFile},
        {"mnuSiteToolsBIOSAltDiskette", SiteCommand::ToolsBIOSAltDiskette},
        {"mnuSiteToolsBIOS", SiteCommand::ToolsBIOS},
        {"mnuSiteToolsPetrolPump", SiteCommand::ToolsPetrolPump},
    };
    // The same 22 commands as kMenuCommands, in the same order, without the menu names.
    static constexpr SiteCommand kAnnounced[] = {
        SiteCommand::ExportClients,      SiteCommand::ExportProfiles,
        SiteCommand::ImportClients,      SiteCommand::ClntConfig,
        SiteCommand::ClntCopy,           SiteCommand::ClntNew,
        SiteCommand::ClntDelete,         SiteCommand::ProfConfig,
        SiteCommand::ProfCopy,           SiteCommand::ProfNew,
        SiteCommand::ProfDelete,         SiteCommand::Defaults,
        SiteCommand::ToolsSearch,        SiteCommand::PQIDImport,
        SiteCommand::ToolsECFlash,       SiteCommand::PQIDWebSite,
        SiteCommand::PQIDVisit,          SiteCommand::ToolsSourceFileManage,
        SiteCommand::ToolsRaidSetupFile, SiteCommand::ToolsBIOSAltDiskette,
        SiteCommand::ToolsBIOS,          SiteCommand::ToolsPetrolPump};
    // Top-level row 1 is "OS Clone Profiles", the category that holds both kind-1 profiles and,
    // under Zeta, systems 4 and 5.
    TreeRow cloneCategory() { return tree("treSiteProfile")->topLevelItem(1); }

    test::ScriptedSite site;
    std::unique_ptr<KesSite> window;
    std::vector<SiteCommand> commands;
};

TEST_F(KesSiteTest, ControlsAndMenusCarryTheirCaptions) {
    open();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Kestrane - Installation/Maintenance"));
    const std::pair<const char*, const char*> frames[] = {
        {"frmSiteClient", "Unassigned Systems"},
        {"frmSiteProfile", "Profiles and Assigned Systems"},
        {"frmSiteSearch", "Systems Database Search"},
        {"frmSiteScan", "Scan for New Systems"}};
    for (const auto& [name, text] : frames)
        EXPECT_EQ(window->findChild<QGroupBox*>(QString::fromLatin1(name))->title(),
                  QString::fromLatin1(text));
    const std::pair<const char*, const char*> buttons[] = {
        {"cmdSiteClientAssign", "&Assign >>"},
        {"cmdSiteClientDeassign", "<< D&eassign"},
        {"cmdSiteStart", "&Start"},
        {"cmdSiteProcess", "&Process"}};
    for (const auto& [name, text] : buttons)
        EXPECT_EQ(window->findChild<QPushButton*>(QString::fromLatin1(name))->text(),
                  QString::fromLatin1(text));
    const std::pair<const char*, const char*> menus[] = {{"mnuSiteFile", "&File"},
                                                         {"mnuSiteExport", "&Export"},
                                                         {"mnuSiteImport", "&Import"},
                                                         {"mnuSiteClnt", "S&ystem"},
                                                         {"mnuSiteProf", "P&rofile"},
                                                         {"mnuSiteOpt", "&Options"},
                                                         {"mnuSiteDisplay", "&Display Systems by"},
                                                         {"mnuSiteTools", "&Tools"},
                                                         {"mnuSiteHelp", "&Help"}};
    for (const auto& [name, text] : menus)
        EXPECT_EQ(window->findChild<QMenu*>(QString::fromLatin1(name))->title(),
                  QString::fromLatin1(text));
    const std::pair<const char*, const char*> items[] = {
        {"mnuSiteSave", "&Save"},
        {"mnuSiteExportClients", "Systems Database..."},
        {"mnuSiteExportProfiles", "&Profiles Database..."},
        {"mnuSiteImportClients", "&Append to Systems Database"},
        {"mnuSiteExit", "E&xit"},
        {"mnuSiteClntConfig", "Co&nfigure..."},
        {"mnuSiteClntCopy", "Create &Copy"},
        {"mnuSiteClntNew", "Create Ne&w..."},
        {"mnuSiteClntMismatch", "Show &Mismatch"},
        {"mnuSiteClntDelete", "&Delete"},
        {"mnuSiteClntSortAscending", "Sort &Ascending"},
        {"mnuSiteClntSortDescending", "&Sort Descending"},
        {"mnuSiteProfConfig", "Co&nfigure..."},
        {"mnuSiteProfCopy", "Create &Copy"},
        {"mnuSiteProfNew", "Create Ne&w..."},
        {"mnuSiteProfDelete", "&Delete"},
        {"mnuSiteProfSortAscending", "Sort &Ascending"},
        {"mnuSiteProfSortDescending", "&Sort Descending"},
        {"mnuSiteDefaults", "&Kestrane Defaults..."},
        {"mnuSiteName", "Na&me"},
        {"mnuSiteAddress", "&Network Address"},
        {"mnuSiteSerialNumber", "&Serial Number"},
        {"mnuSiteContact", "&Contact"},
        {"mnuSiteLocation", "&Location"},
        {"mnuSiteComment", "Commen&ts"},
        {"mnuSiteShowAboutAtStartup", "Show &About at Startup"},
        {"mnuSiteShowServerAtStartup", "Show &Server List at Startup"},
        {"mnuSiteToolsSearch", "&Search for system..."},
        {"mnuSitePQIDImport", "&Import PowerQuest Image File..."},
        {"mnuSiteToolsECFlash", "&Embedded Controller Flash Setup..."},
        {"mnuSitePQIDWebSite", "Register &PowerQuest Components"},
        {"mnuSitePQIDVisit", "Visit &KST Home Page"},
        {"mnuSiteToolsSourceFileManage", "&Manage Deployment Source Files..."},
        {"mnuSiteToolsRaidSetupFile", "&RAID Direct Setup File Creation..."},
        {"mnuSiteToolsBIOSAltDiskette", "Import &BIOS Flash Diskette..."},
        {"mnuSiteToolsBIOS", ""},
        {"mnuSiteToolsPetrolPump", "&Wake Systems..."},
        {"mnuSiteHIndex", "Help &Index"},
        {"mnuSiteAbout", "&About"}};
    for (const auto& [name, text] : items) {
        QAction* a = action(name);
        ASSERT_NE(a, nullptr) << name;
        EXPECT_EQ(a->text(), QString::fromLatin1(text)) << name;
    }
    // The About-at-startup item and the BIOS tools item, whose caption is empty, exist but are
    // hidden.
    EXPECT_FALSE(action("mnuSiteShowAboutAtStartup")->isVisible());
    EXPECT_FALSE(action("mnuSiteToolsBIOS")->isVisible());
    EXPECT_NE(window->findChild<QTimer*>(QStringLiteral("tmrSite")), nullptr);
}

TEST_F(KesSiteTest, StartUpStateSetsTheCheckMarksAndCaptionOverrides) {
    // Label modes count in menu order, with Contact at 3 and Location at 4, so 4 must check only
    // the Location item.
    context->settings.setSiteLabelMode(4);
    context->showServerList = false;
    // A caption override replaces the menu text of its own item only, so Contact keeps its default
    // caption.
    context->captions.location = QStringLiteral("&Room");
    open();
    for (const char* name : {"mnuSiteName", "mnuSiteAddress", "mnuSiteSerialNumber",
                             "mnuSiteContact", "mnuSiteLocation", "mnuSiteComment"})
        EXPECT_EQ(action(name)->isChecked(), QByteArray(name) == "mnuSiteLocation") << name;
    EXPECT_EQ(action("mnuSiteLocation")->text(), QStringLiteral("&Room"));
    EXPECT_EQ(action("mnuSiteContact")->text(), QStringLiteral("&Contact"));
    EXPECT_FALSE(action("mnuSiteShowServerAtStartup")->isChecked());
    // Triggering the checkable item writes its new state straight back into the context.
    action("mnuSiteShowServerAtStartup")->trigger();
    EXPECT_TRUE(context->showServerList);
}

TEST_F(KesSiteTest, FirstActivationFillsTheThreeTrees) {
    // Only systems marked found appear in the search tree, so setting it on PC-C gives that tree
    // exactly one row.
    site.systems[2].found = true;
    open();
    TreeProbe profiles = tree("treSiteProfile");
    EXPECT_EQ(topLabels(profiles),
              QStringList({"Clone - Image Creation Profiles", "OS Clone Profiles",
                           "OS Install Profiles", "Secure Data Disposal Profiles"}));
    // A category with no matching profiles stays empty. Profiles inside a category keep the
    // engine's order (Zeta, then Alpha) until a sort is asked for.
    EXPECT_EQ(profiles->topLevelItem(0)->childCount(), 0);
    EXPECT_EQ(childLabels(cloneCategory()), QStringList({"Zeta Clone", "Alpha Clone"}));
    TreeRow zeta = cloneCategory()->child(0);
    // kRowKeyRole holds the profile key on a profile row and the system key on a system row.
    // kRowLevelRole is 2 for a system two levels under its category.
    EXPECT_EQ(zeta->data(0, kRowKeyRole).toInt(), 11);
    EXPECT_EQ(childLabels(zeta), QStringList({"PC-D", "PC-E"}));
    EXPECT_EQ(zeta->child(1)->data(0, kRowKeyRole).toInt(), 5);
    EXPECT_EQ(zeta->child(1)->data(0, kRowLevelRole).toInt(), 2);
    EXPECT_EQ(topLabels(tree("treSiteClient")), QStringList({"PC-B", "PC-A", "PC-C"}));
    EXPECT_FALSE(clientRow(0)->icon(0).isNull());
    EXPECT_EQ(topLabels(tree("treSiteSearch")), QStringList({"PC-C"}));
    EXPECT_EQ(context->profiles.count(), 3);
}

TEST_F(KesSiteTest, DisplayModeIsStoredAndKeepsTheSelection) {
    open();
    clientRow(0)->setSelected(true);
    clientRow(2)->setSelected(true);
    cloneCategory()->child(0)->child(1)->setSelected(true);
    // Clearing the call log first makes the count below include only the save caused by the mode
    // change.
    engine.clearCalls();
    action("mnuSiteContact")->trigger();
    EXPECT_TRUE(action("mnuSiteContact")->isChecked());
    EXPECT_FALSE(action("mnuSiteName")->isChecked());
    EXPECT_EQ(context->settings.SiteLabelMode(), 3);
    EXPECT_EQ(engine.callCount(QStringLiteral("SaveINIStructure")), 1);
    EXPECT_TRUE(context->databasesChanged);
    // PC-A has an empty contact, so in contact mode its row shows the name in parentheses.
    EXPECT_EQ(topLabels(tree("treSiteClient")), QStringList({"Bob", "(PC-A)", "Cy"}));
    EXPECT_TRUE(clientRow(0)->isSelected());
    EXPECT_FALSE(clientRow(1)->isSelected());
    EXPECT_TRUE(clientRow(2)->isSelected());
    // Rows under a profile are relabelled too; Ed is the contact of system 5.
    EXPECT_EQ(cloneCategory()->child(0)->child(1)->text(0), QStringLiteral("Ed"));
    EXPECT_TRUE(cloneCategory()->child(0)->child(1)->isSelected());
    // The two selected client rows survive the relabel, and the context still records the
    // selection count as 2.
    EXPECT_EQ(context->selection.SystemsTreeSelection, 2);
}

TEST_F(KesSiteTest, SortsFromTheMenus) {
    open();
    action("mnuSiteClntSortAscending")->trigger();
    EXPECT_EQ(topLabels(tree("treSiteClient")), QStringList({"PC-A", "PC-B", "PC-C"}));
    action("mnuSiteClntSortDescending")->trigger();
    EXPECT_EQ(topLabels(tree("treSiteClient")), QStringList({"PC-C", "PC-B", "PC-A"}));
    action("mnuSiteProfSortAscending")->trigger();
    EXPECT_EQ(childLabels(cloneCategory()), QStringList({"Alpha Clone", "Zeta Clone"}));
    action("mnuSiteProfSortDescending")->trigger();
    // After the descending sort Zeta is the first profile, and its systems are reversed as well,
    // so a profile sort also orders the systems under each profile.
    EXPECT_EQ(childLabels(cloneCategory()->child(0)), QStringList({"PC-E", "PC-D"}));
}

// The sort reorders the rows themselves: the selected rows stay selected wherever they land,
// and rows of equal label keep the order they had.
TEST_F(KesSiteTest, SystemSortKeepsTheSelectionAndTheOrderOfEqualLabels) {
    // A second system whose contact is Bob gives two rows with equal labels (keys 1 and 6) to test
    // the order of equals.
    site.systems.push_back(makeSystem(6, -1, "PC-F", "00A0C9000006", "", "Bob"));
    context->settings.setSiteLabelMode(3); // contact: Bob, (PC-A), Cy, Bob
    open();
    const auto keys = [this] {
        std::vector<int> out;
        for (int i = 0; i < tree("treSiteClient")->topLevelItemCount(); ++i)
            out.push_back(clientRow(i)->data(0, kRowKeyRole).toInt());
        return out;
    };
    const auto selectedKeys = [this] {
        std::set<int> out;
        for (TreeRow row : tree("treSiteClient")->selectedItems())
            out.insert(row->data(0, kRowKeyRole).toInt());
        return out;
    };
    clientRow(0)->setSelected(true); // Bob, key 1
    clientRow(2)->setSelected(true); // Cy, key 3
    struct Case {
        const char* menu;
        QStringList labels;
        std::vector<int> keys;
    };
    // "(PC-A)" sorts first because '(' comes before any letter. Keys 1 and 6 stay in that order in
    // both directions, so equal labels are not reversed by a descending sort. The third case
    // returns to the first order after a descending pass.
    const Case cases[] = {
        {"mnuSiteClntSortAscending", {"(PC-A)", "Bob", "Bob", "Cy"}, {2, 1, 6, 3}},
        {"mnuSiteClntSortDescending", {"Cy", "Bob", "Bob", "(PC-A)"}, {3, 1, 6, 2}},
        {"mnuSiteClntSortAscending", {"(PC-A)", "Bob", "Bob", "Cy"}, {2, 1, 6, 3}},
    };
    for (const Case& c : cases) {
        action(c.menu)->trigger();
        EXPECT_EQ(topLabels(tree("treSiteClient")), c.labels) << c.menu;
        EXPECT_EQ(keys(), c.keys) << c.menu;
        EXPECT_EQ(selectedKeys(), (std::set<int>{1, 3})) << c.menu;
        EXPECT_EQ(context->selection.SystemsTreeSelection, 2) << c.menu;
    }
}

// Every row with rows under it is open after a fill, a refill and a profile sort.
TEST_F(KesSiteTest, RowsWithRowsUnderThemAreOpenAfterEveryFill) {
    open();
    // Checks both levels: every category that has profiles, and every profile that has systems,
    // must be expanded.
    const auto check = [this](const char* when) {
        TreeProbe profiles = tree("treSiteProfile");
        for (int c = 0; c < profiles->topLevelItemCount(); ++c) {
            TreeRow category = profiles->topLevelItem(c);
            if (category->childCount() > 0) {
                EXPECT_TRUE(category->isExpanded()) << when << ": " << c;
            }
            for (int p = 0; p < category->childCount(); ++p) {
                if (category->child(p)->childCount() > 0) {
                    EXPECT_TRUE(category->child(p)->isExpanded())
                        << when << ": " << category->child(p)->text(0).toStdString();
                }
            }
        }
    };
    check("first fill");
    ASSERT_TRUE(window->refillTrees());
    check("refill");
    action("mnuSiteProfSortAscending")->trigger();
    check("sort");
    // After the ascending sort Zeta is child 1, and its systems are in ascending order.
    EXPECT_EQ(childLabels(cloneCategory()->child(1)), QStringList({"PC-D", "PC-E"}));
}

TEST_F(KesSiteTest, SelectionStatesDriveTheCommands) {
    open();
    // With every command marked built, only the selection rules below decide what is enabled.
    buildEveryCommand();
    TreeProbe clients = tree("treSiteClient");
    TreeProbe profiles = tree("treSiteProfile");
    auto* assign = window->findChild<QPushButton*>(QStringLiteral("cmdSiteClientAssign"));
    auto* deassign = window->findChild<QPushButton*>(QStringLiteral("cmdSiteClientDeassign"));
    // Assign needs a selection in both trees, so it starts off. Process needs no selection and
    // starts on.
    EXPECT_FALSE(assign->isEnabled());
    EXPECT_TRUE(window->findChild<QPushButton*>(QStringLiteral("cmdSiteProcess"))->isEnabled());

    clients->setFocus();
    clientRow(0)->setSelected(true);
    EXPECT_EQ(context->selection.SystemsTreeSelection, 1);
    // Copy takes exactly one client row, and Mismatch needs an assigned system chosen in the
    // profile tree.
    EXPECT_TRUE(action("mnuSiteClntCopy")->isEnabled());
    EXPECT_FALSE(action("mnuSiteClntMismatch")->isEnabled());
    EXPECT_FALSE(assign->isEnabled()) << "nothing chosen in the profile tree yet";
    clientRow(1)->setSelected(true);
    // A second selected row raises the count to 2, which turns Copy off but keeps Configure and
    // Delete on.
    EXPECT_EQ(context->selection.SystemsTreeSelection, 2);
    EXPECT_TRUE(action("mnuSiteClntConfig")->isEnabled());
    EXPECT_FALSE(action("mnuSiteClntCopy")->isEnabled());
    EXPECT_TRUE(action("mnuSiteClntDelete")->isEnabled());

    // Choosing a profile with clients selected enables Assign. Deassign waits for an assigned
    // system.
    cloneCategory()->child(1)->setSelected(true);
    EXPECT_EQ(context->selection.ProfileTreeSelection, ProfileTreeKind::Profile);
    EXPECT_TRUE(assign->isEnabled());
    EXPECT_TRUE(action("mnuSiteProfConfig")->isEnabled());
    EXPECT_FALSE(deassign->isEnabled());

    profiles->clearSelection();
    // An assigned system row switches the profile-tree kind, which moves Configure from the
    // profile menu to Mismatch and Deassign.
    cloneCategory()->child(0)->child(0)->setSelected(true);
    EXPECT_EQ(context->selection.ProfileTreeSelection, ProfileTreeKind::AssignedSystems);
    EXPECT_TRUE(deassign->isEnabled());
    EXPECT_FALSE(action("mnuSiteProfConfig")->isEnabled());
    EXPECT_TRUE(action("mnuSiteClntMismatch")->isEnabled());

    clients->clearSelection();
    profiles->clearSelection();
    // With both trees cleared, both selection states go back to 0 and the selection-bound commands
    // turn off.
    EXPECT_EQ(context->selection.SystemsTreeSelection, 0);
    EXPECT_EQ(context->selection.ProfileTreeSelection, 0);
    EXPECT_FALSE(action("mnuSiteClntDelete")->isEnabled());
}

TEST_F(KesSiteTest, DeleteKeyActsAsDeleteOnlyWithoutModifiersAndWithASelection) {
    open();
    // Only Delete is built, so the key can announce nothing else.
    window->setCommandBuilt(SiteCommand::ClntDelete, true);
    TreeProbe clients = tree("treSiteClient");
    QTest::keyClick(clients, Qt::Key_Delete);
    EXPECT_TRUE(commands.empty()) << "nothing selected";
    clientRow(1)->setSelected(true);
    // Delete with Shift or Control held is ignored, even with a row selected.
    QTest::keyClick(clients, Qt::Key_Delete, Qt::ShiftModifier);
    QTest::keyClick(clients, Qt::Key_Delete, Qt::ControlModifier);
    EXPECT_TRUE(commands.empty());
    QTest::keyClick(clients, Qt::Key_Delete);
    EXPECT_EQ(commands, std::vector<SiteCommand>{SiteCommand::ClntDelete});
}

TEST_F(KesSiteTest, DoubleClickRoutesByRow) {
    site.systems[2].found = true;
    open();
    buildEveryCommand();
    // The window must be sized and shown so that visualItemRect gives on-screen positions for the
    // simulated clicks. A single click comes first, as it does with a real double-click.
    window->resize(1000, 600);
    window->show();
    auto doubleClick = [](TreeProbe t, TreeRow item) {
        const QRect rect = t->visualItemRect(item);
        QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, rect.center());
        QTest::mouseDClick(t->viewport(), Qt::LeftButton, {}, rect.center());
    };
    doubleClick(tree("treSiteClient"), clientRow(0));
    doubleClick(tree("treSiteProfile"), cloneCategory()->child(1));
    doubleClick(tree("treSiteProfile"), cloneCategory()->child(0)->child(0));
    doubleClick(tree("treSiteProfile"), tree("treSiteProfile")->topLevelItem(3));
    // Four double-clicks give three commands: a client row and an assigned system both announce
    // ClntConfig, a profile announces ProfConfig, and a category row announces nothing.
    EXPECT_EQ(commands, (std::vector<SiteCommand>{SiteCommand::ClntConfig, SiteCommand::ProfConfig,
                                                  SiteCommand::ClntConfig}));
    window->hide();
}

TEST_F(KesSiteTest, CommandsWithoutTheirPanelsAreDisabledAndNeverRun) {
    site.systems[2].found = true;
    open();
    window->resize(1000, 600);
    window->show();
    // Selections that would enable every selection-bound command.
    TreeProbe clients = tree("treSiteClient");
    clients->setFocus();
    clientRow(0)->setSelected(true);
    cloneCategory()->child(1)->setSelected(true);
    for (const auto& [name, command] : kMenuCommands) {
        SCOPED_TRACE(name);
        // No command has been built here, so even with selections that would enable them every
        // item is off. A disabled QAction does not emit triggered, so trigger() announces nothing.
        EXPECT_FALSE(action(name)->isEnabled());
        action(name)->trigger();
    }
    EXPECT_TRUE(commands.empty());
    // Neither the Delete key nor a double-click gets round it.
    QTest::keyClick(clients, Qt::Key_Delete);
    auto doubleClick = [](TreeProbe t, TreeRow item) {
        const QRect rect = t->visualItemRect(item);
        QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, rect.center());
        QTest::mouseDClick(t->viewport(), Qt::LeftButton, {}, rect.center());
    };
    doubleClick(clients, clientRow(1));
    doubleClick(tree("treSiteProfile"), cloneCategory()->child(1));
    doubleClick(tree("treSiteProfile"), cloneCategory()->child(0)->child(0));
    doubleClick(tree("treSiteSearch"), tree("treSiteSearch")->topLevelItem(0));
    EXPECT_TRUE(commands.empty());
    // A scan ends with New still off.
    window->startOrStopScan();
    window->startOrStopScan();
    EXPECT_FALSE(action("mnuSiteClntNew")->isEnabled());
    // The commands the window handles itself stay on.
    for (const char* name :
         {"mnuSiteSave", "mnuSiteExit", "mnuSiteClntSortAscending", "mnuSiteProfSortDescending",
          "mnuSiteName", "mnuSiteAbout", "mnuSiteHIndex", "mnuSiteShowServerAtStartup"})
        EXPECT_TRUE(action(name)->isEnabled()) << name;
    window->hide();
}

TEST_F(KesSiteTest, ABuiltCommandIsAnnouncedWhenItsSelectionRuleAllows) {
    open();
    // Builds only the menu commands, then checks that the selection rules still apply on top of
    // being built.
    for (const auto& [name, command] : kMenuCommands)
        window->setCommandBuilt(command, true);
    // Selection-free commands come on at once; the others follow the selection.
    EXPECT_TRUE(action("mnuSiteDefaults")->isEnabled());
    EXPECT_TRUE(action("mnuSiteClntNew")->isEnabled());
    EXPECT_FALSE(action("mnuSiteClntDelete")->isEnabled());
    // Announcements arrive in trigger order and carry nothing else.
    action("mnuSiteToolsPetrolPump")->trigger();
    action("mnuSiteDefaults")->trigger();
    EXPECT_EQ(commands,
              (std::vector<SiteCommand>{SiteCommand::ToolsPetrolPump, SiteCommand::Defaults}));
    // Clearing the built flag takes the item out of use again.
    window->setCommandBuilt(SiteCommand::Defaults, false);
    EXPECT_FALSE(action("mnuSiteDefaults")->isEnabled());
    // Help is handled by the window itself: it goes to the browser service with the context's help
    // file instead of being announced.
    action("mnuSiteHIndex")->trigger();
    ASSERT_EQ(services.browser.helpRequests().size(), 1u);
    EXPECT_EQ(services.browser.helpRequests()[0].helpFile, context->helpFile());
}

TEST_F(KesSiteTest, TreeFailuresEndTheProgramWithTheirCodes) {
    const QString damaged = QStringLiteral("Could not recover data from database.  ZBCLIENT.DBS "
                                           "or ZBPROF.DBS database is corrupted or of incorrect "
                                           "format.");
    struct Case {
        std::int32_t failingProfileKey;
        int code;
    };
    // UnassignedSystems stands for the walk over the unassigned tree and fails with code 10000.
    // Profile 11 stands for the walk under Zeta and fails with 10001.
    for (const Case c : {Case{UnassignedSystems, 10000}, Case{11, 10001}}) {
        SCOPED_TRACE(c.code);
        test::ConsoleFixture fresh;
        // A copy of the fixture's site, attached to the fresh engine, so the shared fixture's
        // engine never sees the failure.
        test::ScriptedSite sameSite = site;
        sameSite.attach(fresh.engine);
        // Wraps the scripted walk: it returns status 2 for the failing profile key and hands every
        // other call to the original.
        auto walk = fresh.engine.on.GetNextClientByProfile;
        fresh.engine.on.GetNextClientByProfile = [walk, c](std::int32_t& cursor,
                                                           std::int32_t& profile) {
            return profile == c.failingProfileKey ? std::int32_t(2) : walk(cursor, profile);
        };
        // The table's message of the status, then the severe message.
        const std::optional<ErrorMessage> status = errorMessage(EngineCode::DatabaseDamaged);
        ASSERT_TRUE(status);
        fresh.services.prompter.expect(status->title, status->text, Prompter::Ok);
        fresh.services.prompter.expect(QStringLiteral("Kestrane"),
                                       QLatin1Char(' ') + QString::number(c.code) +
                                           QStringLiteral(" = ") + damaged,
                                       Prompter::Ok);
        KesSite w(*fresh.context);
        w.activateFirstTime();
        // A tree failure ends the program with one Failure exit code and closes the clients
        // database once.
        EXPECT_TRUE(fresh.context->ended);
        EXPECT_EQ(fresh.services.terminator.exitCodes(), std::vector<int>{ExitCode::Failure});
        EXPECT_EQ(fresh.engine.callCount(QStringLiteral("CloseClientsDatabase")), 1);
    }
}

TEST_F(KesSiteTest, ProfileListFailuresShowTheStatusThenEndTheProgram) {
    const std::optional<ErrorMessage> status = errorMessage(EngineCode::DatabaseLocked);
    ASSERT_TRUE(status);
    for (const char* op : {"GetNextProfile", "GetSkeletonProfile"}) {
        SCOPED_TRACE(op);
        test::ConsoleFixture fresh;
        test::ScriptedSite sameSite = site;
        sameSite.attach(fresh.engine);
        // The queued status makes that one engine call fail with DatabaseLocked on the first fill.
        fresh.engine.queue(QString::fromLatin1(op), EngineCode::DatabaseLocked);
        fresh.services.prompter.expect(status->title, status->text, Prompter::Ok);
        // The first prompt is the expected status message. This answer covers the second prompt,
        // which must be the severe message whose text starts with a space.
        fresh.services.prompter.answer(Prompter::Ok);
        KesSite w(*fresh.context);
        w.activateFirstTime();
        const auto& shown = fresh.services.prompter.shown();
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_TRUE(shown[1].text.startsWith(QLatin1Char(' '))) << shown[1].text.toStdString();
        EXPECT_TRUE(fresh.context->ended);
        // Once the profile list fails, no tree is filled at all.
        EXPECT_EQ(siteTree(&w, QStringLiteral("treSiteProfile"))->topLevelItemCount(), 0)
            << "no tree is filled from a broken list";
    }
}

TEST_F(KesSiteTest, RefillingTheTreesReloadsTheProfileList) {
    open();
    EXPECT_EQ(childLabels(cloneCategory()), QStringList({"Zeta Clone", "Alpha Clone"}));
    // Adds a profile and moves PC-C onto it behind the open window's back. refillTrees must
    // re-read the profile list rather than reuse the loaded one.
    site.profiles.push_back({13, "Beta Clone", 1, 0});
    site.systems[2].profile = 13;
    EXPECT_TRUE(window->refillTrees());
    EXPECT_EQ(context->profiles.count(), 4);
    ASSERT_EQ(childLabels(cloneCategory()),
              QStringList({"Zeta Clone", "Alpha Clone", "Beta Clone"}));
    EXPECT_EQ(childLabels(cloneCategory()->child(2)), QStringList({"PC-C"}));
    EXPECT_EQ(topLabels(tree("treSiteClient")), QStringList({"PC-B", "PC-A"}));
}

TEST_F(KesSiteTest, RendersToPng) {
    site.systems[2].found = true;
    open();
    // Selecting Zeta before rendering puts a selected row into the picture.
    cloneCategory()->child(0)->setSelected(true);
    window->resize(1000, 520);
    const QString path = test::picturePath(QStringLiteral("KesSite.png"));
    EXPECT_TRUE(renderToPng(window.get(), path));
}

} // namespace
} // namespace kes
