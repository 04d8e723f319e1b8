/*
 * Checks what is typed into the profile wizard, lists the usable clone images of the site's image
 * store, names the setup program an install share must hold, and turns a finished WizardProfile
 * into the files of its folder and into a ProfileRecord. Paths are kept as path texts
 * (\\SERVER\SHARE\...) and become native paths through the PathMap only where the disk is touched.
 * folderNameProblem and checkParameters hold the checks of typed text; createProfileFolder runs
 * the folder check again, builds the files with wizardFiles and writes them, and writeWizardRecord
 * fills the record with path texts that point into that same folder.
 */
#include "profiles/profilewizardrules.h"

#include "console/keyfilters.h"
#include "engine/tables.h"
#include "platform/codepage.h"
#include "platform/ini.h"
#include "profiles/assignwizardrules.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <limits>

namespace kes {

namespace ProfileWizardText {
QString nameMissing() {
    return QStringLiteral("The Profile Name is missing.  It must have a unique name.");
}
QString nameTaken() {
    return QStringLiteral("The Name is the same as that of an existing Profile.  It must be "
                          "unique.");
}
QString folderMissing() {
    return QStringLiteral("Please enter a name for the Profile's folder.");
}
QString folderTooLong() {
    return QStringLiteral("The folder name may be at most %1 characters long.")
        .arg(kWizardFolderWidth);
}
QString folderCharacters() {
    return QStringLiteral("The folder name is one folder of the site's IMGWIZ folder: it "
                          "cannot hold \\ / : * ? \" < > | or control characters.");
}
QString folderDots() {
    return QStringLiteral("The folder name cannot begin or end with a dot or a space.");
}
QString folderDevice() {
    return QStringLiteral("The folder name cannot be a device name such as CON, PRN, AUX, "
                          "NUL, COM1 or LPT1.");
}
QString folderExists(const QString& folder) {
    return QStringLiteral("The folder ") + folder +
           QStringLiteral(" already exists.  Please choose another folder name.");
}
QString osMissing() {
    return QStringLiteral("Please choose the Operating System of the Profile.");
}
QString languageMissing() {
    return QStringLiteral("Please choose the language of the Operating System.");
}
QString imageMissing() {
    return QStringLiteral("Please choose the clone image of the Profile.");
}
QString shareMissing() {
    return QStringLiteral("Please enter the Distribution Share Point.");
}
QString shareNotFound() {
    return QStringLiteral("The Distribution Share Point was not found or could not be accessed "
                          "from the Kestrane console.");
}
QString setupFileMissing(const QString& file) {
    return QStringLiteral("The Distribution Share Point is not valid.  It does not contain ") +
           file + QStringLiteral(".  Do you wish to continue?");
}
QString ramTooLarge() {
    return QStringLiteral("The minimum RAM can be at most 32767 Megabytes.");
}
namespace {
QString listName(bool system) {
    return system ? QStringLiteral("System parameter ") : QStringLiteral("Profile parameter ");
}
} // namespace
// The row is zero-based and shown one-based: row 0 of the system list gives "System parameter 1
// has no name."
QString parameterNameMissing(bool system, int row) {
    return listName(system) + QString::number(row + 1) + QStringLiteral(" has no name.");
}
QString parameterNameForm(bool system, int row) {
    return listName(system) + QString::number(row + 1) + QStringLiteral(": the name must be ") +
           QString::fromLatin1(system ? kSystemParameterPrefix : kProfileParameterPrefix) +
           QStringLiteral(" followed by letters, digits and _ (at most 34 characters).");
}
QString parameterValueForm(bool system, int row) {
    return listName(system) + QString::number(row + 1) +
           QStringLiteral(": the value holds a character that a parameter value cannot hold.");
}
QString parametersNotUnique() {
    return QStringLiteral("All Profile Parameter Names and System Parameter Names must be unique.");
}
QString folderNotMade(const QString& folder) {
    return QStringLiteral("The Profile's folder ") + folder +
           QStringLiteral(" could not be created.");
}
} // namespace ProfileWizardText

// Each check returns the first message that applies, in the order written, so a name that is both
// too long and holds a colon gets the length message.
std::optional<QString> folderNameProblem(const QString& name) {
    if (name.isEmpty()) return ProfileWizardText::folderMissing();
    if (name.size() > kWizardFolderWidth) return ProfileWizardText::folderTooLong();
    // The question mark is listed here too, so the Windows-1252 test below only has to catch
    // characters that convert to '?' without being one.
    static const QString refused = QStringLiteral("\\/:*?\"<>|");
    for (const QChar c : name) {
        // A character that the Windows-1252 conversion turns into '?' is one the code page cannot
        // hold, so it is refused with the same message as a separator or wildcard.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || refused.contains(c) ||
            (toWindows1252Char(c) == '?' && c != u'?'))
            return ProfileWizardText::folderCharacters();
    }
    // The empty name was refused above, so front() and back() always have a character to read
    // here.
    const QChar first = name.front(), last = name.back();
    if (first == u'.' || last == u'.' || first == u' ' || last == u' ')
        return ProfileWizardText::folderDots();
    // Only the text before the first dot counts, trimmed and upper-cased, so "lpt1.log" and "Con
    // .txt" both give a device base ("LPT1", "CON"); "COM10" is not in the list and passes.
    const QString base = name.section(u'.', 0, 0).trimmed().toUpper();
    static const QStringList devices = [] {
        QStringList d{QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
                      QStringLiteral("NUL"), QStringLiteral("CLOCK$")};
        for (int i = 1; i <= 9; ++i)
            d << QStringLiteral("COM%1").arg(i) << QStringLiteral("LPT%1").arg(i);
        return d;
    }();
    if (devices.contains(base)) return ProfileWizardText::folderDevice();
    return std::nullopt;
}

