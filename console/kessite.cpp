#include "console/kessite.h"

#include "ui_kessite.h"

#include "console/kesabout.h"
#include "console/serverlist.h"
#include "console/startup.h"
#include "console/termination.h"

#include <QActionGroup>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>

namespace kes {

namespace {

// A small monitor; its screen is green while the system is in a network boot.
QIcon systemIcon(bool networkBoot) {
    QPixmap picture(16, 16);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setPen(QColor(40, 40, 40));
    painter.setBrush(QColor(200, 200, 200));
    painter.drawRect(1, 1, 13, 10);
    painter.setBrush(networkBoot ? QColor(40, 180, 60) : QColor(40, 80, 160));
    painter.drawRect(3, 3, 9, 6);
    painter.setBrush(QColor(120, 120, 120));
    painter.drawRect(5, 12, 5, 1);
    painter.drawRect(3, 14, 9, 1);
    return QIcon(picture);
}

struct CommandAction {
    QAction* Ui::KesSite::*action;
    SiteCommand command;
};

constexpr CommandAction kInertActions[] = {
    {&Ui::KesSite::mnuSiteSave, SiteCommand::Save},
    {&Ui::KesSite::mnuSiteExportClients, SiteCommand::ExportClients},
    {&Ui::KesSite::mnuSiteExportProfiles, SiteCommand::ExportProfiles},
    {&Ui::KesSite::mnuSiteImportClients, SiteCommand::ImportClients},
    {&Ui::KesSite::mnuSiteClntConfig, SiteCommand::ClntConfig},
    {&Ui::KesSite::mnuSiteClntCopy, SiteCommand::ClntCopy},
    {&Ui::KesSite::mnuSiteClntNew, SiteCommand::ClntNew},
    {&Ui::KesSite::mnuSiteClntMismatch, SiteCommand::ClntMismatch},
    {&Ui::KesSite::mnuSiteClntDelete, SiteCommand::ClntDelete},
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
    m_timer = new QTimer(this);
    m_timer->setObjectName(QStringLiteral("tmrSite"));
    m_timer->setInterval(139);
    applyCaptions();
    wireCommands();
    for (QTreeWidget* tree : {ui->treSiteClient, ui->treSiteProfile, ui->treSiteSearch})
        tree->installEventFilter(this);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(),
                                        screen->availableGeometry()));
    updateSelection();
}

KesSite::~KesSite() = default;

void KesSite::applyCaptions() {
    auto* group = new QActionGroup(this);
    group->setExclusive(true);
    for (QAction* a : {ui->mnuSiteName, ui->mnuSiteAddress, ui->mnuSiteSerialNumber,
                       ui->mnuSiteContact, ui->mnuSiteLocation, ui->mnuSiteComment})
        group->addAction(a);
    const CaptionOverrides& captions = m_context.captions;
    if (!captions.contact.isEmpty()) ui->mnuSiteContact->setText(captions.contact);
    if (!captions.location.isEmpty()) ui->mnuSiteLocation->setText(captions.location);
    if (!captions.comments.isEmpty()) ui->mnuSiteComment->setText(captions.comments);

    const LabelMode mode = labelModeFromSetting(m_context.settings.SiteLabelMode());
    group->actions().at(int(mode))->setChecked(true);

    ui->mnuSiteShowAboutAtStartup->setChecked(m_context.settings.ShowAboutAtStartup() != 0);
    ui->mnuSiteShowAboutAtStartup->setVisible(false);
    ui->mnuSiteShowServerAtStartup->setChecked(m_context.showServerList);
    ui->mnuSiteToolsBIOS->setVisible(false);
}

