/*
 * Checks the about window in its panel and splash modes by finding its child widgets by object
 * name, comparing their captions and rendering each mode to a picture file with the shared test
 * helpers. In panel mode the check box and OK button are visible. In splash mode both are hidden,
 * and the splash asks for less height.
 */
#include "console/kesabout.h"
#include "support/gui/pictures.h"
#include "support/gui/render.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace kes {
namespace {

TEST(KesAbout, TextsAndCaption) {
    KesAbout about(KesAbout::Mode::Panel);
    EXPECT_EQ(about.windowTitle(), QStringLiteral("Kestrane - 012703c_3.2i.nt"));
    EXPECT_EQ(about.findChild<QLabel*>(QStringLiteral("lblAbotName"))->text(),
              QStringLiteral("Kestrane  v3.2"));
    EXPECT_FALSE(about.findChild<QLabel*>(QStringLiteral("lblAbotIntro"))->text().isEmpty());
    EXPECT_TRUE(about.findChild<QLabel*>(QStringLiteral("lblAbotInfo"))->text().isEmpty());
    EXPECT_EQ(about.findChild<QCheckBox*>(QStringLiteral("chkAbotAgain"))->text(),
              QStringLiteral("&Show this panel next time Kestrane starts"));
    EXPECT_EQ(about.findChild<QPushButton*>(QStringLiteral("cmdAbotExit"))->text(),
              QStringLiteral("OK"));
    EXPECT_TRUE(renderToPng(&about, test::picturePath(QStringLiteral("KesAbout.png"))));
}

// A hidden child still exists, so findChild still returns it, and isHidden is what tells the two
// modes apart.
TEST(KesAbout, TheSplashHasNeitherCheckBoxNorButtonAndIsShorter) {
    KesAbout panel(KesAbout::Mode::Panel);
    KesAbout splash(KesAbout::Mode::Splash);
    EXPECT_TRUE(splash.findChild<QCheckBox*>(QStringLiteral("chkAbotAgain"))->isHidden());
    EXPECT_TRUE(splash.findChild<QPushButton*>(QStringLiteral("cmdAbotExit"))->isHidden());
    EXPECT_FALSE(panel.findChild<QPushButton*>(QStringLiteral("cmdAbotExit"))->isHidden());
    EXPECT_LT(splash.sizeHint().height(), panel.sizeHint().height());
    EXPECT_TRUE(renderToPng(&splash, test::picturePath(QStringLiteral("KesAbout-splash.png"))));
}

TEST(KesAbout, OkClosesThePanelAndTheCheckBoxIsRead) {
    KesAbout about(KesAbout::Mode::Panel);
    // Starting from true makes the click observable: one click toggles the box, so showNextTime
    // must then read false.
    about.setShowNextTime(true);
    about.findChild<QCheckBox*>(QStringLiteral("chkAbotAgain"))->click();
    EXPECT_FALSE(about.showNextTime());
    // The panel is shown first so that the later isVisible check proves OK hid it, rather than it
    // never having appeared.
    about.show();
    about.findChild<QPushButton*>(QStringLiteral("cmdAbotExit"))->click();
    EXPECT_EQ(about.result(), QDialog::Accepted);
    EXPECT_FALSE(about.isVisible());
}

} // namespace
} // namespace kes
