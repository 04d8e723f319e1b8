/*
 * Drives the site window's desktop behaviour over a scripted site of two profiles and four
 * systems, two of which are assigned to profile 11. Each test opens a KesSite window through
 * open(), which records every commandRequested signal in commands and activates the window; the
 * test then finds widgets and actions by object name. The tests cover the context menu built for
 * each kind of row, selection on right click, standard shortcuts, geometry and splitter sizes
 * saved in the config folder and restored by the next window, the minimum size, tooltips for
 * cut-off labels, and the order in which help folders are searched.
 */
#include "console/sitedesktop.h"

#include "console/kessite.h"
#include "support/gui/consolefixture.h"
#include "support/gui/scriptedsite.h"

#include "support/gui/treerows.h"
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QHelpEvent>
#include <QKeySequence>
#include <QMenu>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <gtest/gtest.h>

#include <tuple>

namespace kes {
namespace {

using test::makeSystem;

// Long enough to be cut off in a 150-pixel column, which the tooltip test relies on, while PC-1
// still fits.
const QString kLongName = QStringLiteral("PC-NORTH-WING-ROOM-311");

class SiteDesktopTest : public ::testing::Test, public test::ConsoleFixture {
protected:
    SiteDesktopTest() {
        // Profiles are given as handle, name, type and clone flag. makeSystem takes key, profile
        // and name, so -1 leaves PC-1 and the long name unassigned and puts PC-3 and PC-4 under
        // Lab Clone. That gives the profile tree the category, profile and assigned-system rows
        // that the menu test needs.
        site.profiles = {{10, "Wipe Fast", 6, 0}, {11, "Lab Clone", 1, 0}};
        site.systems = {makeSystem(1, -1, "PC-1"), makeSystem(2, -1, kLongName),
                        makeSystem(3, 11, "PC-3"), makeSystem(4, 11, "PC-4")};
        site.systems[0].found = true;
        // Attached before any window opens, so the first window already sees these profiles and
        // systems.
        site.attach(engine);
    }
    // The caller owns the window. The connection is made before activation, so every command the
    // window requests from then on lands in commands.
    std::unique_ptr<KesSite> open(ConsoleContext& on) {
        auto window = std::make_unique<KesSite>(on);
        QObject::connect(window.get(), &KesSite::commandRequested,
                         [this](SiteCommand c) { commands.push_back(c); });
        // The menus offer a command only once its panel exists; these tests stand in for one.
        window->setCommandBuilt(SiteCommand::ClntConfig, true);
        // The tests look up tree rows straight after open(), so they rely on this activation
        // having run.
        window->activateFirstTime();
        return window;
    }
    template <class T> static T* child(QWidget* window, const char* name) {
        return window->findChild<T*>(QString::fromLatin1(name));
    }
    static SiteDesktop* desktop(QWidget* window) {
        return window->findChild<SiteDesktop*>(QStringLiteral("siteDesktop"));
    }
    // rowActions puts a null entry where a separator goes. Writing it as - lets an expected menu
    // be one space-separated string.
    static QStringList names(const QList<QAction*>& actions) {
        QStringList out;
        for (const QAction* a : actions)
            out << (a ? a->objectName() : QStringLiteral("-"));
        return out;
    }

