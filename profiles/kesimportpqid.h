#pragma once
// KesImportPQID ("Import Clone Image", mnuSitePQIDImport): imports an existing clone image file
// into the image store under a new CLONEnnn.PQI name with its description file (donor
// "Imported Clone"). OK checks the source, the name, the operating system, that no image of
// that name exists and that a number is left, and that the source is a regular file whose
// header is that of a clone image of the store's format (a bounded look: a FIFO or a device is
// refused without being read or waited on); then, on a worker thread, the whole image is
// checked and copied while the panel shows the progress and stays responsive
// (imaging/imageimport.h). A failed copy is
// reported with the system's error text and leaves nothing in the store.

#include "console/context.h"
#include "imaging/imageimport.h"

#include <QDialog>
#include <QTimer>

#include <memory>
#include <optional>
#include <thread>

namespace Ui {
class KesImportPQID;
}

namespace kes {

class KesSite;

namespace ImportPQIDText {
inline constexpr const char* Title = "Import Clone Image";
inline constexpr const char* NoSourceTitle = "No source file name";
inline constexpr const char* NoSource =
    "Please enter the path and file name of the source image to import";
inline constexpr const char* NoNameTitle = "No clone image name";
inline constexpr const char* NoName = "Please enter a name for the imported clone image.";
inline constexpr const char* NoOSTitle = "No OS chosen";
inline constexpr const char* NoOS = "Please choose an Operating System from the OS list.";
inline constexpr const char* ChooseOS = "[Please select an OS]";
inline constexpr const char* NotAnImageTitle = "Not a clone image";
inline constexpr const char* CopyFailedTitle = "Kestrane - Import Clone Image";
// Why a file that is not a clone image of the store's format is refused.
QString notAnImage(const QString& why);
} // namespace ImportPQIDText

class KesImportPQID : public QDialog {
public:
    explicit KesImportPQID(ConsoleContext& context, QWidget* parent = nullptr);
    ~KesImportPQID() override;

    // OK: the checks, then the copy starts (the panel closes accepted when it is done).
    void ok();
    void browse();
    bool copying() const { return m_worker.joinable(); }
    // The image file the import made (CLONEnnn.PQI); empty until then.
    QString imageFile() const { return m_imageFile; }
    // Cancel and the close box: while copying, the copy stops (the panel stays open).
    void reject() override;

private:
    bool refuse(const char* title, const QString& text);
    void poll();
    void setCopying(bool copying);

    ConsoleContext& m_context;
    std::unique_ptr<Ui::KesImportPQID> ui;
    QString m_store, m_imageFile;
    imaging::ImportProgress m_progress;
    imaging::ImportResult m_result;
    std::atomic<bool> m_done{false};
    std::thread m_worker;
    QTimer m_poll;
};

// Turns on mnuSitePQIDImport, mnuSitePQIDVisit and mnuSitePQIDWebSite of the site window: the
// import panel and the help pages about clone images and about importing them.
void installCloneImages(ConsoleContext& context, KesSite& site);

} // namespace kes
