/*
 * Drives the site window: three trees, of unassigned systems, of profiles with their assigned
 * systems, and of search results, filled from the engine. Commands are enabled by what is
 * selected, systems are assigned to and deassigned from profiles, a network scan adds new systems,
 * and processing, saving and exit are started from here. Each tree is a SiteTreeModel refilled
 * through populate, which keeps the selection by level and key. updateSelection recomputes the
 * shared SelectionStates in the context and every command's enabled state after each change.
 * Engine changes come first and rows move afterwards, and any engine failure ends the console
 * through severeTermination.
 */
#include "console/kessite.h"

#include "ui_kessite.h"

#include "console/assignment.h"
#include "console/busycursor.h"
#include "console/kesabout.h"
#include "console/saving.h"
#include "console/serverlist.h"
#include "console/sitedesktop.h"
#include "console/startup.h"
#include "console/termination.h"
#include "engine/tables.h"
#include "platform/ini.h"

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QHash>
#include <QItemSelection>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QScopeGuard>
#include <QScopedValueRollback>
#include <QScreen>
#include <QScrollBar>
#include <QSet>
#include <QStyle>
#include <QTreeView>

#include <unordered_map>
#include <unordered_set>

namespace kes {

namespace {

// Selects the rows under parent whose level and key are kept, in runs of neighbours.
void selectKept(const SiteTreeModel* model, const QModelIndex& parent,
                const std::set<std::pair<int, std::int32_t>>& keep, QItemSelection& selection) {
    // run holds the first row of the current stretch of chosen neighbours, or -1 when none is
    // open. With rows 2, 3 and 4 chosen and row 5 not, reaching row 5 selects the range 2 to 4 in
    // one go.
    int run = -1;
    const int count = model->rowCount(parent);
    for (int i = 0; i < count; ++i) {
        const QModelIndex index = model->index(i, 0, parent);
        const int level = model->level(index);
        // Mismatch lines are never reselected, whatever key they carry.
        const bool chosen = level != kMismatchLevel && keep.count({level, model->key(index)}) != 0;
        if (chosen && run < 0) run = i;
        if (!chosen && run >= 0) {
            selection.select(model->index(run, 0, parent), model->index(i - 1, 0, parent));
            run = -1;
        }
        // Children are visited before the loop moves on, so a run of siblings stays open across
        // the recursion; each selected range only spans rows of one parent.
        if (model->hasChildren(index)) selectKept(model, index, keep, selection);
    }
    // A run reaching the last row is closed here, since the loop only closes a run when it meets
    // an unchosen row.
    if (run >= 0)
        selection.select(model->index(run, 0, parent), model->index(count - 1, 0, parent));
}

// Pairs a pointer to a QAction member of the generated form with its command, so one table serves
// both for connecting the menu items and for enabling them.
struct CommandAction {
    QAction* Ui::KesSite::*action;
    SiteCommand command;
};

// The menu items of commands whose panels live elsewhere: announced through commandRequested
// once built (KesSite::setCommandBuilt), disabled until then.
constexpr CommandAction kInertActions[] = {
    {&Ui::KesSite::mnuSiteExportClients, SiteCommand::ExportClients},
    {&Ui::KesSite::mnuSiteExportProfiles, SiteCommand::ExportProfiles},
    {&Ui::KesSite::mnuSiteImportClients, SiteCommand::ImportClients},
    {&Ui::KesSite::mnuSiteClntConfig, SiteCommand::ClntConfig},
    {&Ui::KesSite::mnuSiteClntCopy, SiteCommand::ClntCopy},
    {&Ui::KesSite::mnuSiteClntNew, SiteCommand::ClntNew},
    {&Ui::KesSite::mnuSiteClntDelete, SiteCommand::ClntDelete},
    {&Ui::KesSite::mnuSiteClntExportCertificates, SiteCommand::ClntExportCertificates},
    {&Ui::KesSite::mnuSiteProfConfig, SiteCommand::ProfConfig},
    {&Ui::KesSite::mnuSiteProfCopy, SiteCommand::ProfCopy},
    {&Ui::KesSite::mnuSiteProfNew, SiteCommand::ProfNew},
    {&Ui::KesSite::mnuSiteProfDelete, SiteCommand::ProfDelete},
    {&Ui::KesSite::mnuSiteDefaults, SiteCommand::Defaults},
    {&Ui::KesSite::mnuSiteToolsSearch, SiteCommand::ToolsSearch},
    {&Ui::KesSite::mnuSitePQIDImport, SiteCommand::PQIDImport},
    {&Ui::KesSite::mnuSiteToolsECFlash, SiteCommand::ToolsECFlash},
    {&Ui::KesSite::mnuSitePQIDWebSite, SiteCommand::PQIDWebSite},
    {&Ui::KesSite::mnuSitePQIDVisit, SiteCommand::PQIDVisit},
    {&Ui::KesSite::mnuSiteToolsSourceFileManage, SiteCommand::ToolsSourceFileManage},
    {&Ui::KesSite::mnuSiteToolsRaidSetupFile, SiteCommand::ToolsRaidSetupFile},
    {&Ui::KesSite::mnuSiteToolsBIOSAltDiskette, SiteCommand::ToolsBIOSAltDiskette},
    {&Ui::KesSite::mnuSiteToolsBIOS, SiteCommand::ToolsBIOS},
    {&Ui::KesSite::mnuSiteToolsPetrolPump, SiteCommand::ToolsPetrolPump},
};

} // namespace

KesSite::KesSite(ConsoleContext& context, QWidget* parent)
    : QMainWindow(parent), m_context(context), ui(new Ui::KesSite) {
    ui->setupUi(this);
    // The client tree is the drag source and the profile tree the drop target; the search tree
    // takes part in neither.
    m_clients = new SiteTreeModel(SiteTreeModel::Role::DragSource, this);
    m_profiles = new SiteTreeModel(SiteTreeModel::Role::DropTarget, this);
    m_search = new SiteTreeModel(SiteTreeModel::Role::Plain, this);
    ui->treSiteClient->setModel(m_clients);
    ui->treSiteProfile->setModel(m_profiles);
    ui->treSiteSearch->setModel(m_search);
    m_timer = new QTimer(this);
    m_timer->setObjectName(QStringLiteral("tmrSite"));
    // Each timeout runs scanTick; found systems are drained on every fourth tick (kScanPictures).
    m_timer->setInterval(139);
    applyCaptions();
    wireCommands();
    // Focus and key events of all three trees go through eventFilter.
    for (QTreeView* tree : {ui->treSiteClient, ui->treSiteProfile, ui->treSiteSearch})
        tree->installEventFilter(this);
    // Drops land on the viewport rather than the tree itself, so the viewport accepts them and is
    // filtered as well.
    ui->treSiteProfile->viewport()->setAcceptDrops(true);
    ui->treSiteProfile->viewport()->installEventFilter(this);
    connect(m_timer, &QTimer::timeout, this, &KesSite::scanTick);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(),
                                        screen->availableGeometry()));
    // Attached only after the geometry is set from the primary screen.
    SiteDesktop::attach(this, m_context.configFolder);
    // Works out the first command states from the trees before they are filled.
    updateSelection();
}

KesSite::~KesSite() = default;

void KesSite::applyCaptions() {
    // The exclusive group makes the six label modes behave as radio items.
    auto* group = new QActionGroup(this);
    group->setExclusive(true);
    for (QAction* a : {ui->mnuSiteName, ui->mnuSiteAddress, ui->mnuSiteSerialNumber,
                       ui->mnuSiteContact, ui->mnuSiteLocation, ui->mnuSiteComment})
        group->addAction(a);
    // An empty override leaves the form's own caption.
    const CaptionOverrides& captions = m_context.captions;
    if (!captions.contact.isEmpty()) ui->mnuSiteContact->setText(captions.contact);
    if (!captions.location.isEmpty()) ui->mnuSiteLocation->setText(captions.location);
    if (!captions.comments.isEmpty()) ui->mnuSiteComment->setText(captions.comments);

    const LabelMode mode = labelModeFromSetting(m_context.settings.SiteLabelMode());
    // The group's actions keep the order they were added in, which must match LabelMode's values
    // for this index to check the right item; setDisplayMode relies on the same order.
    group->actions().at(int(mode))->setChecked(true);

    ui->mnuSiteShowAboutAtStartup->setChecked(m_context.settings.ShowAboutAtStartup() != 0);
    // Hidden, yet kept in step with the setting, because showAbout writes to it.
    ui->mnuSiteShowAboutAtStartup->setVisible(false);
    ui->mnuSiteShowServerAtStartup->setChecked(m_context.showServerList);
    ui->mnuSiteToolsBIOS->setVisible(false);
}

