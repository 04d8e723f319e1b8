/*
 * Edits a RAID configuration kept in m_config through four lists: the arrays, the chosen array's
 * physical devices and logical drives, and the hot spares. Every change goes to m_config first.
 * rebuild() then refills all four lists from it with the rows to keep chosen, and revalidate()
 * enables the add, edit and delete commands from that choice. Buttons, context menus, double
 * clicks and the Delete key lead to the same actions, which open the pair and drive dialogs with
 * callbacks back into this class. save() checks the configuration, makes the RAID folder, asks for
 * a name inside it and writes the file; Cancel asks before the editor is left.
 */
#include "tools/kesraidsetup.h"

#include "ui_kesraidsetup.h"

#include "console/errorreporter.h"
#include "console/kessite.h"
#include "tools/kesraiddialogs.h"

#include <QAction>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QScreen>
#include <QSignalBlocker>
#include <QStyle>

#include <filesystem>
#include <system_error>

namespace kes {

namespace {

// The action belongs to owner and is deleted with it.
QAction* makeAction(QObject* owner, const char* name, const char* text) {
    auto* action = new QAction(QString::fromLatin1(text), owner);
    action->setObjectName(QString::fromLatin1(name));
    return action;
}

void fill(QListWidget* list, const QStringList& texts, int current) {
    // Blocking signals keeps the refill from firing currentRowChanged, which on the array list
    // would call rebuild again while it is still running.
    const QSignalBlocker blocker(list);
    list->clear();
    list->addItems(texts);
    // A row out of range, such as -1 or one past a removed last entry, leaves the list with no
    // current row.
    if (current >= 0 && current < list->count())
        list->setCurrentRow(current);
    else
        list->setCurrentRow(-1);
}

} // namespace

KesRaidSetup::KesRaidSetup(ConsoleContext& context, QWidget* parent)
    : QDialog(parent), m_context(context), ui(new Ui::KesRaidSetup) {
    ui->setupUi(this);
    // Editing and deleting exist only as these actions, reached through context menus, double
    // clicks and the Delete key.
    m_deleteArray = makeAction(this, "mnuRaidDeleteArray", "Delete Array");
    m_editDevice = makeAction(this, "mnuRaidEditDevice", "Edit Physical Device");
    m_deleteDevice = makeAction(this, "mnuRaidDeleteDevice", "Delete Physical Device");
    m_editDrive = makeAction(this, "mnuRaidEditDrive", "Edit Logical Drive");
    m_deleteDrive = makeAction(this, "mnuRaidDeleteDrive", "Delete Logical Drive");
    m_editHotSpare = makeAction(this, "mnuRaidEditHotSpare", "Edit Hot Spare");
    m_deleteHotSpare = makeAction(this, "mnuRaidDeleteHotSpare", "Delete Hot Spare");

    ui->cboStripeSize->addItems(raid::RaidConfig::stripeSizeTexts());
    ui->cboStripeSize->setCurrentIndex(0);
    // The chosen stripe size goes straight into the configuration.
    connect(ui->cboStripeSize, &QComboBox::currentIndexChanged, this,
            [this](int index) { m_config.setStripeIndex(index); });

    connect(ui->cmdAddArray, &QPushButton::clicked, this, &KesRaidSetup::addArray);
    connect(ui->cmdAddDevice, &QPushButton::clicked, this, &KesRaidSetup::openAddDevice);
    connect(ui->cmdAddDrive, &QPushButton::clicked, this, &KesRaidSetup::openAddDrive);
    connect(ui->cmdAddHotSpare, &QPushButton::clicked, this, &KesRaidSetup::openAddHotSpare);
    connect(ui->cmdOK, &QPushButton::clicked, this, &KesRaidSetup::save);
    connect(ui->cmdCancel, &QPushButton::clicked, this, &KesRaidSetup::reject);
    connect(ui->cmdHelp, &QPushButton::clicked, this, [this] {
        m_context.services.browser.showHelp(m_context.helpFile(), QStringLiteral("raid"));
    });

    connect(m_deleteArray, &QAction::triggered, this, &KesRaidSetup::deleteArray);
    connect(m_editDevice, &QAction::triggered, this, &KesRaidSetup::editDevice);
    connect(m_deleteDevice, &QAction::triggered, this, &KesRaidSetup::deleteDevice);
    connect(m_editDrive, &QAction::triggered, this, &KesRaidSetup::editDrive);
    connect(m_deleteDrive, &QAction::triggered, this, &KesRaidSetup::deleteDrive);
    connect(m_editHotSpare, &QAction::triggered, this, &KesRaidSetup::editHotSpare);
    connect(m_deleteHotSpare, &QAction::triggered, this, &KesRaidSetup::deleteHotSpare);

    // Choosing another array refills all four lists for it.
    connect(ui->lstArrays, &QListWidget::currentRowChanged, this,
            [this](int current) { rebuild(current); });
    // A click makes an entry current before it selects it, and the commands follow the
    // selection: they are checked again when it changes.
    for (QListWidget* list : {ui->lstDevices, ui->lstDrives, ui->lstHotSpares})
        connect(list, &QListWidget::currentRowChanged, this, &KesRaidSetup::revalidate);
    for (QListWidget* list : {ui->lstArrays, ui->lstDevices, ui->lstDrives, ui->lstHotSpares})
        connect(list, &QListWidget::itemSelectionChanged, this, &KesRaidSetup::revalidate);
    connect(ui->lstDevices, &QListWidget::itemDoubleClicked, m_editDevice, &QAction::trigger);
    connect(ui->lstDrives, &QListWidget::itemDoubleClicked, m_editDrive, &QAction::trigger);
    connect(ui->lstHotSpares, &QListWidget::itemDoubleClicked, m_editHotSpare, &QAction::trigger);

    const std::pair<QListWidget*, QList<QAction*>> menus[] = {
        {ui->lstArrays, {m_deleteArray}},
        {ui->lstDevices, {m_editDevice, m_deleteDevice}},
        {ui->lstDrives, {m_editDrive, m_deleteDrive}},
        {ui->lstHotSpares, {m_editHotSpare, m_deleteHotSpare}},
    };
    for (const auto& [list, actions] : menus) {
        connect(list, &QListWidget::customContextMenuRequested, this,
                [this, list = list, actions = actions](const QPoint& at) {
                    showMenu(list, actions, at);
                });
        // The filter turns the Delete key on each list into that list's delete action.
        list->installEventFilter(this);
    }

    // Centres the editor on the primary screen's free area when there is a primary screen.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(),
                                        screen->availableGeometry()));
    // Starts with every list filled and nothing chosen.
    rebuild(-1);
}

