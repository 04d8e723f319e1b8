/*
 * The scripted prompter and file dialogs take answers from the front of a queue and record every
 * request. Through gtest they report requests that find no answer, and answers still queued when
 * they are destroyed. The clock, launcher and browser record calls and return results the test
 * sets. Printers turn buttons, icons and prompts into readable failure text.
 */
#include "support/gui/scriptedservices.h"

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>
#include <utility>

namespace kes {

namespace {

// Table order is the order names appear in joined text: Ok and Cancel together print as Ok|Cancel.
constexpr std::array<std::pair<Prompter::Button, const char*>, 7> kButtonNames{{
    {Prompter::Ok, "Ok"},
    {Prompter::Cancel, "Cancel"},
    {Prompter::Yes, "Yes"},
    {Prompter::No, "No"},
    {Prompter::Retry, "Retry"},
    {Prompter::Abort, "Abort"},
    {Prompter::Ignore, "Ignore"},
}};

// The text in double quotes. Built by appending: "literal" + std::string&& (an insert at the
// front) makes GCC 12's optimiser report a false -Wrestrict overlap in char_traits::copy.
std::string quoted(const QString& text) {
    std::string out(1, '"');
    out += text.toStdString();
    out += '"';
    return out;
}

std::string describe(const ShownPrompt& prompt) {
    std::ostringstream os;
    // Goes through the same PrintTo that gtest uses, so failure text and printed values read
    // alike.
    PrintTo(prompt, &os);
    return os.str();
}

} // namespace

QString buttonNames(Prompter::Buttons buttons) {
    QStringList names;
    for (const auto& [button, name] : kButtonNames) {
        if (buttons.testFlag(button)) names << QString::fromLatin1(name);
    }
    // An empty set prints as NoButton; Yes together with No prints as Yes|No.
    return names.isEmpty() ? QStringLiteral("NoButton") : names.join(u'|');
}

// A single button goes through the same name table, as a set of one.
void PrintTo(Prompter::Button button, std::ostream* os) {
    *os << buttonNames(button).toStdString();
}

void PrintTo(Prompter::Buttons buttons, std::ostream* os) {
    *os << buttonNames(buttons).toStdString();
}

void PrintTo(Prompter::Icon icon, std::ostream* os) {
    // A value outside the named enumerators falls through the switch and prints as Icon followed
    // by its number.
    switch (icon) {
    case Prompter::Icon::None:
        *os << "None";
        return;
    case Prompter::Icon::Information:
        *os << "Information";
        return;
    case Prompter::Icon::Question:
        *os << "Question";
        return;
    case Prompter::Icon::Exclamation:
        *os << "Exclamation";
        return;
    case Prompter::Icon::Critical:
        *os << "Critical";
        return;
    }
    *os << "Icon(" << int(icon) << ')';
}

void PrintTo(const ShownPrompt& prompt, std::ostream* os) {
    *os << "prompt [";
    PrintTo(prompt.icon, os);
    *os << "] title \"" << prompt.title.toStdString() << "\" text \"" << prompt.text.toStdString()
        << "\" buttons " << buttonNames(prompt.buttons).toStdString() << " default "
        << buttonNames(prompt.defaultButton).toStdString();
}

// ---- Prompter ----

ScriptedPrompter::~ScriptedPrompter() {
    // Each answer still queued fails the test once, naming its button and, for an expect answer,
    // the text it waited for.
    for (const Answer& a : m_answers) {
        std::string expected;
        if (a.text) {
            expected = " (expected prompt ";
            expected += quoted(*a.text);
            expected += ')';
        }
        ADD_FAILURE() << "Queued answer " << buttonNames(a.button).toStdString()
                      << " was never asked for" << expected;
    }
}

void ScriptedPrompter::answer(Button button, During during) {
    // No title or text is set, so this answer matches any prompt.
    m_answers.push_back(Answer{button, std::nullopt, std::nullopt, std::move(during)});
}

void ScriptedPrompter::expect(const QString& title, const QString& text, Button button,
                              During during) {
    m_answers.push_back(Answer{button, title, text, std::move(during)});
}

Prompter::Button ScriptedPrompter::show(Icon icon, const QString& title, const QString& text,
                                        Buttons buttons, Button defaultButton) {
    // Recorded before any check, so shown() also lists prompts that found no answer.
    m_shown.push_back(ShownPrompt{icon, title, text, buttons, defaultButton});
    // The reference stays valid because nothing more is pushed to m_shown while it is in use.
    const ShownPrompt& prompt = m_shown.back();

    if (m_answers.empty()) {
        ADD_FAILURE() << "Unexpected " << describe(prompt) << ": no answer queued";
        // Returns the caller's default button so the code under test carries on instead of
        // blocking.
        return defaultButton;
    }
    // The answer is copied and popped before the checks and During run. A During that raises
    // another prompt therefore gets the next queued answer, not this one again.
    const Answer answer = m_answers.front();
    m_answers.pop_front();

    // A mismatch adds a failure but does not stop the answer: the queued button is still returned.
    if (answer.title && *answer.title != title)
        ADD_FAILURE() << "Prompt title \"" << title.toStdString() << "\", expected \""
                      << answer.title->toStdString() << "\"";
    if (answer.text && *answer.text != text)
        ADD_FAILURE() << "Prompt text \"" << text.toStdString() << "\", expected \""
                      << answer.text->toStdString() << "\"";
    // An answer that is not among the shown buttons is reported and then returned anyway.
    if (!buttons.testFlag(answer.button))
        ADD_FAILURE() << "Queued answer " << buttonNames(answer.button).toStdString()
                      << " is not a button of " << describe(prompt);
    // During runs after the checks, while the prompt still counts as up, and before the button
    // goes back to the caller.
    if (answer.during) answer.during();
    return answer.button;
}

// ---- File dialogs ----

ScriptedFileDialogs::~ScriptedFileDialogs() {
    for (const auto& a : m_answers) {
        // A queued cancel prints as (cancel); a chosen path prints in quotes.
        ADD_FAILURE() << "Queued file dialog answer " << (a ? quoted(*a) : std::string("(cancel)"))
                      << " was never asked for";
    }
}

void ScriptedFileDialogs::choose(const QString& path) {
    m_answers.emplace_back(path);
}

void ScriptedFileDialogs::cancel() {
    m_answers.emplace_back(std::nullopt);
}

std::optional<QString> ScriptedFileDialogs::openFile(const QString& title, const QString& filter,
                                                     const QString& defaultExtension,
                                                     const QString& initialFolder) {
    return next({FileDialogRequest::Kind::Open, title, filter, defaultExtension, initialFolder});
}

std::optional<QString> ScriptedFileDialogs::saveFile(const QString& title, const QString& filter,
                                                     const QString& defaultExtension,
                                                     const QString& initialFolder) {
    return next({FileDialogRequest::Kind::Save, title, filter, defaultExtension, initialFolder});
}

std::optional<QString> ScriptedFileDialogs::chooseFolder(const QString& title,
                                                         const QString& initialFolder) {
    // A folder dialog has no filter or extension, so those fields are recorded empty.
    return next({FileDialogRequest::Kind::Folder, title, QString(), QString(), initialFolder});
}

std::optional<QString> ScriptedFileDialogs::next(FileDialogRequest request) {
    // Recorded first, so requests() includes dialogs that found no answer. The kind of the answer
    // is never checked against the kind of the request.
    m_requests.push_back(std::move(request));
    if (m_answers.empty()) {
        ADD_FAILURE() << "Unexpected file dialog \"" << m_requests.back().title.toStdString()
                      << "\": no answer queued";
        // With no answer queued, the caller sees the same result as a cancel.
        return std::nullopt;
    }
    // Copied out field by field: moving the optional itself trips a false
    // maybe-uninitialized warning in optimised builds.
    const bool chosen = m_answers.front().has_value();
    const QString path = chosen ? *m_answers.front() : QString();
    m_answers.pop_front();
    if (!chosen) return std::nullopt;
    return path;
}

// ---- Clock, programs, browser ----

QDateTime ScriptedClock::start() {
    return QDateTime(QDate(2024, 3, 1), QTime(9, 30));
}

bool ScriptedProgramLauncher::startProgram(const QString& program, const QStringList& arguments,
                                           const QString& workingDirectory) {
    m_started.push_back(StartedProgram{program, arguments, workingDirectory});
    // The request is recorded even when the test has made starting fail.
    return m_succeeds;
}

bool ScriptedBrowser::showHelp(const QString& helpFile, const QString& topic) {
    m_help.push_back(HelpRequest{helpFile, topic});
    return m_succeeds;
}

bool ScriptedBrowser::openUrl(const QUrl& url) {
    // Recorded whether or not opening is set to succeed; showHelp keeps its requests the same way.
    m_urls.push_back(url);
    return m_succeeds;
}

} // namespace kes