void KesSite::wireCommands() {
    for (const CommandAction& entry : kInertActions) {
        const SiteCommand command = entry.command;
        // ui.get()->*entry.action reads the QAction pointer held in that member of the form.
        connect(ui.get()->*entry.action, &QAction::triggered, this,
                [this, command] { runCommand(command); });
    }
    connect(ui->mnuSiteExit, &QAction::triggered, this, [this] { runCommand(SiteCommand::Exit); });

    const std::pair<QAction*, LabelMode> modes[] = {
        {ui->mnuSiteName, LabelMode::Name},
        {ui->mnuSiteAddress, LabelMode::Address},
        {ui->mnuSiteSerialNumber, LabelMode::SerialNumber},
        {ui->mnuSiteContact, LabelMode::Contact},
        {ui->mnuSiteLocation, LabelMode::Location},
        {ui->mnuSiteComment, LabelMode::Comments}};
    for (const auto& [action, mode] : modes) {
        // Copied into a plain variable for the lambda, since a structured binding cannot be
        // captured before C++20.
        const LabelMode m = mode;
        connect(action, &QAction::triggered, this, [this, m] { setDisplayMode(m); });
    }

    connect(ui->mnuSiteClntSortAscending, &QAction::triggered, this, [this] { sortSystems(true); });
    connect(ui->mnuSiteClntSortDescending, &QAction::triggered, this,
            [this] { sortSystems(false); });
    connect(ui->mnuSiteProfSortAscending, &QAction::triggered, this,
            [this] { sortProfiles(true); });
    connect(ui->mnuSiteProfSortDescending, &QAction::triggered, this,
            [this] { sortProfiles(false); });

    // The setting is written at once on each toggle, not when the console saves.
    connect(ui->mnuSiteShowAboutAtStartup, &QAction::toggled, this,
            [this](bool on) { m_context.settings.setShowAboutAtStartup(on ? 1 : 0); });
    connect(ui->mnuSiteShowServerAtStartup, &QAction::toggled, this,
            [this](bool on) { m_context.showServerList = on; });
    connect(ui->mnuSiteAbout, &QAction::triggered, this, &KesSite::showAbout);
    connect(ui->mnuSiteHIndex, &QAction::triggered, this,
            [this] { m_context.services.browser.showHelp(m_context.helpFile(), QString()); });

    connect(ui->mnuSiteSave, &QAction::triggered, this, &KesSite::save);
    connect(ui->mnuSiteClntMismatch, &QAction::triggered, this, &KesSite::showMismatch);
    connect(ui->cmdSiteClientAssign, &QPushButton::clicked, this, &KesSite::assignSelected);
    connect(ui->cmdSiteClientDeassign, &QPushButton::clicked, this, &KesSite::deassignSelected);
    connect(ui->cmdSiteStart, &QPushButton::clicked, this, &KesSite::startOrStopScan);
    connect(ui->cmdSiteProcess, &QPushButton::clicked, this, &KesSite::process);

    for (QTreeView* tree : {ui->treSiteClient, ui->treSiteProfile, ui->treSiteSearch}) {
        // m_quiet is raised while rows are reset, sorted or moved, so each change does not run
        // updateSelection again; those callers run it once themselves afterwards.
        connect(tree->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this, tree] {
            if (m_quiet) return;
            noteActiveTree(tree);
            updateSelection();
        });
        connect(tree, &QTreeView::doubleClicked, this,
                [this, tree](const QModelIndex& index) { onDoubleClick(tree, index); });
    }
}

void KesSite::runCommand(SiteCommand command) {
    // Exit closes the window, so it goes through closeEvent and the exit question.
    if (command == SiteCommand::Exit) {
        close();
        return;
    }
    // Every other command is only announced through commandRequested, and only once its panel is
    // built.
    if (!commandBuilt(command)) return; // its panel does not exist yet
    emit commandRequested(command);
}

void KesSite::showAbout() {
    KesAbout about(KesAbout::Mode::Panel, this);
    // The check box starts from the stored setting, and its final state is written back both to
    // the hidden menu item and to the setting.
    about.setShowNextTime(m_context.settings.ShowAboutAtStartup() != 0);
    about.exec();
    ui->mnuSiteShowAboutAtStartup->setChecked(about.showNextTime());
    m_context.settings.setShowAboutAtStartup(about.showNextTime() ? 1 : 0);
}

void KesSite::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // activateFirstTime does its work only on the first show.
    activateFirstTime();
}

void KesSite::closeEvent(QCloseEvent* event) {
    // Once the console has ended, closing always goes ahead; otherwise requestExit decides, and
    // false keeps the window open.
    if (m_context.ended || requestExit())
        event->accept();
    else
        event->ignore();
}

