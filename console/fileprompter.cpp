/*
 * A prompter that answers message boxes from a script file and can log each box to a text file.
 * The constructor reads the script's non-blank lines as a queue of button names; each show()
 * consumes one, answers it if that button is offered, and otherwise answers a fallback button.
 */
#include "console/fileprompter.h"

#include <QFile>

namespace kes {

namespace {
// Order in which a fallback is sought when the default is not offered, and in which script names
// are matched.
constexpr Prompter::Button kButtons[] = {Prompter::Ok,    Prompter::Cancel, Prompter::Yes,
                                         Prompter::No,    Prompter::Retry,  Prompter::Abort,
                                         Prompter::Ignore};
} // namespace

FilePrompter::FilePrompter(const QString& scriptPath, QString logPath)
    : m_logPath(std::move(logPath)) {
    // With no script path, or an unreadable script, the queue stays empty and every box gets its
    // fallback.
    if (scriptPath.isEmpty()) return;
    QFile script(scriptPath);
    if (script.open(QIODevice::ReadOnly | QIODevice::Text)) {
        for (const QString& line : QString::fromUtf8(script.readAll()).split(u'\n')) {
            if (!line.trimmed().isEmpty()) m_answers << line.trimmed();
        }
    }
}

QString FilePrompter::iconName(Icon icon) {
    switch (icon) {
    case Icon::None:
        return QStringLiteral("None");
    case Icon::Information:
        return QStringLiteral("Information");
    case Icon::Question:
        return QStringLiteral("Question");
    case Icon::Exclamation:
        return QStringLiteral("Exclamation");
    case Icon::Critical:
        return QStringLiteral("Critical");
    }
    return QString();
}

QString FilePrompter::buttonName(Button button) {
    switch (button) {
    case Ok:
        return QStringLiteral("Ok");
    case Cancel:
        return QStringLiteral("Cancel");
    case Yes:
        return QStringLiteral("Yes");
    case No:
        return QStringLiteral("No");
    case Retry:
        return QStringLiteral("Retry");
    case Abort:
        return QStringLiteral("Abort");
    case Ignore:
        return QStringLiteral("Ignore");
    case NoButton:
        break;
    }
    return QStringLiteral("None");
}

Prompter::Button FilePrompter::show(Icon icon, const QString& title, const QString& text,
                                    Buttons buttons, Button defaultButton) {
    // A box offering no buttons is treated as offering OK.
    if (buttons == NoButton) buttons = Ok;
    Button fallback = defaultButton;
    // A default that is not offered is replaced by the first offered button in kButtons order:
    // Yes|No with default Ok answers Yes.
    if (!buttons.testFlag(fallback)) {
        for (Button b : kButtons) {
            if (buttons.testFlag(b)) {
                fallback = b;
                break;
            }
        }
    }
    Button answer = fallback;
    if (!m_answers.isEmpty()) {
        // An answer is consumed even when it names no offered button; the fallback then stands,
        // and the next box reads the next line.
        const QString wanted = m_answers.takeFirst();
        for (Button b : kButtons) {
            if (buttonName(b).compare(wanted, Qt::CaseInsensitive) == 0 && buttons.testFlag(b))
                answer = b;
        }
    }
    if (!m_logPath.isEmpty()) {
        QFile log(m_logPath);
        if (log.open(QIODevice::Append | QIODevice::Text)) {
            QString flat = text;
            // Newlines in the text are written as \n so each box stays on one tab-separated log
            // line; a log that cannot be opened is skipped silently.
            flat.replace(u'\n', QStringLiteral("\\n"));
            const QString line =
                iconName(icon) + u'\t' + title + u'\t' + flat + u'\t' + buttonName(answer) + u'\n';
            log.write(line.toUtf8());
        }
    }
    return answer;
}

} // namespace kes
