#pragma once
// The six small dialogs of the RAID setup editor. The physical device and hot spare dialogs
// choose a channel (1 to 4) and a SCSI ID (0 to 15); the logical drive dialogs a size (or the
// remaining space) and a RAID level. What OK does is handed in by the editor.

#include <QDialog>
#include <QStringList>

#include <cstdint>
#include <functional>

class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace kes {

class KesRaidPairDialog : public QDialog {
public:
    enum class Kind { AddPhysicalDevice, EditPhysicalDevice, AddHotSpare, EditHotSpare };
    // Whether a pair is already taken: OK is disabled while the chosen one is.
    using InUse = std::function<bool(int channel, int scsiId)>;
    // OK's work; the dialog closes when it returns true.
    using Apply = std::function<bool(int channel, int scsiId)>;

    KesRaidPairDialog(Kind kind, InUse inUse, Apply apply, QWidget* parent = nullptr);

    // Chooses the current values (the edit dialogs open on them).
    void select(int channel, int scsiId);
    int channel() const;
    int scsiId() const;

private:
    template <class Form> void take(Form& form);
    void check();
    void ok();

    InUse m_inUse;
    Apply m_apply;
    QComboBox* m_channel = nullptr;
    QComboBox* m_scsiId = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
};

class KesRaidDriveDialog : public QDialog {
public:
    enum class Kind { AddLogicalDrive, EditLogicalDrive };
    // OK's work, with the size (-1 for the remaining space) and the level; the dialog closes.
    using Apply = std::function<void(std::int32_t size, const QString& level)>;

    // levels: the RAID levels offered, in order.
    KesRaidDriveDialog(Kind kind, const QStringList& levels, Apply apply,
                       QWidget* parent = nullptr);

    // Shows a drive's values (the edit dialog opens on them); a level not offered leaves the
    // first offered one chosen.
    void select(std::int32_t size, const QString& level);

private:
    template <class Form> void take(Form& form);
    void check();
    void ok();

    Apply m_apply;
    QRadioButton* m_fixed = nullptr;
    QRadioButton* m_max = nullptr;
    QLineEdit* m_size = nullptr;
    QComboBox* m_level = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
};

} // namespace kes