bool KesSite::eventFilter(QObject* watched, QEvent* event) {
    // Drag enter, move and drop on the profile viewport are handled entirely here and never reach
    // the tree.
    if (watched == ui->treSiteProfile->viewport()) {
        const QEvent::Type type = event->type();
        if (type == QEvent::DragEnter || type == QEvent::DragMove || type == QEvent::Drop) {
            auto* drop = static_cast<QDropEvent*>(event);
            if (!acceptsDrop(drop->source(), drop->mimeData())) {
                event->ignore();
                return true;
            }
            // A copy, not a move, so the client tree does not remove the dragged rows itself;
            // assignSystems moves them once the engine has.
            drop->setDropAction(Qt::CopyAction);
            drop->accept();
            if (type == QEvent::Drop)
                dropSelectedOn(ui->treSiteProfile->indexAt(drop->position().toPoint()));
            return true;
        }
    }
    // Events of other watched objects, including the viewport's other events, leave tree null and
    // pass straight to the base class.
    auto* tree = qobject_cast<QTreeView*>(watched);
    if (tree != ui->treSiteClient && tree != ui->treSiteProfile && tree != ui->treSiteSearch)
        tree = nullptr;
    // Focus alone makes a tree the active one, so the menu commands follow the tree last entered
    // even without a click.
    if (tree && event->type() == QEvent::FocusIn) {
        noteActiveTree(tree);
        updateSelection();
    }
    // Enter on a row does what a double-click on it does, in all three trees.
    if (tree && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Only a plain Enter on a current row counts; with Shift, Ctrl or Alt held the key goes on
        // to the tree.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            (key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier)) ==
                Qt::NoModifier &&
            tree->currentIndex().isValid()) {
            onDoubleClick(tree, tree->currentIndex());
            return true;
        }
    }
    if (tree && event->type() == QEvent::KeyPress &&
        (tree == ui->treSiteClient || tree == ui->treSiteSearch)) {
        auto* key = static_cast<QKeyEvent*>(event);
        const auto modifiers =
            key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
        // Plain Delete in the systems or search tree updates the states first, so the enabled
        // check reflects this tree. The key is consumed even when nothing is deleted.
        if (key->key() == Qt::Key_Delete && modifiers == Qt::NoModifier) {
            noteActiveTree(tree);
            updateSelection();
            if (ui->mnuSiteClntDelete->isEnabled() && selectedCount(tree) > 0)
                runCommand(SiteCommand::ClntDelete);
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

bool KesSite::acceptsDrop(const QObject* source, const QMimeData* data) const {
    // Only rows dragged from the client tree in the MIME type Qt's item views use are accepted;
    // drags from the search tree or from other windows are refused.
    return source != nullptr && source == ui->treSiteClient && data &&
           data->hasFormat(QStringLiteral("application/x-qabstractitemmodeldatalist"));
}

void KesSite::setCommandBuilt(SiteCommand command, bool built) {
    if (built)
        m_builtCommands.insert(command);
    else
        m_builtCommands.erase(command);
    // Re-evaluated at once, so the menu item of a command turns on or off as soon as its panel
    // appears or goes.
    updateSelection();
}

bool KesSite::commandBuilt(SiteCommand command) const {
    return m_builtCommands.count(command) != 0;
}

void KesSite::noteActiveTree(QTreeView* tree) {
    m_activeTree = tree;
}

void KesSite::onDoubleClick(QTreeView* tree, const QModelIndex& index) {
    if (!index.isValid()) return;
    noteActiveTree(tree);
    updateSelection();
    const int level = siteModel(tree)->level(index);
    // In the systems and search trees any row configures its system. In the profile tree a profile
    // row (level 1) configures the profile and an assigned system (level 2) the system; other
    // rows, such as mismatch lines, do nothing. Each goes through the menu item's enabled state,
    // so the same rules hold as for the menu.
    if (tree == ui->treSiteClient || tree == ui->treSiteSearch) {
        if (ui->mnuSiteClntConfig->isEnabled()) runCommand(SiteCommand::ClntConfig);
    } else if (level == 1) {
        if (ui->mnuSiteProfConfig->isEnabled()) runCommand(SiteCommand::ProfConfig);
    } else if (level == 2) {
        if (ui->mnuSiteClntConfig->isEnabled()) runCommand(SiteCommand::ClntConfig);
    }
}

void KesSite::activateFirstTime() {
    if (m_activated || m_context.ended) return;
    // Set before the work, so a show during it does not repeat it; if the profile list cannot be
    // loaded, the callback and the fill are skipped for good.
    m_activated = true;
    if (m_firstActivation) {
        if (!loadProfileList(m_context)) return;
        // The first-activation callback, when set, runs once, after the profile list has loaded
        // and before the trees are filled.
        m_firstActivation();
    }
    refillTrees();
}

LabelMode KesSite::displayMode() const {
    return labelModeFromSetting(m_context.settings.SiteLabelMode());
}

std::set<KesSite::RowId> KesSite::selectedRows(QTreeView* tree) const {
    // Rows are identified by level and key, not by index, so the selection can be found again
    // after the model is reset.
    std::set<RowId> ids;
    const SiteTreeModel* model = siteModel(tree);
    for (const QModelIndex& index : selectedRowsOf(tree))
        ids.insert({model->level(index), model->key(index)});
    return ids;
}

void KesSite::populate(QTreeView* tree, std::vector<SiteRow> rows,
                       const std::unordered_set<std::int32_t>* warned) {
    SiteTreeModel* model = siteModel(tree);
    const std::set<RowId> keep = selectedRows(tree);
    std::unordered_set<std::int32_t> kept;
    // Given warned keys replace the profile tree's marks; without them the profile tree keeps its
    // own marks, and the other trees get none.
    if (!warned && tree == ui->treSiteProfile) kept = model->warnedKeys();
    // Quiet while the model resets and reselects, so those signals do not run updateSelection;
    // callers run it once afterwards.
    const QScopedValueRollback quiet(m_quiet, true);
    model->setRows(std::move(rows), warned ? *warned : kept);
    // Every row with rows under it is open.
    expandParents(tree);
    if (!keep.empty()) {
        QItemSelection selection;
        selectKept(model, QModelIndex(), keep, selection);
        // The tree is painted anew after the reset: it need not work out the region of each
        // selected run.
        const bool updates = tree->updatesEnabled();
        tree->setUpdatesEnabled(false);
        tree->selectionModel()->select(selection, QItemSelectionModel::Select);
        tree->setUpdatesEnabled(updates);
    }
}

bool KesSite::refillTrees() {
    // All three trees are read before any is touched, so a failed read ends the console with the
    // trees as they were.
    if (m_context.ended) return false;
    // The profiles may have changed as well as their systems.
    if (!loadProfileList(m_context)) return false;
    Engine& engine = m_context.engine;
    const LabelMode mode = displayMode();
    auto profiles = profileRows(engine, m_context.reporter, mode, m_context.profiles);
    if (!profiles) {
        severeTermination(m_context, Location::ProfileTree, databaseDamagedText());
        return false;
    }
    auto unassigned = systemRows(engine, m_context.reporter, mode, UnassignedSystems, 0);
    if (!unassigned) {
        severeTermination(m_context, Location::UnassignedTree, databaseDamagedText());
        return false;
    }
    auto search = systemRows(engine, m_context.reporter, mode, SearchResults, 0);
    if (!search) {
        severeTermination(m_context, Location::SearchTree, databaseDamagedText());
        return false;
    }
    // Whether a system may be deployed is decided anew: its profile or the system itself may
    // have been changed since the last look, or the site saved with the marks unknown.
    const std::unordered_set<std::int32_t> unsuitable =
        unsuitableSystems(engine, *profiles, m_profiles->warnedKeys());
    // The rows come in the engine's order again.
    m_clientOrder.reset();
    m_profileOrder.reset();
    populate(ui->treSiteProfile, std::move(*profiles), &unsuitable);
    populate(ui->treSiteClient, std::move(*unassigned));
    populate(ui->treSiteSearch, std::move(*search));
    updateSelection();
    return true;
}

std::optional<int> KesSite::refillSearchTree() {
    if (m_context.ended) return std::nullopt;
    // The selection is cleared first so populate has nothing to reselect; the count returned is
    // the number of rows read, and nullopt means the console ended.
    ui->treSiteSearch->selectionModel()->clear();
    {
        const QScopedValueRollback quiet(m_quiet, true);
        m_search->setRows({});
    }
    auto search = systemRows(m_context.engine, m_context.reporter, displayMode(), SearchResults, 0);
    if (!search) {
        updateSelection();
        severeTermination(m_context, Location::SearchTree, databaseDamagedText());
        return std::nullopt;
    }
    const int count = int(search->size());
    populate(ui->treSiteSearch, std::move(*search));
    updateSelection();
    return count;
}

QTreeView* KesSite::systemSelectionTree() const {
    // Gives the tree that system commands act on: the active tree when its selection state is
    // nonzero, or the profile tree when its first selected row is an assigned system; otherwise
    // nullptr.
    const SelectionStates& states = m_context.selection;
    if (m_activeTree == ui->treSiteClient && states.SystemsTreeSelection != 0)
        return ui->treSiteClient;
    if (m_activeTree == ui->treSiteSearch && states.SearchTreeSelection != 0)
        return ui->treSiteSearch;
    if (m_activeTree == ui->treSiteProfile &&
        states.ProfileTreeSelection == ProfileTreeKind::AssignedSystems)
        return ui->treSiteProfile;
    return nullptr;
}

void KesSite::setDisplayMode(LabelMode mode) {
    const QList<QAction*> items = {ui->mnuSiteName,    ui->mnuSiteAddress,  ui->mnuSiteSerialNumber,
                                   ui->mnuSiteContact, ui->mnuSiteLocation, ui->mnuSiteComment};
    // The menu check, the setting and the saved INI structure are updated before the refill,
    // because refillTrees reads the mode back through displayMode.
    items.at(int(mode))->setChecked(true);
    m_context.settings.setSiteLabelMode(std::uint8_t(mode));
    m_context.reporter.report(m_context.engine.SaveINIStructure(m_context.settings));
    // Raised so that the next processing run saves the databases.
    m_context.databasesChanged = true;
    refillTrees();
}

void KesSite::sortSystems(bool ascending) {
    // The rows themselves are reordered; the selected ones stay selected.
    {
        const QScopedValueRollback quiet(m_quiet, true);
        m_clients->sortRows(QModelIndex(), ascending);
    }
    // Remembered so that rows later placed in the client tree, by deassigning or scanning, go in
    // this order.
    m_clientOrder = ascending;
    updateSelection();
}

void KesSite::sortProfiles(bool ascending) {
    // The list is rebuilt and repopulated, which keeps the selection by key and the profile tree's
    // own warning marks. m_profileOrder then orders systems placed under a profile.
    std::vector<SiteRow> rows = m_profiles->rows();
    sortProfileRows(rows, ascending);
    m_profileOrder = ascending;
    populate(ui->treSiteProfile, std::move(rows));
    updateSelection();
}

bool KesSite::scanning() const {
    // The Start button's caption holds the scan state: startOrStopScan sets it to "&Stop" and
    // stopScan back to "&Start".
    return ui->cmdSiteStart->text() != QLatin1String("&Start");
}

void KesSite::updateSelection() {
    SelectionStates& states = m_context.selection;
    states.SystemsTreeSelection = selectionState(selectedCount(ui->treSiteClient));
    states.SearchTreeSelection = selectionState(selectedCount(ui->treSiteSearch));
    // kind is Nothing without a selection; otherwise it is the first selected row's level plus
    // one. assigned counts every selected level-2 row, wherever it sits in the selection.
    int kind = ProfileTreeKind::Nothing;
    int assigned = 0;
    const QModelIndexList chosen = selectedInTreeOrder(ui->treSiteProfile);
    for (const QModelIndex& index : chosen) {
        if (m_profiles->level(index) == 2) ++assigned;
    }
    // The kind of the first selected row in tree order.
    if (!chosen.isEmpty()) kind = m_profiles->level(chosen.first()) + 1;
    states.ProfileTreeSelection = kind;

    // The system commands follow the active tree; the profile tree counts only when its first
    // selected row is an assigned system, and then by all the assigned systems selected.
    int systemSelection = 0;
    if (m_activeTree == ui->treSiteClient)
        systemSelection = states.SystemsTreeSelection;
    else if (m_activeTree == ui->treSiteSearch)
        systemSelection = states.SearchTreeSelection;
    else if (m_activeTree == ui->treSiteProfile && kind == ProfileTreeKind::AssignedSystems)
        systemSelection = selectionState(assigned);
    const SystemCommandState system = systemCommandState(systemSelection);
    const ProfileCommandState profile = profileCommandState(kind, assigned);
    const SiteTree active = m_activeTree == ui->treSiteClient    ? SiteTree::Systems
                            : m_activeTree == ui->treSiteProfile ? SiteTree::Profiles
                            : m_activeTree == ui->treSiteSearch  ? SiteTree::Search
                                                                 : SiteTree::None;
    // Each command's own rule; a command whose panel is not built stays off whatever it says.
    const auto rule = [&](SiteCommand command) {
        switch (command) {
        case SiteCommand::ClntConfig:
            return system.config;
        case SiteCommand::ClntCopy:
            return system.copy;
        case SiteCommand::ClntDelete:
            return system.remove;
        case SiteCommand::ClntExportCertificates:
            return system.config; // one or several systems selected
        case SiteCommand::ClntNew:
            return !scanning();
        case SiteCommand::ProfConfig:
            return profile.config;
        case SiteCommand::ProfCopy:
            return profile.copy;
        case SiteCommand::ProfDelete:
            return profile.remove;
        // A command with no rule here is enabled whenever its panel is built.
        default:
            return true;
        }
    };
    for (const CommandAction& entry : kInertActions)
        (ui.get()->*entry.action)->setEnabled(commandBuilt(entry.command) && rule(entry.command));
    ui->mnuSiteClntMismatch->setEnabled(
        mismatchEnabled(active, kind, assigned, states.SearchTreeSelection));
    ui->cmdSiteClientDeassign->setEnabled(profile.deassign);
    ui->cmdSiteClientAssign->setEnabled(
        assignEnabled(states.SystemsTreeSelection, states.ProfileTreeSelection));
    // Process is only switched on here, never off, and is left as it is while scanning.
    if (!scanning()) ui->cmdSiteProcess->setEnabled(true);
}

// ---- Assigning --------------------------------------------------------------------------

namespace {

const QString kInstallTitle = QStringLiteral("Kestrane - Installation/Maintenance");

QString disposalWarningText() {
    return QStringLiteral("Systems assigned to Secure Data Disposal Profiles will have their "
                          "System Parameter Values erased immediately, and hard disks erased "
                          "when next processed.  System software will be lost and "
                          "unrecoverable.");
}

QString raidNoticeText() {
    return QStringLiteral(
        "For RAID drives, this profile will overwrite the sectors that are configured as data "
        "with the pattern.  It will not overwrite sectors reserved for the RAID configuration "
        "or sectors on hot-spare drives, and it will overwrite sectors reserved for parity with "
        "either zeros or the pattern (depending on whether the number of data drives is even "
        "or odd).\r\n\r\nThe KST 3.2 User's Guide describes how to create a Secure Data "
        "Disposal profile that maximizes the number of sectors that get overwritten on a "
        "system with RAID.\r\n\r\nIf you don't want to use this profile for a system with "
        "RAID, deassign the system before you select 'Process'.");
}

QString donorUnavailableText() {
    return QStringLiteral("Assigning donor systems to Deploy Center is not available in this "
                          "version of Kestrane.");
}

QString donorInProgressText() {
    return QStringLiteral("Donor system assignment already in progress.  Please finish the "
                          "current assignments before proceeding.");
}

// Mode 2 is the donor assignment and names the system; any other mode gives the general text.
QString incompatibleText(int mode, const QString& label) {
    if (mode == 2)
        return QStringLiteral("The system (") + label +
               QStringLiteral(
                   ") may be incompatible with the profile chosen. KST cannot determine "
                   "whether a mismatch actually exits.  If you do not want to allow processing "
                   "of this client to continue, do the following:\r\n\t1.\tClick 'OK'.\r\n\t2."
                   "\tIf necessary, cancel the System Assignment wizard for the invalid "
                   "client.\r\n\t3.\tIf necessary, deassign the invalid client (displayed with "
                   "red text) from the profile\r\n\t\t(before clicking the 'Process' button).");
    return QStringLiteral("Systems have been allocated to Profiles to which they are unsuitable.  "
                          "Processing these Systems might leave them inoperable.");
}

// A picture of the scan: a dish sending out a growing number of waves.
QPixmap scanPicture(int step) {
    // Step 0 draws the dish alone and each further step adds one arc around (10, 20), its radius 6
    // units larger; arc angles are in sixteenths of a degree.
    QPixmap picture(32, 32);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(40, 80, 160), 2));
    painter.drawLine(6, 28, 10, 20);
    painter.drawArc(QRectF(2, 14, 14, 14), 45 * 16, 180 * 16);
    painter.setPen(QPen(QColor(40, 180, 60), 2));
    for (int wave = 0; wave < step; ++wave) {
        const qreal r = 6 + wave * 6;
        painter.drawArc(QRectF(10 - r, 20 - r, 2 * r, 2 * r), 10 * 16, 70 * 16);
    }
    return picture;
}

// Steps of the scan picture, 0 to 3, so at most three waves are drawn.
constexpr int kScanPictures = 4;

} // namespace

