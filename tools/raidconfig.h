#pragma once
// A RAID configuration as the RAID setup editor builds it: the stripe size, up to nine arrays
// (each with its physical devices and logical drives) and up to seventeen hot spares; the
// rules that say which RAID levels suit an array and which channel and SCSI ID pairs are
// free; the texts the editor lists; and the RAID Direct Setup (RDS) batch file written from
// it. No widgets: the editor panel wires its controls to this.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace kes::raid {

inline constexpr int kMaxArrays = 9;
inline constexpr int kMaxDevices = 17; // physical devices per array
inline constexpr int kMaxDrives = 9;   // logical drives per array
inline constexpr int kMaxHotSpares = 17;
inline constexpr int kMinChannel = 1;
inline constexpr int kMaxChannel = 4;
inline constexpr int kMinScsiId = 0;
inline constexpr int kMaxScsiId = 15;
// A logical drive of this size takes up the space its array has left ("MAX").
inline constexpr std::int32_t kRemainingSpace = -1;

// The RAID levels, in the order the logical drive dialog lists them.
const QStringList& raidLevels();

struct Device {
    std::int16_t channel = 1;
    std::int16_t scsiId = 0;
    bool operator==(const Device&) const = default;
};

struct LogicalDrive {
    std::int32_t size = kRemainingSpace; // megabytes
    QString level;
    bool operator==(const LogicalDrive&) const = default;
};

struct Array {
    std::vector<Device> devices;
    std::vector<LogicalDrive> drives;
};

// Whether a RAID level suits an array of n physical devices that already holds d logical
// drives: "0" needs one device, "1" an even number of at least two, "1E" and "5" three, "5E"
// four and is refused once the array holds two drives. Other texts are accepted.
bool levelSuits(const QString& level, int deviceCount, int driveCount);

// The letter of the array in a slot: "A" for slot 0, "B" for slot 1, ...
QString arrayLetter(int slot);

// List texts: "Channel: 1, ID: 0" for a device or hot spare, "500 (MB), Level:5" or
// "MAX (MB), Level:0" for a logical drive.
QString deviceText(const Device& device);
QString driveText(const LogicalDrive& drive);

class RaidConfig {
public:
    // Stripe size in KB: 8, 16, 32 or 64 (8 at first). The stripe-size list entry i stands for
    // 2^(i+3) KB.
    std::int16_t stripeSize() const { return m_stripeSize; }
    void setStripeIndex(int index);
    static QStringList stripeSizeTexts();

    int arrayCount() const { return int(m_arrays.size()); }
    int hotSpareCount() const { return int(m_hotSpares.size()); }
    int totalLogicalDriveCount() const { return m_totalDrives; }
    const Array& array(int slot) const { return m_arrays.at(std::size_t(slot)); }
    const std::vector<Device>& hotSpares() const { return m_hotSpares; }

    // Room for one more of each kind.
    bool canAddArray() const { return arrayCount() < kMaxArrays; }
    bool canAddPhysicalDevice(int arraySlot) const;
    bool canAddLogicalDrive(int arraySlot) const;
    bool canAddHotSpare() const { return hotSpareCount() < kMaxHotSpares; }

    // Appends an empty array; returns its slot, or -1 when all nine are in use.
    int addArray();
    // Removes an array; the later arrays move up a slot (and so take the next letter down),
    // and its logical drives leave the total.
    void deleteArray(int slot);

    // True when the pair is already a physical device of any array or a hot spare.
    bool FindDuplicateDevice(int channel, int scsiId) const;
    // As FindDuplicateDevice, but not counting the device or hot spare being edited.
    bool pairInUseElsewhere(int channel, int scsiId, std::optional<int> arraySlot, int slot) const;

    // Appends a device; false (nothing added) when the pair is in use or the array is full.
    bool AddPhysicalDevice(int arraySlot, int channel, int scsiId);
    void setPhysicalDevice(int arraySlot, int deviceSlot, int channel, int scsiId);
    void deletePhysicalDevice(int arraySlot, int deviceSlot);
    int getPhysicalDeviceCount(int arraySlot) const;
    int getDeviceChannel(int arraySlot, int deviceSlot) const;
    int getDeviceID(int arraySlot, int deviceSlot) const;

    // Appends a logical drive and raises the array's and the total drive counts; false when
    // the array already holds nine.
    bool AddLogicalDrive(int arraySlot, std::int32_t size, const QString& level);
    void setLogicalDrive(int arraySlot, int driveSlot, std::int32_t size, const QString& level);
    void deleteLogicalDrive(int arraySlot, int driveSlot);
    int getLogicalDriveCount(int arraySlot) const;
    std::int32_t getDriveSize(int arraySlot, int driveSlot) const;
    QString getDriveLevel(int arraySlot, int driveSlot) const;

    // Appends a hot spare; false (nothing added) when the pair is in use or all are in use.
    bool AddHotSpare(int channel, int scsiId);
    void setHotSpare(int slot, int channel, int scsiId);
    void deleteHotSpare(int slot);
    int getHotSpareChannel(int slot) const;
    int getHotSpareID(int slot) const;

    // Whether a level suits the array as it is now (levelSuits with its counts).
    bool ValidRaidLevel(int arraySlot, const QString& level) const;
    // The levels the logical drive dialog offers: those ValidRaidLevel accepts. For editing
    // a drive, the drive itself is not counted among the array's drives.
    QStringList offeredLevels(int arraySlot, std::optional<int> editedDrive = {}) const;

    // A logical drive whose level no longer suits its array's physical devices (after a
    // device was deleted), and an array holding such a drive. Both are listed with " *".
    bool driveUnsuited(int arraySlot, int driveSlot) const;
    bool arrayUnsuited(int arraySlot) const;
    // The editor's list texts, with the marker where it applies.
    QString arrayListText(int arraySlot) const;
    QString driveListText(int arraySlot, int driveSlot) const;
    // A sentence naming the first logical drive whose level does not suit its array; nullopt
    // when every drive suits. The file is not written while there is one.
    std::optional<QString> unsuitedDescription() const;

private:
    std::int16_t m_stripeSize = 8;
    std::vector<Array> m_arrays;
    std::vector<Device> m_hotSpares;
    int m_totalDrives = 0;
};

// The RDS batch file of a configuration, byte for byte: CR LF line ends, "blank" lines holding
// one space.
QByteArray rdsFileText(const RaidConfig& config);

// Whether a typed file name names a plain file of the RAID folder: not empty, not "." or
// "..", no folder separators of either kind, no NUL.
bool plainFileName(const QString& name);

} // namespace kes::raid
