/*
 * Builds the About panel from its designer form, enlarging the product name and filling in the
 * introduction text. In splash mode the same dialog becomes a splash screen window with its check
 * box and OK button hidden. showNextTime and setShowNextTime carry the check box state to and from
 * the caller's setting.
 */
#include "console/kesabout.h"

#include "ui_kesabout.h"

#include <QApplication>
#include <QFont>
#include <QScreen>
#include <QStyle>

namespace kes {

QString aboutIntroText() {
    return QStringLiteral(
        "Kestrane deploys and maintains the PCs of a network from one server.  Systems found "
        "by a network scan or created by hand are assigned profiles (clone images, unattended "
        "installs, secure data disposal, image creation), scheduled and processed, followed "
        "while they are processed, and woken over the network.");
}

KesAbout::KesAbout(Mode mode, QWidget* parent) : QDialog(parent), ui(new Ui::KesAbout) {
    ui->setupUi(this);
    QFont big = ui->lblAbotName->font();
    // Scales the form's font by 1.6, so 10 pt becomes 16 pt.
    big.setPointSizeF(big.pointSizeF() * 1.6);
    big.setBold(true);
    ui->lblAbotName->setFont(big);
    ui->lblAbotIntro->setText(aboutIntroText());
    ui->lblAbotInfo->clear();
    connect(ui->cmdAbotExit, &QPushButton::clicked, this, &QDialog::accept);
    if (mode == Mode::Splash) {
        setWindowFlags(Qt::SplashScreen);
        ui->chkAbotAgain->hide();
        ui->cmdAbotExit->hide();
        // Shrinks the dialog to the widgets still shown.
        adjustSize();
    }
}

KesAbout::~KesAbout() = default;

bool KesAbout::showNextTime() const {
    return ui->chkAbotAgain->isChecked();
}
void KesAbout::setShowNextTime(bool show) {
    ui->chkAbotAgain->setChecked(show);
}

void KesAbout::showSplash() {
    adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(),
                                        screen->availableGeometry()));
    show();
    // Handles pending events so the splash is painted now, even if the caller does not return to
    // the event loop for a while.
    QCoreApplication::processEvents();
}

} // namespace kes