std::optional<std::int32_t> KesSite::targetProfile(const QModelIndex& row) const {
    // A profile row names itself and an assigned system names its parent profile; any other row,
    // or none, names no profile.
    if (!row.isValid()) return std::nullopt;
    const int level = m_profiles->level(row);
    if (level == 1) return m_profiles->key(row);
    if (level == 2 && row.parent().isValid()) return m_profiles->key(row.parent());
    return std::nullopt;
}

SiteRow KesSite::newSystemRow(std::int32_t systemKey, int level) {
    std::int32_t key = systemKey;
    const bool networkBoot = m_context.engine.GetClientRPLStatus(key) != 0;
    SiteRow row;
    row.label = systemLabel(m_context.engine, displayMode(), systemKey);
    row.key = systemKey;
    row.level = level;
    // A nonzero network-boot status picks the network-boot image.
    row.image = networkBoot ? RowImage::SystemInNetworkBoot : RowImage::System;
    return row;
}

std::optional<bool> KesSite::systemOrderUnder(const QModelIndex& profileRow) const {
    // No order when the profiles were never sorted, or when keepsSystemOrder holds for the
    // profile's label; otherwise systems go under it in the profiles' sort direction.
    if (!m_profileOrder || keepsSystemOrder(m_profiles->label(profileRow))) return std::nullopt;
    return m_profileOrder;
}

QModelIndex KesSite::moveRowToProfile(std::int32_t systemKey, std::int32_t profileKey,
                                      bool warned) {
    // Reuses the system's label and image when the client tree lists it, taking the row out of
    // that tree; otherwise a fresh row is built. The removal happens even when the profile row is
    // not found.
    const QModelIndex target = m_profiles->profile(profileKey);
    const QModelIndex listed = m_clients->find(systemKey);
    SiteRow row;
    if (listed.isValid()) {
        row.label = m_clients->label(listed);
        row.key = systemKey;
        row.image = m_clients->image(listed);
        m_clients->removeKeys(QModelIndex(), {systemKey});
    } else {
        row = newSystemRow(systemKey, 2);
    }
    row.level = 2;
    if (!target.isValid()) return {}; // the profile is not listed: nothing to show it under
    std::unordered_set<std::int32_t> warnedKeys;
    // warned puts the placed row in the warning colour.
    if (warned) warnedKeys.insert(systemKey);
    std::vector<SiteRow> rows;
    rows.push_back(std::move(row));
    const QModelIndexList placed =
        m_profiles->placeRows(target, std::move(rows), systemOrderUnder(target), warnedKeys);
    ui->treSiteProfile->expand(target);
    // The placed index, or an invalid one when nothing was placed.
    return placed.value(0);
}

std::optional<bool> KesSite::compatibility(std::int32_t systemKey, std::int32_t profileKey,
                                           const QString& label, int mode) {
    Engine& engine = m_context.engine;
    std::int32_t system = systemKey;
    std::int32_t profile = profileKey;
    // Gives true when compatible and false when not, and false shows a notice unless the system is
    // in network boot or mismatchMessage is set. Any other engine answer is reported and ends the
    // console, giving nullopt.
    const std::int32_t answer = engine.ClientIsCompatibleWithProfile(system, profile);
    std::int32_t key = systemKey;
    const std::uint8_t rpl = engine.GetClientRPLStatus(key);
    if (answer == EngineCode::Compatible) return true;
    if (answer == EngineCode::Incompatible) {
        if (rpl == 0 && !m_context.mismatchMessage)
            m_context.services.prompter.show(
                Prompter::Icon::Information, QStringLiteral("Kestrane - Invalid Systems"),
                incompatibleText(mode, label), Prompter::Ok, Prompter::Ok);
        return false;
    }
    m_context.reporter.report(answer);
    severeTermination(m_context, 10004, databaseDamagedText());
    return std::nullopt;
}

