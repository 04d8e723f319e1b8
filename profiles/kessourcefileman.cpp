/*
 * Provides a modal dialog that lists the deployment source entries of one chosen type, shows the
 * profiles that depend on the selected entry, and deletes an entry's files through a progress
 * dialog. Three option buttons call setType, which refills the lists. Picking a row in the names
 * list runs the dependency query. Delete asks for confirmation, hands a deletion plan to
 * KesSourceFileProgress, reports any problems and refills the lists. m_items is kept in the same
 * order as the three parallel list widgets, so one row number indexes all four.
 */
#include "profiles/kessourcefileman.h"

#include "ui_kessourcefileman.h"

#include "console/busycursor.h"
#include "console/kessite.h"
#include "console/termination.h"
#include "profiles/kessourcefileprogress.h"

#include <QButtonGroup>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>

#include <optional>

namespace kes {

using namespace sourcefiles;

namespace SourceFileText {

QString deleteQuestion(SourceType type) {
    // The nested conditional picks one sentence per type, and any type other than Unattended and
    // PQImage gets the Replix Agent wording.
    const char* sentence =
        type == SourceType::Unattended
            ? "You have elected to delete the deployment source files for an unattended install."
        : type == SourceType::PQImage
            ? "You have elected to delete the deployment source files for a clone install using "
              "PQImage."
            : "You have elected to delete the deployment source files for a clone install using "
              "Replix Agent.";
    // Continue begins with a space, so joining the two strings gives two sentences separated by a
    // space.
    return QString::fromLatin1(sentence) + QString::fromLatin1(Continue);
}

QString failedText(int count) {
    // The leading space is added only for counts of zero or more. For example, 3 gives " 3 file(s)
    // or folder(s) could not be deleted!", while -1 gives "-1 file(s)..." with no space.
    return (count < 0 ? QString() : QStringLiteral(" ")) + QString::number(count) +
           QStringLiteral(" file(s) or folder(s) could not be deleted!");
}

} // namespace SourceFileText

KesSourceFileMan::KesSourceFileMan(ConsoleContext& context, QWidget* parent)
    : QDialog(parent), m_context(context), ui(new Ui::KesSourceFileMan) {
    ui->setupUi(this);
    // The group is parented to the dialog, so Qt deletes it along with the dialog. Each button's
    // id is the integer value of its SourceType, which lets idClicked convert back with
    // SourceType(id).
    auto* group = new QButtonGroup(this);
    group->setObjectName(QStringLiteral("optSourceImageType"));
    group->addButton(ui->optSourceImageType0, int(SourceType::Unattended));
    group->addButton(ui->optSourceImageType1, int(SourceType::PQImage));
    group->addButton(ui->optSourceImageType2, int(SourceType::ReplixAgent));
    connect(group, &QButtonGroup::idClicked, this, [this](int id) { setType(SourceType(id)); });
    // currentRowChanged reports -1 when the list is cleared, so fill blocks this signal while it
    // clears and refills the list, and selectEntry does not run during those steps.
    connect(ui->lstSourceFileNames, &QListWidget::currentRowChanged, this,
            &KesSourceFileMan::selectEntry);
    connect(ui->cmdDelete, &QPushButton::clicked, this, &KesSourceFileMan::deleteSelected);
    connect(ui->cmdClose, &QPushButton::clicked, this, &QDialog::reject);
    connect(ui->cmdHelp, &QPushButton::clicked, this, [this] {
        m_context.services.browser.showHelp(m_context.helpFile(), QStringLiteral("sourcefiles"));
    });
    // Centres the dialog in the primary screen's available area. The step is skipped when there is
    // no primary screen.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(),
                                        screen->availableGeometry()));
}

KesSourceFileMan::~KesSourceFileMan() = default;

void KesSourceFileMan::run() {
    // exec blocks until the dialog closes. showEvent refills the lists for the current m_type, so
    // each opening lists the sources again.
    exec();
}

void KesSourceFileMan::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // fill runs after the base class has handled the event, on every show, including the first one
    // triggered by run.
    fill();
}

SourceRoots KesSourceFileMan::roots() const {
    // The roots are rebuilt on every call from the current server name and system base folder, so
    // a settings change made between openings is picked up.
    return siteRoots(m_context.paths, m_context.settings.ServerName(),
                     m_context.systemBaseFolder());
}

// setType also checks the matching button, so a direct call keeps the option buttons in step with
// m_type. A click reaches this method through idClicked and checks a button that is already
// checked.
void KesSourceFileMan::setType(SourceType type) {
    m_type = type;
    QAbstractButton* option = type == SourceType::Unattended ? ui->optSourceImageType0
                              : type == SourceType::PQImage  ? ui->optSourceImageType1
                                                             : ui->optSourceImageType2;
    option->setChecked(true);
    fill();
}

