#pragma once
// The engine boundary: every operation the console asks of the deployment engine.
//
// Operations keep the engine library's names. Each returns a 32-bit status, 0 for success,
// any other value a code of the console's error table (EngineCode below names the ones the
// console acts on); a few return a value instead, as documented. Texts cross the boundary
// as the console hands them over: right-trimmed and NUL-terminated (ToEngineString) going
// in; texts coming back may carry a NUL and padding, and the console cuts them with
// FromEngineString. A text returned into a buffer is never longer than the buffer the
// console names for it (given with each operation). Records pass by reference in their
// exact byte layout and are read back after the call. No exception crosses this interface:
// an implementation catches everything and answers a status.
//
// The console calls the engine from its user-interface thread only; implementations are
// free to use threads inside.
//
// How the console crosses this boundary, and nothing else:
// - Records and texts go through the operations below; the console never opens the
//   engine's files (databases, settings file) and never includes an engine's own headers.
// - Path texts of records (\\SERVER\SHARE\..., C:\...) become native paths through the
//   platform's PathMap (platform/pathmap.h), configured with the same shares root as the
//   engine; the console never reaches into an engine's folders.
// - A fact the console must show that the error table does not word (why a scan cannot
//   listen) crosses as a status and a text the engine supplies: GetStatusText.
// - Long work (import, export, image copies) reports progress through a ProgressCallback
//   the console passes in; it is called on the caller's thread during the call, so the
//   console can repaint a progress dialog.
// - The trees read systems and profiles in bulk: GetClientList and GetProfileList.
// - User interface that a deployment engine library used to show itself (the profile
//   wizard) lives in the console behind its own seam (console/profilewizard.h); no engine
//   shows a window.

#include "engine/records.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <vector>

namespace kes {

// Status codes with a fixed meaning to the console.
namespace EngineCode {
inline constexpr std::int32_t Ok = 0;
inline constexpr std::int32_t DatabaseMissing = 1;
inline constexpr std::int32_t DatabaseDamaged = 2;
inline constexpr std::int32_t DatabaseLocked = 3;
inline constexpr std::int32_t DiskFull = 6;
inline constexpr std::int32_t DatabaseReadOnly = 7;
inline constexpr std::int32_t Compatible = 11;
inline constexpr std::int32_t Incompatible = 12;
inline constexpr std::int32_t ImportErrorsLogged = 13; // Import: errors written to the log
inline constexpr std::int32_t StatusFatal = 13;        // GetClientStatus: fatal
inline constexpr std::int32_t NothingPending = 14;     // GetClientStatus: no more entries
inline constexpr std::int32_t SettingsNotSaved = 15;
inline constexpr std::int32_t DuplicateProfileName = 16;
inline constexpr std::int32_t DuplicateSystemName = 17;
inline constexpr std::int32_t DuplicateAddress = 18;
inline constexpr std::int32_t NoFreeSystemName = 19;
inline constexpr std::int32_t SettingsDamaged = 20;
inline constexpr std::int32_t SystemsBusy = 21;
inline constexpr std::int32_t ProfileBusy = 22;
inline constexpr std::int32_t ServerUnusable = 27;
inline constexpr std::int32_t ExportFailed = 30;
inline constexpr std::int32_t ImportLogFailed = 31;
inline constexpr std::int32_t WizardLeft = 32;
inline constexpr std::int32_t WizardSevere = 33;
// Statuses beyond the error table; GetStatusText words them for the administrator.
inline constexpr std::int32_t CannotListen = 40;          // StartScan: the scan cannot listen
inline constexpr std::int32_t ProcessingUnavailable = 41; // StartProcessing: no processing
inline constexpr std::int32_t BadWakeAddress = 42;        // WakeClient: nothing was sent
inline constexpr std::int32_t WakeSendFailed = 130;
} // namespace EngineCode

// Open modes of GetFullClientDetails.
namespace ClientMode {
inline constexpr std::uint8_t New = 0;     // key 0: a new system with the site defaults
inline constexpr std::uint8_t Compare = 1; // set the difference flags against the record
inline constexpr std::uint8_t Read = 2;    // the system itself, difference flags cleared
inline constexpr std::uint8_t Copy = 3;    // a copy to be stored as a new system
} // namespace ClientMode

// Open modes of GetFullProfileDetails.
namespace ProfileMode {
inline constexpr std::uint8_t New = 0; // a fresh record (as handle 0)
// The profile as stored, to be read only (compatibility, assignment, mismatch lines): never
// answers 22, since nothing will be written back.
inline constexpr std::uint8_t Read = 1;
// The profile to be changed: 22 while systems of the profile are being processed (the record
// still comes back, to be viewed).
inline constexpr std::uint8_t Configure = 2;
inline constexpr std::uint8_t Copy = 3; // the profile to be stored as a new one
} // namespace ProfileMode

// Profile keys of GetNextClientByProfile besides real profile handles.
inline constexpr std::int32_t UnassignedSystems = -1;
inline constexpr std::int32_t SearchResults = -2;

// Progress of long engine work, called on the caller's thread during the call: the units
// done so far and the total (rows of an import or export, bytes of a copy); total 0 while it
// is not known. An empty callback is allowed.
using ProgressCallback = std::function<void(std::int64_t done, std::int64_t total)>;

// One system as the trees list it (GetClientList).
struct ClientListEntry {
    std::int32_t key = 0;
    QString field;             // the field of the display mode, cut at its first NUL
    QString name;              // the system's name, cut at its first NUL
    std::uint8_t rplStatus = 0; // as GetClientRPLStatus
};

// One profile as the profile list keeps it (GetProfileList).
struct ProfileListEntry {
    std::int32_t handle = 0;
    ProfileSkeleton skeleton;
};

// A PC the engine saw booting from the network (GetNetworkBoots): its hardware address as 12
// upper-case hexadecimal digits and the last time its boot request arrived.
struct NetworkBootSeen {
    QString address;
    QDateTime seen;
};

class Engine {
public:
    virtual ~Engine() = default;