void KesSite::assignSelected() {
    const QModelIndexList chosen = selectedInTreeOrder(ui->treSiteProfile);
    // The target is the profile of the first selected profile-tree row in tree order, and the
    // systems are the client tree's selected keys at level 0.
    const std::optional<std::int32_t> profile =
        targetProfile(chosen.isEmpty() ? QModelIndex() : chosen.first());
    if (!profile) return;
    assignSystems(selectedKeys(ui->treSiteClient, 0), *profile, AssignBy::Button);
}

void KesSite::dropSelectedOn(const QModelIndex& target) {
    const std::optional<std::int32_t> profile = targetProfile(target);
    if (!profile) return;
    assignSystems(selectedKeys(ui->treSiteClient, 0), *profile, AssignBy::Drop);
}

void KesSite::assignSystems(const std::vector<std::int32_t>& systems, std::int32_t profileKey,
                            AssignBy by) {
    if (systems.empty() || m_context.ended) return;
    const bool drop = by == AssignBy::Drop;
    Prompter& prompter = m_context.services.prompter;
    // The Deploy Center profile is recognised by its name among the loaded profiles, and its
    // systems go the donor way, but only when a namer is installed.
    for (int i = 0; i < m_context.profiles.count(); ++i) {
        if (m_context.profiles.handles[std::size_t(i)] == profileKey &&
            m_context.profiles.skeletons[std::size_t(i)].ProfileName() ==
                QLatin1String("Deploy Center")) {
            if (!m_context.imageNamer) {
                // Without the naming panel no donor can be assigned: say so, change nothing.
                prompter.show(Prompter::Icon::Information, kInstallTitle, donorUnavailableText(),
                              Prompter::Ok, Prompter::Ok);
                return;
            }
            assignDonors(systems, profileKey, drop);
            return;
        }
    }
    Engine& engine = m_context.engine;
    ErrorReporter& reporter = m_context.reporter;
    BusyCursor busy;
    // Quiet for the whole loop, so no message it shows lets a selection change run
    // updateSelection.
    const QScopedValueRollback quiet(m_quiet, true);
    // Every row stays where it is while the loop runs, so the trees are whole behind each
    // message it shows; the moves are made in one go afterwards.
    std::unordered_map<std::int32_t, int> byKey; // place in treSiteClient
    // byKey maps each top-level key of the client tree to its row, so each lookup in the loop is
    // constant time; it stays valid because no row moves until after the loop.
    const int listedCount = m_clients->rowCount();
    byKey.reserve(std::size_t(listedCount));
    for (int i = 0; i < listedCount; ++i)
        byKey.emplace(m_clients->key(m_clients->index(i, 0)), i);
    std::unordered_set<std::int32_t> taken;      // rows leaving treSiteClient
    std::vector<SiteRow> assigned;               // rows joining the profile
    std::unordered_set<std::int32_t> unsuitable; // shown in the warning colour

    bool disposalConfirmed = false;
    bool ending = false;
    for (const std::int32_t systemKey : systems) {
        // With defaultVal set, every dropped system first shows a Move Client box.
        if (drop && m_context.defaultVal)
            prompter.show(Prompter::Icon::None, QStringLiteral("Kestrane"),
                          QStringLiteral("Move Client"), Prompter::Ok, Prompter::Ok);
        SystemRecord system;
        SystemDiffRecord diff;
        std::int32_t key = systemKey;
        std::uint8_t mode = ClientMode::Read;
        const std::int32_t read =
            reporter.report(engine.GetFullClientDetails(key, system, mode, diff));
        // A dropped system that another console holds is skipped, but by the button the same
        // answer ends the console.
        if (read == EngineCode::SystemsBusy && drop) continue;
        if (read != EngineCode::Ok) {
            severeTermination(m_context, drop ? 10450 : 10449, databaseDamagedText());
            ending = true;
            break;
        }
        key = systemKey;
        std::int32_t profile = profileKey;
        const std::int32_t moved = reporter.report(engine.MoveClient(key, profile));
        if (moved == EngineCode::SystemsBusy) continue; // stays where it is
        if (moved != EngineCode::Ok) {
            severeTermination(m_context, drop ? 10007 : 10005, databaseDamagedText());
            ending = true;
            break;
        }
        const auto place = byKey.find(systemKey);
        const QModelIndex listedRow =
            place != byKey.end() ? m_clients->index(place->second, 0) : QModelIndex();
        const QString label = listedRow.isValid() ? m_clients->label(listedRow)
                                                  : systemLabel(engine, displayMode(), systemKey);
        // Checked after the move: an unsuitable system keeps its assignment and is only shown in
        // the warning colour.
        const std::optional<bool> suits = compatibility(systemKey, profileKey, label, 1);
        if (!suits) {
            ending = true;
            break;
        }
        ProfileRecord profileRecord;
        std::int32_t handle = profileKey;
        if (reporter.report(engine.GetFullProfileDetails(handle, profileRecord, 1)) !=
            EngineCode::Ok) {
            severeTermination(m_context, drop ? 10323 : 10223, databaseDamagedText());
            ending = true;
            break;
        }
        const bool disposal = profileRecord.ProfileType() == ProfileType::SecureDisposal;
        if (disposal) {
            // The disposal warning is asked once per call, for the first system; later systems of
            // the same call go on without it.
            if (!disposalConfirmed) {
                const Prompter::Button answer =
                    prompter.show(Prompter::Icon::Exclamation, kInstallTitle, disposalWarningText(),
                                  Prompter::Ok | Prompter::Cancel, Prompter::Cancel);
                if (answer != Prompter::Ok) {
                    // Cancel ends the action and puts this system back exactly as it was read
                    // before the move (moving it changed its status, too). It is the first
                    // system of the action the disposal profile got, so nothing was erased.
                    if (!restoreSystem(systemKey, system, drop)) ending = true;
                    break;
                }
                disposalConfirmed = true;
            }
            // The RAID notice is shown for each system whose record reports RAID.
            if (system.RaidDetected() == 1)
                prompter.show(Prompter::Icon::Exclamation, kInstallTitle, raidNoticeText(),
                              Prompter::Ok, Prompter::Ok);
        }
        const bool listed = listedRow.isValid();
        SiteRow row;
        if (listed) {
            row.label = label;
            row.key = systemKey;
            row.image = m_clients->image(listedRow);
            // Only a row listed in the client tree leaves it; an unlisted system, such as one
            // picked elsewhere, gets a fresh row.
            taken.insert(systemKey);
        } else {
            row = newSystemRow(systemKey, 2);
        }
        row.level = 2;
        assigned.push_back(std::move(row));
        if (!*suits) unsuitable.insert(systemKey);
        // A failure here ends the console after the row was gathered, so the row still moves under
        // the profile below.
        if (!applyProfileSettings(m_context, systemKey, profileRecord.PowerRestoreBackup() == 1,
                                  disposal, drop ? 11425 : 10325)) {
            ending = true;
            break;
        }
        // The wizard runs only when the profile enables it and one is installed.
        if (profileRecord.AssignWizardEnabled() == 1 && m_context.assignWizard) {
            const AssignWizardOutcome outcome = m_context.assignWizard->run(systemKey, profileKey);
            if (outcome == AssignWizardOutcome::Ended) {
                ending = true;
                break;
            }
            if (outcome == AssignWizardOutcome::Abandoned) {
                // The system goes back where it was, exactly as it was read, and its row stays.
                assigned.pop_back();
                unsuitable.erase(systemKey);
                if (listed) taken.erase(systemKey);
                if (!restoreSystem(systemKey, system, drop)) {
                    ending = true;
                    break;
                }
            }
        }
    }

    // Runs even when the loop stopped early, so systems already moved in the engine also move in
    // the trees.
    const QModelIndex target = m_profiles->profile(profileKey);
    ui->treSiteClient->selectionModel()->clearSelection();
    if (!taken.empty()) {
        // The scroll position is kept across the removal so the list does not jump.
        QScrollBar* bar = ui->treSiteClient->verticalScrollBar();
        const int position = bar->value();
        m_clients->removeKeys(QModelIndex(), taken);
        bar->setValue(position);
    }
    QModelIndexList placed;
    if (target.isValid()) {
        placed = m_profiles->placeRows(target, std::move(assigned), systemOrderUnder(target),
                                       unsuitable);
        ui->treSiteProfile->expand(target);
    }
    // After an ending the trees are still updated, but neither the changed flag nor the command
    // states are.
    if (ending) return;
    if (!placed.isEmpty()) showRows(ui->treSiteProfile, placed);
    m_context.databasesChanged = true;
    updateSelection();
}