KesRaidSetup::~KesRaidSetup() = default;

QString KesRaidSetup::raidFolder() const {
    // For example, a base of C:\Kes becomes C:\Kes\RAID, and a base that already ends in a slash
    // gets no second separator.
    QString base = m_context.systemBase;
    if (!base.endsWith(u'\\') && !base.endsWith(u'/')) base += u'\\';
    return m_context.paths.nativePath(base + QStringLiteral("RAID"));
}

int KesRaidSetup::row(const QListWidget* list) const {
    // A row counts only when the current item is also selected, so an entry that is current but
    // not selected gives -1.
    const QListWidgetItem* item = list->currentItem();
    return item && item->isSelected() ? list->currentRow() : -1;
}

int KesRaidSetup::arrayRow() const {
    return row(ui->lstArrays);
}

void KesRaidSetup::rebuild(int arrayRow, int deviceRow, int driveRow, int spareRow) {
    QStringList arrays, devices, drives, spares;
    for (int a = 0; a < m_config.arrayCount(); ++a)
        arrays << m_config.arrayListText(a);
    // An array row out of range leaves the device and drive lists empty; hot spares belong to no
    // array and are always listed.
    if (arrayRow >= 0 && arrayRow < m_config.arrayCount()) {
        for (const raid::Device& d : m_config.array(arrayRow).devices)
            devices << raid::deviceText(d);
        for (int i = 0; i < m_config.getLogicalDriveCount(arrayRow); ++i)
            drives << m_config.driveListText(arrayRow, i);
    }
    for (const raid::Device& d : m_config.hotSpares())
        spares << raid::deviceText(d);
    fill(ui->lstArrays, arrays, arrayRow);
    fill(ui->lstDevices, devices, deviceRow);
    fill(ui->lstDrives, drives, driveRow);
    fill(ui->lstHotSpares, spares, spareRow);
    // The rows may have changed, so the commands are checked again.
    revalidate();
}