// "\\SERVER\KST" and "\\SERVER\KST\" both give "\\SERVER\KST\", so the texts built on it never
// hold a doubled backslash.
QString withBackslash(const QString& folderText) {
    return folderText.endsWith(u'\\') ? folderText : folderText + u'\\';
}

QString wizardFoldersText(const QString& systemBase) {
    return withBackslash(systemBase) + QStringLiteral("IMGWIZ");
}

// With base "\\SERVER\KST" and folder "Sales" this gives "\\SERVER\KST\IMGWIZ\Sales"; a file
// directly in it then has its sixth backslash right after the folder.
QString profileFolderText(const QString& systemBase, const QString& folder) {
    return wizardFoldersText(systemBase) + u'\\' + folder;
}

QString imageStoreText(const QString& systemBase) {
    return withBackslash(systemBase) + QStringLiteral("PQImages");
}

// The short code is trimmed and compared without case, so " w2kPROF" gives 8; any code not in the
// table gives -1.
int osCodeOfImage(const QString& shortCode) {
    static const std::pair<const char*, int> codes[] = {
        {"NT4Wks", 3}, {"NT4srv", 4},  {"W2Kprof", 8},
        {"W2Ksrv", 9}, {"W2Kadv", 10}, {"WXPprof", 11},
    };
    for (const auto& [text, code] : codes)
        if (shortCode.trimmed().compare(QLatin1String(text), Qt::CaseInsensitive) == 0) return code;
    return -1;
}

