/*
 * Grabs a widget into a PNG. A widget not yet shown is shown with WA_DontShowOnScreen so it is
 * laid out without appearing, and afterwards its visibility and attribute are restored.
 */
#include "support/gui/render.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLayout>
#include <QPixmap>
#include <QWidget>

namespace kes {

bool renderToPng(QWidget* widget, const QString& path) {
    if (!widget) return false;

    const bool wasShown = widget->isVisible();
    // Remembered so the caller's own setting of the attribute comes back, rather than the
    // attribute simply being cleared.
    const bool hadDontShow = widget->testAttribute(Qt::WA_DontShowOnScreen);
    if (!wasShown) {
        widget->setAttribute(Qt::WA_DontShowOnScreen, true);
        widget->show();
    }
    widget->ensurePolished();
    if (QLayout* layout = widget->layout()) layout->activate();
    // Layout requests and resizes are posted events; let them land before grabbing.
    QCoreApplication::sendPostedEvents();
    // A widget that still has no size after layout takes its size hint, so grab does not produce
    // an empty picture.
    if (widget->size().isEmpty()) widget->adjustSize();

    const QPixmap picture = widget->grab();

    // Restored before the early returns below, so a failed save still leaves the widget as it was.
    if (!wasShown) {
        widget->hide();
        widget->setAttribute(Qt::WA_DontShowOnScreen, hadDontShow);
    }

    if (picture.isNull()) return false;
    const QFileInfo file(path);
    if (!QDir().mkpath(file.absolutePath())) return false;
    return picture.save(file.absoluteFilePath(), "PNG");
}

} // namespace kes
