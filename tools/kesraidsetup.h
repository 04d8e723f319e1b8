#pragma once
// The RAID setup editor: the administrator describes a controller configuration (stripe size,
// arrays with their physical devices and logical drives, hot spares) and OK writes it as a
// RAID Direct Setup (.rds) batch file into the RAID folder of the system base folder. The
// configuration lives only while the editor is open; files are never read back.

#include "console/context.h"
#include "tools/atomicfile.h"
#include "tools/raidconfig.h"

#include <QDialog>

#include <memory>

class QAction;
class QListWidget;

namespace Ui {
class KesRaidSetup;
}

namespace kes {

class KesSite;

namespace RaidText {
inline constexpr const char* Caption = "RAID Direct Setup File Creation";
inline constexpr const char* DeleteTitle = "Delete Confirmation";
inline constexpr const char* DeleteArray =
    "Are you sure you want to delete the selected RAID Array?";
inline constexpr const char* DeleteDevice =
    "Are you sure you want to delete the selected Physical Device?";
inline constexpr const char* DeleteDrive =
    "Are you sure you want to delete the selected Logical Drive?";
inline constexpr const char* DeleteHotSpare =
    "Are you sure you want to delete the selected Hot Spare?";
inline constexpr const char* DeviceInUseTitle = "Cannot Add Physical Device";
inline constexpr const char* DeviceInUse =
    "The Physical Device specified is already included in a RAID array or configured as a Hot "
    "Spare";
inline constexpr const char* HotSpareInUseTitle = "Cannot Add Hot Spare";
inline constexpr const char* HotSpareInUse =
    "The Hot Spare specified is already included in a RAID array or configured as a Hot Spare";
inline constexpr const char* ExitTitle = "RAID Direct Setup Exit";
inline constexpr const char* Exit = "Exit without saving changes?";
inline constexpr const char* SaveTitle = "Save RAID Direct Setup File";
inline constexpr const char* SaveFilter = "RAID Direct Setup files (*.rds);;All files (*)";
} // namespace RaidText

class KesRaidSetup : public QDialog {
public:
    explicit KesRaidSetup(ConsoleContext& context, QWidget* parent = nullptr);
    ~KesRaidSetup() override;

    const raid::RaidConfig& config() const { return m_config; }
    // The RAID folder of the system base folder, as a native path.
    QString raidFolder() const;
    // Test seam for the file write.
    void setWriteFault(WriteFault fault) { m_fault = std::move(fault); }

    // Appends a device to an array or a hot spare; a pair already in use is refused with a
    // message and nothing is added.
    bool addPhysicalDevice(int arraySlot, int channel, int scsiId);
    bool addHotSpare(int channel, int scsiId);

    // OK: writes the file and closes the editor; stays open when the configuration cannot be
    // written, the save dialog is cancelled or the write fails.
    void save();
    // Cancel (and Escape, and closing the window): asks before leaving without writing.
    void reject() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void addArray();
    void openAddDevice();
    void openAddDrive();
    void openAddHotSpare();
    void editDevice();
    void editDrive();
    void editHotSpare();
    void deleteArray();
    void deleteDevice();
    void deleteDrive();
    void deleteHotSpare();
    bool confirmDelete(const char* question);
    void showMenu(QListWidget* list, const QList<QAction*>& actions, const QPoint& at);
    // Refills the lists from the configuration with the given rows chosen (-1: none), then
    // re-validates the commands.
    void rebuild(int arrayRow, int deviceRow = -1, int driveRow = -1, int spareRow = -1);
    void revalidate();
    void warn(const QString& title, const QString& text);
    int arrayRow() const;
    int row(const QListWidget* list) const;

    ConsoleContext& m_context;
    std::unique_ptr<Ui::KesRaidSetup> ui;
    raid::RaidConfig m_config;
    WriteFault m_fault;
    QAction* m_deleteArray;
    QAction* m_editDevice;
    QAction* m_deleteDevice;
    QAction* m_editDrive;
    QAction* m_deleteDrive;
    QAction* m_editHotSpare;
    QAction* m_deleteHotSpare;
};

// Turns on the site window's RAID setup command: each use opens a fresh editor.
void installRaidSetup(ConsoleContext& context, KesSite& site);

} // namespace kes