    test::ScriptedSite site;
    std::vector<SiteCommand> commands;
};

TEST_F(SiteDesktopTest, RowMenusHoldTheWindowsOwnCommandsForTheKindOfRow) {
    auto window = open(*context);
    SiteDesktop* extra = desktop(window.get());
    ASSERT_NE(extra, nullptr);
    TreeProbe systems = siteTree(window.get(), "treSiteClient");
    TreeProbe profiles = siteTree(window.get(), "treSiteProfile");
    TreeProbe search = siteTree(window.get(), "treSiteSearch");
    // The profile tree's second top-level row is the category holding profile 11. The asserts pin
    // that shape, one profile with two systems, before the cases index into it.
    TreeRow clone = profiles->topLevelItem(1);
    ASSERT_EQ(clone->childCount(), 1);
    ASSERT_EQ(clone->child(0)->childCount(), 2);

    // Search results and assigned systems share one menu. Unlike unassigned systems, they get
    // Mismatch instead of New and have no sort entries.
    const QString systemCommands =
        "mnuSiteClntConfig mnuSiteClntCopy mnuSiteClntMismatch mnuSiteClntDelete";
    const QString profileSorts = "- mnuSiteProfSortAscending mnuSiteProfSortDescending";
    const struct {
        const char* what;
        TreeProbe tree;
        TreeRow row;
        QString expected;
    } cases[] = {
        {"unassigned system", systems, systems->topLevelItem(0),
         "mnuSiteClntConfig mnuSiteClntCopy mnuSiteClntNew mnuSiteClntDelete - "
         "mnuSiteClntSortAscending mnuSiteClntSortDescending"},
        {"search result", search, search->topLevelItem(0), systemCommands},
        {"category", profiles, clone, "mnuSiteProfNew " + profileSorts},
        {"profile", profiles, clone->child(0),
         "mnuSiteProfConfig mnuSiteProfCopy mnuSiteProfNew mnuSiteProfDelete " + profileSorts},
        {"assigned system", profiles, clone->child(0)->child(1), systemCommands},
    };
    for (const auto& c : cases) {
        ASSERT_NE(c.row, nullptr) << c.what;
        const QList<QAction*> actions = extra->rowActions(c.tree, c.row);
        EXPECT_EQ(names(actions).join(u' '), c.expected) << c.what;
        // The menu items themselves, not copies: their enabled state is the menus' state.
        for (QAction* a : actions) {
            if (a) {
                EXPECT_EQ(a, window->findChild<QAction*>(a->objectName())) << c.what;
            }
        }
    }
}

// Nothing is selected before the click, so Configure starts disabled. The right click must select
// PC-1 first, which is why Configure shows as enabled in the popup.
TEST_F(SiteDesktopTest, RightClickOnARowSelectsItAndItsMenuRunsTheCommand) {
    auto window = open(*context);
    window->resize(900, 500);
    window->show();
    TreeProbe systems = siteTree(window.get(), "treSiteClient");
    TreeRow row = systems->topLevelItem(0);
    ASSERT_FALSE(row->isSelected());
    EXPECT_FALSE(child<QAction>(window.get(), "mnuSiteClntConfig")->isEnabled());

    QStringList shown;
    QList<bool> enabled;
    // Queued before the event is sent, because the context menu runs until it is closed; the zero
    // timer then fires while the popup is open and reads it. If no popup is active it returns at
    // once, leaving shown and enabled empty.
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        for (QAction* a : menu->actions())
            if (!a->isSeparator()) {
                shown << a->objectName();
                enabled << a->isEnabled();
            }
        // Choose Configure, as a click on it would.
        for (QAction* a : menu->actions())
            if (a->objectName() == QLatin1String("mnuSiteClntConfig")) {
                menu->setActiveAction(a);
                a->trigger();
            }
        menu->close();
    });
    const QPoint at = systems->visualItemRect(row).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, systems->viewport()->mapToGlobal(at));
    QApplication::sendEvent(systems->viewport(), &event);

    EXPECT_TRUE(row->isSelected());
    EXPECT_EQ(context->selection.SystemsTreeSelection, 1);
    EXPECT_EQ(shown, QStringList({"mnuSiteClntConfig", "mnuSiteClntCopy", "mnuSiteClntNew",
                                  "mnuSiteClntDelete", "mnuSiteClntSortAscending",
                                  "mnuSiteClntSortDescending"}));
    ASSERT_EQ(enabled.size(), 6);
    EXPECT_TRUE(enabled[0]) << "Configure applies to the one system now selected";
    EXPECT_EQ(commands, std::vector<SiteCommand>{SiteCommand::ClntConfig});

    // A right click below the last row offers nothing.
    commands.clear();
    bool popped = false;
    QTimer::singleShot(0, [&] {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            popped = true;
            popup->close();
        }
    });
    // At a window height of 500, three pixels above the viewport's bottom lies below the only two
    // unassigned rows. The assert confirms that no row is there before the event is sent.
    const QPoint empty(5, systems->viewport()->height() - 3);
    ASSERT_EQ(systems->itemAt(empty), nullptr);
    QContextMenuEvent below(QContextMenuEvent::Mouse, empty,
                            systems->viewport()->mapToGlobal(empty));
    QApplication::sendEvent(systems->viewport(), &below);
    // Lets the queued timer run even though no popup loop was entered, so popped staying false
    // shows that no menu appeared.
    QApplication::processEvents();
    EXPECT_FALSE(popped);
    EXPECT_TRUE(commands.empty());
}

