/*
 * Attaches desktop conveniences to a site window that is already built, finding its widgets and
 * actions by object name. The constructor sets a custom context menu on each of the three trees
 * and watches their viewports for tooltip events. It then restores the saved geometry and splitter
 * state, and last it watches the window itself so that hiding it saves that state. The row menu
 * holds the window's own menu actions, picked by tree and, in the profile tree, by the depth of
 * the row. A widget or action that cannot be found is skipped, because each lookup result is
 * checked before use.
 */
#include "console/sitedesktop.h"

#include <QAbstractItemDelegate>
#include <QAction>
#include <QContextMenuEvent>
#include <QDir>
#include <QHelpEvent>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QSettings>
#include <QSplitter>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QToolTip>
#include <QTreeView>

#include <tuple>
#include <vector>

namespace kes {

namespace {

// Both keys are stored in the per-user sitewindow.ini; with IniFormat, QSettings keeps the part
// before the slash as the section name.
const QString kGeometryKey = QStringLiteral("SiteWindow/Geometry");
const QString kSplitterKey = QStringLiteral("SiteWindow/Splitter");

// The level of a row: 0 for a top row.
int levelOf(const QModelIndex& row) {
    // Counts valid ancestors: a child of a top row gives 1, and its child gives 2.
    int level = 0;
    for (QModelIndex p = row.parent(); p.isValid(); p = p.parent())
        ++level;
    return level;
}

} // namespace

// The constructor makes the window the QObject parent, so the object is deleted with the window
// and the caller need not keep the pointer.
SiteDesktop* SiteDesktop::attach(QMainWindow* window, const QString& configFolder) {
    return new SiteDesktop(window, configFolder);
}

// An empty folder gives an empty path, which saveState and restoreState both take to mean that
// nothing is kept.
QString SiteDesktop::settingsFileIn(const QString& configFolder) {
    return configFolder.isEmpty() ? QString()
                                  : QDir(configFolder).filePath(QStringLiteral("sitewindow.ini"));
}

SiteDesktop::SiteDesktop(QMainWindow* window, const QString& configFolder)
    : QObject(window), m_window(window), m_settingsFile(settingsFileIn(configFolder)) {
    setObjectName(QStringLiteral("siteDesktop"));
    // The splitter and trees are held in QPointer, so a widget that is not found, or is deleted
    // later, reads as null and is skipped.
    m_splitter = window->findChild<QSplitter*>(QStringLiteral("splSite"));
    m_systems = window->findChild<QTreeView*>(QStringLiteral("treSiteClient"));
    m_profiles = window->findChild<QTreeView*>(QStringLiteral("treSiteProfile"));
    m_search = window->findChild<QTreeView*>(QStringLiteral("treSiteSearch"));

    // The desktop's standard keys for the commands that have no key of their own; where the
    // platform has none for a command (Quit, on some), the key most desktops use.
    const std::tuple<const char*, QKeySequence::StandardKey, QKeySequence> shortcuts[] = {
        {"mnuSiteSave", QKeySequence::Save, QKeySequence(Qt::CTRL | Qt::Key_S)},
        {"mnuSiteExit", QKeySequence::Quit, QKeySequence(Qt::CTRL | Qt::Key_Q)},
        {"mnuSiteHIndex", QKeySequence::HelpContents, QKeySequence(Qt::Key_F1)}};
    // An action that is missing, or already has a key, is left alone. Otherwise it gets every
    // platform binding of the standard key, or the fallback when the platform lists none.
    for (const auto& [name, key, fallback] : shortcuts) {
        QAction* a = action(name);
        if (!a || !a->shortcut().isEmpty()) continue;
        const QList<QKeySequence> keys = QKeySequence::keyBindings(key);
        a->setShortcuts(keys.isEmpty() ? QList<QKeySequence>{fallback} : keys);
    }

    // The trees emit customContextMenuRequested instead of handling context menu events. The
    // viewport, not the tree, receives the ToolTip events that eventFilter handles.
    for (QTreeView* tree : {m_systems.data(), m_profiles.data(), m_search.data()}) {
        if (!tree) continue;
        tree->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(tree, &QWidget::customContextMenuRequested, this,
                [this, tree](const QPoint& position) { showRowMenu(tree, position); });
        tree->viewport()->installEventFilter(this);
    }

    restoreState();
    // Installed last, so the window's Hide events reach eventFilter, which saves the state then.
    window->installEventFilter(this);
}

QAction* SiteDesktop::action(const char* name) const {
    return m_window->findChild<QAction*>(QString::fromLatin1(name));
}

QList<QAction*> SiteDesktop::rowActions(const QTreeView* tree, const QModelIndex& row) const {
    if (!tree || !row.isValid()) return {};
    // A fixed list of names per tree, and per row depth in the profile tree; nullptr entries
    // become separators. A named action that is missing or hidden is dropped, but separators are
    // kept as they are.
    std::vector<const char*> names;
    if (tree == m_systems) {
        names = {"mnuSiteClntConfig",        "mnuSiteClntCopy", "mnuSiteClntNew",
                 "mnuSiteClntDelete",        nullptr,           "mnuSiteClntSortAscending",
                 "mnuSiteClntSortDescending"};
    } else if (tree == m_search) {
        names = {"mnuSiteClntConfig", "mnuSiteClntCopy", "mnuSiteClntMismatch",
                 "mnuSiteClntDelete"};
    } else if (tree == m_profiles) {
        // Top rows are categories and their children are profiles. Any depth of 2 or more, such as
        // a system under a profile, takes the default case and gets the system commands.
        switch (levelOf(row)) {
        case 0: // a category
            names = {"mnuSiteProfNew", nullptr, "mnuSiteProfSortAscending",
                     "mnuSiteProfSortDescending"};
            break;
        case 1: // a profile
            names = {"mnuSiteProfConfig",        "mnuSiteProfCopy", "mnuSiteProfNew",
                     "mnuSiteProfDelete",        nullptr,           "mnuSiteProfSortAscending",
                     "mnuSiteProfSortDescending"};
            break;
        default: // a system assigned to a profile
            names = {"mnuSiteClntConfig", "mnuSiteClntCopy", "mnuSiteClntMismatch",
                     "mnuSiteClntDelete"};
            break;
        }
    }
    QList<QAction*> actions;
    for (const char* name : names) {
        if (!name) {
            actions << nullptr;
            continue;
        }
        QAction* a = action(name);
        if (a && a->isVisible()) actions << a;
    }
    return actions;
}

void SiteDesktop::showRowMenu(QTreeView* tree, const QPoint& position) {
    const QModelIndex row = tree->indexAt(position);
    // A click on empty space gives an invalid index and opens no menu.
    if (!row.isValid()) return;
    // A right click on a row outside the selection makes it the selection (the window then
    // recomputes which commands apply); inside the selection it keeps the selection.
    if (!tree->selectionModel()->isSelected(row)) tree->setCurrentIndex(row);
    tree->setFocus(Qt::PopupFocusReason);
    const QList<QAction*> actions = rowActions(tree, row);
    // When there are no commands at all, no menu opens.
    if (actions.isEmpty()) return;
    // exec blocks until the menu closes. The actions belong to the window and are only added to
    // this stack menu, so they remain after it is destroyed.
    QMenu menu(m_window);
    menu.setObjectName(QStringLiteral("mnuSiteRow"));
    for (QAction* a : actions) {
        if (a)
            menu.addAction(a);
        else
            menu.addSeparator();
    }
    // For a scroll area, customContextMenuRequested gives the position in viewport coordinates, so
    // it is mapped from the viewport.
    menu.exec(tree->viewport()->mapToGlobal(position));
}

QString SiteDesktop::cutOffText(QTreeView* tree, const QModelIndex& row) const {
    if (!tree || !row.isValid()) return {};
    // Only a row that is laid out is measured: a row under a collapsed parent has an empty rect,
    // and a row whose centre is not under the viewport fails the indexAt check.
    const QRect rect = tree->visualRect(row);
    if (rect.isEmpty()) return {};
    const QModelIndex index = tree->indexAt(rect.center());
    if (!index.isValid() || index != row) return {};

    // What the row's label needs, measured as the view's delegate draws it.
    QStyleOptionViewItem option;
    // The option is filled as the view fills it for painting, so the delegate's size hint matches
    // what it draws. When the tree sets no icon size, the style's small icon size is used.
    option.initFrom(tree->viewport());
    option.widget = tree;
    option.font = tree->font();
    option.fontMetrics = tree->fontMetrics();
    const int icon = tree->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, tree);
    option.decorationSize = tree->iconSize().isValid() ? tree->iconSize() : QSize(icon, icon);
    option.rect = rect;
    option.textElideMode = tree->textElideMode();
    const int needed = tree->itemDelegate()->sizeHint(option, index).width();
    // The part of the row's cell that can be seen.
    const int shown = rect.intersected(tree->viewport()->rect()).width();
    return needed > shown ? row.data(Qt::DisplayRole).toString() : QString();
}

