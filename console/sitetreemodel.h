#pragma once
// The model behind each of the site window's three trees. A row is a few bytes in a vector of
// its parent's rows (label, key, level, image, warning colour), never an object of its own;
// the view asks for text, picture and colour and they are made from that row when asked. Rows
// with rows under them (categories, profiles, systems showing their mismatches) hold their
// children's vector; an index points at the vector its row lives in.

#include "console/sitetrees.h"

#include <QAbstractItemModel>
#include <QColor>
#include <QModelIndexList>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

class QItemSelectionModel;
class QTreeView;

namespace kes {

// Item data roles of the tree rows.
inline constexpr int kRowKeyRole = Qt::UserRole;
inline constexpr int kRowLevelRole = Qt::UserRole + 1;
inline constexpr int kRowImageRole = Qt::UserRole + 2;

// The text colour of a system assigned to a profile it may not suit.
inline const QColor kWarningColour = QColor(Qt::red);

// The level of the lines Show Mismatch puts under a system row (shown, never selected).
inline constexpr int kMismatchLevel = 3;

class SiteTreeModel final : public QAbstractItemModel {
    Q_OBJECT
public:
    // What the rows offer a view: dragging them out (treSiteClient), taking drops
    // (treSiteProfile) or neither (treSiteSearch).
    enum class Role { DragSource, DropTarget, Plain };
    explicit SiteTreeModel(Role role, QObject* parent = nullptr);
    ~SiteTreeModel() override;

    // Replaces every row. Systems rows (level 2) whose key is in warned show in the warning
    // colour.
    void setRows(std::vector<SiteRow> rows, const std::unordered_set<std::int32_t>& warned = {});
    // The rows as they stand, with their children but without mismatch lines.
    std::vector<SiteRow> rows() const;
    // The keys of the level 2 rows in the warning colour.
    std::unordered_set<std::int32_t> warnedKeys() const;

    std::int32_t key(const QModelIndex& index) const;
    int level(const QModelIndex& index) const;
    QString label(const QModelIndex& index) const;
    RowImage image(const QModelIndex& index) const;
    bool warned(const QModelIndex& index) const;
    void setWarned(const QModelIndex& index, bool warned);

    // The first row with this key among parent's rows (any level but mismatch lines).
    QModelIndex find(std::int32_t key, const QModelIndex& parent = QModelIndex()) const;
    // The row of a profile (level 1), whichever category it is in.
    QModelIndex profile(std::int32_t key) const;

    // Puts rows under parent: at their places by label when ascending is set (after rows of
    // equal label), else after the rows there. The indexes of the new rows, in tree order.
    // Systems rows whose key is in warned show in the warning colour.
    QModelIndexList placeRows(const QModelIndex& parent, std::vector<SiteRow> rows,
                              std::optional<bool> ascending,
                              const std::unordered_set<std::int32_t>& warned = {});
    // Takes out the rows under parent whose keys are given (mismatch lines never match).
    void removeKeys(const QModelIndex& parent, const std::unordered_set<std::int32_t>& keys);
    // Replaces the rows under a row (the mismatch lines of a system).
    void setChildren(const QModelIndex& parent, std::vector<SiteRow> rows);
    // Orders the rows under parent by label; rows of equal label keep their order. Selection
    // and every other kept index follow their rows.
    void sortRows(const QModelIndex& parent, bool ascending);

    // The model interface.
    QModelIndex index(int row, int column,
                      const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // The dragged rows in the views' own format, with their labels and keys only.
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDragActions() const override;
    Qt::DropActions supportedDropActions() const override;

private:
    struct Rows;
    struct Row {
        QString label;
        std::int32_t key = 0;
        std::int8_t level = 0;
        RowImage image = RowImage::None;
        bool warned = false;
        std::unique_ptr<Rows> children;
    };
    // The rows under one parent; up and upRow name the parent's own place.
    struct Rows {
        Rows* up = nullptr;
        int upRow = 0;
        std::vector<Row> rows;
    };

    Rows* rowsOf(const QModelIndex& parent) const;
    const Row* rowAt(const QModelIndex& index) const;
    Row* rowAt(const QModelIndex& index);
    Rows* childrenFor(const QModelIndex& parent);
    // The parent places of the rows under list kept right after its rows moved.
    static void renumber(Rows& list);
    static Row makeRow(SiteRow&& from, Rows* in, const std::unordered_set<std::int32_t>& warned);
    static void collect(const Rows& list, std::vector<SiteRow>& into);
    // Reorders the rows under parent to order (old positions in their new order), moving the
    // kept indexes with them.
    void reorder(const QModelIndex& parent, const std::vector<int>& order);

    Role m_role;
    std::unique_ptr<Rows> m_root;
};

// The model of a site tree view, or null for any other view.
SiteTreeModel* siteModel(const QTreeView* view);

// The selected rows of a view, in the order of the selection's runs.
QModelIndexList selectedRowsOf(const QTreeView* view);
// The selected rows of a view in tree order (a parent before its rows, then by position).
QModelIndexList selectedInTreeOrder(const QTreeView* view);
// The keys of the selected rows of a level, in tree order.
std::vector<std::int32_t> selectedKeys(const QTreeView* view, int level);
// How many rows are selected.
int selectedCount(const QTreeView* view);
// Selects exactly these rows (in runs of neighbours) and shows them: the last in tree order
// first, then the first, so as many of them as fit are in view.
void showRows(QTreeView* view, const QModelIndexList& rows);
// Opens every row with rows under it.
void expandParents(QTreeView* view, const QModelIndex& parent = QModelIndex());

} // namespace kes
