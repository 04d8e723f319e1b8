// The bare toolkit's side of the start-up measure: a program that fills a QTreeWidget with
// n ready labels (50,000 unless given) in one bulk insert and shows it in a window titled
// "Bare rows". bench/start_to_shown.py times it beside the console.
#include <QApplication>
#include <QTreeWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int n = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 50000;
    QTreeWidget tree;
    tree.setWindowTitle(QStringLiteral("Bare rows"));
    tree.setHeaderHidden(true);
    tree.resize(800, 600);
    QList<QTreeWidgetItem*> items;
    items.reserve(n);
    for (int i = 0; i < n; ++i) {
        auto* item = new QTreeWidgetItem;
        item->setText(0, QStringLiteral("PC-%1").arg(i + 1, 6, 10, QChar('0')));
        items.append(item);
    }
    tree.addTopLevelItems(items);
    tree.show();
    return app.exec();
}
