/*
 * Backs the console's service interfaces with Qt: message boxes, file dialogs, the clock, program
 * exit, detached launching, and help or web pages. One table pairs each Prompter button with its
 * QMessageBox button, and the helper functions translate button sets and answers through it in
 * both directions. RealServices holds one of each real service and hands them out together through
 * services(). setParentWindow passes a window on to the prompter and the file dialogs, and both
 * fall back to the active window when that window is null or gone. The help window is made on
 * first use and moved to whichever modal widget is open when help is asked for.
 */
#include "console/realservices.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QThread>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kes {

namespace {

// Every translation walks this table in order, so the order also decides which offered button
// firstButton picks: with Yes and No offered, Yes comes first.
constexpr std::array<std::pair<Prompter::Button, QMessageBox::StandardButton>, 7> kButtons{{
    {Prompter::Ok, QMessageBox::Ok},
    {Prompter::Cancel, QMessageBox::Cancel},
    {Prompter::Yes, QMessageBox::Yes},
    {Prompter::No, QMessageBox::No},
    {Prompter::Retry, QMessageBox::Retry},
    {Prompter::Abort, QMessageBox::Abort},
    {Prompter::Ignore, QMessageBox::Ignore},
}};

// Prompter's Exclamation becomes Qt's Warning icon; None, and any value the switch does not name,
// give no icon.
QMessageBox::Icon qtIcon(Prompter::Icon icon) {
    switch (icon) {
    case Prompter::Icon::Information:
        return QMessageBox::Information;
    case Prompter::Icon::Question:
        return QMessageBox::Question;
    case Prompter::Icon::Exclamation:
        return QMessageBox::Warning;
    case Prompter::Icon::Critical:
        return QMessageBox::Critical;
    case Prompter::Icon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

// Only buttons listed in the table carry over, so flags outside it are dropped and the result can
// be empty.
QMessageBox::StandardButtons qtButtons(Prompter::Buttons buttons) {
    QMessageBox::StandardButtons out;
    for (const auto& [ours, qt] : kButtons) {
        if (buttons.testFlag(ours)) out |= qt;
    }
    return out;
}

// A Qt button missing from the table, such as NoButton when nothing was clicked, answers NoButton.
Prompter::Button ourButton(QMessageBox::StandardButton button) {
    for (const auto& [ours, qt] : kButtons) {
        if (qt == button) return ours;
    }
    return Prompter::NoButton;
}

// Returns NoButton, which tests false, when none of the table's buttons is offered.
Prompter::Button firstButton(Prompter::Buttons buttons) {
    for (const auto& entry : kButtons) {
        if (buttons.testFlag(entry.first)) return entry.first;
    }
    return Prompter::NoButton;
}

// A destroyed parent reads as null through its QPointer, so it also falls back to the active
// window, which may itself be null.
QWidget* dialogParent(QWidget* parent) {
    return parent ? parent : QApplication::activeWindow();
}

// The window a message box belongs to.
QWidget* boxParent(QWidget* fallback) {
    // The open modal widget comes first, so a box raised while a panel is up belongs to that panel
    // rather than to the window behind it.
    if (QWidget* modal = QApplication::activeModalWidget()) return modal;
    if (QWidget* active = QApplication::activeWindow()) return active;
    return fallback;
}

std::optional<QString> runFileDialog(QWidget* parent, QFileDialog::AcceptMode acceptMode,
                                     QFileDialog::FileMode fileMode, const QString& title,
                                     const QString& filter, const QString& defaultExtension,
                                     const QString& initialFolder) {
    QFileDialog dialog(dialogParent(parent), title, initialFolder, filter);
    dialog.setAcceptMode(acceptMode);
    dialog.setFileMode(fileMode);
    // ShowDirsOnly keeps files out of the folder chooser's listing.
    if (fileMode == QFileDialog::Directory) dialog.setOption(QFileDialog::ShowDirsOnly);
    QString suffix = defaultExtension;
    // setDefaultSuffix takes the bare extension, so ".ini" becomes "ini"; an empty extension sets
    // no default suffix at all.
    if (suffix.startsWith(u'.')) suffix.remove(0, 1);
    if (!suffix.isEmpty()) dialog.setDefaultSuffix(suffix);
    // Cancelling and accepting with nothing selected both answer nullopt; only the first selected
    // path is returned.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return std::nullopt;
    return chosen.first();
}

} // namespace

Prompter::Button RealPrompter::show(Icon icon, const QString& title, const QString& text,
                                    Buttons buttons, Button defaultButton) {
    // With no known button offered the box offers Ok alone. A default that is not offered becomes
    // the first offered button, so Yes|No with default Cancel defaults to Yes.
    if (!firstButton(buttons)) buttons = Ok;
    if (!buttons.testFlag(defaultButton)) defaultButton = firstButton(buttons);

    // On the heap: should its owner window be destroyed while the box is up, the box goes with
    // it and is not deleted a second time here.
    QPointer<QMessageBox> box =
        new QMessageBox(qtIcon(icon), title, text, qtButtons(buttons), boxParent(m_parent));
    // Plain text, so characters in the message are shown as they are and never read as rich-text
    // markup.
    box->setTextFormat(Qt::PlainText);
    for (const auto& [ours, qt] : kButtons) {
        if (ours == defaultButton) box->setDefaultButton(qt);
    }
    box->exec();

    Button answer = NoButton;
    // The QPointer reads null when the owner window took the box down during exec; then there is
    // no clicked button to read and nothing to delete.
    if (box) {
        if (QAbstractButton* clicked = box->clickedButton())
            answer = ourButton(box->standardButton(clicked));
        delete box.data();
    }
    if (answer) return answer;
    // For example, Yes|No with default No closed from the title bar answers No, and Ok|Cancel
    // answers Cancel.
    return buttons.testFlag(Cancel) ? Cancel : defaultButton;
}

std::optional<QString> RealFileDialogs::openFile(const QString& title, const QString& filter,
                                                 const QString& defaultExtension,
                                                 const QString& initialFolder) {
    return runFileDialog(m_parent, QFileDialog::AcceptOpen, QFileDialog::ExistingFile, title,
                         filter, defaultExtension, initialFolder);
}

std::optional<QString> RealFileDialogs::saveFile(const QString& title, const QString& filter,
                                                 const QString& defaultExtension,
                                                 const QString& initialFolder) {
    return runFileDialog(m_parent, QFileDialog::AcceptSave, QFileDialog::AnyFile, title, filter,
                         defaultExtension, initialFolder);
}

std::optional<QString> RealFileDialogs::chooseFolder(const QString& title,
                                                     const QString& initialFolder) {
    return runFileDialog(m_parent, QFileDialog::AcceptOpen, QFileDialog::Directory, title,
                         QString(), QString(), initialFolder);
}

QDateTime RealClock::now() const {
    return QDateTime::currentDateTime();
}

void RealTerminator::endProgram(int exitCode) {
    // Flushes every C output stream before either ending path.
    std::fflush(nullptr);
    if (QCoreApplication::instance() && QThread::currentThread()->loopLevel() > 0) {
        // Returns to the caller at once; the program ends only when control gets back to the
        // running event loop.
        QCoreApplication::exit(exitCode);
        return;
    }
    std::exit(exitCode);
}

bool RealProgramLauncher::startProgram(const QString& program, const QStringList& arguments,
                                       const QString& workingDirectory) {
    // False when the program could not be started; the started process is not followed afterwards.
    return QProcess::startDetached(program, arguments, workingDirectory);
}

RealBrowser::~RealBrowser() {
    // m_help reads null once its owner panel has deleted it, and deleting null does nothing.
    delete m_help.data();
}

bool RealBrowser::showHelp(const QString& helpFile, const QString& topic) {
    QWidget* owner = QApplication::activeModalWidget();
    if (!m_help) {
        m_help = new HelpWindow(owner);
    } else if (m_help->parentWidget() != owner) {
        m_help->setParent(owner, m_help->windowFlags());
    }
    return m_help->showTopic(helpFile, topic);
}

bool RealBrowser::openUrl(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

void RealServices::setParentWindow(QWidget* parent) {
    m_prompter.setParentWindow(parent);
    m_files.setParentWindow(parent);
}

} // namespace kes