// Add commands while there is room (a logical drive also needs a level that suits the
// array); edit and delete commands while an entry of their list is chosen.
void KesRaidSetup::revalidate() {
    const int array = arrayRow();
    ui->cmdAddArray->setEnabled(m_config.canAddArray());
    ui->cmdAddDevice->setEnabled(array >= 0 && m_config.canAddPhysicalDevice(array));
    ui->cmdAddDrive->setEnabled(array >= 0 && m_config.canAddLogicalDrive(array) &&
                                !m_config.offeredLevels(array).isEmpty());
    ui->cmdAddHotSpare->setEnabled(m_config.canAddHotSpare());
    m_deleteArray->setEnabled(array >= 0);
    // Device and drive commands also need an array, since those lists belong to it; hot spare
    // commands do not.
    const bool device = array >= 0 && row(ui->lstDevices) >= 0;
    const bool drive = array >= 0 && row(ui->lstDrives) >= 0;
    const bool spare = row(ui->lstHotSpares) >= 0;
    m_editDevice->setEnabled(device);
    m_deleteDevice->setEnabled(device);
    m_editDrive->setEnabled(drive);
    m_deleteDrive->setEnabled(drive);
    m_editHotSpare->setEnabled(spare);
    m_deleteHotSpare->setEnabled(spare);
}

void KesRaidSetup::showMenu(QListWidget* list, const QList<QAction*>& actions, const QPoint& at) {
    QMenu menu(this);
    menu.addActions(actions);
    // The click point is mapped from the list's viewport to the screen; exec waits until the menu
    // closes.
    menu.exec(list->viewport()->mapToGlobal(at));
}

bool KesRaidSetup::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyRelease) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Delete without Shift runs the list's delete command only if it is enabled, and then the
        // event is consumed; anything else passes on.
        if (key->key() == Qt::Key_Delete && !(key->modifiers() & Qt::ShiftModifier)) {
            QAction* action = watched == ui->lstArrays      ? m_deleteArray
                              : watched == ui->lstDevices   ? m_deleteDevice
                              : watched == ui->lstDrives    ? m_deleteDrive
                              : watched == ui->lstHotSpares ? m_deleteHotSpare
                                                            : nullptr;
            if (action && action->isEnabled()) {
                action->trigger();
                return true;
            }
        }
    }
    return QDialog::eventFilter(watched, event);
}

void KesRaidSetup::warn(const QString& title, const QString& text) {
    m_context.services.prompter.show(Prompter::Icon::Exclamation, title, text, Prompter::Ok,
                                     Prompter::Ok);
}

void KesRaidSetup::addArray() {
    const int slot = m_config.addArray();
    // A negative slot means no array was added, so the lists stay as they are.
    if (slot >= 0) rebuild(slot);
}

bool KesRaidSetup::addPhysicalDevice(int arraySlot, int channel, int scsiId) {
    // A taken pair is refused with a message whichever button is pressed, and false keeps the add
    // dialog open.
    if (m_config.FindDuplicateDevice(channel, scsiId)) {
        m_context.services.prompter.show(Prompter::Icon::Exclamation,
                                         QString::fromLatin1(RaidText::DeviceInUseTitle),
                                         QString::fromLatin1(RaidText::DeviceInUse),
                                         Prompter::Ok | Prompter::Cancel, Prompter::Ok);
        return false;
    }
    // A refusal by the configuration also keeps the dialog open, with no message.
    if (!m_config.AddPhysicalDevice(arraySlot, channel, scsiId)) return false;
    rebuild(arraySlot);
    return true;
}

bool KesRaidSetup::addHotSpare(int channel, int scsiId) {
    if (m_config.FindDuplicateDevice(channel, scsiId)) {
        m_context.services.prompter.show(Prompter::Icon::Exclamation,
                                         QString::fromLatin1(RaidText::HotSpareInUseTitle),
                                         QString::fromLatin1(RaidText::HotSpareInUse),
                                         Prompter::Ok | Prompter::Cancel, Prompter::Ok);
        return false;
    }
    if (!m_config.AddHotSpare(channel, scsiId)) return false;
    // The hot spare list is refilled while the current array stays chosen.
    rebuild(arrayRow());
    return true;
}

