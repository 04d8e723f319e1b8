#pragma once
// What the site window adds for a desktop user, attached to the window's widgets by their
// object names: a context menu on tree rows holding the commands of the System and Profile
// menus that apply to the row (the menu items themselves, so they are enabled exactly as in
// the menus), the desktop's standard shortcuts for Save, Exit and Help Index, the window's
// geometry and the positions of its splitter kept per user, and the whole label as a tooltip
// on a row whose text is cut off in its column.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class QAction;
class QMainWindow;
class QPoint;
class QSplitter;
class QModelIndex;
class QTreeView;

namespace kes {

class SiteDesktop : public QObject {
    Q_OBJECT
public:
    // Attaches to the site window, which owns the result. The window state is kept in
    // settingsFileIn(configFolder); an empty configFolder keeps nothing.
    static SiteDesktop* attach(QMainWindow* window, const QString& configFolder);

    // The per-user file the window state is kept in.
    static QString settingsFileIn(const QString& configFolder);

    // The commands the context menu of a row offers, in menu order; nullptr stands for a
    // separator. Empty for a tree that is not one of the window's three.
    QList<QAction*> rowActions(const QTreeView* tree, const QModelIndex& row) const;
    // The row's whole label when it is cut off in its column (as laid out now), else empty.
    QString cutOffText(QTreeView* tree, const QModelIndex& row) const;
    // Stores the window's geometry and the splitter positions (done by itself whenever the
    // window is hidden, which closing it does).
    void saveState() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    SiteDesktop(QMainWindow* window, const QString& configFolder);
    void restoreState();
    void showRowMenu(QTreeView* tree, const QPoint& position);
    QAction* action(const char* name) const;
    QTreeView* treeOfViewport(QObject* viewport) const;

    QMainWindow* m_window;
    QString m_settingsFile;
    QPointer<QSplitter> m_splitter;
    QPointer<QTreeView> m_systems, m_profiles, m_search;
};

} // namespace kes
