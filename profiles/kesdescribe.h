#pragma once
// The parameter description panel: the description of one parameter row of the profile
// notebook, opened by the row's Describe button.

#include "console/context.h"

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace kes {

namespace DescribeText {
inline constexpr const char* Title = "Kestrane - Parameter Description";
inline constexpr const char* ExitTitle = "Kestrane - Parameter Description Exit";
inline constexpr const char* Discard =
    "Kestrane Parameter description has changed.  Do you wish to discard the changes?";
inline constexpr const char* NamePrefix = "Parameter name:  ";
} // namespace DescribeText

class KesDescribe : public QDialog {
    Q_OBJECT
public:
    KesDescribe(ConsoleContext& context, const QString& name, const QString& description,
                QWidget* parent = nullptr);

    // The trimmed text, cut to 256 characters (what OK stores).
    QString description() const;
    bool textChanged() const { return m_changed; }

    QLabel* nameLabel() const { return m_label; }
    QPlainTextEdit* textField() const { return m_text; }
    QPushButton* okButton() const { return m_ok; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* helpButton() const { return m_help; }

    // Cancel and the close box: ask when the text changed; No keeps the panel open.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool mayDiscard();

    ConsoleContext& m_context;
    QLabel* m_label = nullptr;
    QPlainTextEdit* m_text = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_help = nullptr;
    bool m_changed = false;
};

} // namespace kes