    // ---- Start and end ------------------------------------------------------------------
    virtual std::int32_t Preinitialise() = 0;
    virtual std::int32_t InitialiseStage_2() = 0;
    virtual std::int32_t NTInstall() = 0;
    // Validates a server: the name with two leading backslashes (100 characters), the RPL
    // directory and the product directory (512 each). The engine may rewrite all three.
    // 27: the server cannot be used.
    virtual std::int32_t ValidateServerName(QString& serverName, QString& rplDirectory,
                                            QString& productDirectory) = 0;
    // The site's system base folder.
    virtual std::int32_t GetClientBase(QString& systemBase) = 0;
    virtual std::int32_t TerminateProgram() = 0;
    virtual std::int32_t PostTerminate() = 0;

    // ---- Databases ----------------------------------------------------------------------
    virtual std::int32_t OpenClientsDatabase() = 0;
    virtual std::int32_t OpenProfilesDatabase() = 0;
    virtual std::int32_t SaveClientsDatabase() = 0;
    virtual std::int32_t SaveProfilesDatabase() = 0;
    virtual std::int32_t CloseClientsDatabase() = 0;
    virtual std::int32_t CloseProfilesDatabase() = 0;

    // ---- Site settings (the record comes back and replaces the caller's copy) -----------
    virtual std::int32_t GetINIFile(SiteSettings& settings) = 0;
    virtual std::int32_t PutINIFile(SiteSettings& settings) = 0;
    virtual std::int32_t SaveINIStructure(SiteSettings& settings) = 0;