void KesSite::assignDonors(const std::vector<std::int32_t>& systems, std::int32_t profileKey,
                           bool drop) {
    Prompter& prompter = m_context.services.prompter;
    // One donor run at a time: a second call while a box or wizard of the first is up is refused
    // with a message.
    if (m_donorAssigning) {
        prompter.show(Prompter::Icon::Exclamation, kInstallTitle, donorInProgressText(),
                      Prompter::Ok, Prompter::Ok);
        return;
    }
    m_donorAssigning = true;
    // Clears the flag on every return from this method.
    const auto closed = qScopeGuard([this] { m_donorAssigning = false; });
    Engine& engine = m_context.engine;
    ErrorReporter& reporter = m_context.reporter;
    // Every failure of the donor run is reported under this one location, by button or by drop.
    constexpr int kDonorLocation = 10449;
    if (!m_profiles->profile(profileKey).isValid()) {
        severeTermination(m_context, kDonorLocation,
                          QStringLiteral("Cannot find new profile to add client to."));
        return;
    }
    // A record another console holds ends the run with its own text; anything else is damage.
    const auto lockedOrDamaged = [](std::int32_t code) {
        return code == EngineCode::SystemsBusy ? QStringLiteral("Client record is locked")
                                               : databaseDamagedText();
    };
    // databasesChanged ends as it was unless a donor was assigned, so a run in which every donor
    // was put back changes nothing.
    const bool wasChanged = m_context.databasesChanged;
    bool anyAssigned = false;
    for (const std::int32_t systemKey : systems) {
        // Checked per system, because a box or wizard shown for the previous system may have ended
        // the console.
        if (m_context.ended) return;
        if (drop && m_context.defaultVal)
            prompter.show(Prompter::Icon::None, QStringLiteral("Kestrane"),
                          QStringLiteral("Move Client"), Prompter::Ok, Prompter::Ok);
        SystemRecord system;
        SystemDiffRecord diff;
        std::int32_t key = systemKey;
        std::uint8_t mode = ClientMode::Read;
        const std::int32_t read =
            reporter.report(engine.GetFullClientDetails(key, system, mode, diff));
        if (read != EngineCode::Ok) {
            severeTermination(m_context, kDonorLocation, lockedOrDamaged(read));
            return;
        }
        key = systemKey;
        std::int32_t profile = profileKey;
        const std::int32_t moved = reporter.report(engine.MoveClient(key, profile));
        if (moved != EngineCode::Ok) {
            severeTermination(m_context, kDonorLocation, lockedOrDamaged(moved));
            return;
        }
        const QModelIndex listed = m_clients->find(systemKey);
        const QString label = listed.isValid() ? m_clients->label(listed)
                                               : systemLabel(engine, displayMode(), systemKey);
        const std::optional<bool> suits = compatibility(systemKey, profileKey, label, 2);
        if (!suits) return;
        ProfileRecord profileRecord;
        std::int32_t handle = profileKey;
        if (reporter.report(engine.GetFullProfileDetails(handle, profileRecord, 1)) !=
            EngineCode::Ok) {
            severeTermination(m_context, kDonorLocation, databaseDamagedText());
            return;
        }
        if (!applyProfileSettings(m_context, systemKey, profileRecord.PowerRestoreBackup() == 1,
                                  false, kDonorLocation))
            return;

        // The donor's image: named (and reserved) first, so that the wizard shows the name.
        const QString donor = system.Name().section(QChar(0), 0, 0).trimmed();
        const std::optional<QString> image = m_context.imageNamer->name(donor);
        // Leaving the naming panel puts this system back and goes on with the next.
        if (!image) {
            if (!restoreSystem(systemKey, system, drop)) return;
            continue;
        }
        // The name goes into the profile's system parameter 0 ("IMAGENAME").
        const AssignWizard::FixedValues fixed{{0, *image}};
        // Without a wizard the image name is stored directly.
        if (m_context.assignWizard) {
            const AssignWizardOutcome outcome =
                m_context.assignWizard->runWithFixed(systemKey, profileKey, fixed);
            // A wizard run that is not accepted gives back the reserved name; Ended stops the run,
            // and any other outcome restores the system and moves on.
            if (outcome != AssignWizardOutcome::Accepted) {
                m_context.imageNamer->drop(*image);
                if (outcome == AssignWizardOutcome::Ended) return;
                if (!restoreSystem(systemKey, system, drop)) return;
                continue;
            }
        }
        // A failed store ends the console, and the name reserved for it is given back.
        if (!storeImageName(systemKey, *image, kDonorLocation)) {
            m_context.imageNamer->drop(*image);
            return;
        }
        // Donor rows move one by one as each donor completes, not in one go as in assignSystems.
        const QModelIndex row = moveRowToProfile(systemKey, profileKey, !*suits);
        if (row.isValid()) showRows(ui->treSiteProfile, {row});
        anyAssigned = true;
    }
    m_context.databasesChanged = wasChanged || anyAssigned;
    updateSelection();
}

bool KesSite::storeImageName(std::int32_t systemKey, const QString& image, int location) {
    // Reads the system again and writes it back with the image name in parameter 0, using the same
    // all-fields diff as restoreSystem.
    ErrorReporter& reporter = m_context.reporter;
    SystemRecord record;
    SystemDiffRecord diff;
    std::int32_t key = systemKey;
    std::uint8_t mode = ClientMode::Read;
    if (reporter.report(m_context.engine.GetFullClientDetails(key, record, mode, diff)) !=
        EngineCode::Ok) {
        severeTermination(m_context, location, databaseDamagedText());
        return false;
    }
    record.setParameterValue(0, image);
    SystemDiffRecord everyField;
    everyField.clearFlags();
    everyField.setChangeFlagsDiff(0);
    key = systemKey;
    const std::int32_t status =
        reporter.report(m_context.engine.PutFullClientDetails(key, record, everyField));
    // Duplicate name and duplicate address answers are taken as success, like Ok.
    if (status != EngineCode::Ok && status != EngineCode::DuplicateSystemName &&
        status != EngineCode::DuplicateAddress) {
        severeTermination(m_context, location, severeErrorText());
        return false;
    }
    return true;
}

bool KesSite::restoreSystem(std::int32_t systemKey, const SystemRecord& before, bool drop) {
    ErrorReporter& reporter = m_context.reporter;
    std::int32_t key = systemKey;
    // The system goes back to the profile it had when read, before its whole record is written
    // back.
    std::int32_t previous = before.ProfileIndex();
    if (reporter.report(m_context.engine.MoveClient(key, previous)) != EngineCode::Ok) {
        severeTermination(m_context, drop ? 10007 : 10005, databaseDamagedText());
        return false;
    }
    // Every field as read, none kept from the stored record.
    SystemRecord record = before;
    SystemDiffRecord everyField;
    everyField.clearFlags();
    everyField.setChangeFlagsDiff(0);
    key = systemKey;
    const std::int32_t status =
        reporter.report(m_context.engine.PutFullClientDetails(key, record, everyField));
    if (status != EngineCode::Ok && status != EngineCode::DuplicateSystemName &&
        status != EngineCode::DuplicateAddress) {
        // A failed write ends the console under the drop or button location and gives false, which
        // the callers take as ending.
        severeTermination(m_context, drop ? 11425 : 10325, severeErrorText());
        return false;
    }
    return true;
}

void KesSite::deassignSelected() {
    // Moves each selected assigned system to UnassignedSystems in the engine. A busy record stops
    // the loop and leaves the remaining systems assigned, with no message.
    if (m_context.ended) return;
    QModelIndexList rows;
    for (const QModelIndex& index : selectedInTreeOrder(ui->treSiteProfile))
        if (m_profiles->level(index) == 2) rows.append(index);
    const QScopedValueRollback quiet(m_quiet, true);
    // The systems moved, by the profile row they leave.
    std::vector<std::pair<QModelIndex, std::unordered_set<std::int32_t>>> done;
    std::vector<SiteRow> back;
    bool ending = false;
    for (const QModelIndex& row : std::as_const(rows)) {
        const std::int32_t systemKey = m_profiles->key(row);
        std::int32_t key = systemKey;
        std::int32_t none = UnassignedSystems;
        const std::int32_t status =
            m_context.reporter.report(m_context.engine.MoveClient(key, none));
        if (status == EngineCode::SystemsBusy) break;
        if (status != EngineCode::Ok) {
            severeTermination(m_context, 10006, databaseDamagedText());
            ending = true;
            break;
        }
        SiteRow moved = newSystemRow(systemKey, 0);
        // The label shown in the profile tree is kept, not read anew.
        moved.label = m_profiles->label(row);
        back.push_back(std::move(moved));
        const QModelIndex profile = row.parent();
        // Keys are grouped by the profile row they leave, so each profile loses its rows in one
        // removal. The grouping relies on tree order, in which a profile's selected systems come
        // together.
        if (done.empty() || done.back().first != profile) done.push_back({profile, {}});
        done.back().second.insert(systemKey);
    }
    // Rows leave their profiles and join the systems tree in one go per tree.
    for (const auto& [profile, keys] : done)
        m_profiles->removeKeys(profile, keys);
    const QModelIndexList placed =
        m_clients->placeRows(QModelIndex(), std::move(back), m_clientOrder);
    showRows(ui->treSiteClient, placed);
    if (ending) return;
    m_context.databasesChanged = true;
    updateSelection();
}