void KesSite::wireCommands() {
    for (const CommandAction& entry : kInertActions) {
        const SiteCommand command = entry.command;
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

    connect(ui->mnuSiteShowAboutAtStartup, &QAction::toggled, this,
            [this](bool on) { m_context.settings.setShowAboutAtStartup(on ? 1 : 0); });
    connect(ui->mnuSiteShowServerAtStartup, &QAction::toggled, this,
            [this](bool on) { m_context.showServerList = on; });
    connect(ui->mnuSiteAbout, &QAction::triggered, this, &KesSite::showAbout);
    connect(ui->mnuSiteHIndex, &QAction::triggered, this,
            [this] { m_context.services.browser.showHelp(m_context.helpFile(), QString()); });

    connect(ui->cmdSiteClientAssign, &QPushButton::clicked, this,
            [this] { runCommand(SiteCommand::ClientAssign); });
    connect(ui->cmdSiteClientDeassign, &QPushButton::clicked, this,
            [this] { runCommand(SiteCommand::ClientDeassign); });
    connect(ui->cmdSiteStart, &QPushButton::clicked, this,
            [this] { runCommand(SiteCommand::Start); });
    connect(ui->cmdSiteProcess, &QPushButton::clicked, this,
            [this] { runCommand(SiteCommand::Process); });

    for (QTreeWidget* tree : {ui->treSiteClient, ui->treSiteProfile, ui->treSiteSearch}) {
        connect(tree, &QTreeWidget::itemSelectionChanged, this, [this, tree] {
            noteActiveTree(tree);
            updateSelection();
        });
        connect(tree, &QTreeWidget::itemDoubleClicked, this,
                [this, tree](QTreeWidgetItem* item, int) { onDoubleClick(tree, item); });
    }
}

void KesSite::runCommand(SiteCommand command) {
    if (command == SiteCommand::Exit) {
        close();
        return;
    }
    emit commandRequested(command);
}

void KesSite::showAbout() {
    KesAbout about(KesAbout::Mode::Panel, this);
    about.setShowNextTime(m_context.settings.ShowAboutAtStartup() != 0);
    about.exec();
    ui->mnuSiteShowAboutAtStartup->setChecked(about.showNextTime());
    m_context.settings.setShowAboutAtStartup(about.showNextTime() ? 1 : 0);
}

void KesSite::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    activateFirstTime();
}

void KesSite::closeEvent(QCloseEvent* event) {
    if (!m_context.ended) {
        ServerListFile list(m_context.programFolder, m_context.configFolder);
        if (!list.writeServerNames(QStringLiteral("ShowServerListDialog"),
                                   m_context.showServerList ? QStringLiteral("True")
                                                            : QStringLiteral("False")))
            m_context.services.prompter.show(Prompter::Icon::None, QStringLiteral("Kestrane"),
                                             serverListFailedText(), Prompter::Ok, Prompter::Ok);
        orderlyTermination(m_context);
    }
    event->accept();
}

