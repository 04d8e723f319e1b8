#pragma once
// The site window: the unassigned systems, the profiles with their assigned systems and the
// search result side by side, the assign and scan controls between them, and the menus that
// lead to every other panel. Commands whose panels live elsewhere are announced through
// commandRequested; the window itself handles the display modes, the sorts, the start-up
// options, the About panel and the help index.

#include "console/context.h"
#include "console/sitetrees.h"

#include <QMainWindow>
#include <QTimer>

#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

class QAction;
class QTreeWidget;
class QTreeWidgetItem;

namespace Ui {
class KesSite;
}

namespace kes {

enum class SiteCommand {
    Save,
    ExportClients,
    ExportProfiles,
    ImportClients,
    Exit,
    ClntConfig,
    ClntCopy,
    ClntNew,
    ClntMismatch,
    ClntDelete,
    ProfConfig,
    ProfCopy,
    ProfNew,
    ProfDelete,
    Defaults,
    ToolsSearch,
    PQIDImport,
    ToolsECFlash,
    PQIDWebSite,
    PQIDVisit,
    ToolsSourceFileManage,
    ToolsRaidSetupFile,
    ToolsBIOSAltDiskette,
    ToolsBIOS,
    ToolsPetrolPump,
    ClientAssign,
    ClientDeassign,
    Start,
    Process,
};

// Item data roles of the tree rows.
inline constexpr int kRowKeyRole = Qt::UserRole;
inline constexpr int kRowLevelRole = Qt::UserRole + 1;

class KesSite : public QMainWindow {
    Q_OBJECT
public:
    explicit KesSite(ConsoleContext& context, QWidget* parent = nullptr);
    ~KesSite() override;

    // Loads the profile list and fills the three trees, once (the first time the window is
    // shown does the same).
    void activateFirstTime();
    // Refills the three trees from the engine, keeping the selection. False when the engine
    // failed and the program is ending.
    bool refillTrees();
    // Checks the display menu item of the mode, stores it and refills the trees.
    void setDisplayMode(LabelMode mode);
    LabelMode displayMode() const;
    void sortSystems(bool ascending);
    void sortProfiles(bool ascending);
    // Recomputes the three selection states and the enabled state of menus and buttons.
    void updateSelection();
    // Whether a scan is running (the Start button reads "&Stop").
    bool scanning() const;

signals:
    void commandRequested(kes::SiteCommand command);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    using RowId = std::pair<int, std::int32_t>; // level, key

    void wireCommands();
    void applyCaptions();
    void runCommand(SiteCommand command);
    void showAbout();
    void populate(QTreeWidget* tree, const std::vector<SiteRow>& rows);
    std::set<RowId> selectedRows(QTreeWidget* tree) const;
    void onDoubleClick(QTreeWidget* tree, QTreeWidgetItem* item);
    void noteActiveTree(QTreeWidget* tree);

    ConsoleContext& m_context;
    std::unique_ptr<Ui::KesSite> ui;
    QTimer* m_timer = nullptr; // tmrSite
    QTreeWidget* m_activeTree = nullptr;
    bool m_activated = false;
    std::vector<SiteRow> m_clientRows, m_profileRows, m_searchRows;
};

} // namespace kes
