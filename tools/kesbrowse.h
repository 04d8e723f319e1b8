#pragma once
// The browse dialog: a file or a folder below the system base folder. The directory list
// shows the folders of the system base; in file mode the file list shows the files of the
// chosen folder. The choice is a path text (\\SERVER\SHARE\...) in directory mode and a file
// name in file mode, as the records hold them.

#include "console/context.h"

#include <QDialog>

#include <memory>
#include <optional>

class QTreeWidgetItem;

namespace Ui {
class KesBrowse;
}

namespace kes {

class KesBrowse : public QDialog {
public:
    enum class Mode { File, Directory };

    KesBrowse(ConsoleContext& context, Mode mode, QWidget* parent = nullptr);
    ~KesBrowse() override;

    // The caller's captions.
    void setPrompt(const QString& prompt);

    // Refreshes the lists and starts from the text (may be empty).
    void open(const QString& text);
    // Shows the dialog modally; the chosen text, or nullopt when it was cancelled.
    std::optional<QString> choose(const QString& text);

    QString chosenText() const;
    Mode mode() const { return m_mode; }

protected:
    // txtBrws selects its whole text when it receives the focus.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fillDirectories();
    void showFiles(const QString& nativeFolder);
    void onDirectoryClicked(QTreeWidgetItem* item);
    void onTextEdited(const QString& text);
    void recheck();
    bool choiceAccepted() const;
    void onOk();
    QString textOf(const QString& nativeFolder) const;

    ConsoleContext& m_context;
    Mode m_mode;
    std::unique_ptr<Ui::KesBrowse> ui;
    QString m_baseNative;
};

} // namespace kes
