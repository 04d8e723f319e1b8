#include "console/keyfilters.h"

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QObject>
#include <QValidator>

#include <algorithm>
#include <utility>

namespace kes {

namespace {

// Simple (one code unit to one code unit) upper-case mapping, so a text keeps its length.
char16_t upper(char16_t c) {
    return QChar(c).toUpper().unicode();
}

bool isDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

bool isLetter(char16_t c) {
    const char16_t u = upper(c);
    return u >= u'A' && u <= u'Z';
}

bool isHexDigit(char16_t c) {
    const char16_t u = upper(c);
    return isDigit(u) || (u >= u'A' && u <= u'F');
}

bool isExtra(char16_t c, const QString& extraChars) {
    const char16_t u = upper(c);
    for (QChar e : extraChars) {
        if (upper(e.unicode()) == u) return true;
    }
    return false;
}

// The field rule without the pass-through of the editing control codes.
bool fieldCharAccepted(char16_t c, int position, int firstCharMode, const QString& extraChars) {
    if (position == 0) {
        switch (firstCharMode) {
        case FirstLetter:
            return isLetter(c);
        case FirstDigit:
            return isDigit(c);
        case FirstLetterOrDigit:
            return isLetter(c) || isDigit(c);
        case FirstLetterDigitOrExtra:
            return isLetter(c) || isDigit(c) || isExtra(c, extraChars);
        default:
            return true;
        }
    }
    return isLetter(c) || isDigit(c) || isExtra(c, extraChars);
}

} // namespace

char16_t NumericKeyFilter(char16_t key) {
    if (key == kKeyBackspace) return key;
    return isDigit(key) ? key : 0;
}

char16_t HexKeyFilter(char16_t key) {
    if (key == kKeyBackspace) return key;
    return isHexDigit(key) ? upper(key) : 0;
}

char16_t FieldKeyFilter(char16_t key, int caretPosition, int firstCharMode,
                        const QString& extraChars, bool upperCase) {
    if (key == kKeyBackspace || key == kKeyCopy || key == kKeyPaste || key == kKeyCut) return key;
    if (!fieldCharAccepted(key, caretPosition, firstCharMode, extraChars)) return 0;
    return upperCase ? upper(key) : key;
}

bool NumericTextAccepted(const QString& text) {
    for (QChar c : text) {
        if (!isDigit(c.unicode())) return false;
    }
    return true;
}

std::optional<QString> HexTextFiltered(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (!isHexDigit(c.unicode())) return std::nullopt;
        out.append(QChar(upper(c.unicode())));
    }
    return out;
}

std::optional<QString> FieldTextFiltered(const QString& text, int firstCharMode,
                                         const QString& extraChars, bool upperCase) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (!fieldCharAccepted(c, int(i), firstCharMode, extraChars)) return std::nullopt;
        out.append(QChar(upperCase ? upper(c) : c));
    }
    return out;
}

KeyFilter numericKeys() {
    return [](char16_t key, int) { return NumericKeyFilter(key); };
}

KeyFilter hexKeys() {
    return [](char16_t key, int) { return HexKeyFilter(key); };
}

KeyFilter fieldKeys(int firstCharMode, const QString& extraChars, bool upperCase) {
    return [firstCharMode, extraChars, upperCase](char16_t key, int caret) {
        return FieldKeyFilter(key, caret, firstCharMode, extraChars, upperCase);
    };
}

namespace {

class LineEditKeyFilter : public QObject {
public:
    LineEditKeyFilter(QLineEdit* edit, KeyFilter filter)
        : QObject(edit), m_edit(edit), m_filter(std::move(filter)) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != m_edit || event->type() != QEvent::KeyPress || m_forwarding ||
            m_edit->isReadOnly())
            return false;
        return filterKey(static_cast<QKeyEvent*>(event));
    }