    // ---- Systems ------------------------------------------------------------------------
    // Single fields of a system for trees and lists (buffers: name 32, address 26, serial
    // 32, contact, location and comments 512 characters).
    virtual std::int32_t GetClientName(std::int32_t& systemKey, QString& name) = 0;
    virtual std::int32_t GetClientAddress(std::int32_t& systemKey, QString& address) = 0;
    virtual std::int32_t GetClientSerialNumber(std::int32_t& systemKey, QString& serial) = 0;
    virtual std::int32_t GetClientContact(std::int32_t& systemKey, QString& contact) = 0;
    virtual std::int32_t GetClientLocation(std::int32_t& systemKey, QString& location) = 0;
    virtual std::int32_t GetClientComments(std::int32_t& systemKey, QString& comments) = 0;
    // Returns the system's remote-boot status byte (not a status code): 0 when the system is
    // not in a network boot.
    virtual std::uint8_t GetClientRPLStatus(std::int32_t& systemKey) = 0;
    // Modes of ClientMode. 19: no free name for a new system or a copy.
    virtual std::int32_t GetFullClientDetails(std::int32_t& systemKey, SystemRecord& record,
                                              std::uint8_t& mode, SystemDiffRecord& diff) = 0;
    // Key 0 with status 4 adds a new system (the key comes back); any other key stores the
    // record over that system, except that each field whose difference flag is 1 keeps the
    // system's own value. 17, 18: duplicate name or address; 21: the system is busy.
    virtual std::int32_t PutFullClientDetails(std::int32_t& systemKey, SystemRecord& record,
                                              SystemDiffRecord& diff) = 0;
    // Assigns a system to a profile, or takes the assignment away with profile key -1.
    // 21: the system is being processed.
    virtual std::int32_t MoveClient(std::int32_t& systemKey, std::int32_t& profileKey) = 0;
    virtual std::int32_t DeleteClient(std::int32_t systemKey) = 0;
    // Walks the systems of a profile (-1: unassigned systems, -2: the last search result):
    // the cursor starts at 0, each call replaces it with the next system key, 0 at the end.
    virtual std::int32_t GetNextClientByProfile(std::int32_t& cursor,
                                                std::int32_t profileKey) = 0;
    // Bulk read for the trees: every system GetNextClientByProfile would walk for the profile
    // key, in the same order, with the one field of the display mode (0 name, 1 address,
    // 2 serial number, 3 contact, 4 location, 5 comments; as SiteLabelMode), the name and
    // the remote-boot byte. The first failing status of the walk is answered and the list
    // is then incomplete. The default composes the single-row operations; an engine with an
    // index answers it faster.
    virtual std::int32_t GetClientList(std::int32_t profileKey, std::uint8_t fieldMode,
                                       std::vector<ClientListEntry>& entries);

    // ---- Profiles -----------------------------------------------------------------------
    // The handle starts at 0; each call replaces it with the next profile's, 0 at the end.
    virtual std::int32_t GetNextProfile(std::int32_t& handle) = 0;
    virtual std::int32_t GetSkeletonProfile(std::int32_t handle, ProfileSkeleton& skeleton) = 0;
    // Bulk read of the profile list: every profile in GetNextProfile order with its skeleton.
    // The default composes GetNextProfile and GetSkeletonProfile.
    virtual std::int32_t GetProfileList(std::vector<ProfileListEntry>& entries);
    // Modes of ProfileMode; handle 0 gives a fresh record. 22: systems of the profile are
    // being processed (it may be viewed, not changed).
    virtual std::int32_t GetFullProfileDetails(std::int32_t& handle, ProfileRecord& record,
                                               std::uint8_t mode) = 0;
    // Handle 0 creates a profile (its handle comes back). 16: the name is not unique.
    virtual std::int32_t PutFullProfileDetails(std::int32_t& handle, ProfileRecord& record,
                                               std::uint8_t reprepareSystems) = 0;
    // 22: systems of the profile are being processed, nothing deleted.
    virtual std::int32_t DeleteProfile(std::int32_t handle) = 0;

    // ---- Compatibility: 11 compatible, 12 not, anything else a failure ------------------
    virtual std::int32_t ClientIsCompatibleWithProfile(std::int32_t& systemKey,
                                                       std::int32_t& profileKey) = 0;

    // ---- Scan ---------------------------------------------------------------------------
    virtual std::int32_t StartScan() = 0;
    virtual std::int32_t StopScan() = 0;
    // Each new system once; key 0 with status 0 when the queue is empty. 19: no free name.
    virtual std::int32_t GetNewlyScannedClient(std::int32_t& systemKey) = 0;