// A missing store gives an empty list rather than an error, which the wizard sees the same as a
// store with no images.
std::vector<StoreImage> storeImages(const PathMap& paths, const QString& systemBase) {
    const QString storeText = imageStoreText(systemBase);
    QDir store(paths.nativePath(storeText));
    std::vector<StoreImage> images;
    if (!store.exists()) return images;
    // Sorting by name without case gives the order the header promises; only plain files are
    // listed, and the suffix test below keeps the .LPC ones.
    const QStringList files = store.entryList(QDir::Files, QDir::Name | QDir::IgnoreCase);
    for (const QString& file : files) {
        if (!file.endsWith(QStringLiteral(".LPC"), Qt::CaseInsensitive)) continue;
        const IniFile description(store.filePath(file));
        StoreImage image;
        image.name =
            description.readString(QStringLiteral("Client"), QStringLiteral("Name"), {}).trimmed();
        const QString imageFile =
            description.readString(QStringLiteral("Clone"), QStringLiteral("Image"), {}).trimmed();
        // A description file without a client name or an image file name gives no entry at all.
        if (image.name.isEmpty() || imageFile.isEmpty()) continue;
        // A reservation waiting for its capture is no image a profile can use yet.
        if (description.readString(QStringLiteral("Clone"), QStringLiteral("Pending"), {})
                .trimmed() == u'1')
            continue;
        image.osShortCode =
            description.readString(QStringLiteral("Client"), QStringLiteral("OperatingSystem"), {})
                .trimmed();
        // Both texts are built on the store's path text, not on the native path, so they can go
        // into the record and the files as they are; Clone Image is appended as written in the
        // description.
        image.description = storeText + u'\\' + file;
        image.image = storeText + u'\\' + imageFile;
        images.push_back(image);
    }
    return images;
}

QString requiredSetupFile(const PathMap& paths, const QString& systemBase, int osCode,
                          const QString& language) {
    // Codes that appear in neither group give the empty text, which means no setup file is looked
    // for on the share.
    switch (osCode) {
    case 4:
    case 5:
    case 9:
    case 10:
    case 11:
        return QStringLiteral("Winnt.exe");
    case 1:
    case 2:
    case 3:
    case 8: {
        // With language "ENG" the template is the path text "\\SERVER\KST\IMGWIZ\ENGtpl.tpl",
        // turned into a native path before it is read.
        const QString templateText =
            wizardFoldersText(systemBase) + u'\\' + language.trimmed() + QStringLiteral("tpl.tpl");
        const QString file =
            ReadSectionValue(paths.nativePath(templateText), QStringLiteral("[NLSSTRINGS]"),
                             QStringLiteral("W9xSetupFile"));
        // An empty value from the template, whatever the cause, falls back to Setup.exe.
        return file.isEmpty() ? QStringLiteral("Setup.exe") : file;
    }
    default:
        return {};
    }
}

std::vector<WizardParameter> defaultProfileParameters() {
    return {
        {QStringLiteral("ZPRO_PRODUCTKEY"), QString(),
         QStringLiteral("Product key (CD key) of the operating system")},
        {QStringLiteral("ZPRO_ORGNAME"), QString(),
         QStringLiteral("Organisation the systems are registered to")},
    };
}

std::vector<WizardParameter> defaultSystemParameters() {
    return {
        {QStringLiteral("ZCLI_COMPUTERNAME"), QString(),
         QStringLiteral("Computer name of the system on the network")},
        {QStringLiteral("ZCLI_USERNAME"), QString(),
         QStringLiteral("Name of the user the system is registered to")},
    };
}