void KesRaidSetup::openAddDevice() {
    const int array = arrayRow();
    // Checked here again, not only through the button's enabled state.
    if (array < 0 || !m_config.canAddPhysicalDevice(array)) return;
    KesRaidPairDialog dialog(
        KesRaidPairDialog::Kind::AddPhysicalDevice,
        [this](int c, int id) { return m_config.FindDuplicateDevice(c, id); },
        [this, array](int c, int id) { return addPhysicalDevice(array, c, id); }, this);
    // The dialog lives on the stack and runs modally; its callbacks reach back into this editor
    // while it is open.
    dialog.exec();
}

void KesRaidSetup::openAddHotSpare() {
    if (!m_config.canAddHotSpare()) return;
    KesRaidPairDialog dialog(
        KesRaidPairDialog::Kind::AddHotSpare,
        [this](int c, int id) { return m_config.FindDuplicateDevice(c, id); },
        [this](int c, int id) { return addHotSpare(c, id); }, this);
    dialog.exec();
}

void KesRaidSetup::openAddDrive() {
    const int array = arrayRow();
    if (array < 0 || !m_config.canAddLogicalDrive(array)) return;
    KesRaidDriveDialog dialog(
        KesRaidDriveDialog::Kind::AddLogicalDrive, m_config.offeredLevels(array),
        [this, array](std::int32_t size, const QString& level) {
            m_config.AddLogicalDrive(array, size, level);
            rebuild(array);
        },
        this);
    dialog.exec();
}

void KesRaidSetup::editDevice() {
    const int array = arrayRow();
    const int device = row(ui->lstDevices);
    if (array < 0 || device < 0) return;
    KesRaidPairDialog dialog(
        KesRaidPairDialog::Kind::EditPhysicalDevice,
        [this, array, device](int c, int id) {
            // The device's own pair does not count as in use, so OK stays enabled on its current
            // values.
            return m_config.pairInUseElsewhere(c, id, array, device);
        },
        [this, array, device](int c, int id) {
            m_config.setPhysicalDevice(array, device, c, id);
            rebuild(array, device);
            return true;
        },
        this);
    // Opens on the device's stored channel and ID.
    dialog.select(m_config.getDeviceChannel(array, device), m_config.getDeviceID(array, device));
    dialog.exec();
}

void KesRaidSetup::editHotSpare() {
    const int spare = row(ui->lstHotSpares);
    if (spare < 0) return;
    KesRaidPairDialog dialog(
        KesRaidPairDialog::Kind::EditHotSpare,
        [this, spare](int c, int id) {
            // Hot spares belong to no array, so no array index is given.
            return m_config.pairInUseElsewhere(c, id, std::nullopt, spare);
        },
        [this, spare](int c, int id) {
            m_config.setHotSpare(spare, c, id);
            // The same array and the edited spare stay chosen after the refill.
            rebuild(arrayRow(), -1, -1, spare);
            return true;
        },
        this);
    dialog.select(m_config.getHotSpareChannel(spare), m_config.getHotSpareID(spare));
    dialog.exec();
}

void KesRaidSetup::editDrive() {
    const int array = arrayRow();
    const int drive = row(ui->lstDrives);
    if (array < 0 || drive < 0) return;
    KesRaidDriveDialog dialog(
        KesRaidDriveDialog::Kind::EditLogicalDrive, m_config.offeredLevels(array, drive),
        [this, array, drive](std::int32_t size, const QString& level) {
            m_config.setLogicalDrive(array, drive, size, level);
            rebuild(array, -1, drive);
        },
        this);
    dialog.select(m_config.getDriveSize(array, drive), m_config.getDriveLevel(array, drive));
    dialog.exec();
}

bool KesRaidSetup::confirmDelete(const char* question) {
    // True only when OK is pressed.
    return m_context.services.prompter.show(
               Prompter::Icon::Question, QString::fromLatin1(RaidText::DeleteTitle),
               QString::fromLatin1(question), Prompter::Ok | Prompter::Cancel,
               Prompter::Ok) == Prompter::Ok;
}

