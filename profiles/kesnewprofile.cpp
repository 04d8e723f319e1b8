/*
 * Builds the new-profile choice panel in code: two radio options plus OK and Cancel. The selection
 * mirrors the NewProfileUsesNotebook setting, read when the panel is built and again each time it
 * is shown. Each click on an option writes the setting and saves the settings structure through
 * the engine at once, so the stored choice does not depend on OK. choose() reports only whether OK
 * was pressed; the caller reads the options to learn which was picked.
 */
#include "profiles/kesnewprofile.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace kes {

KesNewProfile::KesNewProfile(ConsoleContext& context, QWidget* parent)
    : QDialog(parent), m_context(context) {
    setObjectName(QStringLiteral("KesNewProfile"));
    setWindowTitle(QStringLiteral("Create New Profile"));
    auto* question =
        new QLabel(QStringLiteral("How do you want to create your new Profile?"), this);
    question->setObjectName(QStringLiteral("lblNprfQuestion"));
    m_wizard = new QRadioButton(QStringLiteral("Use the Profile &Wizard"), this);
    m_wizard->setObjectName(QStringLiteral("optNprfUseWizard"));
    m_notebook = new QRadioButton(QStringLiteral("Manually with the Profile &Notebook"), this);
    m_notebook->setObjectName(QStringLiteral("optNprfUseNotebook"));
    m_ok = new QPushButton(QStringLiteral("OK"), this);
    m_ok->setObjectName(QStringLiteral("cmdNprfOK"));
    m_ok->setDefault(true);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("cmdNprfCancel"));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_ok);
    buttons->addWidget(m_cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(question);
    layout->addWidget(m_wizard);
    layout->addWidget(m_notebook);
    layout->addLayout(buttons);

    // Connected to clicked rather than toggled, so the setChecked calls in selectStored do not
    // write the setting back; only a user's click stores it.
    connect(m_wizard, &QRadioButton::clicked, this, [this] { store(false); });
    connect(m_notebook, &QRadioButton::clicked, this, [this] { store(true); });
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    selectStored();
}

void KesNewProfile::selectStored() {
    // Only the value 1 selects the notebook; 0 or any other stored value falls back to the wizard.
    if (m_context.settings.NewProfileUsesNotebook() == 1)
        m_notebook->setChecked(true);
    else
        m_wizard->setChecked(true);
}

void KesNewProfile::showEvent(QShowEvent* event) {
    // Rereading on each show makes a reused panel match the setting as it stands, including
    // changes made elsewhere.
    selectStored();
    QDialog::showEvent(event);
}

void KesNewProfile::store(bool notebook) {
    m_context.settings.setNewProfileUsesNotebook(notebook ? 1 : 0);
    // The save's status goes to the reporter and is not checked here; the setting was changed in
    // memory just before.
    m_context.reporter.report(m_context.engine.SaveINIStructure(m_context.settings));
}

bool KesNewProfile::choose() {
    return exec() == QDialog::Accepted;
}

} // namespace kes