// The profile list is checked first, then the system list; the first refused row ends the whole
// check and leaves parameters empty, so a caller tests parameters (or problem) before reading the
// lists.
ParameterCheck checkParameters(const std::vector<WizardParameter>& profile,
                               const std::vector<WizardParameter>& system) {
    ParameterCheck check;
    WizardParameters out;
    // One seen list serves both lists, so a name used once in each list is refused as well as one
    // used twice in the same list.
    QStringList seen;
    // Returns a copy of check with the problem, the list and the row set; parameters is never
    // filled on this path.
    const auto refuse = [&check](const QString& problem, bool inSystem, int row) {
        check.problem = problem;
        check.system = inSystem;
        check.row = row;
        return check;
    };
    for (const bool inSystem : {false, true}) {
        const std::vector<WizardParameter>& list = inSystem ? system : profile;
        std::vector<WizardParameter>& kept = inSystem ? out.system : out.profile;
        const QString prefix =
            QString::fromLatin1(inSystem ? kSystemParameterPrefix : kProfileParameterPrefix);
        // The row index counts every row, the dropped blank ones too, so the row reported is the
        // one the table shows.
        for (int row = 0; row < int(list.size()); ++row) {
            WizardParameter p{list[std::size_t(row)].name.trimmed().toUpper(),
                              list[std::size_t(row)].value.trimmed(),
                              list[std::size_t(row)].description.trimmed()};
            if (p.name.isEmpty()) {
                // A row that is blank after trimming in all three texts is skipped without a
                // message and takes no parameter slot.
                if (p.value.isEmpty() && p.description.isEmpty()) continue;
                return refuse(ProfileWizardText::parameterNameMissing(inSystem, row), inSystem,
                              row);
            }
            // The prefix alone ("ZPRO_") is refused, as is a name longer than the SystemParamNames
            // field of the record; the filter with "_" as its extra must leave the name as it is,
            // so any other character refuses it.
            if (!p.name.startsWith(prefix) || p.name.size() == prefix.size() ||
                p.name.size() > ProfileRecord::paramWidth(ParamArray::SystemParamNames) ||
                FieldTextFiltered(p.name, FirstLetter, QStringLiteral("_"), true) != p.name)
                return refuse(ProfileWizardText::parameterNameForm(inSystem, row), inSystem, row);
            if (p.value.size() > ProfileRecord::paramWidth(ParamArray::SystemParamDefaults) ||
                !FieldTextFiltered(p.value, FirstLetterDigitOrExtra, parameterValueExtras(), false))
                return refuse(ProfileWizardText::parameterValueForm(inSystem, row), inSystem, row);
            // Names are compared after upper-casing, so "zpro_key" and "ZPRO_KEY" count as the
            // same name.
            if (seen.contains(p.name))
                return refuse(ProfileWizardText::parametersNotUnique(), inSystem, row);
            // The count is tested before the row is kept, so with ParamCount slots taken the next
            // non-blank row is refused, while blank rows after it are still skipped.
            if (int(kept.size()) == ProfileRecord::ParamCount)
                return refuse(QStringLiteral("A Profile holds at most 24 parameters of each "
                                             "kind."),
                              inSystem, row);
            // A description that is too long is cut to the field's width rather than refused.
            p.description =
                p.description.left(ProfileRecord::paramWidth(ParamArray::SystemParamDescriptions));
            seen << p.name;
            kept.push_back(p);
        }
    }
    check.parameters = out;
    return check;
}