void KesSourceFileMan::fill() {
    // The cursor is held in an optional so that it can be reset before report may show a modal
    // message box.
    std::optional<BusyCursor> busy(std::in_place);
    {
        // Without this blocker, clearing the list would send currentRowChanged(-1) to selectEntry.
        const QSignalBlocker blocker(ui->lstSourceFileNames);
        ui->lstSourceFileNames->clear();
    }
    ui->lstDependentProfiles->clear();
    ui->lstFiles->clear();
    ui->lstPaths->clear();
    ui->cmdDelete->setEnabled(false);
    // m_items is emptied before the rebuild, so the rows and the items stay aligned even when the
    // listing returns nothing.
    m_items.clear();
    ui->labSourceFileNames->setText(m_type == SourceType::Unattended
                                        ? QStringLiteral("&Operating Systems and Service Packs:")
                                        : QStringLiteral("Cl&one Images:"));

    // Only the Unattended type reads the catalogue. For the other types, a default-constructed
    // catalogue is passed to listSources and its problems are still added to the report.
    Catalogue catalogue;
    if (m_type == SourceType::Unattended)
        catalogue =
            readCatalogue(cataloguePath(m_context.systemBaseFolder(), m_context.programFolder));
    Listing listing = listSources(m_type, roots(), catalogue, m_context.paths);
    m_items = std::move(listing.items);
    {
        const QSignalBlocker blocker(ui->lstSourceFileNames);
        // Each item adds exactly one row to each of the three lists, so row i of the names, files
        // and paths lists and m_items[i] all describe the same entry.
        for (const SourceItem& item : m_items) {
            ui->lstSourceFileNames->addItem(item.name);
            ui->lstFiles->addItem(item.file);
            ui->lstPaths->addItem(item.path);
        }
        // Clearing the selection inside the blocker leaves no entry chosen, so Delete stays
        // disabled and no dependency query runs until the user picks a row.
        ui->lstSourceFileNames->setCurrentRow(-1);
    }
    // The normal cursor is restored before report, which may open a modal message box.
    busy.reset();
    report(QString::fromLatin1(SourceFileText::ListTitle),
           QStringLiteral("Some deployment source files could not be listed:"),
           catalogue.problems + listing.problems);
}

void KesSourceFileMan::selectEntry(int row) {
    ui->lstDependentProfiles->clear();
    // Delete is enabled only for a row that lies inside m_items. Row -1, which comes from a
    // cleared list, disables it.
    ui->cmdDelete->setEnabled(row >= 0 && row < int(m_items.size()));
    if (row < 0 || row >= int(m_items.size())) return;
    DependentResult result;
    {
        // The busy cursor covers only the dependency query and is gone before any error handling
        // below.
        const BusyCursor busy;
        result =
            dependentProfiles(m_context.engine, m_context.paths, m_type, m_items[std::size_t(row)]);
    }
    // A non-zero status is treated as a damaged database: the code is reported, the console is
    // terminated, and the dialog is rejected without listing any names.
    if (result.status != 0) {
        m_context.reporter.report(result.status);
        severeTermination(m_context, result.location, databaseDamagedText());
        reject();
        return;
    }
    // These names are read back by deleteSelected and handed to the progress panel.
    ui->lstDependentProfiles->addItems(result.names);
}

void KesSourceFileMan::deleteSelected() {
    // The row is checked again because deleteSelected is public and can be called without an
    // enabled button.
    const int row = ui->lstSourceFileNames->currentRow();
    if (row < 0 || row >= int(m_items.size())) return;
    // The default button is No, and any answer other than Yes returns without deleting anything.
    if (m_context.services.prompter.show(
            Prompter::Icon::Question, QString::fromLatin1(SourceFileText::DeleteTitle),
            SourceFileText::deleteQuestion(m_type), Prompter::Yes | Prompter::No,
            Prompter::No) != Prompter::Yes)
        return;

    // The item is copied because fill at the end replaces m_items.
    const SourceItem item = m_items[std::size_t(row)];
    QStringList dependents;
    for (int i = 0; i < ui->lstDependentProfiles->count(); ++i)
        dependents << ui->lstDependentProfiles->item(i)->text();
    // The names are joined with '|' because the progress constructor splits them on '|' and drops
    // empty parts.
    KesSourceFileProgress progress(item.name, dependents.join(u'|'),
                                   planDeletion(m_type, item, roots(), m_context.paths), this);
    // The test fault is passed on only when one has been set.
    if (m_fault) progress.setFault(m_fault);
    const DeletionResult result = progress.run();

    report(QString::fromLatin1(SourceFileText::DeleteTitle),
           QStringLiteral("Not everything listed could be deleted as it was:"), result.problems);
    // The failure count is shown in a second message box, after the problem list.
    if (result.failed != 0)
        m_context.services.prompter.show(
            Prompter::Icon::Exclamation, QString::fromLatin1(SourceFileText::DeleteTitle),
            SourceFileText::failedText(result.failed), Prompter::Ok, Prompter::Ok);
    // Refilling removes the deleted entry and clears both the selection and the dependent-profile
    // list.
    fill();
}

void KesSourceFileMan::report(const QString& title, const QString& heading,
                              const QStringList& problems) {
    if (problems.isEmpty()) return;
    // At most ten problems are listed. For example, 13 problems show the first 10 followed by "...
    // and 3 more."
    constexpr int shown = 10;
    QStringList lines = problems.mid(0, shown);
    if (problems.size() > shown)
        lines << QStringLiteral("... and %1 more.").arg(problems.size() - shown);
    m_context.services.prompter.show(Prompter::Icon::Exclamation, title,
                                     heading + u'\n' + lines.join(u'\n'), Prompter::Ok,
                                     Prompter::Ok);
}

void installSourceFileManager(ConsoleContext& context, KesSite& site) {
    // The panel is parented to the site, so it lives as long as the site does and is reused each
    // time the command is chosen.
    auto* panel = new KesSourceFileMan(context, &site);
    QObject::connect(&site, &KesSite::commandRequested, panel, [panel](SiteCommand command) {
        // Only ToolsSourceFileManage opens the panel; all other commands are ignored here.
        if (command == SiteCommand::ToolsSourceFileManage) panel->run();
    });
    site.setCommandBuilt(SiteCommand::ToolsSourceFileManage, true);
}

} // namespace kes
