/*
 * Sets the wait cursor only when the running application is a QApplication, and m_set lets the
 * destructor restore it once for each cursor set.
 */
#include "console/busycursor.h"

#include <QApplication>
#include <QCursor>

namespace kes {

BusyCursor::BusyCursor() {
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
        m_set = true;
    }
}

BusyCursor::~BusyCursor() {
    if (m_set) QApplication::restoreOverrideCursor();
}

} // namespace kes