bool KesSite::eventFilter(QObject* watched, QEvent* event) {
    auto* tree = qobject_cast<QTreeWidget*>(watched);
    if (tree && event->type() == QEvent::FocusIn) {
        noteActiveTree(tree);
        updateSelection();
    }
    if (tree && event->type() == QEvent::KeyPress &&
        (tree == ui->treSiteClient || tree == ui->treSiteSearch)) {
        auto* key = static_cast<QKeyEvent*>(event);
        const auto modifiers =
            key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
        if (key->key() == Qt::Key_Delete && modifiers == Qt::NoModifier) {
            noteActiveTree(tree);
            updateSelection();
            if (ui->mnuSiteClntDelete->isEnabled() && !tree->selectedItems().isEmpty())
                runCommand(SiteCommand::ClntDelete);
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void KesSite::noteActiveTree(QTreeWidget* tree) {
    m_activeTree = tree;
}

void KesSite::onDoubleClick(QTreeWidget* tree, QTreeWidgetItem* item) {
    if (!item) return;
    noteActiveTree(tree);
    updateSelection();
    const int level = item->data(0, kRowLevelRole).toInt();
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
    m_activated = true;
    if (!loadProfileList(m_context)) return;
    refillTrees();
}

LabelMode KesSite::displayMode() const {
    return labelModeFromSetting(m_context.settings.SiteLabelMode());
}

std::set<KesSite::RowId> KesSite::selectedRows(QTreeWidget* tree) const {
    std::set<RowId> ids;
    for (const QTreeWidgetItem* item : tree->selectedItems())
        ids.insert({item->data(0, kRowLevelRole).toInt(), item->data(0, kRowKeyRole).toInt()});
    return ids;
}

void KesSite::populate(QTreeWidget* tree, const std::vector<SiteRow>& rows) {
    const std::set<RowId> keep = selectedRows(tree);
    static const QIcon normal = systemIcon(false);
    static const QIcon booting = systemIcon(true);
    const QSignalBlocker blocker(tree);
    tree->setUpdatesEnabled(false);
    tree->clear();
    std::function<void(QTreeWidgetItem*, const SiteRow&)> add = [&](QTreeWidgetItem* parent,
                                                                    const SiteRow& row) {
        auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree);
        item->setText(0, row.label);
        item->setData(0, kRowKeyRole, row.key);
        item->setData(0, kRowLevelRole, row.level);
        if (row.image != RowImage::None)
            item->setIcon(0, row.image == RowImage::System ? normal : booting);
        if (keep.count({row.level, row.key})) item->setSelected(true);
        for (const SiteRow& child : row.children)
            add(item, child);
    };
    for (const SiteRow& row : rows)
        add(nullptr, row);
    tree->expandAll();
    tree->setUpdatesEnabled(true);
}

bool KesSite::refillTrees() {
    Engine& engine = m_context.engine;
    const LabelMode mode = displayMode();
    auto profiles = profileRows(engine, mode, m_context.profiles);
    if (!profiles) {
        severeTermination(m_context, Location::ProfileTree, databaseDamagedText());
        return false;
    }
    auto unassigned = systemRows(engine, mode, UnassignedSystems, 0);
    if (!unassigned) {
        severeTermination(m_context, Location::UnassignedTree, databaseDamagedText());
        return false;
    }
    auto search = systemRows(engine, mode, SearchResults, 0);
    if (!search) {
        severeTermination(m_context, Location::SearchTree, databaseDamagedText());
        return false;
    }
    m_profileRows = std::move(*profiles);
    m_clientRows = std::move(*unassigned);
    m_searchRows = std::move(*search);
    populate(ui->treSiteProfile, m_profileRows);
    populate(ui->treSiteClient, m_clientRows);
    populate(ui->treSiteSearch, m_searchRows);
    updateSelection();
    return true;
}

void KesSite::setDisplayMode(LabelMode mode) {
    const QList<QAction*> items = {ui->mnuSiteName,    ui->mnuSiteAddress,  ui->mnuSiteSerialNumber,
                                   ui->mnuSiteContact, ui->mnuSiteLocation, ui->mnuSiteComment};
    items.at(int(mode))->setChecked(true);
    m_context.settings.setSiteLabelMode(std::uint8_t(mode));
    m_context.reporter.report(m_context.engine.SaveINIStructure(m_context.settings));
    refillTrees();
}

void KesSite::sortSystems(bool ascending) {
    sortSystemRows(m_clientRows, ascending);
    populate(ui->treSiteClient, m_clientRows);
    updateSelection();
}

void KesSite::sortProfiles(bool ascending) {
    sortProfileRows(m_profileRows, ascending);
    populate(ui->treSiteProfile, m_profileRows);
    updateSelection();
}

bool KesSite::scanning() const {
    return ui->cmdSiteStart->text() != QLatin1String("&Start");
}

void KesSite::updateSelection() {
    SelectionStates& states = m_context.selection;
    states.SystemsTreeSelection = selectionState(int(ui->treSiteClient->selectedItems().size()));
    states.SearchTreeSelection = selectionState(int(ui->treSiteSearch->selectedItems().size()));
    int kind = ProfileTreeKind::Nothing;
    int assigned = 0;
    const QList<QTreeWidgetItem*> chosen = ui->treSiteProfile->selectedItems();
    for (const QTreeWidgetItem* item : chosen) {
        if (item->data(0, kRowLevelRole).toInt() == 2) ++assigned;
    }
    // The kind of the first selected row in tree order.
    for (QTreeWidgetItemIterator it(ui->treSiteProfile, QTreeWidgetItemIterator::Selected); *it;
         ++it) {
        kind = (*it)->data(0, kRowLevelRole).toInt() + 1;
        break;
    }
    states.ProfileTreeSelection = kind;

    int systemSelection = 0;
    if (m_activeTree == ui->treSiteClient)
        systemSelection = states.SystemsTreeSelection;
    else if (m_activeTree == ui->treSiteSearch)
        systemSelection = states.SearchTreeSelection;
    else if (m_activeTree == ui->treSiteProfile && kind == ProfileTreeKind::AssignedSystems)
        systemSelection = selectionState(assigned);
    const SystemCommandState system = systemCommandState(systemSelection);
    const ProfileCommandState profile = profileCommandState(kind, assigned);
    ui->mnuSiteClntConfig->setEnabled(system.config);
    ui->mnuSiteClntCopy->setEnabled(system.copy);
    ui->mnuSiteClntDelete->setEnabled(system.remove);
    ui->mnuSiteClntMismatch->setEnabled(m_activeTree == ui->treSiteProfile ? profile.mismatch
                                                                           : system.mismatch);
    ui->mnuSiteProfConfig->setEnabled(profile.config);
    ui->mnuSiteProfCopy->setEnabled(profile.copy);
    ui->mnuSiteProfDelete->setEnabled(profile.remove);
    ui->cmdSiteClientDeassign->setEnabled(profile.deassign);
    ui->cmdSiteClientAssign->setEnabled(
        assignEnabled(states.SystemsTreeSelection, states.ProfileTreeSelection));
    if (!scanning()) ui->cmdSiteProcess->setEnabled(true);
}

} // namespace kes
