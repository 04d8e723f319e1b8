#pragma once
// KesPQID ("Creating Clone Image - " + the donor's name): names the clone image a donor system
// is to capture when it is assigned to the image-creation profile. OK checks the name, the
// operating system, that no image of that name exists, that an image number is left and the
// free space, then reserves the image: its description file is written with the pending mark
// (imaging/imagestore.h) and the name handed back. Cancel writes nothing.

#include "console/context.h"
#include "console/imagenamer.h"
#include "profiles/freespace.h"

#include <QDialog>

#include <memory>

namespace Ui {
class KesPQID;
}

namespace kes {

namespace PQIDText {
inline constexpr const char* NoNameTitle = "No Filename for image";
inline constexpr const char* NoName = "Please enter a profile name for this image.";
inline constexpr const char* NoOSTitle = "No OS chosen";
inline constexpr const char* NoOS = "Please choose the Operating System for this image.";
inline constexpr const char* ChooseOS = "[Please select the Operating System]";
inline constexpr const char* WriteTitle = "Creating Clone Image";
} // namespace PQIDText

class KesPQID : public QDialog {
public:
    // probe: the free-space probe (tests script it); null uses the real volumes.
    KesPQID(ConsoleContext& context, const QString& donorName, QWidget* parent = nullptr,
            FreeSpaceProbe* probe = nullptr);
    ~KesPQID() override;

    // OK: the checks, then the reservation; the panel closes accepted when it is made.
    void ok();
    // The name reserved by OK; empty until then.
    QString imageName() const { return m_imageName; }
    // The image file the reservation names (CLONEnnn.PQI); empty until then.
    QString imageFile() const { return m_imageFile; }
    QString store() const { return m_store; }

private:
    bool refuse(const char* title, const QString& text);

    ConsoleContext& m_context;
    std::unique_ptr<Ui::KesPQID> ui;
    std::unique_ptr<FreeSpaceProbe> m_ownProbe;
    FreeSpaceProbe* m_probe;
    QString m_donor, m_store, m_imageName, m_imageFile;
};

// The panel as the console holds it (console/imagenamer.h): each naming shows a new KesPQID over
// `parent`; dropping removes a pending reservation from the store.
std::unique_ptr<ImageNamer> makeImageNamer(ConsoleContext& context, QWidget* parent);

} // namespace kes
