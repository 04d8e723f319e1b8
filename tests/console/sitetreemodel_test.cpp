// The model behind the site trees: its structure stays consistent (checked by Qt's own model
// tester) through every change the window makes, rows keep their selection when rows move,
// are sorted or taken away around them, and children always find their parent row.
#include "console/sitetreemodel.h"

#include <QAbstractItemModelTester>
#include <QDataStream>
#include <QItemSelectionModel>
#include <QMimeData>
#include <QTreeView>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

namespace kes {
namespace {

// Gives level 0 and level 2 rows the system image and level 1 rows none. The tests use level 0 for
// flat lists, 1 for profiles and 2 for systems under a profile.
SiteRow row(const QString& label, std::int32_t key, int level, std::vector<SiteRow> children = {}) {
    SiteRow r;
    r.label = label;
    r.key = key;
    r.level = level;
    r.image = level == 0 || level == 2 ? RowImage::System : RowImage::None;
    r.children = std::move(children);
    return r;
}

// Two categories; profile 10 with systems 1 and 3, profile 11 empty, profile 12 with 5.
std::vector<SiteRow> profileTree() {
    std::vector<SiteRow> rows;
    rows.push_back(
        row("Clone", 0, 0,
            {row("Lab", 10, 1, {row("PC-B", 1, 2), row("PC-D", 3, 2)}), row("Empty", 11, 1)}));
    rows.push_back(row("Install", 0, 0, {row("Office", 12, 1, {row("PC-F", 5, 2)})}));
    return rows;
}

// Turns label and key pairs into level-0 rows in the order given, the shape of a flat systems
// list.
std::vector<SiteRow> flatRows(const std::vector<std::pair<QString, std::int32_t>>& rows) {
    std::vector<SiteRow> out;
    for (const auto& [label, key] : rows)
        out.push_back(row(label, key, 0));
    return out;
}

// Reads the labels of parent's direct children in model order, so an expected list checks order as
// well as content.
QStringList labelsUnder(const SiteTreeModel& model, const QModelIndex& parent = QModelIndex()) {
    QStringList labels;
    for (int i = 0; i < model.rowCount(parent); ++i)
        labels << model.label(model.index(i, 0, parent));
    return labels;
}

// Returns a set, so the comparison ignores the order in which rows were selected.
std::set<std::int32_t> selectedKeySet(const QTreeView& view) {
    std::set<std::int32_t> keys;
    for (const QModelIndex& index : view.selectionModel()->selectedRows())
        keys.insert(siteModel(&view)->key(index));
    return keys;
}

// Collects what Qt's model tester reports, so that a broken promise fails the test.
class TesterFailures {
public:
    // Clears messages left by an earlier test before installing the handler. The destructor puts
    // back whatever handler was installed before.
    TesterFailures() {
        s_messages.clear();
        m_previous = qInstallMessageHandler(&TesterFailures::handle);
    }
    ~TesterFailures() { qInstallMessageHandler(m_previous); }
    QStringList messages() const { return s_messages; }

private:
    // Keeps only messages above debug level from the qt.modeltest categories. In Warning mode the
    // tester's failures arrive this way, and the list must be static because a message handler is
    // a plain function.
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (type != QtDebugMsg && context.category &&
            QLatin1String(context.category).startsWith(QLatin1String("qt.modeltest")))
            s_messages << text;
    }
    static inline QStringList s_messages;
    QtMessageHandler m_previous = nullptr;
};

TEST(SiteTreeModel, StaysConsistentThroughEveryChangeTheWindowMakes) {
    TesterFailures failures;
    SiteTreeModel model(SiteTreeModel::Role::DropTarget);
    // The tester watches the model for the whole test, so every change below must keep Qt's model
    // rules.
    QAbstractItemModelTester tester(&model,
                                    QAbstractItemModelTester::FailureReportingMode::Warning);
    QTreeView view;
    view.setModel(&model);

    // The second argument lists warned keys: system 3 under Lab is marked and system 1 is not.
    // Profile 12 sits under the second category, Install.
    model.setRows(profileTree(), {3});
    const QModelIndex lab = model.profile(10);
    ASSERT_TRUE(lab.isValid());
    EXPECT_EQ(model.label(lab), QStringLiteral("Lab"));
    EXPECT_EQ(model.profile(12).parent(), model.index(1, 0));
    EXPECT_TRUE(model.warned(model.find(3, lab)));
    EXPECT_FALSE(model.warned(model.find(1, lab)));

    // Rows placed by label among the rows there, rows of equal label after the old ones.
    std::vector<SiteRow> joining;
    joining.push_back(row("PC-C", 2, 2));
    joining.push_back(row("PC-A", 7, 2));
    joining.push_back(row("PC-D", 4, 2));
    // true places rows by label. placed comes back in tree order, not the order given: C(2), A(7),
    // D(4) go in and A(7), C(2), D(4) come out. The new PC-D lands after the old one with key 3,
    // and key 7 is marked by the last argument.
    const QModelIndexList placed = model.placeRows(lab, std::move(joining), true, {7});
    EXPECT_EQ(labelsUnder(model, lab), QStringList({"PC-A", "PC-B", "PC-C", "PC-D", "PC-D"}));
    ASSERT_EQ(placed.size(), 3);
    EXPECT_EQ(model.key(placed[0]), 7);
    EXPECT_EQ(model.key(placed[1]), 2);
    EXPECT_EQ(model.key(placed[2]), 4);
    EXPECT_EQ(model.key(model.index(3, 0, lab)), 3) << "the old row of equal label goes first";
    EXPECT_TRUE(model.warned(placed[0]));

    // Mismatch lines under a system, replaced, never matched by key.
    const QModelIndex pcB = model.find(1, lab);
    // The second call replaces both lines with one. Mismatch lines are only enabled, not
    // selectable, and key 0 does not find them.
    model.setChildren(pcB, {row("Memory", 0, kMismatchLevel), row("Disk", 0, kMismatchLevel)});
    model.setChildren(pcB, {row("Processor", 0, kMismatchLevel)});
    EXPECT_EQ(labelsUnder(model, pcB), QStringList({"Processor"}));
    EXPECT_EQ(model.flags(model.index(0, 0, pcB)), Qt::ItemIsEnabled);
    EXPECT_FALSE(model.find(0, pcB).isValid());

    // Rows taken out around the row with children: its lines still find it.
    model.removeKeys(lab, {7, 3, 4});
    EXPECT_EQ(labelsUnder(model, lab), QStringList({"PC-B", "PC-C"}));
    const QModelIndex line = model.index(0, 0, model.find(1, lab));
    EXPECT_EQ(model.key(line.parent()), 1);
    EXPECT_EQ(line.parent().parent(), model.profile(10));

    // false sorts descending, giving PC-C then PC-B.
    model.sortRows(lab, false);
    EXPECT_EQ(labelsUnder(model, lab), QStringList({"PC-C", "PC-B"}));
    EXPECT_EQ(model.key(model.index(0, 0, model.find(1, lab)).parent()), 1);

    // Taking the rows out again gives them back without the mismatch lines.
    const std::vector<SiteRow> back = model.rows();
    ASSERT_EQ(back.size(), 2u);
    ASSERT_EQ(back[0].children.size(), 2u);
    ASSERT_EQ(back[0].children[0].children.size(), 2u);
    EXPECT_EQ(back[0].children[0].children[1].key, 1);
    EXPECT_TRUE(back[0].children[0].children[1].children.empty());
    EXPECT_EQ(model.warnedKeys(), std::unordered_set<std::int32_t>{});

    // Clearing the model is the last change the tester checks. Any message it logged fails the
    // test here.
    model.setRows({});
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_TRUE(failures.messages().isEmpty()) << failures.messages().join('\n').toStdString();
}

// A selection belongs to rows, not to places: it follows the rows through moves around them.
TEST(SiteTreeModel, SelectedRowsStaySelectedWhenRowsMoveAroundThem) {
    // Each case starts from PC-B(1), PC-D(2) and PC-E(3) with keys 2 and 3 selected and makes one
    // change. It then checks the labels and that exactly those two keys remain selected.
    struct Case {
        const char* what;
        std::function<void(SiteTreeModel&)> change;
        QStringList labels;
    };
    const std::vector<Case> cases = {
        {"rows placed by label before and after",
         [](SiteTreeModel& m) {
             std::vector<SiteRow> rows = flatRows({{"PC-A", 9}, {"PC-Z", 8}, {"PC-C", 7}});
             m.placeRows(QModelIndex(), std::move(rows), true);
         },
         {"PC-A", "PC-B", "PC-C", "PC-D", "PC-E", "PC-Z"}},
        {"rows added at the end",
         [](SiteTreeModel& m) {
             // An empty placement flag appends rows in the order given, so PC-A lands last.
             m.placeRows(QModelIndex(), flatRows({{"PC-A", 9}}), {});
         },
         {"PC-B", "PC-D", "PC-E", "PC-A"}},
        {"sorted down",
         [](SiteTreeModel& m) { m.sortRows(QModelIndex(), false); },
         {"PC-E", "PC-D", "PC-B"}},
        {"a row before them taken away",
         [](SiteTreeModel& m) { m.removeKeys(QModelIndex(), {1}); },
         {"PC-D", "PC-E"}},
    };
    for (const Case& c : cases) {
        SiteTreeModel model(SiteTreeModel::Role::DragSource);
        QTreeView view;
        view.setModel(&model);
        model.setRows(flatRows({{"PC-B", 1}, {"PC-D", 2}, {"PC-E", 3}}));
        view.selectionModel()->select(model.find(2), QItemSelectionModel::Select);
        view.selectionModel()->select(model.find(3), QItemSelectionModel::Select);
        c.change(model);
        EXPECT_EQ(labelsUnder(model), c.labels) << c.what;
        EXPECT_EQ(selectedKeySet(view), std::set<std::int32_t>({2, 3})) << c.what;
        EXPECT_EQ(selectedCount(&view), 2) << c.what;
    }
}

TEST(SiteTreeModel, SelectedRowsComeInTreeOrderWhateverOrderTheyWereChosenIn) {
    SiteTreeModel model(SiteTreeModel::Role::DropTarget);
    QTreeView view;
    view.setModel(&model);
    model.setRows(profileTree());
    // Rows are selected out of tree order, systems before profiles and 12 before 10. Tree order
    // puts each profile before its systems: 10, 3, 12, 5.
    for (const std::int32_t key : {5, 3})
        for (const std::int32_t profile : {10, 12})
            if (const QModelIndex i = model.find(key, model.profile(profile)); i.isValid())
                view.selectionModel()->select(i, QItemSelectionModel::Select);
    view.selectionModel()->select(model.profile(12), QItemSelectionModel::Select);
    view.selectionModel()->select(model.profile(10), QItemSelectionModel::Select);
    const QModelIndexList ordered = selectedInTreeOrder(&view);
    std::vector<std::int32_t> keys;
    for (const QModelIndex& index : ordered)
        keys.push_back(model.key(index));
    EXPECT_EQ(keys, std::vector<std::int32_t>({10, 3, 12, 5}));
    // The second argument keeps one level, in tree order: 2 gives systems 3 and 5, and 1 gives
    // profiles 10 and 12.
    EXPECT_EQ(selectedKeys(&view, 2), std::vector<std::int32_t>({3, 5}));
    EXPECT_EQ(selectedKeys(&view, 1), std::vector<std::int32_t>({10, 12}));

    // Showing rows selects exactly them.
    showRows(&view, {model.find(1, model.profile(10)), model.find(3, model.profile(10))});
    // Profiles 10 and 12 and system 5 are no longer selected.
    EXPECT_EQ(selectedKeys(&view, 2), std::vector<std::int32_t>({1, 3}));
    EXPECT_EQ(selectedCount(&view), 2);
}

} // namespace
} // namespace kes