TEST_F(SiteDesktopTest, SaveExitAndHelpIndexCarryTheDesktopsStandardKeys) {
    auto window = open(*context);
    // Each entry holds the action name, the platform's standard key, and the sequence expected
    // where the platform binds none.
    const std::tuple<const char*, QKeySequence::StandardKey, QKeySequence> keys[] = {
        {"mnuSiteSave", QKeySequence::Save, QKeySequence(Qt::CTRL | Qt::Key_S)},
        {"mnuSiteExit", QKeySequence::Quit, QKeySequence(Qt::CTRL | Qt::Key_Q)},
        {"mnuSiteHIndex", QKeySequence::HelpContents, QKeySequence(Qt::Key_F1)}};
    for (const auto& [name, key, fallback] : keys) {
        // The platform's keys; where it has none (Quit, on some), the common one.
        const QList<QKeySequence> platform = QKeySequence::keyBindings(key);
        EXPECT_EQ(child<QAction>(window.get(), name)->shortcuts(),
                  platform.isEmpty() ? QList<QKeySequence>{fallback} : platform)
            << name;
    }
    // The captions stay as they were.
    EXPECT_EQ(child<QAction>(window.get(), "mnuSiteSave")->text(), QStringLiteral("&Save"));
}

TEST_F(SiteDesktopTest, GeometryAndSplitterPositionsComeBackInTheNextWindow) {
    QList<int> sizes;
    QSize size;
    {
        auto window = open(*context);
        window->show();
        window->resize(780, 470);
        QApplication::processEvents();
        auto* splitter = child<QSplitter>(window.get(), "splSite");
        ASSERT_NE(splitter, nullptr);
        ASSERT_EQ(splitter->count(), 3);
        const int total = splitter->sizes()[0] + splitter->sizes()[1] + splitter->sizes()[2];
        // Sets the panes to a sixth, a half and the rest of their total: a total of 600 gives 100,
        // 300 and 200. Reading the sizes back afterwards records what the splitter actually
        // applied.
        splitter->setSizes({total / 6, total / 2, total - total / 6 - total / 2});
        QApplication::processEvents();
        sizes = splitter->sizes();
        size = window->size();
        // 780 by 470 is above the 720 by 420 minimum, so the requested size is kept and can be
        // compared in the next window.
        EXPECT_EQ(size, QSize(780, 470));
        window->hide(); // what closing the window does
    }
    // The first window is destroyed by now. Its settings file must lie under the fixture's root
    // and must exist.
    const QString file = SiteDesktop::settingsFileIn(context->configFolder);
    EXPECT_TRUE(file.startsWith(root.path())) << file.toStdString();
    ASSERT_TRUE(QFile::exists(file));

    // A second context over the same configuration opens a window that must come back at the
    // recorded size and splits.
    auto next = newContext();
    auto window = open(*next);
    window->show();
    QApplication::processEvents();
    EXPECT_EQ(window->size(), size);
    EXPECT_EQ(child<QSplitter>(window.get(), "splSite")->sizes(), sizes);
    // A first window of the default layout would have split differently.
    QTemporaryDir fresh;
    // An empty temporary folder holds no settings file, so this window takes the default split.
    // That split must differ from the one set above, or the restore check would prove nothing.
    next->configFolder = fresh.path();
    auto first = open(*next);
    first->show();
    QApplication::processEvents();
    EXPECT_NE(child<QSplitter>(first.get(), "splSite")->sizes(), sizes);
}

TEST_F(SiteDesktopTest, WithoutAConfigFolderNothingIsWritten) {
    // With no config folder, settingsFileIn yields no path. Showing and hiding the window must add
    // no file to the root's config folder or to the working directory.
    context->configFolder.clear();
    auto window = open(*context);
    window->show();
    QApplication::processEvents();
    window->hide();
    EXPECT_TRUE(SiteDesktop::settingsFileIn(QString()).isEmpty());
    EXPECT_TRUE(QDir(root.filePath(QStringLiteral("config")))
                    .entryList(QDir::Files | QDir::NoDotAndDotDot)
                    .isEmpty());
    EXPECT_TRUE(QDir::current().entryList({QStringLiteral("sitewindow.ini")}).isEmpty());
}

// A request for 200 by 120 must be raised to at least 720 by 420.
TEST_F(SiteDesktopTest, TheWindowCannotBeMadeSmallerThanItsMinimum) {
    auto window = open(*context);
    window->show();
    window->resize(200, 120);
    QApplication::processEvents();
    EXPECT_GE(window->width(), 720);
    EXPECT_GE(window->height(), 420);
    // The panes cannot be collapsed away either.
    EXPECT_FALSE(child<QSplitter>(window.get(), "splSite")->childrenCollapsible());
}

