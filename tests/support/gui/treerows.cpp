/*
 * Wraps a tree view and its rows for tests. TreeRow holds a guarded view pointer, which becomes
 * null when the view is destroyed, and a persistent index, which becomes invalid when its row is
 * removed. A row a test keeps therefore turns empty instead of dangling, and each accessor then
 * returns an empty value. Reads go through the model's roles and the view's selection model.
 * TreeProbe lists rows depth-first, and TreeRowIterator copies that list once.
 */
#include "support/gui/treerows.h"

#include <QItemSelectionModel>

#include <algorithm>
#include <functional>

namespace kes::test {

QString TreeRow::text(int column) const {
    return data(column, Qt::DisplayRole).toString();
}

QVariant TreeRow::data(int column, int role) const {
    // Only column 0 answers. Any other column gives an empty QVariant even if the model has data
    // there.
    if (!*this || column != 0) return {};
    return QModelIndex(m_index).data(role);
}

QBrush TreeRow::foreground(int column) const {
    // A row without a foreground role gives a default QBrush.
    return qvariant_cast<QBrush>(data(column, Qt::ForegroundRole));
}

QIcon TreeRow::icon(int column) const {
    return qvariant_cast<QIcon>(data(column, Qt::DecorationRole));
}

int TreeRow::childCount() const {
    return *this ? m_view->model()->rowCount(m_index) : 0;
}

TreeRow TreeRow::child(int row) const {
    if (!*this) return {};
    const QModelIndex index = m_view->model()->index(row, 0, m_index);
    // A row index out of range gives an invalid index and so an empty row.
    return index.isValid() ? TreeRow(m_view, index) : TreeRow();
}

TreeRow TreeRow::parent() const {
    if (!*this) return {};
    const QModelIndex up = QModelIndex(m_index).parent();
    // A top-level row's parent is the invalid root, so it reads as no row.
    return up.isValid() ? TreeRow(m_view, up) : TreeRow();
}

bool TreeRow::isSelected() const {
    return *this && m_view->selectionModel()->isSelected(m_index);
}

void TreeRow::setSelected(bool selected) const {
    if (!*this) return;
    // Select and Deselect without Clear leave the other rows' selection as it is.
    m_view->selectionModel()->select(m_index, selected ? QItemSelectionModel::Select
                                                       : QItemSelectionModel::Deselect);
}

bool TreeRow::isExpanded() const {
    return *this && m_view->isExpanded(m_index);
}

Qt::ItemFlags TreeRow::flags() const {
    return *this ? m_view->model()->flags(m_index) : Qt::ItemFlags();
}

std::ostream& operator<<(std::ostream& out, const TreeRow& row) {
    if (!row) return out << "(no row)";
    return out << "row \"" << row.text(0).toStdString() << "\"";
}

int TreeProbe::topLevelItemCount() const {
    return m_view ? m_view->model()->rowCount() : 0;
}

TreeRow TreeProbe::topLevelItem(int row) const {
    if (!m_view) return {};
    const QModelIndex index = m_view->model()->index(row, 0);
    return index.isValid() ? TreeRow(m_view, index) : TreeRow();
}

std::vector<TreeRow> TreeProbe::allRows() const {
    std::vector<TreeRow> rows;
    if (!m_view) return rows;
    QAbstractItemModel* model = m_view->model();
    // std::function lets the lambda call itself. The order is pre-order: each row, then its whole
    // subtree. Example: groups A (profiles 20, 21) and B give A, 20, 21, B. Rows under collapsed
    // parents are included.
    const std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        for (int i = 0; i < model->rowCount(parent); ++i) {
            const QModelIndex index = model->index(i, 0, parent);
            rows.emplace_back(m_view, index);
            walk(index);
        }
    };
    walk(QModelIndex());
    return rows;
}

QList<TreeRow> TreeProbe::selectedItems() const {
    QList<TreeRow> rows;
    // Costs one selection query per row and keeps tree order.
    for (const TreeRow& row : allRows())
        if (row.isSelected()) rows.append(row);
    return rows;
}

TreeRow TreeProbe::currentItem() const {
    if (!m_view || !m_view->currentIndex().isValid()) return {};
    return TreeRow(m_view, m_view->currentIndex());
}

void TreeProbe::setCurrentItem(const TreeRow& row) const {
    // The view's own selection command applies, so the selection can change along with the current
    // row.
    if (m_view) m_view->setCurrentIndex(row.index());
}

void TreeProbe::setCurrentItem(const TreeRow& row, int,
                               QItemSelectionModel::SelectionFlags command) const {
    // The column is ignored, because rows are column-0 indexes.
    if (m_view) m_view->selectionModel()->setCurrentIndex(row.index(), command);
}

void TreeProbe::clearSelection() const {
    if (m_view) m_view->clearSelection();
}

QRect TreeProbe::visualItemRect(const TreeRow& row) const {
    return m_view ? m_view->visualRect(row.index()) : QRect();
}

void TreeProbe::scrollToItem(const TreeRow& row) const {
    if (m_view) m_view->scrollTo(row.index());
}

TreeRow TreeProbe::itemAt(const QPoint& position) const {
    if (!m_view) return {};
    const QModelIndex index = m_view->indexAt(position);
    return index.isValid() ? TreeRow(m_view, index) : TreeRow();
}

QWidget* TreeProbe::viewport() const {
    return m_view ? m_view->viewport() : nullptr;
}

QItemSelectionModel* TreeProbe::selectionModel() const {
    return m_view ? m_view->selectionModel() : nullptr;
}

QAbstractItemModel* TreeProbe::model() const {
    return m_view ? m_view->model() : nullptr;
}

QString TreeProbe::objectName() const {
    return m_view ? m_view->objectName() : QString();
}

TreeProbe siteTree(const QObject* window, const QString& name) {
    // findChild searches recursively and returns the first view with that object name.
    return window ? TreeProbe(window->findChild<QTreeView*>(name)) : TreeProbe();
}

TreeRowIterator::TreeRowIterator(const TreeProbe& tree, Flag flag) {
    // A snapshot: rows added or selected later are not seen by this iterator.
    m_rows = tree.allRows();
    if (flag == Selected)
        m_rows.erase(std::remove_if(m_rows.begin(), m_rows.end(),
                                    [](const TreeRow& row) { return !row.isSelected(); }),
                     m_rows.end());
}

TreeRow TreeRowIterator::operator*() const {
    // Past the end it yields an empty row, so a loop can stop at the first false row.
    return m_at < m_rows.size() ? m_rows[m_at] : TreeRow();
}

TreeRowIterator& TreeRowIterator::operator++() {
    ++m_at;
    return *this;
}

} // namespace kes::test
