/*
 * Checks renderToPng, which writes a widget's picture to a PNG file and returns whether that
 * worked. One test renders a panel that was never shown into a folder that does not exist yet and
 * checks the picture's size, its content and that the panel is hidden again. The other makes the
 * target path impossible by putting a plain file where a folder must be, and expects false.
 */
#include "support/gui/render.h"

#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <set>

namespace kes {
namespace {

TEST(RenderToPng, WritesThePictureOfAHiddenWidget) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QWidget panel;
    auto* layout = new QVBoxLayout(&panel);
    layout->addWidget(new QLabel(QStringLiteral("Systems: 12")));
    layout->addWidget(new QPushButton(QStringLiteral("&Refresh")));

    // The pictures folder does not exist yet, so success shows renderToPng makes it.
    const QString path = dir.filePath(QStringLiteral("pictures/panel.png"));
    ASSERT_TRUE(renderToPng(&panel, path));
    EXPECT_FALSE(panel.isVisible()) << "a widget shown for the picture is hidden again";

    QImage image(path);
    ASSERT_FALSE(image.isNull());
    EXPECT_FALSE(panel.size().isEmpty());
    // Pixel size is the logical size times the device pixel ratio; for example, a 200×80 panel at
    // ratio 2 gives a 400×160 image.
    EXPECT_EQ(image.size(), panel.size() * panel.devicePixelRatio());
    // Something was drawn: a blank picture has a single colour.
    std::set<QRgb> colours;
    // Samples every second pixel in each direction, a quarter of the image, which is enough to
    // find the colours of the label text and button.
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            colours.insert(image.pixel(x, y));
    // More than two colours means more than a background and one border were drawn.
    EXPECT_GT(colours.size(), 2u);
}

TEST(RenderToPng, ReportsAFileThatCannotBeWritten) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A plain file named "file" keeps "file/picture.png" from being created, so writing must fail.
    QFile blocker(dir.filePath(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QLabel label(QStringLiteral("x"));
    EXPECT_FALSE(renderToPng(&label, dir.filePath(QStringLiteral("file/picture.png"))));
}

} // namespace
} // namespace kes
