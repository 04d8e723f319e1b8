#pragma once
// The services as the running program provides them: Qt message boxes and file dialogs, the
// system clock, the desktop's browser and detached processes.

#include "console/helpwindow.h"
#include "console/services.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>

namespace kes {

// Message boxes are QMessageBox dialogs, owned by and centred on the window the user is working
// in: the open modal panel or box, else the active window (the status viewer while its question
// is asked), else the parent window set.
class RealPrompter : public Prompter {
public:
    explicit RealPrompter(QWidget* parent = nullptr) : m_parent(parent) {}
    void setParentWindow(QWidget* parent) { m_parent = parent; }

    // Closing the box without pressing a button answers Cancel when Cancel is offered, the
    // default button otherwise; so does a box that went away with its owner window.
    Button show(Icon icon, const QString& title, const QString& text, Buttons buttons,
                Button defaultButton) override;

private:
    QPointer<QWidget> m_parent;
};

// QFileDialog dialogs, modal to the parent window. Paths come back with '/' separators.
class RealFileDialogs : public FileDialogs {
public:
    explicit RealFileDialogs(QWidget* parent = nullptr) : m_parent(parent) {}
    void setParentWindow(QWidget* parent) { m_parent = parent; }

    std::optional<QString> openFile(const QString& title, const QString& filter,
                                    const QString& defaultExtension,
                                    const QString& initialFolder) override;
    std::optional<QString> saveFile(const QString& title, const QString& filter,
                                    const QString& defaultExtension,
                                    const QString& initialFolder) override;
    std::optional<QString> chooseFolder(const QString& title,
                                        const QString& initialFolder) override;

private:
    QPointer<QWidget> m_parent;
};

class RealClock : public Clock {
public:
    QDateTime now() const override;
};

// Asks the application's event loops to end with the exit code. When no event loop runs (for
// instance while the program is still starting), nothing would ever act on that request, so
// the program ends at once through std::exit after flushing its output streams. Must be called
// from the main thread.
class RealTerminator : public Terminator {
public:
    void endProgram(int exitCode) override;
};

// QProcess::startDetached with the argument list as given.
class RealProgramLauncher : public ProgramLauncher {
public:
    bool startProgram(const QString& program, const QStringList& arguments,
                      const QString& workingDirectory) override;
};

// Help in the program's own help window (helpwindow.h), made when first asked for; web pages
// with QDesktopServices::openUrl. The help window belongs to the modal panel open when help is
// asked for (so that the panel does not block it), else it stands alone.
class RealBrowser : public Browser {
public:
    RealBrowser() = default;
    RealBrowser(const RealBrowser&) = delete;
    RealBrowser& operator=(const RealBrowser&) = delete;
    ~RealBrowser() override;

    // Shows the topic's page in the help window; false when the page is missing (the window
    // says so).
    bool showHelp(const QString& helpFile, const QString& topic) override;
    bool openUrl(const QUrl& url) override;

    // The help window, once help has been asked for (none before, or after its owner panel
    // went away).
    HelpWindow* helpWindow() const { return m_help; }

private:
    QPointer<HelpWindow> m_help;
};

// The real set of services, owned together.
class RealServices {
public:
    RealServices() = default;
    RealServices(const RealServices&) = delete;
    RealServices& operator=(const RealServices&) = delete;

    // The window message boxes and file dialogs are modal to.
    void setParentWindow(QWidget* parent);

    Services services() {
        return Services{m_prompter, m_files, m_clock, m_terminator, m_launcher, m_browser};
    }

private:
    RealPrompter m_prompter;
    RealFileDialogs m_files;
    RealClock m_clock;
    RealTerminator m_terminator;
    RealProgramLauncher m_launcher;
    RealBrowser m_browser;
};

} // namespace kes