namespace kes {
namespace {

// What a drag out of the systems tree carries: the views' own format, one entry per row with
// its label and key, as QStandardItemModel would decode it.
TEST(SiteTreeModel, DraggedRowsCarryTheirLabelsAndKeysInTheViewsFormat) {
    SiteTreeModel systems(SiteTreeModel::Role::DragSource);
    systems.setRows(flatRows({{"PC-B", 1}, {"PC-D", 2}, {"PC-E", 3}}));
    // A DragSource model lets its rows be dragged but not dropped on.
    EXPECT_TRUE(systems.flags(systems.index(0, 0)) & Qt::ItemIsDragEnabled);
    EXPECT_FALSE(systems.flags(systems.index(0, 0)) & Qt::ItemIsDropEnabled);
    // The indexes are passed as 3 then 1, and the encoded entries keep that order, PC-E before
    // PC-B.
    const std::unique_ptr<QMimeData> data(systems.mimeData({systems.find(3), systems.find(1)}));
    ASSERT_TRUE(data);
    ASSERT_TRUE(data->hasFormat(QStringLiteral("application/x-qabstractitemmodeldatalist")));
    QByteArray encoded = data->data(QStringLiteral("application/x-qabstractitemmodeldatalist"));
    // Each entry is a row, a column and a map of roles, read until the stream ends. The label is
    // in the display role and the key in kRowKeyRole.
    QDataStream stream(&encoded, QIODevice::ReadOnly);
    std::vector<std::pair<QString, std::int32_t>> rows;
    while (!stream.atEnd()) {
        int r = 0, column = 0;
        QMap<int, QVariant> roles;
        stream >> r >> column >> roles;
        rows.emplace_back(roles.value(Qt::DisplayRole).toString(),
                          roles.value(kRowKeyRole).toInt());
    }
    EXPECT_EQ(rows, (std::vector<std::pair<QString, std::int32_t>>{{"PC-E", 3}, {"PC-B", 1}}));

    // A Plain model does not give its rows the drag flag.
    SiteTreeModel search(SiteTreeModel::Role::Plain);
    search.setRows(flatRows({{"PC-B", 1}}));
    EXPECT_FALSE(search.flags(search.index(0, 0)) & Qt::ItemIsDragEnabled);
}

} // namespace
} // namespace kes
