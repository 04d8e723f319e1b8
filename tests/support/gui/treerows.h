#pragma once
// The site window's trees as the tests read and drive them: a view (TreeProbe) and its rows
// (TreeRow), with the calls a test makes on a row — its text, children, selection, colour,
// whether it is open — each going through the view's model and selection model, so a test
// sees what a user sees. Both are small values that also take the arrow, so a test reads
// tree->topLevelItem(0)->text(0).

#include <QBrush>
#include <QIcon>
#include <QItemSelectionModel>
#include <QList>
#include <QModelIndex>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTreeView>

#include <cstddef>
#include <memory>
#include <ostream>
#include <vector>

namespace kes::test {

class TreeRow {
public:
    TreeRow() = default;
    TreeRow(QTreeView* view, const QModelIndex& index) : m_view(view), m_index(index) {}
    TreeRow(std::nullptr_t) {}

    const TreeRow* operator->() const { return this; }
    explicit operator bool() const { return m_view && m_index.isValid(); }
    operator QModelIndex() const { return m_index; }
    bool operator==(std::nullptr_t) const { return !bool(*this); }
    bool operator==(const TreeRow& other) const { return QModelIndex(m_index) == other.m_index; }

    QModelIndex index() const { return m_index; }
    QTreeView* view() const { return m_view; }

    QString text(int column = 0) const;
    QVariant data(int column, int role) const;
    QBrush foreground(int column = 0) const;
    QIcon icon(int column = 0) const;
    int childCount() const;
    TreeRow child(int row) const;
    TreeRow parent() const;
    bool isSelected() const;
    // Adds the row to the selection or takes it out, as a user's Ctrl+click would.
    void setSelected(bool selected) const;
    bool isExpanded() const;
    Qt::ItemFlags flags() const;

private:
    QPointer<QTreeView> m_view;
    QPersistentModelIndex m_index;
};

std::ostream& operator<<(std::ostream& out, const TreeRow& row);

class TreeProbe {
public:
    TreeProbe() = default;
    TreeProbe(QTreeView* view) : m_view(view) {}
    TreeProbe(std::nullptr_t) {}

    const TreeProbe* operator->() const { return this; }
    explicit operator bool() const { return m_view != nullptr; }
    operator QTreeView*() const { return m_view; }
    bool operator==(std::nullptr_t) const { return m_view == nullptr; }
    QTreeView* view() const { return m_view; }

    int topLevelItemCount() const;
    TreeRow topLevelItem(int row) const;
    // The selected rows in tree order.
    QList<TreeRow> selectedItems() const;
    TreeRow currentItem() const;
    void setCurrentItem(const TreeRow& row) const;
    // Makes the row current and changes the selection as command says.
    void setCurrentItem(const TreeRow& row, int column,
                        QItemSelectionModel::SelectionFlags command) const;
    void expandAll() const {
        if (m_view) m_view->expandAll();
    }
    void clearSelection() const;
    QRect visualItemRect(const TreeRow& row) const;
    void scrollToItem(const TreeRow& row) const;
    TreeRow itemAt(const QPoint& position) const;
    QWidget* viewport() const;
    QItemSelectionModel* selectionModel() const;
    QAbstractItemModel* model() const;
    QString objectName() const;
    void setFocus() const {
        if (m_view) m_view->setFocus();
    }
    void scrollToTop() const {
        if (m_view) m_view->scrollToTop();
    }
    // Every row, parents before their rows.
    std::vector<TreeRow> allRows() const;

private:
    QPointer<QTreeView> m_view;
};

// The site tree of this name under a window (null when there is none).
TreeProbe siteTree(const QObject* window, const QString& name);
inline TreeProbe siteTree(const QObject* window, const char* name) {
    return siteTree(window, QString::fromLatin1(name));
}
template <class T> TreeProbe siteTree(const std::unique_ptr<T>& window, const QString& name) {
    return siteTree(window.get(), name);
}
template <class T> TreeProbe siteTree(const std::unique_ptr<T>& window, const char* name) {
    return siteTree(window.get(), QString::fromLatin1(name));
}

// Walks the rows of a tree in tree order (every row, or only the selected ones).
class TreeRowIterator {
public:
    enum Flag { All, Selected };
    explicit TreeRowIterator(const TreeProbe& tree, Flag flag = All);
    TreeRow operator*() const;
    TreeRowIterator& operator++();

private:
    std::vector<TreeRow> m_rows;
    std::size_t m_at = 0;
};

} // namespace kes::test

namespace kes {
using test::siteTree;
using test::TreeProbe;
using test::TreeRow;
using test::TreeRowIterator;
} // namespace kes