TEST_F(SiteDesktopTest, ARowCutOffInItsColumnShowsItsWholeLabelAsTooltip) {
    auto window = open(*context);
    window->resize(900, 500);
    window->show();
    auto* splitter = child<QSplitter>(window.get(), "splSite");
    const int total = splitter->sizes()[0] + splitter->sizes()[1] + splitter->sizes()[2];
    // The systems tree sits in the first pane. At 150 pixels the long name is cut off but PC-1 is
    // not.
    splitter->setSizes({150, total - 300, 150});
    QApplication::processEvents();
    TreeProbe systems = siteTree(window.get(), "treSiteClient");
    TreeRow shortRow = systems->topLevelItem(0);
    TreeRow longRow = systems->topLevelItem(1);
    ASSERT_EQ(longRow->text(0), kLongName);
    SiteDesktop* extra = desktop(window.get());

    EXPECT_EQ(extra->cutOffText(systems, longRow), kLongName);
    EXPECT_EQ(extra->cutOffText(systems, shortRow), QString());

    // Sends a tooltip help event at the row's centre and returns the text shown, or an empty
    // string if no tooltip appeared. Waiting up to three seconds for the previous tooltip to
    // vanish keeps one row's tooltip from being read as the next one's.
    auto hover = [&](TreeRow row) {
        // A tooltip shown before fades out first.
        QToolTip::hideText();
        EXPECT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 3000));
        const QPoint at = systems->visualItemRect(row).center();
        QHelpEvent help(QEvent::ToolTip, at, systems->viewport()->mapToGlobal(at));
        QApplication::sendEvent(systems->viewport(), &help);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    EXPECT_EQ(hover(shortRow), QString());
    EXPECT_EQ(hover(longRow), kLongName);

    // Widened so the whole label fits: no tooltip.
    splitter->setSizes({total - 300, 150, 150});
    QApplication::processEvents();
    // Guards the premise: the first pane must be wider than the label by more than 80 pixels
    // before the test checks that no tooltip is given.
    ASSERT_GT(splitter->sizes()[0], systems.view()->fontMetrics().horizontalAdvance(kLongName) + 80)
        << "the pane is wide enough for the label";
    EXPECT_EQ(extra->cutOffText(systems, longRow), QString());
    EXPECT_EQ(hover(longRow), QString());
    // Hidden so that no tooltip outlives the test.
    QToolTip::hideText();
}

// Where the help file is found: beside the program, in an installed layout (bin/ beside
// share/kestrane/help), or in the source tree's data/help next to a build folder.
TEST(HelpFileTest, IsFoundBesideTheProgramInAnInstallationOrInTheSourceTree) {
    // The cases fix the search order: bin/help first, then share/kestrane/help, then data/help.
    // When none exists, bin/help is still the path returned.
    const struct {
        const char* what;
        std::vector<const char*> present; // help folders that exist, relative to the root
        const char* expected;             // relative to the root
    } cases[] = {
        {"beside the program", {"bin/help", "share/kestrane/help"}, "bin/help"},
        {"installed", {"share/kestrane/help", "data/help"}, "share/kestrane/help"},
        {"source tree", {"data/help"}, "data/help"},
        {"nowhere", {}, "bin/help"},
    };
    for (const auto& c : cases) {
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        // bin always exists because it stands for the program folder.
        QDir().mkpath(root.filePath(QStringLiteral("bin")));
        for (const char* folder : c.present) {
            QDir().mkpath(root.filePath(QString::fromLatin1(folder)));
            // Each listed folder gets an empty index.html, created just by opening it for writing.
            QFile page(root.filePath(QString::fromLatin1(folder) + "/index.html"));
            ASSERT_TRUE(page.open(QIODevice::WriteOnly));
        }
        // A fresh fixture for each case, so each case sets programFolder on its own context.
        test::ConsoleFixture fixture;
        fixture.context->programFolder = root.filePath(QStringLiteral("bin"));
        // The expected path is built from the root's canonical path, and both sides go through
        // absoluteFilePath. This way a temporary folder reached through a symbolic link still
        // compares equal.
        const QString expected = QDir(root.path()).canonicalPath() + u'/' +
                                 QString::fromLatin1(c.expected) + "/index.html";
        EXPECT_EQ(QFileInfo(fixture.context->helpFile()).absoluteFilePath(),
                  QFileInfo(expected).absoluteFilePath())
            << c.what;
    }
}

} // namespace
} // namespace kes
