#pragma once
// The panel kesSourceFileMan ("Manage Deployment Source Files"): lists the deployment source
// files of the server by type (unattended install trees from the catalogue, clone images,
// agent images), shows the profiles that use the selected entry, and deletes an entry's files
// through kesSourceFileProgress. The logic lives in sourcefiles.h.

#include "console/context.h"
#include "profiles/sourcefiles.h"

#include <QDialog>

#include <memory>
#include <vector>

namespace Ui {
class KesSourceFileMan;
}

namespace kes {

class KesSite;

namespace SourceFileText {
inline constexpr const char* DeleteTitle = "Deleting Deployment Source Files";
inline constexpr const char* ListTitle = "Kestrane - Source Files";
inline constexpr const char* Continue =
    " If you continue with this process, you should also delete all profiles that use these "
    "file. Are you sure you want to do this?";
QString deleteQuestion(sourcefiles::SourceType type);
// count + " file(s) or folder(s) could not be deleted!", the count with its leading space.
QString failedText(int count);
} // namespace SourceFileText

class KesSourceFileMan : public QDialog {
public:
    explicit KesSourceFileMan(ConsoleContext& context, QWidget* parent = nullptr);
    ~KesSourceFileMan() override;

    // Shows the panel modally, listing the sources of the type chosen last.
    void run();

    sourcefiles::SourceType type() const { return m_type; }
    // Chooses a type (as its option button does) and fills the lists.
    void setType(sourcefiles::SourceType type);
    // Clears the lists and fills them with the sources of the current type.
    void fill();
    // Selecting an entry lists the profiles that use it.
    void selectEntry(int row);
    // Delete: asks, then deletes the selected entry's files with the progress panel.
    void deleteSelected();

    const std::vector<sourcefiles::SourceItem>& items() const { return m_items; }
    sourcefiles::SourceRoots roots() const;

    // Test seam handed to each deletion.
    void setDeletionFault(sourcefiles::SourceDeleter::Fault fault) { m_fault = std::move(fault); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void report(const QString& title, const QString& heading, const QStringList& problems);

    ConsoleContext& m_context;
    std::unique_ptr<Ui::KesSourceFileMan> ui;
    sourcefiles::SourceType m_type = sourcefiles::SourceType::Unattended;
    std::vector<sourcefiles::SourceItem> m_items;
    sourcefiles::SourceDeleter::Fault m_fault;
};

// Builds the source file manager for the site window and turns its menu command on.
void installSourceFileManager(ConsoleContext& context, KesSite& site);

} // namespace kes
