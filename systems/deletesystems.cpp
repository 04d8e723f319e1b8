#include "systems/deletesystems.h"

#include "console/kessite.h"
#include "console/termination.h"

#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

namespace kes {

namespace {
constexpr std::int32_t kSystemsBusy = 21;
} // namespace

QString deleteQuestionText() {
    return QStringLiteral("Are you sure you wish to delete the entries?");
}

QString deleteTitle() {
    return QStringLiteral("Kestrane - Delete");
}

QString deleteFailedText() {
    return QStringLiteral("Could not save data in database file:  ZBCLIENT.DBS or ZBPROF.DBS.");
}

bool confirmDelete(ConsoleContext& context) {
    return context.services.prompter.show(Prompter::Icon::Question, deleteTitle(),
                                          deleteQuestionText(), Prompter::Yes | Prompter::No,
                                          Prompter::Yes) == Prompter::Yes;
}

DeleteResult deleteSelectedRows(ConsoleContext& context, SystemRowList& rows) {
    DeleteResult result;
    int index = 0;
    while (index < rows.count()) {
        if (!rows.selected(index)) {
            ++index;
            continue;
        }
        const std::int32_t status =
            context.reporter.report(context.engine.DeleteClient(rows.key(index)));
        if (status == kSystemsBusy) {
            result.end = DeleteEnd::Stopped;
            return result;
        }
        if (status != 0) {
            severeTermination(context, Location::DeleteSystem, deleteFailedText());
            result.end = DeleteEnd::Ended;
            return result;
        }
        // The next row has moved into this place: the index stays.
        rows.remove(index);
        ++result.deleted;
        context.databasesChanged = true;
    }
    return result;
}

TreeSystemRows::TreeSystemRows(QTreeWidget* tree, int systemLevel) {
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        if ((*it)->data(0, kRowLevelRole).toInt() == systemLevel) m_rows.push_back(*it);
}

int TreeSystemRows::count() const {
    return int(m_rows.size());
}

bool TreeSystemRows::selected(int index) const {
    return m_rows[std::size_t(index)]->isSelected();
}

std::int32_t TreeSystemRows::key(int index) const {
    return m_rows[std::size_t(index)]->data(0, kRowKeyRole).toInt();
}

void TreeSystemRows::remove(int index) {
    delete m_rows[std::size_t(index)];
    m_rows.erase(m_rows.begin() + index);
}

void deleteSystems(ConsoleContext& context, KesSite& site) {
    QTreeWidget* tree = site.systemSelectionTree();
    if (!tree || context.ended) return;
    if (!confirmDelete(context)) return;
    // The profile tree holds its systems under the profiles, the other two at the top.
    const bool profiles = tree->objectName() == QLatin1String("treSiteProfile");
    TreeSystemRows rows(tree, profiles ? 2 : 0);
    const DeleteResult result = deleteSelectedRows(context, rows);
    if (result.end == DeleteEnd::Ended) return;
    site.activateWindow();
    site.refillTrees();
}

void installSystemDelete(ConsoleContext& context, KesSite& site) {
    QObject::connect(&site, &KesSite::commandRequested, &site,
                     [&context, &site](SiteCommand command) {
                         if (command == SiteCommand::ClntDelete) deleteSystems(context, site);
                     });
    site.setCommandBuilt(SiteCommand::ClntDelete, true);
}

} // namespace kes
