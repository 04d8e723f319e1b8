/*
 * Holds the RAID controller configuration and turns it into the text of a batch file. RaidConfig
 * keeps arrays, each with physical devices and logical drives, plus hot spares and a running total
 * of logical drives over all arrays. Adding a device or spare is refused when its channel and SCSI
 * ID pair is already used by any array or spare. levelSuits decides which RAID levels fit an
 * array's device and drive counts, and the same rule feeds the offered levels, the " *" list
 * markers and the description of the first unsuited drive. rdsFileText writes one ARRCFG command
 * per step, each followed by an error check that jumps to a closing label.
 */
#include "tools/raidconfig.h"

namespace kes::raid {

namespace {

// Written after every command line, so a failing step skips to the :RDS_ERROR label at the end of
// the text.
constexpr const char* kErrorCheck = "if ERRORLEVEL 1 goto RDS_ERROR";

// Every line ends with CR LF.
void addLine(QByteArray& text, const QByteArray& line) {
    text += line;
    text += "\r\n";
}

// A size and its following space: the decimal size, or the word MAX.
QByteArray sizeField(std::int32_t size) {
    // kRemainingSpace becomes "MAX "; a size of 2048 becomes "2048 ".
    return size == kRemainingSpace ? QByteArray("MAX ") : QByteArray::number(size) + ' ';
}

// One space, then each device's channel, a space, its SCSI ID and a space.
QByteArray deviceList(const Array& array) {
    // For devices (0,1) and (0,2) the result is " 0 1 0 2 ", so the caller can append the level
    // before it and NOPROMPT after it with no extra spacing.
    QByteArray list(" ");
    for (const Device& d : array.devices)
        list += QByteArray::number(d.channel) + ' ' + QByteArray::number(d.scsiId) + ' ';
    return list;
}

} // namespace

const QStringList& raidLevels() {
    static const QStringList levels = {QStringLiteral("0"), QStringLiteral("1"),
                                       QStringLiteral("1E"), QStringLiteral("5"),
                                       QStringLiteral("5E")};
    return levels;
}

// n is the array's physical device count and d its logical drive count. Level 1 needs an even
// count of at least two, 1E and 5 need at least three, and 5E needs at least four devices and
// fewer than two drives; any other level string always suits. Example: level 1 on three devices
// fails.
bool levelSuits(const QString& level, int n, int d) {
    if (level == QLatin1String("0")) return n >= 1;
    if (level == QLatin1String("1")) return n >= 2 && n % 2 == 0;
    if (level == QLatin1String("1E") || level == QLatin1String("5")) return n >= 3;
    if (level == QLatin1String("5E")) return n >= 4 && d < 2;
    return true;
}

// Slot 0 gives A, slot 2 gives C.
QString arrayLetter(int slot) {
    return QString(QChar(u'A' + slot));
}

QString deviceText(const Device& device) {
    return QStringLiteral("Channel: %1, ID: %2").arg(device.channel).arg(device.scsiId);
}

QString driveText(const LogicalDrive& drive) {
    const QString size =
        drive.size == kRemainingSpace ? QStringLiteral("MAX") : QString::number(drive.size);
    return size + QStringLiteral(" (MB), Level:") + drive.level;
}

void RaidConfig::setStripeIndex(int index) {
    // Index 0 to 3 gives 8, 16, 32 or 64; any other index leaves the stripe size unchanged.
    if (index >= 0 && index <= 3) m_stripeSize = std::int16_t(1 << (index + 3));
}

// Built with the same shift as setStripeIndex, so a list row equals the index it sets.
QStringList RaidConfig::stripeSizeTexts() {
    QStringList texts;
    for (int i = 0; i <= 3; ++i)
        texts << QString::number(1 << (i + 3)) + QStringLiteral(" KB");
    return texts;
}

bool RaidConfig::canAddPhysicalDevice(int arraySlot) const {
    return getPhysicalDeviceCount(arraySlot) < kMaxDevices;
}

bool RaidConfig::canAddLogicalDrive(int arraySlot) const {
    return getLogicalDriveCount(arraySlot) < kMaxDrives;
}

// Returns the new array's slot, or -1 when canAddArray refuses.
int RaidConfig::addArray() {
    if (!canAddArray()) return -1;
    m_arrays.emplace_back();
    return arrayCount() - 1;
}

// The array's drives come off the running total before erasing; later arrays move down one slot
// and so change letter.
void RaidConfig::deleteArray(int slot) {
    m_totalDrives -= getLogicalDriveCount(slot);
    m_arrays.erase(m_arrays.begin() + slot);
}

bool RaidConfig::FindDuplicateDevice(int channel, int scsiId) const {
    return pairInUseElsewhere(channel, scsiId, std::nullopt, -1);
}

// arraySlot and slot name the entry being edited, which is not counted: an array slot with a
// device slot skips that device, nullopt with a slot skips that hot spare, and nullopt with -1
// skips nothing. Example: re-entering the same pair for device 1 of array 0 with (0, 1) returns
// false.
bool RaidConfig::pairInUseElsewhere(int channel, int scsiId, std::optional<int> arraySlot,
                                    int slot) const {
    const Device pair{std::int16_t(channel), std::int16_t(scsiId)};
    for (int a = 0; a < arrayCount(); ++a) {
        const std::vector<Device>& devices = m_arrays[std::size_t(a)].devices;
        for (int i = 0; i < int(devices.size()); ++i)
            if (devices[std::size_t(i)] == pair && !(arraySlot == a && i == slot)) return true;
    }
    for (int i = 0; i < hotSpareCount(); ++i)
        if (m_hotSpares[std::size_t(i)] == pair && !(!arraySlot && i == slot)) return true;
    return false;
}

// Refused when the pair is used anywhere or the array already holds kMaxDevices devices.
bool RaidConfig::AddPhysicalDevice(int arraySlot, int channel, int scsiId) {
    if (FindDuplicateDevice(channel, scsiId) || !canAddPhysicalDevice(arraySlot)) return false;
    m_arrays[std::size_t(arraySlot)].devices.push_back(
        Device{std::int16_t(channel), std::int16_t(scsiId)});
    return true;
}

void RaidConfig::setPhysicalDevice(int arraySlot, int deviceSlot, int channel, int scsiId) {
    // at() throws std::out_of_range for a bad slot rather than writing past the vectors.
    m_arrays.at(std::size_t(arraySlot)).devices.at(std::size_t(deviceSlot)) =
        Device{std::int16_t(channel), std::int16_t(scsiId)};
}

void RaidConfig::deletePhysicalDevice(int arraySlot, int deviceSlot) {
    std::vector<Device>& devices = m_arrays.at(std::size_t(arraySlot)).devices;
    // The array's drives are kept, so removing a device can leave a drive whose level no longer
    // suits; driveUnsuited reports that.
    devices.erase(devices.begin() + deviceSlot);
}

int RaidConfig::getPhysicalDeviceCount(int arraySlot) const {
    return int(array(arraySlot).devices.size());
}

int RaidConfig::getDeviceChannel(int arraySlot, int deviceSlot) const {
    return array(arraySlot).devices.at(std::size_t(deviceSlot)).channel;
}

int RaidConfig::getDeviceID(int arraySlot, int deviceSlot) const {
    return array(arraySlot).devices.at(std::size_t(deviceSlot)).scsiId;
}

// Only the per-array limit is checked here; the running total rises with each drive and falls in
// deleteLogicalDrive and deleteArray.
bool RaidConfig::AddLogicalDrive(int arraySlot, std::int32_t size, const QString& level) {
    if (!canAddLogicalDrive(arraySlot)) return false;
    m_arrays[std::size_t(arraySlot)].drives.push_back(LogicalDrive{size, level});
    ++m_totalDrives;
    return true;
}

void RaidConfig::setLogicalDrive(int arraySlot, int driveSlot, std::int32_t size,
                                 const QString& level) {
    m_arrays.at(std::size_t(arraySlot)).drives.at(std::size_t(driveSlot)) =
        LogicalDrive{size, level};
}

void RaidConfig::deleteLogicalDrive(int arraySlot, int driveSlot) {
    std::vector<LogicalDrive>& drives = m_arrays.at(std::size_t(arraySlot)).drives;
    drives.erase(drives.begin() + driveSlot);
    --m_totalDrives;
}

int RaidConfig::getLogicalDriveCount(int arraySlot) const {
    return int(array(arraySlot).drives.size());
}

std::int32_t RaidConfig::getDriveSize(int arraySlot, int driveSlot) const {
    return array(arraySlot).drives.at(std::size_t(driveSlot)).size;
}

QString RaidConfig::getDriveLevel(int arraySlot, int driveSlot) const {
    return array(arraySlot).drives.at(std::size_t(driveSlot)).level;
}

bool RaidConfig::AddHotSpare(int channel, int scsiId) {
    if (FindDuplicateDevice(channel, scsiId) || !canAddHotSpare()) return false;
    m_hotSpares.push_back(Device{std::int16_t(channel), std::int16_t(scsiId)});
    return true;
}

void RaidConfig::setHotSpare(int slot, int channel, int scsiId) {
    m_hotSpares.at(std::size_t(slot)) = Device{std::int16_t(channel), std::int16_t(scsiId)};
}

void RaidConfig::deleteHotSpare(int slot) {
    m_hotSpares.erase(m_hotSpares.begin() + slot);
}

int RaidConfig::getHotSpareChannel(int slot) const {
    return m_hotSpares.at(std::size_t(slot)).channel;
}

int RaidConfig::getHotSpareID(int slot) const {
    return m_hotSpares.at(std::size_t(slot)).scsiId;
}

bool RaidConfig::ValidRaidLevel(int arraySlot, const QString& level) const {
    return levelSuits(level, getPhysicalDeviceCount(arraySlot), getLogicalDriveCount(arraySlot));
}

// A drive being edited is left out of the drive count: on four devices with two drives, adding a
// third does not offer 5E, but editing one of the two does.
QStringList RaidConfig::offeredLevels(int arraySlot, std::optional<int> editedDrive) const {
    const int n = getPhysicalDeviceCount(arraySlot);
    const int d = getLogicalDriveCount(arraySlot) - (editedDrive ? 1 : 0);
    QStringList offered;
    for (const QString& level : raidLevels())
        if (levelSuits(level, n, d)) offered << level;
    return offered;
}

bool RaidConfig::driveUnsuited(int arraySlot, int driveSlot) const {
    // The drive count only limits adding; what a deleted device can break is the device rule.
    return !levelSuits(getDriveLevel(arraySlot, driveSlot), getPhysicalDeviceCount(arraySlot), 0);
}

bool RaidConfig::arrayUnsuited(int arraySlot) const {
    for (int i = 0; i < getLogicalDriveCount(arraySlot); ++i)
        if (driveUnsuited(arraySlot, i)) return true;
    return false;
}

QString RaidConfig::arrayListText(int arraySlot) const {
    // " *" marks an array with at least one unsuited drive.
    return arrayLetter(arraySlot) + (arrayUnsuited(arraySlot) ? QStringLiteral(" *") : QString());
}

QString RaidConfig::driveListText(int arraySlot, int driveSlot) const {
    return driveText(array(arraySlot).drives.at(std::size_t(driveSlot))) +
           (driveUnsuited(arraySlot, driveSlot) ? QStringLiteral(" *") : QString());
}

// Only the first unsuited drive is described, numbered from 1; nullopt when every drive suits.
std::optional<QString> RaidConfig::unsuitedDescription() const {
    for (int a = 0; a < arrayCount(); ++a)
        for (int i = 0; i < getLogicalDriveCount(a); ++i)
            if (driveUnsuited(a, i))
                return QStringLiteral("Logical drive %1 (Level:%2) of RAID array %3 does not "
                                      "suit the array's %4 physical device(s).  Change its "
                                      "RAID level or the array's physical devices before "
                                      "saving.")
                    .arg(i + 1)
                    .arg(getDriveLevel(a, i), arrayLetter(a))
                    .arg(getPhysicalDeviceCount(a));
    return std::nullopt;
}

// Arrays without drives write only a blank line; hot spares follow the arrays as SETSTATE commands
// ending in HSP.
QByteArray rdsFileText(const RaidConfig& config) {
    QByteArray text;
    addLine(text, "REM RAID Direct Setup (RDS) File created by KST 3.1");
    addLine(text, " ");
    addLine(text, "%ZORBPATH%\\ARRCFG SETCONFIG 1 DEFAULT NOPROMPT");
    addLine(text, kErrorCheck);
    addLine(text, " ");
    addLine(text, "%ZORBPATH%\\ARRCFG STRIPESIZE 1 " + QByteArray::number(config.stripeSize()));
    addLine(text, kErrorCheck);
    for (int a = 0; a < config.arrayCount(); ++a) {
        addLine(text, " ");
        const Array& array = config.array(a);
        const QByteArray devices = deviceList(array);
        for (std::size_t i = 0; i < array.drives.size(); ++i) {
            const LogicalDrive& drive = array.drives[i];
            // An array's first drive creates it with NEWARRAY and later drives name it by letter,
            // each line listing all of the array's devices.
            const QByteArray target =
                i == 0 ? QByteArray("NEWARRAY ") : arrayLetter(a).toLatin1() + ' ';
            addLine(text, "%ZORBPATH%\\ARRCFG CREATE 1 LOGICALDRIVE " + target +
                              sizeField(drive.size) + drive.level.toLatin1() + devices +
                              "NOPROMPT");
            addLine(text, kErrorCheck);
        }
    }
    for (const Device& spare : config.hotSpares()) {
        addLine(text, " ");
        addLine(text, "%ZORBPATH%\\ARRCFG SETSTATE 1 " + QByteArray::number(spare.channel) + ' ' +
                          QByteArray::number(spare.scsiId) + " HSP");
        addLine(text, kErrorCheck);
    }
    addLine(text, " ");
    addLine(text, ":RDS_ERROR");
    return text;
}

// Accepts a bare file name: not empty, not "." or "..", and with no slash, backslash or NUL
// character.
bool plainFileName(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(u'/') && !name.contains(u'\\') && !name.contains(QChar(0));
}

} // namespace kes::raid
