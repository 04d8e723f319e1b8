#pragma once
// What the profile wizard makes, without any widget: the checks of the names typed into it,
// the clone images of the site's image store, the parameters it offers, the files it writes
// into the profile's own folder and the profile record it fills.
//
// A wizard-made profile owns a folder below the site's IMGWIZ folder: its path text is the
// system base folder, "IMGWIZ\" and the folder name (\\SERVER\KST\IMGWIZ\<folder>), and its
// files lie directly in it, so the text of ImageFile before its sixth backslash is the
// folder. The folder name is typed in the wizard and is refused when it could name anything
// but one new folder there.

#include "engine/records.h"
#include "platform/pathmap.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace kes {

namespace ProfileWizardText {
inline constexpr const char* Title = "Kestrane - Profile Wizard";
QString nameMissing();
QString nameTaken();
QString folderMissing();
QString folderTooLong();
QString folderCharacters();
QString folderDots();
QString folderDevice();
QString folderExists(const QString& folder);
QString osMissing();
QString languageMissing();
QString imageMissing();
QString shareMissing();
QString shareNotFound();
QString setupFileMissing(const QString& file);
QString ramTooLarge();
QString parameterNameMissing(bool system, int row);
QString parameterNameForm(bool system, int row);
QString parameterValueForm(bool system, int row);
QString parametersNotUnique();
QString folderNotMade(const QString& folder);
} // namespace ProfileWizardText

// Longest folder name the wizard takes.
inline constexpr int kWizardFolderWidth = 32;

// Why a typed folder name is refused, or nullopt when it names one folder inside IMGWIZ: it
// must not be empty or longer than kWizardFolderWidth, must hold no separator ('\', '/'),
// drive or stream colon, wildcard, quote, '<', '>', '|', control character or character
// outside Windows-1252, must not start or end with a dot or a space (so neither "." nor ".."
// nor "..." passes), and must not be a device name (CON, PRN, AUX, NUL, COM1 to COM9, LPT1
// to LPT9, CLOCK$), with or without an extension. The name is looked at as typed: a caller
// trims it first when it wants to.
std::optional<QString> folderNameProblem(const QString& name);

// The system base folder's text with one backslash at its end.
QString withBackslash(const QString& folderText);
// Path texts of the site's IMGWIZ folder, of a profile's folder and of the image store.
QString wizardFoldersText(const QString& systemBase);
QString profileFolderText(const QString& systemBase, const QString& folder);
QString imageStoreText(const QString& systemBase);

// The operating-system code of a short code of a clone image's description ("W2Kprof"), or
// -1 when it is not one of them.
int osCodeOfImage(const QString& shortCode);

// One clone image of the site's image store: a description file (.LPC) whose Client Name
// and Clone Image are both set and that is not a reservation still pending its capture.
struct StoreImage {
    QString name;        // Client Name
    QString osShortCode; // Client OperatingSystem
    QString description; // path text of the description file (its real name)
    QString image;       // path text of the image file (Clone Image in the store)
};
// The images of the store, in the order of their description files' names.
std::vector<StoreImage> storeImages(const PathMap& paths, const QString& systemBase);

// The setup program an install share must hold for the operating system: "Winnt.exe" for
// codes 4, 5, 9, 10 and 11; for 1, 2, 3 and 8 the W9xSetupFile of the language's template
// (IMGWIZ\<language>tpl.tpl, section NLSSTRINGS), "Setup.exe" when it names none; empty for
// other codes (nothing is checked).
QString requiredSetupFile(const PathMap& paths, const QString& systemBase, int osCode,
                          const QString& language);

struct WizardParameter {
    QString name;
    QString value; // profile parameters: the value; system parameters: the default value
    QString description;
};

// What the wizard offers to begin with: the product key and organisation for every system
// of the profile, the computer name and user name of each system.
std::vector<WizardParameter> defaultProfileParameters();
std::vector<WizardParameter> defaultSystemParameters();

inline constexpr const char* kProfileParameterPrefix = "ZPRO_";
inline constexpr const char* kSystemParameterPrefix = "ZCLI_";

// The parameters with their names upper-cased and every text trimmed, rows left wholly empty
// dropped; or the message of the first row that is refused: a row with a value or
// description but no name, a name that is not the prefix followed by letters, digits and
// "_" (at most 34 characters), a value that a parameter value cannot hold (at most 50
// characters), more than 24 rows, or a name used twice in either list.
struct WizardParameters {
    std::vector<WizardParameter> profile, system;
};
struct ParameterCheck {
    std::optional<WizardParameters> parameters;
    QString problem;
    bool system = false; // the list the problem lies in
    int row = -1;        // and its row
};
ParameterCheck checkParameters(const std::vector<WizardParameter>& profile,
                               const std::vector<WizardParameter>& system);

// Everything the wizard gathered.
struct WizardProfile {
    std::uint8_t type = 5; // ProfileType::OsClone or ProfileType::OsInstall
    QString name;
    QString folder;
    QString description;
    int osCode = -1;
    QString language;
    StoreImage image;          // clone
    QString distributionShare; // install
    QString adapter, video;    // codes; empty = any
    int ramMB = 0;
    int diskMB = 0;
    bool raidRequired = false;
    WizardParameters parameters;
    bool assignWizard = true;
};

// The files of the profile's folder, by name, with their contents (Windows-1252, CR LF):
// a clone profile's final image command file, which names the image's description file in
// the store; an install profile's answer file and customization batch file. Each parameter
// appears in them as %NAME%, which processing replaces with the system's value.
struct WizardFile {
    QString name;
    QByteArray contents;
};
std::vector<WizardFile> wizardFiles(const WizardProfile& profile, const QString& systemBase);

inline constexpr const char* kFinalImageFile = "FINAL.ZBI";
inline constexpr const char* kAnswerFile = "UNATTEND.TXT";
inline constexpr const char* kCustomizationFile = "CUSTOM.ZBI";

// Makes the profile's folder (which must not exist yet) with its files. Returns the empty
// text on success, else the message to show; a folder half made is removed again.
QString createProfileFolder(const PathMap& paths, const QString& systemBase,
                            const WizardProfile& profile);

// Fills the record for the profile made: type, name, description, operating system and
// language, files, share, hardware minimums, parameters, the assignment wizard switch, the
// server path (from the site's server name) and WizardCreated. Other fields keep what the
// fresh record held.
void writeWizardRecord(const WizardProfile& profile, const QString& systemBase,
                       const QString& serverName, ProfileRecord& record);

// The text the wizard hands back with the record: what was made, and where.
QString wizardSummary(const WizardProfile& profile, const QString& systemBase);

} // namespace kes