void KesSite::showMismatch() {
    if (m_context.ended) return;
    QModelIndexList rows;
    for (const QModelIndex& index : selectedInTreeOrder(ui->treSiteProfile))
        if (m_profiles->level(index) == 2) rows.append(index);
    // The profile tree's selected assigned systems take part, or, when nothing is selected there,
    // the selected top-level rows of the search tree.
    const bool fromSearch = selectedCount(ui->treSiteProfile) == 0;
    if (fromSearch)
        for (const QModelIndex& index : selectedInTreeOrder(ui->treSiteSearch))
            if (m_search->level(index) == 0) rows.append(index);
    SiteTreeModel* model = fromSearch ? m_search : m_profiles;
    QTreeView* view = fromSearch ? ui->treSiteSearch : ui->treSiteProfile;
    Engine& engine = m_context.engine;
    for (const QModelIndex& row : std::as_const(rows)) {
        SystemRecord system;
        SystemDiffRecord diff;
        std::int32_t key = model->key(row);
        std::uint8_t mode = ClientMode::Read;
        if (m_context.reporter.report(engine.GetFullClientDetails(key, system, mode, diff)) !=
            EngineCode::Ok) {
            severeTermination(m_context, 0, databaseDamagedText());
            return;
        }
        // For a search result the profile is the one the system record names, and unassigned
        // systems are skipped; in the profile tree it is the row's parent.
        std::int32_t handle = fromSearch ? system.ProfileIndex() : model->key(row.parent());
        if (handle == UnassignedSystems) continue;
        ProfileRecord profile;
        if (m_context.reporter.report(engine.GetFullProfileDetails(handle, profile, 1)) !=
            EngineCode::Ok) {
            severeTermination(m_context, 0, databaseDamagedText());
            return;
        }
        std::vector<SiteRow> lines;
        for (const QString& line : mismatchLines(system, profile, m_context.codes)) {
            SiteRow child;
            child.label = line;
            child.level = kMismatchLevel;
            lines.push_back(std::move(child));
        }
        // The new lines replace the row's children, so running the command again does not
        // duplicate them.
        model->setChildren(row, std::move(lines));
        view->expand(row);
    }
}

// ---- Scanning ---------------------------------------------------------------------------

QString KesSite::scanErrorText() const {
    QString text;
    // The engine's own text for the code is preferred, and the fixed text is used when the engine
    // gives none or only blanks.
    if (m_context.engine.GetStatusText(EngineCode::CannotListen, text) == EngineCode::Ok &&
        !text.trimmed().isEmpty())
        return text;
    return QStringLiteral("The scan for new Systems could not be started: the engine cannot "
                          "listen for network-booting PCs.");
}

QString KesSite::processingErrorText() const {
    QString text;
    if (m_context.engine.GetStatusText(EngineCode::ProcessingUnavailable, text) ==
            EngineCode::Ok &&
        !text.trimmed().isEmpty())
        return text;
    return QStringLiteral("System processing could not be started: the engine cannot run "
                          "the processing of systems now.");
}

void KesSite::showScanPicture(bool shown) {
    // Always resets the picture to step 0, so a new scan starts with the bare dish.
    m_picture = 0;
    ui->imgSite->setPixmap(scanPicture(0));
    ui->imgSite->setVisible(shown);
}

void KesSite::startOrStopScan() {
    if (m_context.ended) return;
    // The same button starts and stops the scan.
    if (scanning()) {
        stopScan(30001);
        return;
    }
    showScanPicture(true);
    ui->mnuSiteClntNew->setEnabled(false);
    // scannedSystems is reset to a single zero entry at each start.
    m_context.scannedSystems.assign(1, 0);
    const std::int32_t status = m_context.reporter.report(m_context.engine.StartScan());
    if (status == EngineCode::CannotListen) {
        // The scan cannot listen: say why and stay idle; the work of this run is kept.
        m_context.services.prompter.show(Prompter::Icon::Exclamation,
                                         QString::fromLatin1(ErrorTitle::Scan), scanErrorText(),
                                         Prompter::Ok, Prompter::Ok);
        showScanPicture(false);
        ui->mnuSiteClntNew->setEnabled(commandBuilt(SiteCommand::ClntNew));
        return;
    }
    if (status != EngineCode::Ok) {
        severeTermination(m_context, 30000, severeErrorText());
        return;
    }
    // The timer and caption change only once the engine has started, so scanning() is true only
    // for a running scan.
    m_timer->start();
    ui->cmdSiteStart->setText(QStringLiteral("&Stop"));
}

bool KesSite::stopScan(int code) {
    // The picture and the timer stop even when the engine fails to stop; code is the location
    // reported then.
    showScanPicture(false);
    m_timer->stop();
    if (m_context.reporter.report(m_context.engine.StopScan()) != EngineCode::Ok) {
        severeTermination(m_context, code, severeErrorText());
        return false;
    }
    ui->cmdSiteStart->setText(QStringLiteral("&Start"));
    ui->cmdSiteProcess->setEnabled(true);
    ui->mnuSiteClntNew->setEnabled(commandBuilt(SiteCommand::ClntNew));
    return true;
}

void KesSite::scanTick() {
    // While a message box, a save or a termination is under way the tick waits for it; one
    // tick is made once the console is free, if the scan still runs.
    if (m_context.gate.holdBack(this, "scanTick", [this] {
            // The kept run checks the timer, so a scan stopped in the meantime makes no tick.
            if (m_timer->isActive()) scanTick();
        }))
        return;
    // A message shown during the draining runs its own event loop; the ticks it lets through
    // must not drain again.
    if (m_draining || m_context.ended) return;
    // m_picture counts 1, 2, 3, 0; the engine's found systems are drained only on 0, every fourth
    // tick.
    m_picture = (m_picture + 1) % kScanPictures;
    ui->imgSite->setPixmap(scanPicture(m_picture));
    if (m_picture != 0) return;
    // m_draining is cleared again on every way out of the loop.
    m_draining = true;
    Engine& engine = m_context.engine;
    ErrorReporter& reporter = m_context.reporter;
    bool startProcessing = false;
    bool added = false;
    // Drained until the engine answers Ok with key 0.
    for (;;) {
        std::int32_t systemKey = 0;
        const std::int32_t status = reporter.report(engine.GetNewlyScannedClient(systemKey));
        // No free system name ends the scan without a message, keeping the systems found so far.
        if (status == EngineCode::NoFreeSystemName) {
            m_draining = false;
            stopScan(30002);
            if (added) updateSelection();
            return;
        }
        if (status == EngineCode::CannotListen) {
            // The engine stopped listening during the scan: the scan ends and says why, as
            // a scan that cannot start does; the systems found are kept.
            m_draining = false;
            if (!stopScan(30003)) return;
            if (added) updateSelection();
            m_context.services.prompter.show(Prompter::Icon::Exclamation,
                                             QString::fromLatin1(ErrorTitle::Scan), scanErrorText(),
                                             Prompter::Ok, Prompter::Ok);
            return;
        }
        if (status != EngineCode::Ok) {
            m_draining = false;
            severeTermination(m_context, 30003, severeErrorText());
            return;
        }
        if (systemKey == 0) break;

        m_context.newSystemFound = true;
        std::vector<std::int32_t>& scanned = m_context.scannedSystems;
        // Each key is recorded once, however often the engine reports it.
        if (std::find(scanned.begin(), scanned.end(), systemKey) == scanned.end())
            scanned.push_back(systemKey);
        // A system the client tree already lists gets no second row.
        if (!m_clients->find(systemKey).isValid()) {
            std::vector<SiteRow> found;
            found.push_back(newSystemRow(systemKey, 0));
            m_clients->placeRows(QModelIndex(), std::move(found), m_clientOrder);
            added = true;
            m_context.databasesChanged = true;
        }
        // With the wake tool open, each found system with an address is added to it.
        if (m_wakeTool && m_wakeTool->wakeToolOpen()) {
            std::int32_t key = systemKey;
            QString address;
            if (reporter.report(engine.GetClientAddress(key, address)) == EngineCode::Ok &&
                !FromEngineString(address).isEmpty())
                m_wakeTool->AddAddress(FromEngineString(address), systemKey);
        }

        // The rest assigns automatically: only a system that names a loaded profile compatible
        // with it is moved, without any message, and busy records are skipped.
        if (m_context.settings.AutoAssign() != 1) continue;
        SystemRecord system;
        SystemDiffRecord diff;
        std::int32_t key = systemKey;
        std::uint8_t mode = ClientMode::Read;
        if (reporter.report(engine.GetFullClientDetails(key, system, mode, diff)) !=
            EngineCode::Ok) {
            m_draining = false;
            severeTermination(m_context, 10038, databaseDamagedText());
            return;
        }
        const std::optional<QString> requested = requestedProfileName(system);
        if (!requested) continue;
        const std::optional<std::int32_t> handle = profileByName(m_context.profiles, *requested);
        if (!handle) continue;
        key = systemKey;
        std::int32_t profileKey = *handle;
        if (engine.ClientIsCompatibleWithProfile(key, profileKey) != EngineCode::Compatible)
            continue;
        key = systemKey;
        profileKey = *handle;
        const std::int32_t moved = reporter.report(engine.MoveClient(key, profileKey));
        if (moved == EngineCode::SystemsBusy || moved == EngineCode::ProfileBusy) continue;
        if (moved != EngineCode::Ok) {
            m_draining = false;
            severeTermination(m_context, 10434, databaseDamagedText());
            return;
        }
        // Also takes out of the client tree the row that may just have been placed there.
        moveRowToProfile(systemKey, *handle, false);
        ProfileRecord profile;
        std::int32_t profileHandle = *handle;
        if (reporter.report(engine.GetFullProfileDetails(profileHandle, profile, 1)) !=
            EngineCode::Ok) {
            m_draining = false;
            severeTermination(m_context, 10434, databaseDamagedText());
            return;
        }
        if (!applyProfileSettings(m_context, systemKey, profile.PowerRestoreBackup() == 1,
                                  profile.ProfileType() == ProfileType::SecureDisposal, 10434)) {
            m_draining = false;
            return;
        }
        m_context.databasesChanged = true;
        startProcessing = true;
    }
    m_draining = false;
    updateSelection();
    // Processing starts once, after the drain, if anything was assigned automatically.
    if (startProcessing) process();
}

