#pragma once
// The flash setup panels KesBIOS ("BIOS Flash Setup") and KesEC ("Embedded Controller Flash
// Setup"): one panel told apart by its kind. The administrator chooses a diskette (a mounted
// removable drive, or a diskette image file) and a flash level; Setup copies the diskette
// into the level's directory below "BIOS" or "EC" in the system base folder (flashcopy.h).

#include "console/context.h"
#include "tools/flashcopy.h"

#include <QDialog>

#include <functional>
#include <memory>
#include <vector>

namespace Ui {
class KesFlash;
}

namespace kes {

class KesSite;

enum class FlashKind { Bios, Ec };

// What tells the two panels apart.
struct FlashTexts {
    const char* name;       // in the panel's and its controls' names: "BIOS", "EC"
    const char* caption;    // window caption, title of the question and the success message
    const char* errorTitle; // title of every error message
    const char* baseFolder; // below the system base folder
    const char* overwrite;  // asked when the level exists
    const char* success;
};
const FlashTexts& flashTexts(FlashKind kind);

namespace FlashText {
inline constexpr const char* ImageTitle = "Open Flash Diskette Image";
inline constexpr const char* ImageFilter =
    "Diskette images (*.img *.ima *.IMG *.IMA);;All files (*)";
} // namespace FlashText

class KesFlash : public QDialog {
public:
    KesFlash(ConsoleContext& context, FlashKind kind, QWidget* parent = nullptr);
    ~KesFlash() override;

    FlashKind kind() const { return m_kind; }
    // The native folder the levels lie in ("BIOS" or "EC" of the system base folder).
    QString baseFolder() const;
    const std::vector<flash::Source>& sources() const { return m_sources; }

    // Test seams: where the drive list comes from (removable mounted volumes by default), and
    // a fault injected into a folder copy.
    using VolumeLister = std::function<std::vector<flash::Source>()>;
    void setVolumeLister(VolumeLister lister);
    void setCopyFault(flash::CopyFault fault) { m_fault = std::move(fault); }
    void setRemoveFault(flash::RemoveFault fault) { m_removeFault = std::move(fault); }

    // Refills the drive list (the panel does so each time it is shown).
    void refreshDrives();
    // The "Image file..." button: asks for an image, checks it can be read, lists and selects it.
    void chooseImage();
    // Setup.
    void setup();
    // Cancel, Escape and closing the window; ignored while a copy runs.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QString name(const char* role) const;
    void chooseDrive(int index);
    void levelChanged();
    void warn(int runTimeError);
    void showProgress(qint64 done, qint64 total);

    ConsoleContext& m_context;
    FlashKind m_kind;
    const FlashTexts& m_texts;
    std::unique_ptr<Ui::KesFlash> ui;
    std::vector<flash::Source> m_sources;
    VolumeLister m_lister;
    flash::CopyFault m_fault;
    flash::RemoveFault m_removeFault;
    bool m_busy = false;
};

// Turns on the Tools menu's flash commands: "Import BIOS Flash Diskette..." (and the hidden
// BIOS item) opens KesBIOS, "Embedded Controller Flash Setup..." KesEC; each use opens a
// fresh panel.
void installFlashSetup(ConsoleContext& context, KesSite& site);

} // namespace kes
