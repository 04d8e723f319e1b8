#pragma once
// Message boxes answered from a file, for running the console without anyone at it (the
// program uses it when KESTRANE_PROMPT_SCRIPT or KESTRANE_PROMPT_LOG is set):
//   - the script file holds one answer a line ("Ok", "Cancel", "Yes", "No", "Retry", "Abort",
//     "Ignore", case ignored); each message box takes the next line, and once the lines run
//     out (or with no script) every box takes its default button. An answer that is not
//     among the box's buttons is replaced by the default button;
//   - every box is appended to the log file as one line: icon, title, text and the answer,
//     separated by tabs, with line breaks in the text written as "\n".

#include "console/services.h"

#include <QString>
#include <QStringList>

namespace kes {

class FilePrompter : public Prompter {
public:
    FilePrompter(const QString& scriptPath, QString logPath);

    Button show(Icon icon, const QString& title, const QString& text, Buttons buttons,
                Button defaultButton) override;

    static QString iconName(Icon icon);
    static QString buttonName(Button button);

private:
    QStringList m_answers;
    QString m_logPath;
};

} // namespace kes