// ---- Processing -------------------------------------------------------------------------

void KesSite::process() {
    // Does nothing while processing is not allowed.
    if (!m_context.processingAllowed || m_context.ended) return;
    // Cleared because this run is not part of exiting, so DisplayProcessingStatus keeps the window
    // shown.
    m_context.exiting = false;
    const std::int32_t status = m_context.reporter.report(m_context.engine.StartProcessing());
    if (status == EngineCode::ProcessingUnavailable) {
        // Processing cannot run (the job service cannot listen, say): say why and stay; the
        // assignments and edits of this run are kept.
        m_context.services.prompter.show(Prompter::Icon::Exclamation,
                                         QStringLiteral("Kestrane - Process Systems"),
                                         processingErrorText(), Prompter::Ok, Prompter::Ok);
        return;
    }
    if (status != EngineCode::Ok) {
        severeTermination(m_context, 30005, severeErrorText());
        return;
    }
    if (m_viewer) m_viewer->bringUp();
    // True means nothing is pending, which includes a failed status read that has ended the
    // console, hence the check next.
    const bool nothingPending = DisplayProcessingStatus();
    if (m_context.ended) return;
    if (nothingPending) {
        m_context.services.prompter.show(Prompter::Icon::Information,
                                         QStringLiteral("Kestrane - Process Systems"),
                                         QStringLiteral("System processing has completed "
                                                        "successfully."),
                                         Prompter::Ok, Prompter::Ok);
        ui->cmdSiteStart->setEnabled(true);
    }
    // Saves when systems are pending or anything changed; a run with nothing pending and nothing
    // changed saves nothing.
    if (!nothingPending || m_context.databasesChanged || m_context.detailsChanged) {
        if (!saveDatabases(m_context)) return;
        m_context.databasesChanged = false;
    }
}

bool KesSite::DisplayProcessingStatus() {
    StatusEntry entry;
    // Reads one status entry; gives true when nothing is pending or after a failure that ended the
    // console.
    const std::int32_t status = m_context.engine.GetClientStatus(
        entry.first, entry.second, entry.statusText, entry.systemText, entry.profileText,
        entry.systemKey, entry.last);
    if (status == EngineCode::NothingPending) return true;
    if (status != EngineCode::Ok) {
        m_context.reporter.report(status);
        severeTermination(m_context, 30010, severeErrorText());
        return true;
    }
    // The entry is kept and handed to the viewer, and during exit the site window is hidden.
    m_lastStatus = entry;
    if (m_context.exiting) hide();
    if (m_viewer) m_viewer->showEntry(entry);
    return false;
}

void KesSite::processingFinished() {
    if (m_context.ended) return;
    // While a message box is up (the viewer's exit question among them) the end of processing
    // waits for its answer: the viewer stays, and nothing is saved under the box.
    if (m_context.gate.holdBack(this, "processingFinished", [this] { processingFinished(); }))
        return;
    // Drops any kept copy, so a call made directly while the gate was free does not run a second
    // time.
    m_context.gate.forget(this, "processingFinished");
    // While the engine still has work waiting, nothing happens here.
    if (m_context.engine.anything_waiting() == 1) return;
    if (m_viewer) m_viewer->finish();
    m_context.processingAllowed = true;
    // Outside exit the site window comes back; during exit the databases are saved and the console
    // ends if the save succeeds.
    if (!m_context.exiting) {
        ui->cmdSiteStart->setEnabled(true);
        show();
        // In front of the console's panels again, but never over an open modal box or panel.
        if (!QApplication::activeModalWidget()) {
            raise();
            activateWindow();
        }
        return;
    }
    if (saveDatabases(m_context)) orderlyTermination(m_context);
}

// ---- Saving and leaving -----------------------------------------------------------------

void KesSite::save() {
    if (m_context.ended) return;
    // Saving does not reset databasesChanged here.
    saveDatabases(m_context);
}

bool KesSite::requestExit() {
    if (m_context.ended) return true;
    // The server list preference is written first, whatever the answer, and a failure only shows a
    // message.
    ServerListFile list(m_context.programFolder, m_context.configFolder);
    if (!list.writeServerNames(QStringLiteral("ShowServerListDialog"),
                               m_context.showServerList ? QStringLiteral("True")
                                                        : QStringLiteral("False")))
        m_context.services.prompter.show(Prompter::Icon::None, QStringLiteral("Kestrane"),
                                         serverListFailedText(), Prompter::Ok, Prompter::Ok);
    // The callback passed to exitQuestion rereads the unassigned systems and refills the client
    // tree in the engine's order.
    const Prompter::Button answer = exitQuestion(
        m_context, Prompter::Yes | Prompter::No | Prompter::Cancel,
        QStringLiteral("Kestrane - Exit"), exitQuestionText(), [this] {
            const std::optional<std::vector<SiteRow>> rows = systemRows(
                m_context.engine, m_context.reporter, displayMode(), UnassignedSystems, 0);
            if (!rows) {
                severeTermination(m_context, Location::UnassignedTree, databaseDamagedText());
                return;
            }
            m_clientOrder.reset();
            populate(ui->treSiteClient, *rows);
        });
    if (m_context.ended) return true;
    // Cancel keeps the window open.
    if (answer == Prompter::Cancel) return false;
    // A running scan is stopped for Yes and for No; if stopping fails, the console has ended and
    // the close goes ahead.
    if (scanning() && !stopScan(30001)) return true;
    // No ends without saving.
    if (answer == Prompter::No) {
        orderlyTermination(m_context);
        return true;
    }
    // exiting makes processingFinished save and end later, and makes DisplayProcessingStatus hide
    // the window.
    m_context.exiting = true;
    // With work still waiting, leaving needs a Yes; No clears exiting and keeps the window.
    if (m_context.engine.anything_waiting() == 1) {
        const Prompter::Button leave = m_context.services.prompter.show(
            Prompter::Icon::Question, QStringLiteral("Kestrane - Exit"), exitWaitingText(),
            Prompter::Yes | Prompter::No, Prompter::No);
        if (leave != Prompter::Yes) {
            m_context.exiting = false;
            return false;
        }
    }
    if (saveDatabases(m_context)) orderlyTermination(m_context);
    return true;
}

} // namespace kes