void KesRaidSetup::deleteArray() {
    const int array = arrayRow();
    if (array < 0 || !confirmDelete(RaidText::DeleteArray)) return;
    m_config.deleteArray(array);
    // Keeps a neighbouring array chosen: deleting row 2 of 3 leaves 2 arrays and chooses row 1,
    // and deleting the only array gives -1, so nothing is chosen.
    rebuild(std::min(array, m_config.arrayCount() - 1));
}

void KesRaidSetup::deleteDevice() {
    const int array = arrayRow();
    const int device = row(ui->lstDevices);
    if (array < 0 || device < 0 || !confirmDelete(RaidText::DeleteDevice)) return;
    m_config.deletePhysicalDevice(array, device);
    rebuild(array);
}

void KesRaidSetup::deleteDrive() {
    const int array = arrayRow();
    const int drive = row(ui->lstDrives);
    if (array < 0 || drive < 0 || !confirmDelete(RaidText::DeleteDrive)) return;
    m_config.deleteLogicalDrive(array, drive);
    rebuild(array);
}

void KesRaidSetup::deleteHotSpare() {
    const int spare = row(ui->lstHotSpares);
    if (spare < 0 || !confirmDelete(RaidText::DeleteHotSpare)) return;
    m_config.deleteHotSpare(spare);
    rebuild(arrayRow());
}

void KesRaidSetup::save() {
    const QString caption = QString::fromLatin1(RaidText::Caption);
    // A configuration that does not suit is described to the user, and nothing is written.
    if (const std::optional<QString> unsuited = m_config.unsuitedDescription()) {
        warn(caption, *unsuited);
        return;
    }
    const QString folder = raidFolder();
    std::error_code made;
    // A folder that already exists is no error; the error_code form reports failures without
    // throwing.
    std::filesystem::create_directories(QFile::encodeName(folder).toStdString(), made);
    if (made) {
        warn(caption, runTimeErrorText(runTimeErrorForErrno(made.value(), true)));
        return;
    }
    const std::optional<QString> chosen = m_context.services.files.saveFile(
        QString::fromLatin1(RaidText::SaveTitle), QString::fromLatin1(RaidText::SaveFilter),
        QStringLiteral(".rds"), folder);
    if (!chosen) return;

    // Only a plain file of the RAID folder is written.
    const QFileInfo target(*chosen);
    const QString name = target.fileName();
    // The name must be a plain file name, and its folder, once links are resolved, must be the
    // RAID folder itself; otherwise a fixed error is shown.
    if (!raid::plainFileName(name) || QFileInfo(target.absolutePath()).canonicalFilePath() !=
                                          QFileInfo(folder).canonicalFilePath()) {
        warn(caption, runTimeErrorText(64));
        return;
    }
    const int error =
        writeFileAtomically(folder + u'/' + name, raid::rdsFileText(m_config), m_fault);
    if (error != 0) {
        warn(caption, runTimeErrorText(runTimeErrorForErrno(error, true)));
        return;
    }
    // The editor closes only after a successful write; each failure above keeps it open.
    QDialog::accept();
}

void KesRaidSetup::reject() {
    // Cancel and Escape both come here, and only Yes closes the editor.
    if (m_context.services.prompter.show(
            Prompter::Icon::Question, QString::fromLatin1(RaidText::ExitTitle),
            QString::fromLatin1(RaidText::Exit), Prompter::Yes | Prompter::No,
            Prompter::Yes) == Prompter::Yes)
        QDialog::reject();
}

void installRaidSetup(ConsoleContext& context, KesSite& site) {
    // context and site are captured by reference, so both must outlive this connection; it ends
    // with site, its context object.
    QObject::connect(&site, &KesSite::commandRequested, &site, [&context, &site](SiteCommand c) {
        if (c != SiteCommand::ToolsRaidSetupFile) return;
        // A new editor is made for each request and destroyed when exec returns.
        KesRaidSetup editor(context, &site);
        editor.exec();
    });
    site.setCommandBuilt(SiteCommand::ToolsRaidSetupFile, true);
}

} // namespace kes