    // ---- Processing ---------------------------------------------------------------------
    virtual std::int32_t StartProcessing() = 0;
    virtual std::int32_t StopProcessing() = 0;
    // One system per call: status text (100 characters), system text and profile text (50
    // each) and the system's key; 14 after the last one. The first, second and last values
    // are the engine's (the console sets the first to 0 before every call).
    virtual std::int32_t GetClientStatus(std::int32_t& first, std::int32_t& second,
                                         QString& statusText, QString& systemText,
                                         QString& profileText, std::int32_t& systemKey,
                                         std::int32_t& last) = 0;
    virtual std::int32_t signal_client_stop(std::int32_t systemKey) = 0;
    // Not a status: 1 while the system is being processed, else 0.
    virtual std::int32_t is_client_processing(std::int32_t systemKey) = 0;
    // Not a status: 1 while any system is being processed or scheduled, else 0.
    virtual std::int32_t anything_waiting() = 0;

    // ---- Other --------------------------------------------------------------------------
    // Sends the wake packet to an address of 12 hexadecimal digits (at most 25 characters).
    virtual std::int32_t WakeClient(const QString& address, std::int32_t& tag) = 0;
    // The PCs seen booting from the network (a PXE DHCP request reached the scan) at or after
    // the given time, each once with the last time it was seen, in no particular order. An
    // engine sees boots only while its scan runs. The default sees none: 0 with an empty
    // list.
    virtual std::int32_t GetNetworkBoots(const QDateTime& since,
                                         std::vector<NetworkBootSeen>& boots);
    // The disposal certificates and reports of a system, newest first: the paths of their
    // .json files (each with its .json.sig beside it), and the site's public key file that
    // checks them. 0 (the list may be empty), 9 for an unknown system. The default keeps
    // none: 0 with an empty list and no key.
    virtual std::int32_t GetDisposalCertificates(std::int32_t systemKey, QStringList& files,
                                                 QString& publicKeyFile);
    // How a system's PC started when its agent registered it: "UEFI, Secure Boot on",
    // "UEFI, Secure Boot off" or "BIOS", with 0. 1 with an empty text when the engine knows
    // nothing of it (no agent registered it, an unknown system); the default knows nothing.
    virtual std::int32_t GetClientFirmware(std::int32_t systemKey, QString& text);
    // Reads the external address source into the buffer (256 characters).
    virtual std::int32_t NamedPipe(QString& buffer, std::uint8_t& flag) = 0;
    // 0 imported; 13 rows (or the whole file) refused and the reasons written to the error log
    // ZBERROR.LOG in the imported file's folder; 31 the same, but the log could not be written.
    // No other answer. Progress counts the file's rows.
    virtual std::int32_t Import(const QString& fileName, const ProgressCallback& progress) = 0;
    // Database selector 0: systems, 1: profiles. The name also comes in a 512-character
    // buffer; the result value is the engine's. Progress counts the rows written.
    virtual std::int32_t Export(const QString& fileName, QString& fileNameBuffer,
                                std::int32_t& database, std::int32_t& result,
                                const ProgressCallback& progress) = 0;
    // Keywords and mode (0: all must match, 1: any); the result is walked with
    // GetNextClientByProfile and profile key -2.
    virtual std::int32_t Search(const QString& keywords, std::uint8_t& mode) = 0;
    // The code list. Mode 1: count receives the number of entries of the category
    // ("Network card", "Video chip", ...). Mode 2: code and description receive the entry at
    // position index (0-based), and index moves on by one. The third counter is the
    // engine's.
    virtual std::int32_t PCICodes(std::uint8_t mode, const QString& category, QString& code,
                                  QString& description, std::int32_t& count,
                                  std::int32_t& index, std::int32_t& reserved) = 0;

    // The engine's own words for a status outside the console's table (40 and up), about the
    // last time it answered that status (for 40: which port and address could not be opened
    // and why that happens). 0 with the text, or 1 with an empty text when the engine has
    // nothing to say about that status.
    virtual std::int32_t GetStatusText(std::int32_t status, QString& text) = 0;
};

} // namespace kes
