// Kestrane: the console for installing and maintaining the PCs of a network.
#include "console/realservices.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrane"));

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Kestrane - Installation/Maintenance"));
    window.resize(800, 600);

    kes::RealServices services;
    services.setParentWindow(&window);

    window.show();
    return app.exec();
}
