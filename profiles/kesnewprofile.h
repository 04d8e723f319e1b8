#pragma once
// The choice between the profile wizard and the notebook for a new profile. Clicking an
// option stores the choice in the site settings at once, so it stays for the next time even
// when the panel is then cancelled.

#include "console/context.h"

#include <QDialog>

class QRadioButton;
class QPushButton;

namespace kes {

class KesNewProfile : public QDialog {
    Q_OBJECT
public:
    explicit KesNewProfile(ConsoleContext& context, QWidget* parent = nullptr);

    QRadioButton* wizardOption() const { return m_wizard; }
    QRadioButton* notebookOption() const { return m_notebook; }
    QPushButton* okButton() const { return m_ok; }
    QPushButton* cancelButton() const { return m_cancel; }

    // Shows the panel modally; true when OK was pressed.
    bool choose();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void selectStored();
    void store(bool notebook);

    ConsoleContext& m_context;
    QRadioButton* m_wizard = nullptr;
    QRadioButton* m_notebook = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
};

} // namespace kes
