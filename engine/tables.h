#pragma once
// Value tables shared by the engine and every panel: profile types and the site tree's
// categories, operating-system and language codes, system status texts, the ChangeFlags
// bits and the indices of the difference record.

#include <QString>

#include <array>
#include <cstdint>

namespace kes {

// ---- Profiles --------------------------------------------------------------------------

namespace ProfileType {
inline constexpr std::uint8_t OsClone = 1;        // operating-system clone (image)
inline constexpr std::uint8_t OsInstall = 5;      // unattended operating-system install
inline constexpr std::uint8_t SecureDisposal = 6; // secure data disposal
} // namespace ProfileType

// A category of the profile tree: the pair of ProfileType and CreatesCloneImage.
struct ProfileCategory {
    std::uint8_t profileType;
    std::uint8_t createsCloneImage;
    const char* caption;
};

// The four categories in the order of the tree.
inline constexpr std::array<ProfileCategory, 4> kProfileCategories = {{
    {1, 1, "Clone - Image Creation Profiles"},
    {1, 0, "OS Clone Profiles"},
    {5, 0, "OS Install Profiles"},
    {6, 0, "Secure Data Disposal Profiles"},
}};

// Index into kProfileCategories of a profile, or -1 when it falls under none.
int profileCategoryIndex(std::uint8_t profileType, std::uint8_t createsCloneImage);

// The text of an operating-system code; empty for a code outside the table. Code 7 lies
// between the NT4 codes and the 2000 codes.
QString operatingSystemText(int osCode);

// The name of a language code, compared trimmed and upper-cased; empty when unknown.
QString languageName(const QString& code);

// ---- Systems ---------------------------------------------------------------------------

namespace SystemStatus {
inline constexpr std::uint8_t Loaded = 1;
inline constexpr std::uint8_t UpdatePending = 3;
inline constexpr std::uint8_t BeingCreated = 4; // new system not stored yet
inline constexpr std::uint8_t Held = 9;         // a state saving does not change
} // namespace SystemStatus

inline constexpr std::int32_t NoProfile = -1;

// "Unassigned" when no profile is assigned, else "Loaded", "Update pending" or
// "Not processed" by the status.
QString systemStatusText(std::uint8_t status, std::int32_t profileIndex);

namespace ChangeFlag {
inline constexpr std::uint16_t Name = 0x0001;
inline constexpr std::uint16_t Address = 0x0002;
inline constexpr std::uint16_t AdapterOrProfile = 0x0004;
inline constexpr std::uint16_t BiosUpdate = 0x0008;
inline constexpr std::uint16_t BiosPassword = 0x0010;
inline constexpr std::uint16_t Mark = 0x0020;
inline constexpr std::uint16_t MaintUpdate = 0x0040;
inline constexpr std::uint16_t RunDiagnostics = 0x0080;
inline constexpr std::uint16_t CmosUpdate = 0x0100;
inline constexpr std::uint16_t PowerOnPassword = 0x0200;
inline constexpr std::uint16_t EcUpdate = 0x0400;
} // namespace ChangeFlag

// Indices of the difference record that the console reads and writes. Name, SerialNumber
// and the previous name and address have none: the engine decides how it compares them.
// ChangeFlags is one 16-bit set at indices 54 and 55 (SystemDiffRecord::changeFlagsDiff), one
// bit per ChangeFlag bit.
// The password checksums, the power-on key image and the new BIOS password's length are
// written by the console together with their passwords; their indices are part of the
// boundary so that a save over several systems can clear them with the password's own, and
// a password typed for all of them reaches every system with its checksum and keys.
namespace DiffIndex {
inline constexpr int PowerOnPasswordKeys = 3;
inline constexpr int NewBiosPasswordLength = 5;
inline constexpr int BiosPasswordCrc = 6;
inline constexpr int PowerOnPasswordCrc = 13;
inline constexpr int Status = 0;
inline constexpr int Address = 4;
inline constexpr int Disabled = 7;
inline constexpr int BiosUpdate = 8;
inline constexpr int BiosPassword = 9;
inline constexpr int CmosUpdate = 10;
inline constexpr int MaintUpdate = 11;
inline constexpr int RunDiagnostics = 12;
inline constexpr int Location = 14;
inline constexpr int Contact = 15;
inline constexpr int Model = 16;
inline constexpr int Comment = 17;
inline constexpr int NetworkCard = 20;
inline constexpr int Video = 21;
inline constexpr int RamSize = 22;
inline constexpr int DiskSize = 23;
inline constexpr int ProfileIndex = 26;
inline constexpr int PersonalityFile = 27;
inline constexpr int ResetOnSave = 28;
inline constexpr int Mark = 29;
inline constexpr int LastUpdateValid = 30;
inline constexpr int BiosUpdateFile = 40;
inline constexpr int EcUpdateFile = 42;
inline constexpr int EcUpdate = 44;
inline constexpr int DiagnosticsFile = 45;
inline constexpr int NewBiosPassword = 46;
inline constexpr int BiosLanguage = 49;
inline constexpr int CmosFile = 50;
inline constexpr int MaintFile = 51;
inline constexpr int ChangeFlagsLow = 54; // with 55: the 16-bit ChangeFlags difference set
inline constexpr int ChangeFlagsHigh = 55;
inline constexpr int LastUpdate = 58;
// The eight schedule fields in record order.
inline constexpr int ForcedRestart = 59;
inline constexpr int ScheduleWhen = 60;
inline constexpr int ScheduleUse = 61;
inline constexpr int ScheduleDay = 62;
inline constexpr int Clock24Hour = 63;
inline constexpr int ScheduleDayOfWeek = 64;
inline constexpr int ScheduleHour = 65;
inline constexpr int ScheduleMinute = 66;
inline constexpr int FirstParameterValue = 67; // entries 0 to 23 at 67 to 90
inline constexpr int NotZORBControlled = 106;
inline constexpr int BootProtocol = 107;
inline constexpr int SubnetAddress = 108;
inline constexpr int RequestedProfileName = 109;
inline constexpr int RequestedProfileDate = 110;
inline constexpr int RaidDetected = 111;
inline constexpr int KovaUpdate = 112;
inline constexpr int KovaOperation = 113;
inline constexpr int ServiceProcessor = 114;
inline constexpr int ServiceProcessorType = 115;
inline constexpr int ServiceProcessorFile = 116;
inline constexpr int PowerOnPassword = 117; // and 118
inline constexpr int PowerOnPassword2 = 118;

inline constexpr int parameterValue(int entry) { return FirstParameterValue + entry; }
} // namespace DiffIndex

} // namespace kes