private:
    // Returns true when the key has been dealt with here and must not reach the edit.
    bool filterKey(QKeyEvent* event) {
        if (event->matches(QKeySequence::Copy)) return filterControl(event, kKeyCopy);
        if (event->matches(QKeySequence::Paste)) return filterControl(event, kKeyPaste);
        if (event->matches(QKeySequence::Cut)) return filterControl(event, kKeyCut);
        if (event->key() == Qt::Key_Backspace) return filterControl(event, kKeyBackspace);
        if (!isTypedText(event)) return false;

        const QString typed = event->text();
        int caret = m_edit->hasSelectedText() ? m_edit->selectionStart() : m_edit->cursorPosition();
        QString result;
        for (QChar c : typed) {
            const char16_t r = m_filter(c.unicode(), caret);
            if (r == 0) continue;
            result.append(QChar(r));
            ++caret;
        }
        if (result == typed) return false;
        if (!result.isEmpty()) forward(event, result);
        event->accept();
        return true;
    }

    bool filterControl(QKeyEvent* event, char16_t code) {
        const int caret =
            m_edit->hasSelectedText() ? m_edit->selectionStart() : m_edit->cursorPosition();
        const char16_t r = m_filter(code, caret);
        if (r == code) return false;
        switch (r) {
        case 0:
            break;
        case kKeyBackspace:
            m_edit->backspace();
            break;
        case kKeyCopy:
            m_edit->copy();
            break;
        case kKeyPaste:
            m_edit->paste();
            break;
        case kKeyCut:
            m_edit->cut();
            break;
        default:
            forward(event, QString(QChar(r)));
            break;
        }
        event->accept();
        return true;
    }

    // Characters typed as text: printable, and not part of a Ctrl or Meta shortcut.
    static bool isTypedText(const QKeyEvent* event) {
        if (event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) return false;
        const QString text = event->text();
        if (text.isEmpty()) return false;
        for (QChar c : text) {
            if (c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
        }
        return true;
    }

    // Delivers the key to the edit as if `text` had been typed, so the edit's own typing rules
    // (selection, maximum length, validator, textEdited) apply to the replacement.
    void forward(const QKeyEvent* event, const QString& text) {
        QKeyEvent replaced(QEvent::KeyPress, event->key(), event->modifiers(), text,
                           event->isAutoRepeat(), ushort(event->count()));
        m_forwarding = true;
        QCoreApplication::sendEvent(m_edit, &replaced);
        m_forwarding = false;
    }

    QLineEdit* m_edit;
    KeyFilter m_filter;
    bool m_forwarding = false;
};

// Text that reaches the edit without a key press (the context menu's Paste, a drop, the
// selection pasted with the middle button, an input method) goes through the same filter: each
// inserted character is judged as if it had been typed where it lands, a rejected one is left
// out, and an insertion of which nothing is left leaves the text as it was. Deleting is never
// refused, as the keys that delete are never filtered. Text the program sets (setText) is taken
// as it is: the edit has cleared its undo history when it asks about such a text, while every
// edit made by the user is in the history.
class InsertedTextFilter : public QValidator {
public:
    InsertedTextFilter(QLineEdit* edit, KeyFilter filter, QObject* owner)
        : QValidator(owner), m_edit(edit), m_filter(std::move(filter)), m_last(edit->text()) {
        connect(edit, &QLineEdit::textChanged, this, [this](const QString& text) { m_last = text; });
    }

    State validate(QString& input, int& pos) const override {
        if (!m_edit->isUndoAvailable() || input == m_last) return Acceptable;
        // The text after the caret is what followed the change; what differs before it was
        // inserted (or replaced).
        const QString& before = m_last;
        qsizetype tail = std::clamp<qsizetype>(input.size() - pos, 0, input.size());
        while (tail > 0 && (tail > before.size() || input.right(tail) != before.right(tail)))
            --tail;
        const qsizetype headLimit = std::min(input.size(), before.size()) - tail;
        qsizetype head = 0;
        while (head < headLimit && input.at(head) == before.at(head))
            ++head;
        const QString inserted = input.mid(head, input.size() - tail - head);
        if (inserted.isEmpty()) return Acceptable; // only deleted
        QString kept;
        kept.reserve(inserted.size());
        for (const QChar c : inserted) {
            const char16_t r = m_filter(c.unicode(), int(head + kept.size()));
            if (r != 0 && r >= 0x20) kept.append(QChar(r));
        }
        if (kept.isEmpty()) {
            input = before;
            pos = int(std::min<qsizetype>(head, before.size()));
            return Acceptable;
        }
        input = input.left(head) + kept + input.right(tail);
        pos = int(head + kept.size());
        return Acceptable;
    }

private:
    QLineEdit* m_edit;
    KeyFilter m_filter;
    QString m_last;
};

} // namespace

QObject* installKeyFilter(QLineEdit* edit, KeyFilter filter) {
    auto* f = new LineEditKeyFilter(edit, filter);
    edit->installEventFilter(f);
    edit->setValidator(new InsertedTextFilter(edit, std::move(filter), f));
    return f;
}

} // namespace kes
