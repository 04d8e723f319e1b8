/*
 * Deletes the systems selected in the site's current system tree. deleteSystems asks first, then
 * TreeSystemRows takes a snapshot of every system-level row in tree order with its selection flag.
 * deleteSelectedRows deletes each selected key through the engine and removes the row from both
 * the snapshot and the tree model. A busy status stops the run with earlier deletions kept; any
 * other failure ends the program through severeTermination.
 */
#include "systems/deletesystems.h"

#include "console/kessite.h"
#include "console/termination.h"

#include <QItemSelectionModel>
#include <QTreeView>

#include <functional>
#include <set>

namespace kes {

namespace {
// The engine status after which deleting stops without ending the program.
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

// Returns at the first busy or failing status; deleted counts only the rows removed before that.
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
            // A non-zero status other than busy ends the program; Ended tells the caller to skip
            // refilling the trees.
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

TreeSystemRows::TreeSystemRows(QTreeView* tree, int systemLevel) : m_model(siteModel(tree)) {
    // With no model, m_rows stays empty, count() is 0 and nothing is deleted.
    if (!m_model) return;
    // Which rows are selected, by the key of the row above (0 at the top) and their own.
    std::set<std::pair<std::int32_t, std::int32_t>> chosen;
    for (const QModelIndex& index : selectedRowsOf(tree))
        if (m_model->level(index) == systemLevel)
            chosen.insert(
                {index.parent().isValid() ? m_model->key(index.parent()) : 0, m_model->key(index)});
    // Every row of the level in tree order.
    const std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        const int count = m_model->rowCount(parent);
        for (int i = 0; i < count; ++i) {
            const QModelIndex index = m_model->index(i, 0, parent);
            const int level = m_model->level(index);
            if (level == systemLevel) {
                Row row;
                row.key = m_model->key(index);
                row.underProfile = parent.isValid();
                row.parentKey = parent.isValid() ? m_model->key(parent) : 0;
                // Top-level rows use 0 as their parent key, matching the 0 stored for them in
                // chosen.
                row.selected = chosen.count({row.parentKey, row.key}) != 0;
                m_rows.push_back(row);
            } else if (level < systemLevel && m_model->hasChildren(index)) {
                walk(index);
            }
        }
    };
    walk(QModelIndex());
}

int TreeSystemRows::count() const {
    return int(m_rows.size());
}

bool TreeSystemRows::selected(int index) const {
    return m_rows[std::size_t(index)].selected;
}

std::int32_t TreeSystemRows::key(int index) const {
    return m_rows[std::size_t(index)].key;
}

void TreeSystemRows::remove(int index) {
    const Row& row = m_rows[std::size_t(index)];
    // Systems rows hang under a profile (level 2) or at the top.
    const QModelIndex parent = row.underProfile ? m_model->profile(row.parentKey) : QModelIndex();
    m_model->removeKeys(parent, {row.key});
    // Erasing the row keeps the list and the model in step, so the caller's index now names the
    // next row.
    m_rows.erase(m_rows.begin() + index);
}

void deleteSystems(ConsoleContext& context, KesSite& site) {
    QTreeView* tree = site.systemSelectionTree();
    if (!tree || context.ended) return;
    if (!confirmDelete(context)) return;
    // The profile tree holds its systems under the profiles, the other two at the top.
    const bool profiles = tree->objectName() == QLatin1String("treSiteProfile");
    TreeSystemRows rows(tree, profiles ? 2 : 0);
    const DeleteResult result = deleteSelectedRows(context, rows);
    // After a busy stop or a full run, the site is reactivated and the trees refilled to show
    // which rows are gone.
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