// Maps a watched viewport back to its tree, because the filter is installed on the viewports and
// not on the trees.
QTreeView* SiteDesktop::treeOfViewport(QObject* viewport) const {
    for (QTreeView* tree : {m_systems.data(), m_profiles.data(), m_search.data()})
        if (tree && tree->viewport() == viewport) return tree;
    return nullptr;
}

bool SiteDesktop::eventFilter(QObject* watched, QEvent* event) {
    // Window events are only observed: Hide saves the state, and every window event goes on as
    // usual.
    if (watched == m_window) {
        if (event->type() == QEvent::Hide) saveState();
        return false;
    }
    if (event->type() == QEvent::ToolTip) {
        if (QTreeView* tree = treeOfViewport(watched)) {
            auto* help = static_cast<QHelpEvent*>(event);
            // help->pos() is in viewport coordinates, the same as indexAt expects.
            const QModelIndex row = tree->indexAt(help->pos());
            // A row with a tooltip of its own keeps it.
            if (row.isValid() && row.data(Qt::ToolTipRole).isValid()) return false;
            const QString text = cutOffText(tree, row);
            // With no cut-off text, any tooltip still on screen is hidden. Returning true keeps
            // the view from showing a tooltip of its own.
            if (text.isEmpty()) {
                QToolTip::hideText();
                event->ignore();
            } else {
                // With the row's rect given, the tooltip closes once the pointer leaves that row.
                QToolTip::showText(help->globalPos(), text, tree->viewport(),
                                   tree->visualRect(row));
            }
            return true;
        }
    }
    // Other events on the viewports go to the base filter, which passes them on.
    return QObject::eventFilter(watched, event);
}

void SiteDesktop::saveState() const {
    if (m_settingsFile.isEmpty()) return;
    QSettings settings(m_settingsFile, QSettings::IniFormat);
    // The geometry is saved even when there is no splitter.
    settings.setValue(kGeometryKey, m_window->saveGeometry());
    if (m_splitter) settings.setValue(kSplitterKey, m_splitter->saveState());
    settings.sync();
}

void SiteDesktop::restoreState() {
    if (m_settingsFile.isEmpty()) return;
    const QSettings settings(m_settingsFile, QSettings::IniFormat);
    // Empty stored values, such as on a first run with no file, leave the window and splitter as
    // they were built.
    const QByteArray geometry = settings.value(kGeometryKey).toByteArray();
    if (!geometry.isEmpty()) m_window->restoreGeometry(geometry);
    const QByteArray splitter = settings.value(kSplitterKey).toByteArray();
    if (m_splitter && !splitter.isEmpty()) m_splitter->restoreState(splitter);
}

} // namespace kes
