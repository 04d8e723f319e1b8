#pragma once
// The site window: the unassigned systems, the profiles with their assigned systems and the
// search result side by side, the assign and scan controls between them, and the menus that
// lead to every other panel. Commands whose panels live elsewhere are announced through
// commandRequested; the window itself handles the display modes, the sorts, the start-up
// options, the About panel and the help index.

#include "console/context.h"
#include "console/processingviewer.h"
#include "console/sitetreemodel.h"
#include "console/sitetrees.h"
#include "console/wakeaddresstarget.h"

#include <QColor>
#include <QMainWindow>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

class QAction;
class QMimeData;
class QTreeView;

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
    ClntExportCertificates,
};

class KesSite : public QMainWindow {
    Q_OBJECT
public:
    explicit KesSite(ConsoleContext& context, QWidget* parent = nullptr);
    ~KesSite() override;

    // Loads the profile list and fills the three trees, once (the first time the window is
    // shown does the same).
    void activateFirstTime();
    // Runs once on the first activation, after the profile list is loaded and before the
    // trees are filled (the built-in profiles are made sure of there).
    void setFirstActivation(std::function<void()> hook) { m_firstActivation = std::move(hook); }
    // Refills the three trees from the engine, keeping the selection. False when the engine
    // failed and the program is ending.
    bool refillTrees();
    // Clears treSiteSearch and fills it with the engine's last search result; the number of
    // rows, or nullopt when the engine failed and the program is ending.
    std::optional<int> refillSearchTree();
    // The tree whose selected systems the system commands work on (SelectionSource): the tree
    // last worked in, when it has systems selected there (assigned systems in the profile
    // tree); null when none.
    QTreeView* systemSelectionTree() const;
    // Checks the display menu item of the mode, stores it and refills the trees.
    void setDisplayMode(LabelMode mode);
    LabelMode displayMode() const;
    void sortSystems(bool ascending);
    void sortProfiles(bool ascending);
    // Recomputes the three selection states and the enabled state of menus and buttons.
    void updateSelection();
    // Whether a scan is running (the Start button reads "&Stop").
    bool scanning() const;

    // Commands whose panels exist. The menu items of the other commands stay disabled
    // whatever is selected, and neither a key nor a double-click runs them; building a panel
    // turns its command on here (and handles commandRequested for it).
    void setCommandBuilt(SiteCommand command, bool built);
    bool commandBuilt(SiteCommand command) const;

    // The processing status viewer (not owned; may be left unset, then nothing is shown).
    void setProcessingViewer(ProcessingViewer* viewer) { m_viewer = viewer; }
    // The wake tool (not owned; may be left unset): new systems of a scan go to it while open.
    void setWakeTool(WakeAddressTarget* tool) { m_wakeTool = tool; }

    // Assign: the selected systems of treSiteClient to the profile selected in treSiteProfile.
    void assignSelected();
    // The same for a drop of the selected systems onto a row of treSiteProfile.
    void dropSelectedOn(const QModelIndex& target);
    // Whether the profile tree takes a drag: only rows dragged out of treSiteClient (the drop
    // then assigns that tree's selection); a drag from anywhere else, another program's
    // included (no source widget), is refused.
    bool acceptsDrop(const QObject* source, const QMimeData* data) const;
    // Deassign: the selected assigned systems back to treSiteClient.
    void deassignSelected();
    // Show Mismatch for the selected assigned systems (or search results).
    void showMismatch();
    // The Start/Stop button.
    void startOrStopScan();
    // One tick of the site timer.
    void scanTick();
    // The Process button.
    void process();
    // Asks the engine for the next status entry; true when nothing is pending.
    bool DisplayProcessingStatus();
    const StatusEntry& lastStatus() const { return m_lastStatus; }
    // The end of processing, called by the status viewer.
    void processingFinished();
    // Save databases (mnuSiteSave).
    void save();
    // Exit and close request: true when the program ends, false when the console stays.
    bool requestExit();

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
    // Replaces a tree's rows keeping the selection. The systems in warned show in the warning
    // colour; without it the profile tree keeps the marks it has.
    void populate(QTreeView* tree, std::vector<SiteRow> rows,
                  const std::unordered_set<std::int32_t>* warned = nullptr);
    std::set<RowId> selectedRows(QTreeView* tree) const;
    void onDoubleClick(QTreeView* tree, const QModelIndex& index);
    void noteActiveTree(QTreeView* tree);

    enum class AssignBy { Button, Drop };
    void assignSystems(const std::vector<std::int32_t>& systems, std::int32_t profileKey,
                       AssignBy by);
    // Assign and drop onto the image-creation profile: each donor goes through the image
    // naming panel and the System Assignment wizard.
    void assignDonors(const std::vector<std::int32_t>& systems, std::int32_t profileKey, bool drop);
    std::optional<std::int32_t> targetProfile(const QModelIndex& row) const;
    // A ready row of treSiteClient for a system as the engine has it now.
    SiteRow newSystemRow(std::int32_t systemKey, int level);
    // Moves a system's row from treSiteClient under its profile's row (a new row when the
    // system has none there); the row's index there, or an invalid one when the profile is
    // not listed.
    QModelIndex moveRowToProfile(std::int32_t systemKey, std::int32_t profileKey, bool warned);
    // The check itself: whether the system suits the profile (warning as the mode says);
    // nullopt when the program is ending.
    std::optional<bool> compatibility(std::int32_t systemKey, std::int32_t profileKey,
                                      const QString& label, int mode);
    // Cancel of the disposal warning or of the System Assignment wizard: the system back on
    // the profile it had before the move (none for a system of the unassigned tree) and
    // stored as it was read before the move. False when the program is ending.
    bool restoreSystem(std::int32_t systemKey, const SystemRecord& before, bool drop);
    // Stores the donor's clone image name as its system parameter 0. False when the program is
    // ending.
    bool storeImageName(std::int32_t systemKey, const QString& image, int location);
    // The order of the systems under a profile row: the last profile sort, unless the profile
    // keeps its systems' order.
    std::optional<bool> systemOrderUnder(const QModelIndex& profileRow) const;
    bool stopScan(int code);
    void showScanPicture(bool shown);
    QString scanErrorText() const;
    // The engine's text for a processing run that cannot start.
    QString processingErrorText() const;

    ConsoleContext& m_context;
    std::unique_ptr<Ui::KesSite> ui;
    QTimer* m_timer = nullptr; // tmrSite
    ProcessingViewer* m_viewer = nullptr;
    WakeAddressTarget* m_wakeTool = nullptr;
    StatusEntry m_lastStatus;
    int m_picture = 0;
    bool m_draining = false;
    QTreeView* m_activeTree = nullptr;
    SiteTreeModel* m_clients = nullptr;  // treSiteClient
    SiteTreeModel* m_profiles = nullptr; // treSiteProfile
    SiteTreeModel* m_search = nullptr;   // treSiteSearch
    bool m_activated = false;
    bool m_quiet = false; // selection changes made by the window itself are not the user's
    std::function<void()> m_firstActivation;
    std::set<SiteCommand> m_builtCommands;
    bool m_donorAssigning = false; // a donor assignment is open
    // The last sort of each tree (true ascending); none while the rows are in the engine's order.
    std::optional<bool> m_clientOrder, m_profileOrder;
};

} // namespace kes
