#pragma once
// Pictures of widgets, for looking at a panel after a test run.

#include <QString>

class QWidget;

namespace kes {

// Lays the widget out (showing it, off screen, when it is not shown yet), grabs it and saves
// the picture as a PNG file at path, creating its folder when needed. A widget shown here is
// hidden again afterwards. Returns whether the file was written.
bool renderToPng(QWidget* widget, const QString& path);

} // namespace kes
