#pragma once
// The About panel: the product's name, version and introduction. At start-up it is shown
// as a splash without its check box and OK button; from the Help menu with both, the check
// box saying whether the panel shows next time the console starts.

#include <QDialog>

#include <memory>

namespace Ui {
class KesAbout;
}

namespace kes {

QString aboutIntroText();

class KesAbout : public QDialog {
public:
    enum class Mode { Splash, Panel };

    explicit KesAbout(Mode mode, QWidget* parent = nullptr);
    ~KesAbout() override;

    bool showNextTime() const;
    void setShowNextTime(bool show);

    // Shows the splash centred on the screen and paints it at once.
    void showSplash();

private:
    std::unique_ptr<Ui::KesAbout> ui;
};

} // namespace kes