namespace {

// Every line ends with CR LF, the last one too; the text is then converted to Windows-1252 bytes.
QByteArray crlf(const QStringList& lines) {
    return toWindows1252(lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"));
}

// Profile parameters come first, then system parameters, each as NAME=%NAME%, for example
// ZPRO_ORGNAME=%ZPRO_ORGNAME%.
QStringList parameterLines(const WizardParameters& parameters) {
    QStringList lines;
    for (const auto* list : {&parameters.profile, &parameters.system})
        for (const WizardParameter& p : *list)
            lines << p.name + QStringLiteral("=%") + p.name + u'%';
    return lines;
}

// An exact comparison, which matches because checkParameters has already upper-cased every name.
bool has(const WizardParameters& parameters, const char* name) {
    for (const auto* list : {&parameters.profile, &parameters.system})
        for (const WizardParameter& p : *list)
            if (p.name == QLatin1String(name)) return true;
    return false;
}

QString osLine(const WizardProfile& profile) {
    return operatingSystemText(profile.osCode) + QStringLiteral(" (") +
           languageName(profile.language) + u')';
}

} // namespace

// Any type other than OsClone takes the install branch and gives two files; the clone branch gives
// only the final image command file.
std::vector<WizardFile> wizardFiles(const WizardProfile& profile, const QString& systemBase) {
    std::vector<WizardFile> files;
    const QString header =
        QStringLiteral("; Made by the Kestrane Profile Wizard for the profile \"") + profile.name +
        QStringLiteral("\": ") + osLine(profile);
    if (profile.type == ProfileType::OsClone) {
        QStringList lines{header,
                          QStringLiteral("[Profile]"),
                          QStringLiteral("Name=") + profile.name,
                          QStringLiteral("OperatingSystem=") + QString::number(profile.osCode),
                          QStringLiteral("Language=") + profile.language,
                          QStringLiteral("[Clone]"),
                          QStringLiteral("Description=") + profile.image.description,
                          QStringLiteral("Name=") + profile.image.name,
                          QStringLiteral("Image=") + profile.image.image,
                          QStringLiteral("[Parameters]")};
        lines << parameterLines(profile.parameters);
        files.push_back({QString::fromLatin1(kFinalImageFile), crlf(lines)});
        return files;
    }
    QStringList answers{header,
                        QStringLiteral("[Profile]"),
                        QStringLiteral("Name=") + profile.name,
                        QStringLiteral("OperatingSystem=") + QString::number(profile.osCode),
                        QStringLiteral("Language=") + profile.language,
                        QStringLiteral("DistributionShare=") + profile.distributionShare,
                        QStringLiteral("[UserData]")};
    // Each user-data key is written only when its parameter was kept: with ZCLI_COMPUTERNAME kept,
    // the line is ComputerName=%ZCLI_COMPUTERNAME%; a parameter that was deleted leaves its key
    // out.
    const std::pair<const char*, const char*> userData[] = {
        {"ComputerName", "ZCLI_COMPUTERNAME"},
        {"FullName", "ZCLI_USERNAME"},
        {"OrgName", "ZPRO_ORGNAME"},
        {"ProductKey", "ZPRO_PRODUCTKEY"},
    };
    for (const auto& [key, name] : userData)
        if (has(profile.parameters, name))
            answers << QString::fromLatin1(key) + QStringLiteral("=%") + QString::fromLatin1(name) +
                           u'%';
    answers << QStringLiteral("[Parameters]") << parameterLines(profile.parameters);
    files.push_back({QString::fromLatin1(kAnswerFile), crlf(answers)});

    const QString folder = profileFolderText(systemBase, profile.folder);
    // KESTRANE_PROFILE holds the profile folder's path text, so the last line can call a SITE.BAT
    // placed in that folder, and only when it exists.
    QStringList batch{QStringLiteral("@echo off"),
                      QStringLiteral("rem Customization of the profile \"") + profile.name +
                          QStringLiteral("\" (") + osLine(profile) +
                          QStringLiteral("), run on each system after the install."),
                      QStringLiteral("set KESTRANE_PROFILE=") + folder};
    for (const auto* list : {&profile.parameters.profile, &profile.parameters.system})
        for (const WizardParameter& p : *list)
            batch << QStringLiteral("set ") + p.name + QStringLiteral("=%") + p.name + u'%';
    batch << QStringLiteral("if exist \"%KESTRANE_PROFILE%\\SITE.BAT\" call "
                            "\"%KESTRANE_PROFILE%\\SITE.BAT\"");
    files.push_back({QString::fromLatin1(kCustomizationFile), crlf(batch)});
    return files;
}

// The folder name is checked again here, so this call refuses a bad name even when the page's
// check was skipped.
QString createProfileFolder(const PathMap& paths, const QString& systemBase,
                            const WizardProfile& profile) {
    const QString folderText = profileFolderText(systemBase, profile.folder);
    if (const auto problem = folderNameProblem(profile.folder)) return *problem;
    const QString parent = paths.nativePath(wizardFoldersText(systemBase));
    const QString native = paths.nativePath(folderText);
    // The name was checked; the folder must still come out as one entry of IMGWIZ.
    if (QFileInfo(native).absolutePath() != QFileInfo(parent).absoluteFilePath())
        return ProfileWizardText::folderCharacters();
    if (QFileInfo::exists(native)) return ProfileWizardText::folderExists(folderText);
    // mkpath makes IMGWIZ when it is missing; mkdir then fails when the folder appeared after the
    // exists test, so an existing folder is never written into.
    if (!QDir().mkpath(parent) || !QDir().mkdir(native))
        return ProfileWizardText::folderNotMade(folderText);
    for (const WizardFile& file : wizardFiles(profile, systemBase)) {
        QSaveFile out(QDir(native).filePath(file.name));
        // Each file is written through QSaveFile and only replaces its name on commit; a failure
        // of the open, of a short write or of the commit removes the whole new folder with
        // anything already written.
        if (!out.open(QIODevice::WriteOnly) || out.write(file.contents) != file.contents.size() ||
            !out.commit()) {
            QDir(native).removeRecursively();
            return ProfileWizardText::folderNotMade(folderText);
        }
    }
    // The empty text is the success value the header gives.
    return {};
}

void writeWizardRecord(const WizardProfile& profile, const QString& systemBase,
                       const QString& serverName, ProfileRecord& record) {
    // The trailing backslash makes the file texts below "\\SERVER\KST\IMGWIZ\Sales\FINAL.ZBI",
    // whose text before the sixth backslash is the folder.
    const QString folder = profileFolderText(systemBase, profile.folder) + u'\\';
    record.setProfileType(profile.type);
    record.setCreatesCloneImage(0);
    record.setProfileName(profile.name);
    record.setDescription(profile.description.isEmpty()
                              ? osLine(profile) + QStringLiteral(", made by the Profile Wizard")
                              : profile.description);
    // The int values are cast to the record's own field types, taken from its getters with
    // decltype.
    record.setOsCode(decltype(record.OsCode())(profile.osCode));
    record.setLanguageCode(profile.language);
    record.setRequiredAdapter(profile.adapter);
    record.setRequiredVideo(profile.video);
    record.setMinRamMB(decltype(record.MinRamMB())(profile.ramMB));
    record.setMinDiskMB(decltype(record.MinDiskMB())(profile.diskMB));
    record.setRaidRequired(profile.raidRequired ? 1 : 0);
    record.setPreloadEnabled(0);
    record.setNeedsPersonalisation(0);
    record.setPreloadImageFile(QString());
    record.setAppInstallFile(QString());
    // A clone profile's image file is its final image command file and it has no answer file or
    // share; any other type gets the customization batch as image file, plus the answer file and
    // the share.
    if (profile.type == ProfileType::OsClone) {
        record.setImageFile(folder + QString::fromLatin1(kFinalImageFile));
        record.setAnswerFile(QString());
        record.setDistSharePoint(QString());
    } else {
        record.setImageFile(folder + QString::fromLatin1(kCustomizationFile));
        record.setAnswerFile(folder + QString::fromLatin1(kAnswerFile));
        record.setDistSharePoint(profile.distributionShare);
    }
    const QString server = serverName.trimmed();
    // The trimmed server name is cut to 96 characters for the server path and to 32 for its short
    // form.
    record.setServerPath(server.left(96));
    record.setServerPathShort(server.left(32));
    // All ParamCount slots are written, the unused ones with empty text, so nothing the fresh
    // record held stays in a slot past the lists' ends.
    for (int i = 0; i < ProfileRecord::ParamCount; ++i) {
        const std::size_t at = std::size_t(i);
        const auto& pro = profile.parameters.profile;
        const auto& sys = profile.parameters.system;
        record.setParam(ParamArray::ProfileParamNames, i,
                        at < pro.size() ? pro[at].name : QString());
        record.setParam(ParamArray::ProfileParamValues, i,
                        at < pro.size() ? pro[at].value : QString());
        record.setParam(ParamArray::ProfileParamDescriptions, i,
                        at < pro.size() ? pro[at].description : QString());
        record.setParam(ParamArray::SystemParamNames, i,
                        at < sys.size() ? sys[at].name : QString());
        record.setParam(ParamArray::SystemParamDefaults, i,
                        at < sys.size() ? sys[at].value : QString());
        record.setParam(ParamArray::SystemParamDescriptions, i,
                        at < sys.size() ? sys[at].description : QString());
    }
    record.setAssignWizardEnabled(profile.assignWizard ? 1 : 0);
    record.setWizardCreated(1);
}

// Gives for example "OS Clone Profile Sales: <system> (<language>) in \\SERVER\KST\IMGWIZ\Sales";
// any type other than OsClone is called an install profile.
QString wizardSummary(const WizardProfile& profile, const QString& systemBase) {
    return (profile.type == ProfileType::OsClone ? QStringLiteral("OS Clone Profile ")
                                                 : QStringLiteral("OS Install Profile ")) +
           profile.name + QStringLiteral(": ") + osLine(profile) + QStringLiteral(" in ") +
           profileFolderText(systemBase, profile.folder);
}

} // namespace kes
