/*
 * Builds the parameter description panel in code: a name label, an editable text and OK, Cancel
 * and Help buttons. Edits set a changed flag. Cancel, Escape and the close box all pass through
 * mayDiscard, which asks before changed text is dropped. OK accepts without asking, and the caller
 * then reads description().
 */
#include "profiles/kesdescribe.h"

#include "profiles/parametertable.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kes {

KesDescribe::KesDescribe(ConsoleContext& context, const QString& name, const QString& description,
                         QWidget* parent)
    : QDialog(parent), m_context(context) {
    setObjectName(QStringLiteral("KesDescribe"));
    setWindowTitle(QString::fromLatin1(DescribeText::Title));
    m_label = new QLabel(QString::fromLatin1(DescribeText::NamePrefix) + name, this);
    m_label->setObjectName(QStringLiteral("lblDscrParam"));
    m_text = new QPlainTextEdit(this);
    m_text->setObjectName(QStringLiteral("txtDscrParam"));
    m_text->setPlainText(description);
    m_ok = new QPushButton(QStringLiteral("&OK"), this);
    m_ok->setObjectName(QStringLiteral("cmdDscrOK"));
    m_ok->setDefault(true);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("cmdDscrCancel"));
    m_help = new QPushButton(QStringLiteral("&Help"), this);
    m_help->setObjectName(QStringLiteral("cmdDscrHelp"));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_ok);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_help);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_label);
    layout->addWidget(m_text);
    layout->addLayout(buttons);
    resize(420, 220);

    // Any edit counts, even one that restores the first text. setPlainText ran before this
    // connection, so the initial text does not mark the panel changed.
    connect(m_text, &QPlainTextEdit::textChanged, this, [this] { m_changed = true; });
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    // Goes to the overridden reject, so Cancel asks the same discard question as Escape.
    connect(m_cancel, &QPushButton::clicked, this, &KesDescribe::reject);
    connect(m_help, &QPushButton::clicked, this, [this] {
        m_context.services.browser.showHelp(m_context.helpFile(),
                                            QStringLiteral("profile"));
    });
}

QString KesDescribe::description() const {
    // Trims before cutting, so spaces at either end do not use up the kDescriptionWidth
    // characters; "  abc  " gives "abc".
    return m_text->toPlainText().trimmed().left(kDescriptionWidth);
}

bool KesDescribe::mayDiscard() {
    // An unchanged panel closes with no question.
    if (!m_changed) return true;
    // No is the default answer, so pressing Enter on the question keeps the panel and its text.
    return m_context.services.prompter.show(
               Prompter::Icon::Question, QString::fromLatin1(DescribeText::ExitTitle),
               QString::fromLatin1(DescribeText::Discard), Prompter::Yes | Prompter::No,
               Prompter::No) == Prompter::Yes;
}

void KesDescribe::reject() {
    if (mayDiscard()) QDialog::reject();
}

// The close box asks the same question; ignoring the event leaves the window open with the edited
// text.
void KesDescribe::closeEvent(QCloseEvent* event) {
    if (mayDiscard()) {
        event->accept();
        setResult(QDialog::Rejected);
        QDialog::reject();
    } else {
        event->ignore();
    }
}

} // namespace kes
