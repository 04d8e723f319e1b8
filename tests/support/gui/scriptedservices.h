#pragma once
// Scripted stand-ins for the console's services. Tests queue the answers the user would give
// and read back everything the code under test asked for. A prompt or dialog nobody queued an
// answer for fails the test instead of blocking, and so does an answer left unused when the
// scripted object goes away.

#include "console/services.h"
#include "support/gui/qtprinters.h"

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <vector>

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace kes {

// One message box as the code under test asked for it.
struct ShownPrompt {
    Prompter::Icon icon = Prompter::Icon::None;
    QString title;
    QString text;
    Prompter::Buttons buttons;
    Prompter::Button defaultButton = Prompter::NoButton;
};

class ScriptedPrompter : public Prompter {
public:
    ScriptedPrompter() = default;
    ScriptedPrompter(const ScriptedPrompter&) = delete;
    ScriptedPrompter& operator=(const ScriptedPrompter&) = delete;
    ~ScriptedPrompter() override;

    // What happens while a prompt is up, before it is answered: a test lets timers fire or
    // calls handlers here, as the event loop of a real box would.
    using During = std::function<void()>;

    // The next prompt, whatever it says, is answered with `button`.
    void answer(Button button, During during = {});
    // The next prompt must have exactly this title and text, and is answered with `button`.
    void expect(const QString& title, const QString& text, Button button, During during = {});

    // Records the prompt and returns the next queued answer. The answer must be one of the
    // buttons shown. Without a queued answer the test fails and the default button is returned.
    Button show(Icon icon, const QString& title, const QString& text, Buttons buttons,
                Button defaultButton) override;

    const std::vector<ShownPrompt>& shown() const { return m_shown; }
    qsizetype pendingAnswers() const { return qsizetype(m_answers.size()); }
    // Drops the answers not yet used, so that leaving them is not reported.
    void clearPendingAnswers() { m_answers.clear(); }

private:
    struct Answer {
        Button button;
        std::optional<QString> title;
        std::optional<QString> text;
        During during;
    };
    std::deque<Answer> m_answers;
    std::vector<ShownPrompt> m_shown;
};

// One file or folder dialog as the code under test asked for it.
struct FileDialogRequest {
    enum class Kind { Open, Save, Folder };
    Kind kind = Kind::Open;
    QString title;
    QString filter;
    QString defaultExtension;
    QString initialFolder;
};

class ScriptedFileDialogs : public FileDialogs {
public:
    ScriptedFileDialogs() = default;
    ScriptedFileDialogs(const ScriptedFileDialogs&) = delete;
    ScriptedFileDialogs& operator=(const ScriptedFileDialogs&) = delete;
    ~ScriptedFileDialogs() override;

    // The next dialog, of whatever kind, returns `path`.
    void choose(const QString& path);
    // The next dialog, of whatever kind, is cancelled.
    void cancel();

    std::optional<QString> openFile(const QString& title, const QString& filter,
                                    const QString& defaultExtension,
                                    const QString& initialFolder) override;
    std::optional<QString> saveFile(const QString& title, const QString& filter,
                                    const QString& defaultExtension,
                                    const QString& initialFolder) override;
    std::optional<QString> chooseFolder(const QString& title,
                                        const QString& initialFolder) override;

    const std::vector<FileDialogRequest>& requests() const { return m_requests; }
    qsizetype pendingAnswers() const { return qsizetype(m_answers.size()); }
    void clearPendingAnswers() { m_answers.clear(); }

private:
    std::optional<QString> next(FileDialogRequest request);

    std::deque<std::optional<QString>> m_answers;
    std::vector<FileDialogRequest> m_requests;
};

// A clock that stands still until the test moves it. It starts at start(), local time.
class ScriptedClock : public Clock {
public:
    static QDateTime start();

    QDateTime now() const override { return m_now; }
    void set(const QDateTime& now) { m_now = now; }
    void advance(std::chrono::milliseconds by) { m_now = m_now.addMSecs(by.count()); }

private:
    QDateTime m_now = start();
};

class ScriptedTerminator : public Terminator {
public:
    void endProgram(int exitCode) override { m_exitCodes.push_back(exitCode); }

    bool ended() const { return !m_exitCodes.empty(); }
    // Every exit code asked for, in order.
    const std::vector<int>& exitCodes() const { return m_exitCodes; }

private:
    std::vector<int> m_exitCodes;
};

struct StartedProgram {
    QString program;
    QStringList arguments;
    QString workingDirectory;
};

// Records every program started. Starting succeeds unless the test says otherwise.
class ScriptedProgramLauncher : public ProgramLauncher {
public:
    bool startProgram(const QString& program, const QStringList& arguments,
                      const QString& workingDirectory) override;

    void setStartSucceeds(bool succeeds) { m_succeeds = succeeds; }
    const std::vector<StartedProgram>& started() const { return m_started; }

private:
    bool m_succeeds = true;
    std::vector<StartedProgram> m_started;
};

struct HelpRequest {
    QString helpFile;
    QString topic;
};

// Records the help topics and web pages asked for. Opening succeeds unless the test says
// otherwise.
class ScriptedBrowser : public Browser {
public:
    bool showHelp(const QString& helpFile, const QString& topic) override;
    bool openUrl(const QUrl& url) override;

    void setOpenSucceeds(bool succeeds) { m_succeeds = succeeds; }
    const std::vector<HelpRequest>& helpRequests() const { return m_help; }
    const std::vector<QUrl>& openedUrls() const { return m_urls; }

private:
    bool m_succeeds = true;
    std::vector<HelpRequest> m_help;
    std::vector<QUrl> m_urls;
};

// One scripted service of each kind, and the bundle that hands them to the code under test.
struct ScriptedServices {
    ScriptedServices() = default;
    ScriptedServices(const ScriptedServices&) = delete;
    ScriptedServices& operator=(const ScriptedServices&) = delete;

    ScriptedPrompter prompter;
    ScriptedFileDialogs files;
    ScriptedClock clock;
    ScriptedTerminator terminator;
    ScriptedProgramLauncher launcher;
    ScriptedBrowser browser;

    Services services{prompter, files, clock, terminator, launcher, browser};
};

// Readable names in failure messages.
QString buttonNames(Prompter::Buttons buttons);
void PrintTo(Prompter::Button button, std::ostream* os);
void PrintTo(Prompter::Buttons buttons, std::ostream* os);
void PrintTo(Prompter::Icon icon, std::ostream* os);
void PrintTo(const ShownPrompt& prompt, std::ostream* os);

} // namespace kes
