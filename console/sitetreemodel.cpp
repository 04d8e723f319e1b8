/*
 * Holds a tree of site rows as a QAbstractItemModel, with helpers that read and set the selection
 * of a tree view over it. Each list of sibling rows is a Rows object that owns its rows. Each row
 * owns its child list, and each child list stores its parent list and row number (up, upRow),
 * which parent() uses. Every index carries, as its internal pointer, the list that holds its row.
 * So any change that inserts, erases or moves rows in a list must call renumber to repair the back
 * links of the lists below. Rows at kMismatchLevel are shown and enabled, but find, removeKeys and
 * rows() skip them and they cannot be selected or dragged.
 */
#include "console/sitetreemodel.h"

#include <QBrush>
#include <QDataStream>
#include <QIcon>
#include <QItemSelection>
#include <QItemSelectionModel>
#include <QMimeData>
#include <QPainter>
#include <QPixmap>
#include <QTreeView>

#include <algorithm>
#include <array>
#include <functional>

namespace kes {

namespace {

// A small monitor; its screen is green while the system is in a network boot.
QIcon systemIcon(bool networkBoot) {
    // Drawn into a transparent 16 by 16 pixmap; the two kinds differ only in the fill of the
    // screen.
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

// The picture of a system row by its image.
const QIcon& rowIcon(RowImage image) {
    // Function-local statics build each icon on first use and share it across all rows. QPixmap
    // needs a GUI application, so the first call must come after one exists.
    static const QIcon normal = systemIcon(false);
    static const QIcon booting = systemIcon(true);
    return image == RowImage::SystemInNetworkBoot ? booting : normal;
}

} // namespace

SiteTreeModel::SiteTreeModel(Role role, QObject* parent)
    : QAbstractItemModel(parent), m_role(role), m_root(std::make_unique<Rows>()) {}

SiteTreeModel::~SiteTreeModel() = default;

SiteTreeModel::Rows* SiteTreeModel::rowsOf(const QModelIndex& parent) const {
    // Null when the index is not a row of this model. Also null for a row without a child list,
    // which rowCount reads as no rows.
    if (!parent.isValid()) return m_root.get();
    const Row* row = rowAt(parent);
    return row ? row->children.get() : nullptr;
}

const SiteTreeModel::Row* SiteTreeModel::rowAt(const QModelIndex& index) const {
    // The row comes from the list in the internal pointer plus the index's row number. The model
    // check rejects indexes of other models, and the bounds check rejects row numbers past the end
    // of the list.
    if (!index.isValid() || index.model() != this) return nullptr;
    const auto* list = static_cast<const Rows*>(index.internalPointer());
    if (index.row() < 0 || std::size_t(index.row()) >= list->rows.size()) return nullptr;
    return &list->rows[std::size_t(index.row())];
}

SiteTreeModel::Row* SiteTreeModel::rowAt(const QModelIndex& index) {
    return const_cast<Row*>(std::as_const(*this).rowAt(index));
}

SiteTreeModel::Rows* SiteTreeModel::childrenFor(const QModelIndex& parent) {
    // Unlike rowsOf, creates an empty child list when a row has none, so that rows can be placed
    // under it. The back link is taken from the parent index itself.
    if (!parent.isValid()) return m_root.get();
    Row* row = rowAt(parent);
    if (!row) return nullptr;
    if (!row->children) {
        row->children = std::make_unique<Rows>();
        row->children->up = static_cast<Rows*>(parent.internalPointer());
        row->children->upRow = parent.row();
    }
    return row->children.get();
}

void SiteTreeModel::renumber(Rows& list) {
    // Points each child list back at this list and at the row number its owner now has. The Row
    // objects move on every insert, erase, reorder or reallocation, while the child lists they own
    // stay where they are.
    const int count = int(list.rows.size());
    for (int i = 0; i < count; ++i)
        if (Rows* children = list.rows[std::size_t(i)].children.get()) {
            children->up = &list;
            children->upRow = i;
        }
}

SiteTreeModel::Row SiteTreeModel::makeRow(SiteRow&& from, Rows* in,
                                          const std::unordered_set<std::int32_t>& warned) {
    // Moves the label and children out of from. in is the list the new row will live in, so its
    // child list links back there. upRow is set by the caller's renumber, because only the caller
    // knows the row's final place.
    Row row;
    row.label = std::move(from.label);
    row.key = from.key;
    row.level = std::int8_t(from.level);
    row.image = from.image;
    // Example: with warned {7}, a level-2 row of key 7 starts warned, and a level-1 row of key 7
    // does not.
    row.warned = from.level == 2 && !warned.empty() && warned.count(from.key) != 0;
    if (!from.children.empty()) {
        row.children = std::make_unique<Rows>();
        row.children->up = in;
        row.children->rows.reserve(from.children.size());
        for (SiteRow& child : from.children)
            row.children->rows.push_back(makeRow(std::move(child), row.children.get(), warned));
        renumber(*row.children);
    }
    return row;
}

void SiteTreeModel::setRows(std::vector<SiteRow> rows,
                            const std::unordered_set<std::int32_t>& warned) {
    // A full reset makes every index and persistent index into the old rows invalid.
    beginResetModel();
    m_root->rows.clear();
    m_root->rows.reserve(rows.size());
    for (SiteRow& row : rows)
        m_root->rows.push_back(makeRow(std::move(row), m_root.get(), warned));
    renumber(*m_root);
    endResetModel();
}

// The reverse of makeRow, without the warned flags. A mismatch row is left out together with
// everything under it.
void SiteTreeModel::collect(const Rows& list, std::vector<SiteRow>& into) {
    into.reserve(into.size() + list.rows.size());
    for (const Row& row : list.rows) {
        if (row.level == kMismatchLevel) continue;
        SiteRow out;
        out.label = row.label;
        out.key = row.key;
        out.level = row.level;
        out.image = row.image;
        if (row.children) collect(*row.children, out.children);
        into.push_back(std::move(out));
    }
}

std::vector<SiteRow> SiteTreeModel::rows() const {
    std::vector<SiteRow> out;
    collect(*m_root, out);
    return out;
}

std::unordered_set<std::int32_t> SiteTreeModel::warnedKeys() const {
    std::unordered_set<std::int32_t> keys;
    // Recursion needs std::function, because a lambda cannot call itself by name. Every list is
    // walked, including those under mismatch rows, and only level-2 rows count, as in makeRow.
    const std::function<void(const Rows&)> walk = [&](const Rows& list) {
        for (const Row& row : list.rows) {
            if (row.level == 2 && row.warned) keys.insert(row.key);
            if (row.children) walk(*row.children);
        }
    };
    walk(*m_root);
    return keys;
}

// The accessors return neutral values for an index that is not a row here: key 0, level -1, an
// empty label, no image, and not warned.
std::int32_t SiteTreeModel::key(const QModelIndex& index) const {
    const Row* row = rowAt(index);
    return row ? row->key : 0;
}

int SiteTreeModel::level(const QModelIndex& index) const {
    const Row* row = rowAt(index);
    return row ? row->level : -1;
}

QString SiteTreeModel::label(const QModelIndex& index) const {
    const Row* row = rowAt(index);
    return row ? row->label : QString();
}

RowImage SiteTreeModel::image(const QModelIndex& index) const {
    const Row* row = rowAt(index);
    return row ? row->image : RowImage::None;
}

bool SiteTreeModel::warned(const QModelIndex& index) const {
    const Row* row = rowAt(index);
    return row && row->warned;
}

void SiteTreeModel::setWarned(const QModelIndex& index, bool warned) {
    Row* row = rowAt(index);
    // An unchanged flag emits nothing. Only the colour depends on the flag, so the signal names
    // only the foreground role.
    if (!row || row->warned == warned) return;
    row->warned = warned;
    emit dataChanged(index, index, {Qt::ForegroundRole});
}

QModelIndex SiteTreeModel::find(std::int32_t key, const QModelIndex& parent) const {
    // Searches only the direct children of parent; the first row with the key that is not a
    // mismatch row wins. The const_cast only lets the list be stored in the index.
    const Rows* list = rowsOf(parent);
    if (!list) return {};
    const int count = int(list->rows.size());
    for (int i = 0; i < count; ++i) {
        const Row& row = list->rows[std::size_t(i)];
        if (row.key == key && row.level != kMismatchLevel)
            return createIndex(i, 0, const_cast<Rows*>(list));
    }
    return {};
}

QModelIndex SiteTreeModel::profile(std::int32_t key) const {
    // Looks only at level-1 rows one step below level-0 rows at the top. The first match in
    // category order is returned.
    const int count = int(m_root->rows.size());
    for (int c = 0; c < count; ++c) {
        const Row& category = m_root->rows[std::size_t(c)];
        if (category.level != 0 || !category.children) continue;
        const std::vector<Row>& profiles = category.children->rows;
        for (std::size_t p = 0; p < profiles.size(); ++p)
            if (profiles[p].level == 1 && profiles[p].key == key)
                return createIndex(int(p), 0, category.children.get());
    }
    return {};
}

void SiteTreeModel::reorder(const QModelIndex& parent, const std::vector<int>& order) {
    Rows* list = rowsOf(parent);
    // order[i] is the old row number that moves to place i, so it must be a permutation of the
    // list's rows; a size mismatch changes nothing. Example: order {2,0,1} on rows A, B, C gives
    // C, A, B, and newRowOf becomes {1,2,0}.
    if (!list || order.size() != list->rows.size()) return;
    const QPersistentModelIndex kept(parent);
    // The parent is passed as a persistent index with the vertical sort hint, so views know that
    // only that one list is rearranged.
    emit layoutAboutToBeChanged({kept}, QAbstractItemModel::VerticalSortHint);
    std::vector<int> newRowOf(order.size());
    std::vector<Row> moved;
    moved.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        moved.push_back(std::move(list->rows[std::size_t(order[i])]));
        newRowOf[std::size_t(order[i])] = int(i);
    }
    list->rows = std::move(moved);
    renumber(*list);
    // Kept indexes of these rows follow them (their children's point at the same lists).
    const QModelIndexList persistent = persistentIndexList();
    QModelIndexList from, to;
    for (const QModelIndex& index : persistent) {
        // Example: a kept index at old row 2 is moved to row newRowOf[2].
        if (index.internalPointer() != list) continue;
        from.append(index);
        to.append(createIndex(newRowOf[std::size_t(index.row())], index.column(), list));
    }
    changePersistentIndexList(from, to);
    emit layoutChanged({kept}, QAbstractItemModel::VerticalSortHint);
}

// Appends rows under parent, creating its child list when needed, and returns the indexes of the
// new rows at their final places. Without ascending, the new rows stay at the end in the order
// given. With it, they are sorted and merged in, which needs the existing rows to be in that order
// already.
QModelIndexList SiteTreeModel::placeRows(const QModelIndex& parent, std::vector<SiteRow> rows,
                                         std::optional<bool> ascending,
                                         const std::unordered_set<std::int32_t>& warned) {
    QModelIndexList placed;
    if (rows.empty()) return placed;
    Rows* list = childrenFor(parent);
    if (!list) return placed;
    const int existing = int(list->rows.size());
    const int added = int(rows.size());
    // The rows are first appended, so views see a plain insert at the end; reorder moves them
    // afterwards.
    beginInsertRows(parent, existing, existing + added - 1);
    list->rows.reserve(list->rows.size() + rows.size());
    for (SiteRow& row : rows)
        list->rows.push_back(makeRow(std::move(row), list, warned));
    renumber(*list);
    endInsertRows();
    std::vector<int> order(std::size_t(existing + added));
    for (int i = 0; i < existing + added; ++i)
        order[std::size_t(i)] = i;
    if (ascending) {
        // The new rows in label order, merged after rows of equal label already there.
        const bool up = *ascending;
        const auto before = [list, up](int a, int b) {
            return labelBefore(list->rows[std::size_t(a)].label, list->rows[std::size_t(b)].label,
                               up);
        };
        // stable_sort keeps new rows of equal label in the order given. inplace_merge takes from
        // the first range on a tie, so an existing row comes first.
        std::stable_sort(order.begin() + existing, order.end(), before);
        std::inplace_merge(order.begin(), order.begin() + existing, order.end(), before);
        reorder(parent, order);
    }
    // Example with labels A, C already there and B, A added in ascending order: order becomes
    // {0,3,2,1}, and the indexes of rows 1 and 2 are returned.
    for (int i = 0; i < existing + added; ++i)
        if (order[std::size_t(i)] >= existing) placed.append(createIndex(i, 0, list));
    return placed;
}

void SiteTreeModel::removeKeys(const QModelIndex& parent,
                               const std::unordered_set<std::int32_t>& keys) {
    Rows* list = rowsOf(parent);
    if (!list || keys.empty()) return;
    // Mismatch rows are never taken, even when their key is listed.
    const auto taken = [&keys](const Row& row) {
        return row.level != kMismatchLevel && keys.count(row.key) != 0;
    };
    // From the end, one run of neighbours at a time, so that the rows before a run keep
    // their places while it goes.
    int end = int(list->rows.size());
    // Example: with keys 1 to 5 in order and {2,3,5} to remove, the row of 5 is removed first,
    // then the rows of 2 and 3 in a single signal pair.
    while (end > 0) {
        while (end > 0 && !taken(list->rows[std::size_t(end - 1)]))
            --end;
        if (end == 0) break;
        int first = end - 1;
        while (first > 0 && taken(list->rows[std::size_t(first - 1)]))
            --first;
        beginRemoveRows(parent, first, end - 1);
        list->rows.erase(list->rows.begin() + first, list->rows.begin() + end);
        renumber(*list);
        endRemoveRows();
        end = first;
    }
}

void SiteTreeModel::setChildren(const QModelIndex& parent, std::vector<SiteRow> rows) {
    // Only a real row's children can be replaced this way, not the top level. The old children are
    // removed in one signal, and the new ones are appended in the order given, unsorted.
    if (!parent.isValid()) return;
    if (Rows* list = rowsOf(parent); list && !list->rows.empty()) {
        beginRemoveRows(parent, 0, int(list->rows.size()) - 1);
        list->rows.clear();
        endRemoveRows();
    }
    placeRows(parent, std::move(rows), std::nullopt);
}

void SiteTreeModel::sortRows(const QModelIndex& parent, bool ascending) {
    // The sort is stable, so rows of equal label keep their order. Every row takes part, mismatch
    // rows included.
    Rows* list = rowsOf(parent);
    if (!list) return;
    std::vector<int> order(list->rows.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = int(i);
    std::stable_sort(order.begin(), order.end(), [list, ascending](int a, int b) {
        return labelBefore(list->rows[std::size_t(a)].label, list->rows[std::size_t(b)].label,
                           ascending);
    });
    reorder(parent, order);
}

QModelIndex SiteTreeModel::index(int row, int column, const QModelIndex& parent) const {
    // Only column 0 exists. The index stores the sibling list, not the row, so rowsOf(parent)
    // decides where it points.
    if (column != 0 || row < 0) return {};
    const Rows* list = rowsOf(parent);
    if (!list || std::size_t(row) >= list->rows.size()) return {};
    return createIndex(row, 0, const_cast<Rows*>(list));
}

QModelIndex SiteTreeModel::parent(const QModelIndex& child) const {
    if (!child.isValid()) return {};
    // Goes up through the list's back link: the parent is row upRow of list up. A top row is in
    // the root list and has no parent.
    const auto* list = static_cast<const Rows*>(child.internalPointer());
    if (list == m_root.get() || !list->up) return {};
    return createIndex(list->upRow, 0, list->up);
}

int SiteTreeModel::rowCount(const QModelIndex& parent) const {
    // A parent in a column other than 0 has no children, as tree models usually report.
    if (parent.column() > 0) return 0;
    const Rows* list = rowsOf(parent);
    return list ? int(list->rows.size()) : 0;
}

int SiteTreeModel::columnCount(const QModelIndex&) const {
    return 1;
}

bool SiteTreeModel::hasChildren(const QModelIndex& parent) const {
    // A row whose child list exists but is empty, such as after setChildren with no rows, reports
    // no children, so no expand arrow shows.
    return rowCount(parent) > 0;
}

QVariant SiteTreeModel::data(const QModelIndex& index, int role) const {
    const Row* row = rowAt(index);
    if (!row) return {};
    switch (role) {
    case Qt::DisplayRole:
    // The edit role also gives the label. The custom roles expose key, level and image as ints for
    // code that only sees QAbstractItemModel.
    case Qt::EditRole:
        return row->label;
    case Qt::DecorationRole:
        if (row->image != RowImage::None) return rowIcon(row->image);
        return {};
    case Qt::ForegroundRole:
        if (row->warned) return QBrush(kWarningColour);
        return {};
    case kRowKeyRole:
        return row->key;
    case kRowLevelRole:
        return int(row->level);
    case kRowImageRole:
        return int(row->image);
    default:
        return {};
    }
}

Qt::ItemFlags SiteTreeModel::flags(const QModelIndex& index) const {
    // The invalid index is the empty area of the view, and only a drop-target model accepts drops
    // there. Mismatch rows are enabled, but cannot be selected, dragged or dropped on.
    if (!index.isValid())
        return m_role == Role::DropTarget ? Qt::ItemIsDropEnabled : Qt::NoItemFlags;
    const Row* row = rowAt(index);
    if (!row) return Qt::NoItemFlags;
    if (row->level == kMismatchLevel) return Qt::ItemIsEnabled;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (m_role == Role::DragSource) flags |= Qt::ItemIsDragEnabled;
    if (m_role == Role::DropTarget) flags |= Qt::ItemIsDropEnabled;
    return flags;
}

QMimeData* SiteTreeModel::mimeData(const QModelIndexList& indexes) const {
    QByteArray encoded;
    QDataStream stream(&encoded, QIODevice::WriteOnly);
    for (const QModelIndex& index : indexes) {
        const Row* row = rowAt(index);
        if (!row) continue;
        QMap<int, QVariant> roles;
        roles.insert(Qt::DisplayRole, row->label);
        roles.insert(kRowKeyRole, row->key);
        // Each row is written as its row, its column and a map of the display and key roles, the
        // layout of QAbstractItemModel's default item list. It is stored under the first type that
        // mimeTypes() gives.
        stream << index.row() << index.column() << roles;
    }
    auto* data = new QMimeData;
    data->setData(mimeTypes().constFirst(), encoded);
    return data;
}

Qt::DropActions SiteTreeModel::supportedDragActions() const {
    // Copy only, so a drag never takes rows away from the source.
    return Qt::CopyAction;
}

Qt::DropActions SiteTreeModel::supportedDropActions() const {
    return Qt::CopyAction;
}

// ---- Views ------------------------------------------------------------------------------

SiteTreeModel* siteModel(const QTreeView* view) {
    // Null for a null view or for a view over any other model.
    return view ? qobject_cast<SiteTreeModel*>(view->model()) : nullptr;
}

namespace {

// The place of a row from the top: its row numbers down the tree (four levels at most).
struct TreePlace {
    // Row numbers from the top, so comparing them lexicographically gives the order in which rows
    // appear in the tree, and a parent, as a prefix, sorts before its children. Walking upward, up
    // to five numbers are taken; for a deeper row the topmost ancestors are dropped.
    std::array<int, 5> rows{};
    int depth = 0;
    explicit TreePlace(QModelIndex index) {
        std::array<int, 5> up{};
        int n = 0;
        // Example: row 3 under row 1 under top row 0 gives up {3,1,0}, reversed to rows {0,1,3}
        // with depth 3.
        for (; index.isValid() && n < 5; index = index.parent())
            up[std::size_t(n++)] = index.row();
        depth = n;
        for (int i = 0; i < n; ++i)
            rows[std::size_t(i)] = up[std::size_t(n - 1 - i)];
    }
    bool operator<(const TreePlace& other) const {
        return std::lexicographical_compare(rows.begin(), rows.begin() + depth, other.rows.begin(),
                                            other.rows.begin() + other.depth);
    }
};

} // namespace

QModelIndexList selectedRowsOf(const QTreeView* view) {
    QModelIndexList chosen;
    if (!view || !view->selectionModel()) return chosen;
    // Straight from the ranges: the selection model's own list asks for every row whether
    // any range holds it, which grows with the square of a selection in many runs.
    const QItemSelection selection = view->selectionModel()->selection();
    // Counted first, so the list is reserved only once. Only ranges starting at column 0 count,
    // and with a single column every valid range does.
    qsizetype count = 0;
    for (const QItemSelectionRange& range : selection)
        if (range.isValid() && range.left() == 0) count += range.height();
    chosen.reserve(count);
    for (const QItemSelectionRange& range : selection) {
        if (!range.isValid() || range.left() != 0) continue;
        const QModelIndex parent = range.parent();
        const QAbstractItemModel* model = range.model();
        for (int row = range.top(); row <= range.bottom(); ++row)
            chosen.append(model->index(row, 0, parent));
    }
    return chosen;
}

QModelIndexList selectedInTreeOrder(const QTreeView* view) {
    QModelIndexList chosen = selectedRowsOf(view);
    if (chosen.isEmpty()) return chosen;
    std::vector<std::pair<TreePlace, QModelIndex>> placed;
    placed.reserve(std::size_t(chosen.size()));
    // When every selected row is a top row, sorting by row number alone gives tree order.
    // Otherwise each row gets a TreePlace key.
    bool flat = true;
    for (const QModelIndex& index : std::as_const(chosen)) {
        if (index.parent().isValid()) flat = false;
    }
    if (flat) {
        std::sort(chosen.begin(), chosen.end(),
                  [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
        return chosen;
    }
    for (const QModelIndex& index : std::as_const(chosen))
        placed.emplace_back(TreePlace(index), index);
    std::sort(placed.begin(), placed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // The sorted pairs are written back into the same list.
    for (qsizetype i = 0; i < chosen.size(); ++i)
        chosen[i] = placed[std::size_t(i)].second;
    return chosen;
}

std::vector<std::int32_t> selectedKeys(const QTreeView* view, int level) {
    std::vector<std::int32_t> keys;
    const SiteTreeModel* model = siteModel(view);
    if (!model) return keys;
    // Keys of the selected rows at the given level, in tree order; rows at other levels are
    // skipped.
    for (const QModelIndex& index : selectedInTreeOrder(view))
        if (model->level(index) == level) keys.push_back(model->key(index));
    return keys;
}

int selectedCount(const QTreeView* view) {
    if (!view || !view->selectionModel()) return 0;
    int count = 0;
    // Counts from the range heights without building indexes.
    for (const QItemSelectionRange& range : view->selectionModel()->selection())
        if (range.isValid() && range.left() == 0) count += range.height();
    return count;
}

void showRows(QTreeView* view, const QModelIndexList& rows) {
    QItemSelectionModel* selection = view->selectionModel();
    selection->clearSelection();
    if (rows.isEmpty()) return;
    // Neighbours under one parent are selected as one range.
    QItemSelection chosen;
    // Rows join a run only when each comes right after the previous one under the same parent.
    // Example: rows 2, 3, 4 and 7 of one parent give ranges 2 to 4 and 7 to 7. The pass at i equal
    // to the size closes the last run.
    QModelIndex runStart = rows.first(), runEnd = rows.first();
    for (qsizetype i = 1; i <= rows.size(); ++i) {
        if (i < rows.size() && rows[i].parent() == runEnd.parent() &&
            rows[i].row() == runEnd.row() + 1) {
            runEnd = rows[i];
            continue;
        }
        chosen.select(runStart, runEnd);
        if (i < rows.size()) runStart = runEnd = rows[i];
    }
    // One repaint of the whole tree instead of the region of every run.
    const bool updates = view->updatesEnabled();
    view->setUpdatesEnabled(false);
    selection->select(chosen, QItemSelectionModel::Select);
    view->setUpdatesEnabled(updates);
    const QModelIndexList ordered = selectedInTreeOrder(view);
    if (ordered.isEmpty()) return;
    // Scrolling to the last row and then the first leaves the first selected row in view, with as
    // many of the following rows as fit.
    view->scrollTo(ordered.last());
    view->scrollTo(ordered.first());
}

void expandParents(QTreeView* view, const QModelIndex& parent) {
    // Works on any model of the view. Each row with children is expanded before its own children
    // are walked, so the whole subtree ends up open.
    QAbstractItemModel* model = view->model();
    const int count = model->rowCount(parent);
    for (int i = 0; i < count; ++i) {
        const QModelIndex index = model->index(i, 0, parent);
        if (model->hasChildren(index)) {
            view->expand(index);
            expandParents(view, index);
        }
    }
}

} // namespace kes
