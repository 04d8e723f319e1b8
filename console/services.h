#pragma once
// The seams through which the console reaches the world outside its own windows: message
// boxes, file dialogs, the clock, ending the program, starting other programs, help and web
// pages. Panels talk to these interfaces only; the program wires in the real implementations
// (realservices.h) and the tests scripted ones.

#include <optional>

#include <QDateTime>
#include <QFlags>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace kes {

// Message boxes. show() blocks until the user answers and returns the button pressed.
class Prompter {
public:
    enum class Icon { None, Information, Question, Exclamation, Critical };
    enum Button {
        NoButton = 0,
        Ok = 0x01,
        Cancel = 0x02,
        Yes = 0x04,
        No = 0x08,
        Retry = 0x10,
        Abort = 0x20,
        Ignore = 0x40,
    };
    Q_DECLARE_FLAGS(Buttons, Button)

    virtual ~Prompter() = default;

    // The text is shown as plain text, exactly as given. An empty set of buttons means Ok alone;
    // a default button that is not among the buttons means the first of them.
    virtual Button show(Icon icon, const QString& title, const QString& text, Buttons buttons,
                        Button defaultButton) = 0;
};
Q_DECLARE_OPERATORS_FOR_FLAGS(Prompter::Buttons)

// File and folder choosers. Each returns the chosen path, or nullopt when the user cancels.
// A filter uses the "Description (*.ext *.ext2);;Other (*)" form; a default extension (with or
// without its dot) is appended to a typed name that has none.
class FileDialogs {
public:
    virtual ~FileDialogs() = default;

    virtual std::optional<QString> openFile(const QString& title, const QString& filter,
                                            const QString& defaultExtension,
                                            const QString& initialFolder) = 0;
    virtual std::optional<QString> saveFile(const QString& title, const QString& filter,
                                            const QString& defaultExtension,
                                            const QString& initialFolder) = 0;
    virtual std::optional<QString> chooseFolder(const QString& title,
                                                const QString& initialFolder) = 0;
};

// The local date and time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
};

// Ends the program. endProgram() returns to its caller (the program ends once control gets
// back to the event loop), so a caller returns straight away after calling it.
class Terminator {
public:
    virtual ~Terminator() = default;
    virtual void endProgram(int exitCode) = 0;
};

// Starts another program, detached from the console. The arguments reach the program as they
// are; no shell is involved. An empty working directory means the console's own. Returns
// whether the program could be started.
class ProgramLauncher {
public:
    virtual ~ProgramLauncher() = default;
    virtual bool startProgram(const QString& program, const QStringList& arguments,
                              const QString& workingDirectory) = 0;
};

// Help pages and web pages, shown by the desktop's browser.
class Browser {
public:
    virtual ~Browser() = default;
    // Opens the HTML help file at the topic's anchor (no anchor when the topic is empty). A
    // relative help file is looked for next to the program. Returns whether a browser took it.
    virtual bool showHelp(const QString& helpFile, const QString& topic) = 0;
    virtual bool openUrl(const QUrl& url) = 0;
};

// One of each service. The program hands the real set to its panels, the tests a scripted set.
// The services themselves are owned elsewhere and outlive every holder of this bundle.
struct Services {
    Prompter& prompter;
    FileDialogs& files;
    Clock& clock;
    Terminator& terminator;
    ProgramLauncher& launcher;
    Browser& browser;
};

} // namespace kes
